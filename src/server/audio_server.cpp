// Private PulseAudio supervision. The supervisor thread blocks in waitpid on the server it started;
// when that returns and the service is not stopping, it starts a new one after a back-off (1 s
// doubling to 30 s, reset once a server lived a minute). The destructor raises the stop latch and
// ends the server with SIGTERM, which is what wakes the supervisor.
#include "server/audio_server.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "logging/logger.h"
#include "types/tasks.h"

namespace tolvar::server {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(10);

// `pactl info` against the server in our PULSE_SERVER; true when it answers within 5 s.
bool pactlAnswers() { return QuietExitCode({"pactl", "info"}, std::chrono::seconds(5)) == 0; }

}  // namespace

Result<std::unique_ptr<AudioServer>> AudioServer::Start(const std::string& dir) {
  const char* given = std::getenv("PULSE_SERVER");
  if (given != nullptr && *given != '\0') {
    std::unique_ptr<AudioServer> s(new AudioServer(dir, false));
    logging::Infow("using the audio server in PULSE_SERVER", "server", given);
    return s;
  }
  if (FindOnPath("pulseaudio").empty())
    return Error("no audio server: PULSE_SERVER is not set and pulseaudio is not installed", code::kUnavailable);
  std::error_code ec;
  for (const char* sub : {"run", "home"}) std::filesystem::create_directories(dir + "/" + sub, ec);
  if (ec) return Errorf(code::kInternal, "audio server directory {}: {}", dir, ec.message());
  chmod(dir.c_str(), 0700);
  std::unique_ptr<AudioServer> s(new AudioServer(dir, true));
  s->socket_ = dir + "/native";
  // Every handler started from now on inherits the address; nothing reads the environment yet.
  setenv("PULSE_SERVER", ("unix:" + s->socket_).c_str(), 1);
  TOLVAR_RETURN_IF_ERROR(s->spawn());
  s->supervisor_ = std::thread([raw = s.get()] { raw->supervise(); });
  return s;
}

AudioServer::AudioServer(std::string dir, bool managed) : dir_(std::move(dir)), managed_(managed) {}

AudioServer::~AudioServer() {
  {
    // Raised under the lock: either the supervisor sees the stop before it waits, or the server it
    // waits for is running and gets the signal here.
    std::scoped_lock lock(mu_);
    stopping_.Raise();
    if (running_) child_.Signal(SIGTERM);
  }
  if (supervisor_.joinable()) supervisor_.join();
  std::scoped_lock lock(mu_);
  child_.Stop();
  keeper_.Stop();
}

pid_t AudioServer::pid() const {
  std::scoped_lock lock(mu_);
  return running_ ? child_.pid() : 0;
}

Status AudioServer::spawn() {
  auto env = CurrentEnvironment();
  env["XDG_RUNTIME_DIR"] = dir_ + "/run";
  env["HOME"] = dir_ + "/home";
  env.erase("PULSE_SERVER");
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  SpawnOptions opts;
  // -n: no default script, so no network module and no hardware; only the private socket.
  opts.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=10", "--disallow-exit", "--use-pid-file=no",
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_, "--log-target=stderr",
               "--log-level=error"};
  opts.env = env;
  opts.own_group = true;
  opts.stdout_path = "/dev/null";
  opts.stderr_path = dir_ + "/pulse.log";
  auto child = ChildProcess::Spawn(opts);
  if (!child.ok()) return Error::Wrap("audio server not started", child.error(), code::kUnavailable);
  {
    std::scoped_lock lock(mu_);
    child_ = std::move(child).value();
    running_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!pactlAnswers()) {
    if (std::chrono::steady_clock::now() > deadline || stopping_.WaitFor(std::chrono::milliseconds(100)))
      return Error("audio server did not answer within 10s (see " + dir_ + "/pulse.log)", code::kUnavailable);
  }
  // The service's own client keeps the server from exiting while the service lives. It dies with
  // the service (even by SIGKILL); the server then ends 10 s after its last client, so handlers
  // that outlive a crashed service keep their sound until they are done.
  SpawnOptions keep;
  keep.argv = {"pactl", "subscribe"};
  keep.env = CurrentEnvironment();
  keep.stdout_path = "/dev/null";
  keep.stderr_path = "/dev/null";
  keep.die_with_parent = true;
  auto keeper = ChildProcess::Spawn(keep);
  if (!keeper.ok()) return Error::Wrap("audio server client not started", keeper.error(), code::kUnavailable);
  {
    std::scoped_lock lock(mu_);
    keeper_ = std::move(keeper).value();
  }
  logging::Infow("audio server started", "pid", pid(), "socket", socket_);
  return OK();
}

bool AudioServer::answers() const { return pactlAnswers(); }

std::optional<std::string> AudioServer::Unavailable() {
  if (managed_) {
    std::scoped_lock lock(mu_);
    if (!running_) return "the private audio server is down (restarting)";
    return std::nullopt;
  }
  {
    std::scoped_lock lock(mu_);
    if (std::chrono::steady_clock::now() - lastAsked_ < std::chrono::seconds(1)) return lastAnswer_;
  }
  // Asked without the lock: pactl may take up to its time-out.
  const char* given = std::getenv("PULSE_SERVER");
  std::optional<std::string> answer;
  if (!answers())
    answer = std::string("the audio server in PULSE_SERVER (") + (given ? given : "") + ") does not answer";
  std::scoped_lock lock(mu_);
  lastAsked_ = std::chrono::steady_clock::now();
  lastAnswer_ = answer;
  return answer;
}

void AudioServer::supervise() {
  SetThreadName("audio-server");
  auto backoff = std::chrono::seconds(1);
  for (;;) {
    pid_t pid;
    {
      std::scoped_lock lock(mu_);
      pid = running_ ? child_.pid() : 0;
      if (pid > 0 && stopping_.IsRaised()) child_.Signal(SIGTERM);
    }
    const auto started = std::chrono::steady_clock::now();
    if (pid > 0) {
      // Waits for this server's exit; the destructor's SIGTERM ends it on a stop.
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::scoped_lock lock(mu_);
      child_.Release();
      running_ = false;
      keeper_.Stop();  // its server is gone; a restart brings a new one
    }
    if (stopping_.IsRaised()) return;
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(1)) backoff = std::chrono::seconds(1);
    logging::Warnw("audio server exited, restarting", Error("audio server exited", code::kUnavailable), "in",
                   std::to_string(backoff.count()) + "s");
    if (stopping_.WaitFor(backoff)) return;
    backoff = std::min(backoff * 2, std::chrono::seconds(30));
    if (auto st = spawn(); !st.ok()) {
      logging::Errorw("audio server restart failed", st.error());
      std::scoped_lock lock(mu_);
      if (running_) {
        child_.Stop();
        running_ = false;
      }
    } else {
      logging::Infow("audio server restarted", "pid", this->pid());
    }
  }
}

}  // namespace tolvar::server
