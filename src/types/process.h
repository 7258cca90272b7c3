// Child processes started by fork and exec with only async-signal-safe calls in between.
// A ChildProcess owns its child: the destructor signals it (SIGTERM, then SIGKILL after a grace
// period) and reaps it, so no exit path leaves a child behind. With `own_group` the child leads a new
// process group and signals reach all of its descendants.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/errors.h"
#include "types/fd.h"

namespace tolvar {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  // Full environment of the child (name -> value). When unset the child inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  std::string working_dir;      // empty: inherit
  std::string stdout_path;      // empty: inherit; "/dev/null" to discard
  std::string stderr_path;      // empty: inherit
  bool own_group = false;       // setpgid(0, 0) in the child
  // PR_SET_PDEATHSIG(SIGKILL): the child is killed when the spawning thread's process dies, even by
  // SIGKILL. The kernel ties this to the spawning thread: spawn from a thread that lives as long as
  // the child should.
  bool die_with_parent = false;
  // Descriptors handed to the child under the given numbers (everything else the parent opened
  // close-on-exec stays closed). No target may be another entry's source.
  struct InheritedFd {
    int target = -1;
    std::shared_ptr<const UniqueFd> fd;
  };
  std::vector<InheritedFd> fds;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static Result<ChildProcess> Spawn(const SpawnOptions& opts);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }
  // Sends a signal to the child (or to its whole group when it leads one).
  void Signal(int sig) const;
  // Waits for exit; returns the raw wait status. With a timeout returns nullopt when still running.
  std::optional<int> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // SIGTERM, wait up to `grace`, then SIGKILL; always reaps.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Gives up ownership without killing (the caller reaps).
  pid_t Release();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a short command with its output discarded: its exit code, or -1 when it does not start, is
// killed by a signal or does not end within `limit` (it is then stopped).
int QuietExitCode(std::vector<std::string> argv, std::chrono::milliseconds limit);

// Looks a program up on PATH; empty when not found.
std::string FindOnPath(const std::string& name);
// Current environment as a map.
std::map<std::string, std::string> CurrentEnvironment();

}  // namespace tolvar
