// Running the web source's helper programs: a child's standard error turned into log lines, a
// command run to completion with its output captured and a time limit, and the small environment
// those children get. Children receive only the variables named here, so the handler's own
// configuration and request (which carry credentials) never reach them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "types/errors.h"
#include "types/fd.h"
#include "types/latch.h"
#include "types/process.h"

namespace tolvar::source {

// Logs every line a child writes to the pipe as "<cmd>: <line>" at info level. The write end is
// handed to the child through its path under /proc/self/fd; the reader stops at end of file or when
// the object goes.
class StderrLogger {
 public:
  explicit StderrLogger(std::string cmd);
  ~StderrLogger();
  StderrLogger(const StderrLogger&) = delete;
  StderrLogger& operator=(const StderrLogger&) = delete;

  // Path the child opens as its standard error; valid until CloseWriteEnd.
  std::string WritePath() const;
  // Drops our copy of the write end once the child holds its own.
  void CloseWriteEnd();

 private:
  void readLoop();

  std::string cmd_;
  UniqueFd read_fd_;
  UniqueFd write_fd_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

struct CommandResult {
  std::string output;  // standard output
  int exit_status = 0;
};

// Runs argv with `env` to completion, standard error logged under `cmd`. The child dies with this
// process and leads its own group; after `timeout`, or when `cancel` is raised, it is killed and
// the call fails. A non-zero exit is an error ("exit status N").
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::string& cmd, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<Latch>& cancel);

// The variables a helper program may see: PATH, HOME, USER, LOGNAME, LANG, LANGUAGE, LC_*, TZ,
// TMPDIR, XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_CACHE_HOME, FONTCONFIG_PATH and PULSE_* (the audio
// server address and cookie), taken from this process's environment.
std::map<std::string, std::string> ChildEnvironment();

}  // namespace tolvar::source
