// Construction, start requests, launch and end of handler processes, listing, status and shutdown
// of the service server (see server.h). A tolvar_id already running here (or being started) is
// refused with already_exists: replacing the registry entry would orphan the running handler,
// whose reports and end would then be attributed to the newcomer.
#include "server/server.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <google/protobuf/util/json_util.h>

#include "config/pipeline_config.h"
#include "info/tolvar_info.h"
#include "ipc/handler_input.h"
#include "logging/logger.h"
#include "protocol/redact.h"
#include "protocol/request_types.h"
#include "types/process.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"

namespace tolvar::server {
namespace {

// Takes a job from claim to end: StartTolvarAffinity bids for it, StartTolvar reserves CPU,
// validates and launches a handler, and the handler's exit returns through processEnded to
// jobEnded, which gives back what the job held. activeRequests_ counts a request from
// StartTolvar's entry to its end, and Drain waits for it to reach zero, so a path must lower it
// exactly once. starting_ guards an id while its start is in progress. Shutdown raises the latch
// that Run waits on.
std::string tmpDirRoot() {
  const char* t = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise joinPath("", "n1") would put the service directory
  // at "/n1".
  return t && *t ? t : "/tmp";
}

const Error kErrNoFinalReport("handler exited without its final report", code::kInternal);

std::string joinPath(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace

Result<std::unique_ptr<Server>> NewServer(const config::ServiceConfig& conf, std::shared_ptr<bus::MessageBus> bus,
                                          std::unique_ptr<bus::IOClient> io, ServerOptions opts) {
  // Copied out first because opts is moved into the constructor on the next line, while the
  // monitor is built after it.
  const stats::MonitorOptions monitorOptions = opts.monitor_options;
  std::unique_ptr<Server> s(new Server(conf, std::move(bus), std::move(io), std::move(opts)));
  // Built here and not in the constructor because it can fail and needs the finished server as its
  // stats::Service. A monitor supplied in the options is kept.
  if (!s->monitor_) {
    TOLVAR_ASSIGN_OR_RETURN(s->monitor_, NewCPUMonitor(conf, s.get(), monitorOptions));
  }
  if (conf.debug_handler_port > 0) {
    const std::string address = conf.debug_handler_address.empty() ? service::DebugService::kDefaultDebugAddress
                                                                    : conf.debug_handler_address;
    TOLVAR_RETURN_IF_ERROR(s->debug_->Start(conf.debug_handler_port, address));
    logging::Debugw(fmt::format("starting debug handler on address {}:{}", address, conf.debug_handler_port));
  } else {
    logging::Debugw("debug handler disabled");
  }
  if (conf.prometheus_port > 0) TOLVAR_RETURN_IF_ERROR(s->metrics_->Start(conf.prometheus_port));
  s->serviceDir_ = joinPath(tmpDirRoot(), conf.nodeid);
  // From here on an early return destroys a partly built server, which is why the destructor tests
  // these pointers for null. The start topic is registered only in Run, so the handlers' socket
  // exists before a start request can arrive by that topic.
  TOLVAR_ASSIGN_OR_RETURN(s->ipcServer_, ipc::StartServiceListener(s.get(), s->serviceDir_));
  s->rpcServer_ = std::make_unique<bus::TolvarInternalServer>(*s, s->bus_);
  TOLVAR_RETURN_IF_ERROR(s->rpcServer_->RegisterListActiveTolvarTopic(""));
  return s;
}

Server::Server(const config::ServiceConfig& conf, std::shared_ptr<bus::MessageBus> bus,
               std::unique_ptr<bus::IOClient> io, ServerOptions opts)
    : conf_(conf), bus_(std::move(bus)), io_(std::move(io)), opts_(std::move(opts)) {
  service::ProcessManager::Options pmOpts;
  pmOpts.ready_timeout = opts_.ready_timeout;
  // A zero or negative retention leaves the process manager's own default in place.
  if (conf.job_dir_retention > std::chrono::nanoseconds::zero()) pmOpts.job_dir_retention = conf.job_dir_retention;
  pm_ = std::make_shared<service::ProcessManager>(pmOpts);
  metrics_ = std::make_unique<service::MetricsService>(pm_);
  debug_ = std::make_unique<service::DebugService>(pm_);
  monitor_ = std::move(opts_.monitor);
}

// The order matters: the bus goes first so no new request arrives, then the IPC listener gets a
// deadline one second ahead, then the handlers are killed. pm_ is shared through processManager(),
// so destroying this member alone might not end its threads; Close is called explicitly.
Server::~Server() {
  if (rpcServer_) rpcServer_->Kill();
  templates_.reset();
  if (ipcServer_) ipcServer_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  pm_->KillAll();
  // Job threads end (their exit callbacks use this server) before any member goes.
  pm_->Close();
  ipcServer_.reset();
  if (!serviceDir_.empty()) unlink(ipc::ServiceSocketPath(serviceDir_).c_str());
}

tolvar::Status Server::Run() {
  logging::Debugw("starting service", "version", config::kVersion);
  TOLVAR_RETURN_IF_ERROR(rpcServer_->RegisterStartTolvarTopic(conf_.cluster_id));
  // A shutdown that came before the registration must still take the topic away.
  if (IsDisabled()) rpcServer_->DeregisterStartTolvarTopic(conf_.cluster_id);
  logging::Infow("service ready");
  shutdown_.Wait();
  logging::Infow("shutting down");
  Drain();
  return OK();
}

// A negative value declines the request. Nothing is reserved here, so StartTolvar checks shutdown,
// the id and the CPU again: the state may have changed between bid and start.
float Server::StartTolvarAffinity(const bus::Context&, const rpc::StartTolvarRequest& req) {
  // An id that validation refuses is not claimed at all: it would only reach logs and paths.
  if (!config::IsValidTolvarID(req.tolvar_id())) return -1;
  if (IsDisabled() || !monitor_->CanAcceptRequest(req)) return -1;
  // The browser of every page job plays into the audio server, video-only ones too.
  if ((req.has_web() || req.has_room_composite()) && opts_.audio_unavailable) {
    if (auto why = opts_.audio_unavailable()) {
      logging::Warnw("request refused: no audio", Error(*why, code::kUnavailable), "tolvarID", req.tolvar_id());
      return -1;
    }
  }
  // Among nodes that can take it, busy ones are preferred: idle nodes stay free for big jobs.
  return IsIdle() ? 0.5f : 1.0f;
}

void Server::releaseStarting(const std::string& tolvarID) {
  std::scoped_lock lock(startingMu_);
  starting_.erase(tolvarID);
}

Result<orvanta::TolvarInfo> Server::StartTolvar(const bus::Context& ctx, const rpc::StartTolvarRequest& req) {
  tracing::Span span("Service.StartTolvar");
  activeRequests_++;
  if (IsDisabled()) {
    requestEnded();
    return ErrShuttingDown;
  }
  const std::string& id = req.tolvar_id();
  if (!config::IsValidTolvarID(id)) {
    requestEnded();  // wakes a drain that waits for this request
    return ErrInvalidInput("tolvarID");
  }
  {
    std::scoped_lock lock(startingMu_);
    if (pm_->Has(id) || !starting_.insert(id).second) {
      requestEnded();
      return Errorf(code::kAlreadyExists, "tolvar already exists: {}", id);
    }
  }
  if (auto st = monitor_->AcceptRequest(req); !st.ok()) {
    span.SetError(st.error());
    releaseStarting(id);
    requestEnded();
    return st.error();
  }
  auto fail = [&](Error err) -> Result<orvanta::TolvarInfo> {
    span.SetError(err);
    forgetJob(id);
    monitor_->TolvarAborted(req);
    releaseStarting(id);
    requestEnded();
    return err;
  };
  logging::Infow("request received", "tolvarID", id);

  auto conf = config::GetValidatedPipelineConfig(conf_, req);
  if (!conf.ok()) return fail(conf.error());
  orvanta::TolvarInfo info = *conf->Info;
  if (auto st = io_->CreateTolvar(ctx, info); !st.ok()) return fail(st.error());
  rememberJob(id, std::make_shared<config::PipelineConfig>(std::move(*conf)));

  auto types = protocol::GetTypes(req);
  std::string redacted;
  (void)google::protobuf::util::MessageToJsonString(protocol::RedactedStartRequest(req), &redacted);
  logging::Infow("request validated", "tolvarID", id, "requestType", types.request_type, "outputType",
                 types.output_type, "room", info.room_name(), "request", redacted);

  auto launched = launchProcess(req, std::move(info));
  if (!launched.ok()) return fail(launched.error());
  releaseStarting(id);
  return launched;
}

std::string Server::handlerExecutable() const {
  if (!opts_.handler_executable.empty()) return opts_.handler_executable;
  // This very executable, wherever it was started from; a binary replaced or removed since start
  // shows as "(deleted)" and is not used.
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string self(buf, static_cast<size_t>(n));
    if (self.find(" (deleted)") == std::string::npos && access(self.c_str(), X_OK) == 0) return self;
  }
  return "tolvar";
}

Result<orvanta::TolvarInfo> Server::launchProcess(const rpc::StartTolvarRequest& req, orvanta::TolvarInfo info) {
  tracing::Span span("Service.launchProcess");
  const std::string handlerID = config::NewHandlerID();
  const std::string tmpDir = config::HandlerTmpDir(handlerID);
  const std::string yaml = config::BaseConfigToYAML(conf_, handlerID, tmpDir);
  std::string requestJSON;
  if (auto st = google::protobuf::util::MessageToJsonString(req, &requestJSON); !st.ok()) {
    Error err(std::string(st.message()), code::kInternal);
    logging::Errorw("could not marshal request", err);
    return err;
  }

  // The inputs travel on an inherited descriptor, not in the environment (see ipc/handler_input.h).
  auto cmd = ipc::HandlerCommand(handlerExecutable(), yaml, requestJSON);
  if (!cmd.ok()) {
    logging::Errorw("could not prepare handler input", cmd.error());
    return cmd.error();
  }

  // Told before Launch, because the exit callback runs on another thread and may reach TolvarEnded
  // before Launch's result is handled here.
  monitor_->TolvarStarted(req);
  // The callback copies req, since it can outlive this call and the caller's reference. Its use of
  // this holds because the destructor closes pm_ before members go.
  auto pid = pm_->Launch(handlerID, req, info, *cmd, tmpDir,
                         [this, req](const tolvar::Status& exit) { processEnded(req, exit); });
  if (!pid.ok()) {
    // The id is already held by another job. Going through startFailed would drop that job's
    // registry entry in jobEnded, so the error is returned for the caller to undo.
    if (pid.error().code() == code::kAlreadyExists) return pid.error();
    startFailed(req, pid.error());
    // The job is over before it began: reported failed, and the start is answered with that record.
    info::SetFailed(info, Error(kStartFailedMessage, code::kInternal));
    info.set_error_code(500);
    return info;
  }
  monitor_->UpdatePID(req.tolvar_id(), *pid);
  return info;
}

// Evaluated again at each failure, so a program removed while the service runs is noticed. A name
// with a slash is tested as a path; a bare one such as "tolvar" is looked up on PATH first.
bool Server::handlerRunnable() const {
  std::string program = handlerExecutable();
  if (program.find('/') == std::string::npos) program = FindOnPath(program);
  return !program.empty() && access(program.c_str(), X_OK) == 0;
}

void Server::startFailed(const rpc::StartTolvarRequest& req, const Error& cause) {
  const std::string& id = req.tolvar_id();
  logging::Warnw("handler did not start", cause, "tolvarID", id);
  // Read before jobEnded, which removes the registry entry holding this record.
  auto held = pm_->GetInfo(id);
  orvanta::TolvarInfo info = held.ok() ? *held : orvanta::TolvarInfo();
  // The start failed on this node, not for anything the job asked: the record says so and no more.
  info::SetFailed(info, Error(kStartFailedMessage, code::kInternal));
  info.set_error_code(500);
  (void)io_->UpdateTolvar(bus::Context::Background(), info);
  handlerFailed(cause);
  jobEnded(req, info);
}

// With a limit of 3, the first and second failures in a row only fail their jobs and the third
// drains the node; a program that cannot be run drains it at the first. Shutdown(false) lets other
// jobs finish. Callers run this before jobEnded, so the failing job still counts as active until
// it is cleaned up.
void Server::handlerFailed(const Error& cause) {
  const int failures = ++consecutiveHandlerFailures_;
  if (!handlerRunnable()) {
    logging::Errorw("handler program cannot be run, shutting down", cause, "program", handlerExecutable());
    Shutdown(false);
  } else if (failures >= kMaxConsecutiveHandlerFailures) {
    logging::Errorw("handlers keep failing, shutting down", cause, "failures", failures);
    Shutdown(false);
  }
}

void Server::processEnded(const rpc::StartTolvarRequest& req, const tolvar::Status& exit) {
  const std::string& id = req.tolvar_id();
  auto held = pm_->GetInfo(id);
  orvanta::TolvarInfo info = held.ok() ? *held : orvanta::TolvarInfo();
  if (!exit.ok()) logging::Warnw("handler process ended with an error", exit.error(), "tolvarID", id);
  // The final report decides, not the exit status: a non-zero exit after it does not fail the job
  // again, while a zero exit without it does, with kErrNoFinalReport.
  if (!pm_->FinalReported(id)) {
    // The handler is gone without its final record (killed, crashed): the job ends here with that
    // cause, unless the service had already failed it with its own reason.
    const Error cause = exit.ok() ? kErrNoFinalReport : exit.error();
    if (info.status() != orvanta::TOLVAR_FAILED) {
      info::SetFailed(info, cause);
      info.set_error_code(500);
    }
    // Done before the update so that the record sent already names where the recording is.
    saveLeftovers(id, info);
    (void)io_->UpdateTolvar(bus::Context::Background(), info);
    handlerFailed(cause);
  }
  jobEnded(req, info);
}

void Server::jobEnded(const rpc::StartTolvarRequest& req, const orvanta::TolvarInfo& info) {
  forgetJob(req.tolvar_id());
  auto [avg, peak] = monitor_->TolvarEnded(req);
  // A peak of zero means there is no usage figure to report, so no metrics are sent.
  if (peak > 0) {
    rpc::UpdateMetricsRequest m;
    *m.mutable_info() = info;
    m.set_avg_cpu_usage(static_cast<float>(avg));
    m.set_max_cpu_usage(static_cast<float>(peak));
    (void)io_->UpdateMetrics(bus::Context::Background(), m);
  }
  // requestEnded must stay last: it can release Drain, after which the server may be torn down.
  pm_->ProcessFinished(req.tolvar_id());
  requestEnded();
}

Result<rpc::ListActiveTolvarResponse> Server::ListActiveTolvar(const bus::Context&, const rpc::ListActiveTolvarRequest&) {
  tracing::Span span("Service.ListActiveTolvar");
  rpc::ListActiveTolvarResponse res;
  // Ids still only in starting_ are not listed until the process manager holds them.
  for (const auto& id : pm_->GetActiveTolvarIDs()) res.add_tolvar_ids(id);
  return res;
}

Result<std::string> Server::StatusDocument() const {
  nlohmann::json doc = nlohmann::json::object();
  doc["CpuLoad"] = monitor_->GetAvailableCPU();
  pm_->GetStatus(doc);
  return doc.dump();
}

void Server::KillProcess(const std::string& tolvarID, double maxUsage) { pm_->KillProcess(tolvarID, maxUsage); }

void Server::Shutdown(bool kill) {
  // Raise is true only for the call that raises the latch, so the topic is removed once. The kill
  // test stands apart so that Shutdown(true) after Shutdown(false) still interrupts the handlers.
  if (shutdown_.Raise()) rpcServer_->DeregisterStartTolvarTopic(conf_.cluster_id);
  if (kill) pm_->KillAll();
}

void Server::requestEnded() {
  if (--activeRequests_ == 0) {
    // Taking the lock keeps the notification from falling between Drain's test of the counter and
    // its sleep, where it would be lost.
    std::scoped_lock lock(idleMu_);
    idle_.notify_all();
  }
}

// Waits without a time limit and does not itself refuse requests, so Shutdown must come first. The
// bus closes only after the last job, which keeps listing available meanwhile.
void Server::Drain() {
  {
    std::unique_lock lock(idleMu_);
    idle_.wait(lock, [&] { return IsIdle(); });
  }
  logging::Infow("closing server");
  rpcServer_->Shutdown();
}

tolvar::Status Server::StartTemplatesServer(FileTree files) {
  // With port 0 templates_ stays null, and templatesPort() then reports 0.
  if (conf_.template_port == 0) {
    logging::Debugw("templates server disabled");
    return OK();
  }
  TOLVAR_ASSIGN_OR_RETURN(templates_, TemplatesServer::Start(conf_.template_port, std::move(files)));
  logging::Debugw("starting template server on address " + fmt::format("localhost:{}", templates_->port()));
  return OK();
}

}  // namespace tolvar::server
