// The service mode: configuration, Redis and the message bus, the IO client, the server, the
// health endpoint, the one-shot signal task, the template server with the embedded layout page,
// then Run until drained. Only the first signal acts; later ones are caught and ignored, so a
// SIGINT after a SIGTERM does not interrupt jobs that were left to finish.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/health_server.h"
#include "cmd/modes.h"
#include "bus/io_client.h"
#include "bus/message_bus.h"
#include "bus/redis_connect.h"
#include "cmd/signals.h"
#include "config/service_config.h"
#include "logging/logger.h"
#include "server/audio_server.h"
#include "server/server.h"
#include "templates/templates.h"
#include "types/fd.h"
#include "types/latch.h"
#include "types/tasks.h"
#include "types/tolvar_errors.h"

namespace tolvar::cmd {
namespace {

constexpr std::string_view kStopRequested = "exit requested, finishing recording then shutting down";
constexpr std::string_view kKillRequested = "exit requested, stopping recording and shutting down";

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Errorf(code::kInternal, "open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf(code::kInternal, "read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string> serviceConfigText(const ServiceFlags& flags) {
  if (!flags.config_body.empty()) return flags.config_body;
  if (!flags.config_file.empty()) return readFile(flags.config_file);
  return ErrNoConfig;
}

Status runService(const ServiceFlags& flags) {
  TOLVAR_ASSIGN_OR_RETURN(std::string text, serviceConfigText(flags));
  TOLVAR_ASSIGN_OR_RETURN(config::ServiceConfig conf, config::NewServiceConfig(text));

  TOLVAR_ASSIGN_OR_RETURN(auto redis, bus::NewRedisClient(conf.redis));
  std::shared_ptr<bus::MessageBus> message_bus = bus::MessageBus::New(redis);
  bus::IOClientOptions io_options;
  io_options.retry_timeout = conf.status_retry_timeout;
  TOLVAR_ASSIGN_OR_RETURN(std::unique_ptr<bus::IOClient> io_client, bus::IOClient::New(message_bus, io_options));

  // Started before the server, so every handler inherits its address. Without one the service still
  // runs: jobs that need no page sound are unaffected, the others are refused at the claim.
  std::unique_ptr<server::AudioServer> audio;
  std::string audio_missing;
  if (auto started = server::AudioServer::Start(config::HandlerTmpDir(conf.nodeid) + "-audio"); started.ok()) {
    audio = std::move(started).value();
  } else {
    audio_missing = started.error().text();
    logging::Warnw("no audio server: web and room composite jobs with audio will be refused", started.error());
  }
  server::ServerOptions server_opts;
  server_opts.audio_unavailable = [&audio, audio_missing]() -> std::optional<std::string> {
    return audio ? audio->Unavailable() : std::optional<std::string>(audio_missing);
  };
  TOLVAR_ASSIGN_OR_RETURN(auto server,
                          server::NewServer(conf, message_bus, std::move(io_client), std::move(server_opts)));

  std::unique_ptr<HealthServer> health;
  if (conf.health_port != 0) {
    auto started = HealthServer::Start(conf.health_port, [&server] { return server->StatusDocument(); });
    // The service runs on without the endpoint; the warning is the only trace of the failure.
    if (started.ok()) {
      health = std::move(started).value();
    } else {
      logging::Warnw("health server not started", started.error());
    }
  }

  TOLVAR_ASSIGN_OR_RETURN(auto stop_queue, SignalQueue::Install({SIGTERM, SIGQUIT}));
  TOLVAR_ASSIGN_OR_RETURN(auto kill_queue, SignalQueue::Install({SIGINT}));
  Canceller cancel_signals;
  TaskRunner signal_task("signals", 1);
  if (!signal_task.Spawn("signals", [&] {
        auto got = WaitForSignal({stop_queue.get(), kill_queue.get()}, cancel_signals);
        if (!got) return;
        bool kill = got->queue == 1;
        logging::Infow(kill ? kKillRequested : kStopRequested, "signal", strsignal(got->signal));
        server->Shutdown(kill);
      }))
    return Error("could not start the signal task", code::kInternal);

  // The layout page is embedded in the executable; a port that cannot be taken is not fatal (only
  // room-composite jobs on the default template base need it).
  if (auto st = server->StartTemplatesServer(server::FileTree(templates::Files().begin(), templates::Files().end()));
      !st.ok())
    logging::Warnw("template server not started", st.error());

  Status st = server->Run();
  cancel_signals.Cancel();
  signal_task.Wait();
  message_bus->Close();
  return st;
}

}  // namespace tolvar::cmd
