// One-shot signal and one-shot flag. A Latch starts unraised, is raised once (later raises do
// nothing) and releases every waiter, present and future.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvar {

class Latch {
 public:
  // Returns true only for the call that raised it.
  bool Raise() {
    std::scoped_lock lock(mu_);
    if (raised_) return false;
    raised_ = true;
    cv_.notify_all();
    return true;
  }
  bool IsRaised() const {
    std::scoped_lock lock(mu_);
    return raised_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // True when raised before the timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class OnceFlag {
 public:
  // True for the first caller only.
  bool Set() { return !set_.exchange(true); }
  bool IsSet() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace tolvar
