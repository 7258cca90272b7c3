// Pipes between the web source and its helper programs. Pipe ends are close-on-exec in this
// process; a child gets its own copy by opening the /proc/self/fd path before fork, which the
// spawner dup2s onto its standard stream.
#include "pipeline/source/child_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace tolvar::source {

namespace {

bool makePipe(UniqueFd& read_end, UniqueFd& write_end) { return OpenPipe(read_end, write_end, O_CLOEXEC) == 0; }

}  // namespace

// If the pipe cannot be made, no reader thread starts and both ends stay unset; WritePath then
// hands out /dev/null, so a child can still run with its messages discarded.
StderrLogger::StderrLogger(std::string cmd) : cmd_(std::move(cmd)) {
  if (!makePipe(read_fd_, write_fd_)) return;
  reader_ = std::thread([this] { readLoop(); });
}

// Our write end goes first, because the reader sees end of file only when no copy is left open.
// `stop_` covers the case where some process still holds one: the reader then leaves at its first
// poll that finds nothing, within about 200 ms. The join must come last, as destroying a joinable
// std::thread ends the program.
StderrLogger::~StderrLogger() {
  write_fd_.reset();
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

std::string StderrLogger::WritePath() const {
  if (!write_fd_.valid()) return "/dev/null";
  return "/proc/self/fd/" + std::to_string(write_fd_.get());
}

void StderrLogger::CloseWriteEnd() { write_fd_.reset(); }

// Runs on the logger's own thread; touches only the read end and the process logger.
void StderrLogger::readLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd p{read_fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (stop_) break;
      continue;
    }
    // A hang-up also wakes the poll, so this read returns whatever is still in the pipe first and
    // 0 only after that.
    ssize_t n = ::read(read_fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // One read may carry several lines or part of one: "ab\ncd" logs "ab" and keeps "cd" in
    // `pending` until its newline arrives. Empty lines are dropped.
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty()) logging::Infow(fmt::format("{}: {}", cmd_, line));
    }
  }
  // A last line without a newline would otherwise be lost.
  if (!pending.empty()) logging::Infow(fmt::format("{}: {}", cmd_, pending));
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::string& cmd, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<Latch>& cancel) {
  UniqueFd read_fd, write_fd;
  if (!makePipe(read_fd, write_fd)) return Errorf(code::kInternal, "pipe: {}", strerror(errno));
  StderrLogger errlog(cmd);

  SpawnOptions opts;
  opts.argv = argv;
  opts.env = env;
  opts.stdout_path = "/proc/self/fd/" + std::to_string(write_fd.get());
  opts.stderr_path = errlog.WritePath();
  opts.own_group = true;
  opts.die_with_parent = true;
  auto child = ChildProcess::Spawn(opts);
  // Both of our write ends must be closed before the loop below, or its read would never see end
  // of file and each command would run into its time limit.
  write_fd.reset();
  errlog.CloseWriteEnd();
  if (!child.ok()) return child.error();

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool timed_out = false, canceled = false;
  for (;;) {
    if (cancel && cancel->IsRaised()) {
      canceled = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_fd.get(), POLLIN, 0};
    // Sleeping at most 100 ms keeps a raised `cancel` from going unnoticed while the child is
    // silent; with 40 ms left the poll lasts only 40.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(read_fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its output
    result.output.append(buf, static_cast<size_t>(n));
  }
  read_fd.reset();
  if (timed_out || canceled) {
    child->Signal(SIGKILL);
    child->Wait();
    if (canceled) return Error(fmt::format("{} canceled", cmd), code::kCanceled);
    return Errorf(code::kDeadlineExceeded, "{} did not finish within {} ms", cmd, timeout.count());
  }
  // Output is closed; the exit follows at once, but stay bounded all the same.
  auto status = child->Wait(std::chrono::milliseconds(std::max<int64_t>(
      100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())));
  // The wait above gets the rest of the limit but at least 100 ms: 900 ms left gives 900, 30 ms
  // left gives 100.
  if (!status) {
    child->Signal(SIGKILL);
    child->Wait();
    return Errorf(code::kDeadlineExceeded, "{} did not finish within {} ms", cmd, timeout.count());
  }
  if (WIFEXITED(*status)) {
    result.exit_status = WEXITSTATUS(*status);
  } else {
    // Death by signal is mapped as shells do, so SIGKILL (9) gives 137.
    result.exit_status = 128 + (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  }
  // Captured output is dropped on this path, so a returned CommandResult carries exit status 0.
  if (result.exit_status != 0) return Errorf(code::kInternal, "exit status {}", result.exit_status);
  return result;
}

std::map<std::string, std::string> ChildEnvironment() {
  static const char* const kNames[] = {"PATH",    "HOME",            "USER",           "LOGNAME",
                                       "LANG",    "LANGUAGE",        "TZ",             "TMPDIR",
                                       "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "FONTCONFIG_PATH"};
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : CurrentEnvironment()) {
    // rfind with position 0 matches only at the start: LC_ALL is kept, MY_LC_ALL is not.
    bool keep = name.rfind("LC_", 0) == 0 || name.rfind("PULSE_", 0) == 0;
    for (const char* allowed : kNames) keep = keep || name == allowed;
    if (keep) env[name] = value;
  }
  // Applies only when PATH is absent; one that is set but empty is passed on as it is.
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

}  // namespace tolvar::source
