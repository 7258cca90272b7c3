/*
 * Starts child processes and owns them until they are reaped. Spawn resolves the program, builds
 * argument, environment and descriptor state in the parent, forks, and then blocks on a pipe that
 * tells a successful exec from a failed one. The resulting object holds the pid, which signalling
 * and waiting use until an exit is recorded. Stopping combines the two, and the destructor and
 * move assignment rely on it, so dropping a running child can block for the grace period.
 */
#include "types/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tolvar {

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    // With "/usr/bin::/bin" the pieces are "/usr/bin", "" and "/bin"; the empty one is skipped,
    // not taken as the current directory. When no colon is left, `rest` becomes empty and ends the
    // loop.
    auto pos = rest.find(':');
    std::string dir(rest.substr(0, pos));
    rest = pos == std::string_view::npos ? std::string_view{} : rest.substr(pos + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    // Directories pass the X_OK test when they are searchable, hence the second check.
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return "";
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c". For a repeated name, emplace
    // keeps the first entry.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error("empty command", code::kInternal);
  std::string program = FindOnPath(opts.argv[0]);
  if (program.empty())
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", opts.argv[0]), code::kInternal);

  // Everything the child touches is prepared before fork.
  std::vector<std::string> env_strings;
  if (opts.env)
    for (const auto& [k, v] : *opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only after `env_strings` is complete, because growing the vector could move
  // the strings and leave them dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An `env` that is set but empty gives the child an empty environment; only an unset one
  // inherits.
  char** child_env = opts.env ? envp.data() : environ;

  UniqueFd out_fd, err_fd;
  auto open_out = [](const std::string& path) {
    return UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  };
  if (!opts.stdout_path.empty() && !(out_fd = open_out(opts.stdout_path)).valid())
    return Error(fmt::format("open {}: {}", opts.stdout_path, strerror(errno)), code::kInternal);
  if (!opts.stderr_path.empty() && !(err_fd = open_out(opts.stderr_path)).valid())
    return Error(fmt::format("open {}: {}", opts.stderr_path, strerror(errno)), code::kInternal);
  // Reports an exec failure back to the parent through a close-on-exec pipe.
  UniqueFd report_read, report_write;
  if (OpenPipe(report_read, report_write, O_CLOEXEC) != 0)
    return Error(fmt::format("pipe: {}", strerror(errno)), code::kInternal);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    if (opts.own_group) setpgid(0, 0);
    if (opts.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would come; a changed parent
      // pid reveals that case.
      if (getppid() != parent) _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec, so a SIGTERM blocked in the spawning thread would
    // stay blocked in the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (out_fd.valid()) dup2(out_fd.get(), STDOUT_FILENO);
    if (err_fd.valid()) dup2(err_fd.get(), STDERR_FILENO);
    for (const auto& inherited : opts.fds) {
      const int source = inherited.fd ? inherited.fd->get() : -1;
      if (source < 0 || inherited.target < 0) continue;
      if (source == inherited.target) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared directly.
        fcntl(source, F_SETFD, 0);
      } else {
        dup2(source, inherited.target);  // the copy is not close-on-exec
      }
    }
    if (!opts.working_dir.empty() && chdir(opts.working_dir.c_str()) != 0) {
      int e = errno;
      (void)!write(report_write.get(), &e, sizeof e);
      _exit(127);
    }
    execve(program.c_str(), argv.data(), child_env);
    int e = errno;
    (void)!write(report_write.get(), &e, sizeof e);
    _exit(127);
  }
  // Saved first because the closes below may overwrite errno.
  int fork_errno = errno;
  // The parent's write end must be closed before the read, or end-of-file would never arrive.
  report_write.reset();
  out_fd.reset();
  err_fd.reset();
  if (pid < 0) return Error(fmt::format("fork: {}", strerror(fork_errno)), code::kInternal);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  report_read.reset();
  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = opts.own_group;
  // A successful exec closes the pipe and read returns 0; bytes mean the child sent its errno and
  // is exiting, so it is reaped here.
  if (n > 0) {
    child.Wait();
    return Error(fmt::format("fork/exec {}: {}", program, strerror(child_errno)), code::kInternal);
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (running()) Stop();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), exited_(o.exited_), status_(o.status_) {
  o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The old child must be stopped before its pid is overwritten, or nothing would reap it.
    if (running()) Stop();
    pid_ = o.pid_;
    own_group_ = o.own_group_;
    exited_ = o.exited_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

void ChildProcess::Signal(int sig) const {
  if (!running()) return;
  if (own_group_)
    kill(-pid_, sig);
  else
    kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (pid_ <= 0) return status_;
  if (exited_) return status_;
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, timeout ? WNOHANG : 0);
    if (r == pid_) {
      // Once reaped, the pid may be reused by the system; this flag makes running() false so that
      // Signal no longer targets it.
      exited_ = true;
      status_ = st;
      if (own_group_) kill(-pid_, SIGKILL);  // whatever the child left in its group goes too
      return st;
    }
    if (r < 0 && errno != EINTR) {
      exited_ = true;
      return status_;
    }
    if (timeout) {
      // Checked after waitpid, so a zero timeout still polls once.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  Signal(SIGTERM);
  if (!Wait(grace)) {
    Signal(SIGKILL);
    Wait();
  }
}

pid_t ChildProcess::Release() {
  pid_t p = pid_;
  pid_ = -1;
  return p;
}

int QuietExitCode(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.stdout_path = "/dev/null";
  opts.stderr_path = "/dev/null";
  auto child = ChildProcess::Spawn(opts);
  if (!child.ok()) return -1;
  auto st = child->Wait(limit);
  if (!st) return -1;  // the destructor stops it
  // The raw status is decoded here: an exit code of 3 arrives as 768 on Linux and comes back as 3.
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

}  // namespace tolvar
