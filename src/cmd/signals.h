// Signal queues: each installs a handler for a set of signals and holds the first one delivered
// until a task takes it. The handler only writes the signal number into a non-blocking pipe (the one
// async-signal-safe hand-over), so the process keeps its normal signal mask and child processes
// start with default dispositions. Signals arriving after the first are caught and ignored.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "types/errors.h"
#include "types/fd.h"

namespace tolvar::cmd {

class SignalQueue {
 public:
  static Result<std::unique_ptr<SignalQueue>> Install(std::initializer_list<int> signals);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  int fd() const { return read_fd_.get(); }
  // The queued signal, without waiting.
  std::optional<int> Take();

 private:
  SignalQueue(std::vector<int> signals, UniqueFd read_fd, UniqueFd write_fd);
  std::vector<int> signals_;
  UniqueFd read_fd_;
  UniqueFd write_fd_;  // closed only after the handler's slots no longer name it
};

// Wakes WaitForSignal from another thread.
class Canceller {
 public:
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  void Cancel();
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_, write_;
};

struct ReceivedSignal {
  size_t queue;  // index into the queues given to WaitForSignal
  int signal;
};

// Blocks until one of `queues` holds a signal (returned) or `cancel` fires (nullopt).
std::optional<ReceivedSignal> WaitForSignal(const std::vector<SignalQueue*>& queues, const Canceller& cancel);

}  // namespace tolvar::cmd
