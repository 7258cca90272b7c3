// The handler mode: one job in its own process. The service hands the inputs over on an inherited
// descriptor, read once and closed (ipc/handler_input.h); started by hand, they come from flags or
// the environment, whose variables are removed at once so no child of the handler sees them. The
// job's scratch directory becomes TMPDIR for everything the handler and its children write.
#include <google/protobuf/util/json_util.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cmd/modes.h"
#include "bus/message_bus.h"
#include "bus/redis_connect.h"
#include "cmd/signals.h"
#include "config/naming.h"
#include "config/pipeline_config.h"
#include "handler/handler.h"
#include "ipc/handler_input.h"
#include "logging/logger.h"
#include "rpc/tolvar.pb.h"
#include "types/tasks.h"
#include "types/fd.h"
#include "types/tolvar_errors.h"

namespace tolvar::cmd {
namespace {

constexpr std::string_view kKillRequested = "exit requested, stopping recording and shutting down";
constexpr std::string_view kTerminatedByDeployment = "service terminated by deployment";

// A descriptor named by an environment variable, made close-on-exec; -1 when not passed.
int inheritedFd(const char* variable) {
  const char* v = getenv(variable);
  if (!v || !*v) return -1;
  const int fd = std::atoi(v);
  unsetenv(variable);
  if (fd < 3 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

// The job's directory, locked (flock) while the handler runs.
class JobDir {
 public:
  explicit JobDir(std::string path) : path_(std::move(path)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.valid() && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) fd_.reset();
  }
  void Remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) logging::Warnw("could not remove the job directory", Error(ec.message()), "dir", path_);
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

Status runHandler(const HandlerFlags& flags) {
  std::string configText = flags.config, requestText = flags.request;
  unsetenv(kEnvHandlerConfig);
  unsetenv(kEnvHandlerRequest);
  if (flags.input_fd >= 0) {
    TOLVAR_ASSIGN_OR_RETURN(::ipc::HandlerInput input, ipc::ReadHandlerInput(flags.input_fd));
    configText = std::move(*input.mutable_config());
    requestText = std::move(*input.mutable_request());
    // Set in this process only: the kernel's copy of the environment block stays as it was.
    for (const auto& [name, value] : input.env()) setenv(name.c_str(), value.c_str(), 1);
  }
  if (configText.empty()) return ErrNoConfig;

  rpc::StartTolvarRequest request;
  google::protobuf::util::JsonParseOptions json_options;  // defaults: unknown members are an error
  auto decoded = google::protobuf::util::JsonStringToMessage(requestText, &request, json_options);
  requestText.clear();
  if (!decoded.ok()) return Error(std::string(decoded.message()), code::kInvalidArgument);

  // Parses the text, sets up the logger with the job's pairs, then applies the request.
  TOLVAR_ASSIGN_OR_RETURN(config::PipelineConfig conf, config::NewPipelineConfig(configText, request));
  configText.clear();
  logging::Debugw("handler launched");

  // No transparent huge pages for this process and what it starts. The H.264 encoder asks for them
  // on its frame buffers, and a huge page is resident whole however little of it the encoder
  // touches: about 11 MB of a 1280x720 encoder's 100 MB. The bytes encoded stay the same.
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
    logging::Warnw("could not turn transparent huge pages off", Error(std::strerror(errno)));

  if (auto st = config::MakeDirsAll(conf.TmpDir); !st.ok()) return Error(st.error().message(), code::kInternal);
  if (setenv("TMPDIR", conf.TmpDir.c_str(), 1) != 0)
    return Errorf(code::kInternal, "setenv TMPDIR: {}", std::strerror(errno));
  // Held for the job's life: the service's sweep of kept job directories skips a locked one.
  JobDir jobDir(conf.TmpDir);

  TOLVAR_ASSIGN_OR_RETURN(auto redis, bus::NewRedisClient(conf.base.redis));
  std::shared_ptr<bus::MessageBus> message_bus = bus::MessageBus::New(redis);

  TOLVAR_ASSIGN_OR_RETURN(auto interrupt, SignalQueue::Install({SIGINT}));

  // Descriptors the service hands every handler (process_manager.h): both stay ours alone.
  handler::HandlerOptions options;
  UniqueFd lifeline(inheritedFd(ipc::kEnvServiceLifelineFd)), jobLock(inheritedFd(ipc::kEnvJobLockFd));
  options.service_lifeline = lifeline.get();
  auto handler =
      handler::NewHandler(std::make_shared<config::PipelineConfig>(std::move(conf)), message_bus, std::move(options));
  if (!handler.ok()) {
    logging::Errorw("failed to create handler", handler.error());
    message_bus->Close();
    return handler.error();
  }

  // SIGINT ends the job early but orderly: the outputs are finalized and uploaded before exit.
  Canceller cancel_interrupt;
  TaskRunner interrupt_task("interrupt", 1);
  if (!interrupt_task.Spawn("interrupt", [&] {
        auto got = WaitForSignal({interrupt.get()}, cancel_interrupt);
        if (!got) return;
        logging::Infow(kKillRequested, "signal", strsignal(got->signal));
        (*handler)->Kill(kTerminatedByDeployment);
      })) {
    message_bus->Close();
    return Error("could not start the interrupt task", code::kInternal);
  }

  // The job's outcome travels in the handler's final report, not in the exit status.
  const orvanta::TolvarInfo final = (*handler)->Run();
  cancel_interrupt.Cancel();
  interrupt_task.Wait();
  handler->reset();  // its sockets and children are gone once it is
  message_bus->Close();
  // A failed job's directory (browser profile, logs, leftovers) is kept for diagnosis; the service
  // sweeps it once it is older than its retention.
  if (final.status() != orvanta::TOLVAR_FAILED) jobDir.Remove();
  return OK();
}

}  // namespace tolvar::cmd
