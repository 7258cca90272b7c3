// One-shot signal and one-shot flag. A Latch starts unraised, is raised once (later raises do
// nothing) and releases every waiter, present and future. WaitAny waits on several latches at once:
// each waiting call registers a small notifier with every latch it watches, so a raise wakes it
// without polling.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvar {

namespace latch_detail {
// Shared by one WaitAny call and the latches it watches.
struct Notifier {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::function<void()> on_fire;  // LatchWatch's callback; cleared under `mu` when the watch ends
  void Fire() {
    std::scoped_lock lock(mu);
    fired = true;
    cv.notify_all();
    if (on_fire) on_fire();
  }
};
}  // namespace latch_detail

class Latch {
 public:
  // Returns true only for the call that raised it.
  bool Raise() {
    std::vector<std::shared_ptr<latch_detail::Notifier>> notifiers;
    {
      std::scoped_lock lock(mu_);
      if (raised_) return false;
      raised_ = true;
      cv_.notify_all();
      notifiers.swap(notifiers_);
    }
    for (auto& n : notifiers) n->Fire();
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
  // True when raised before the deadline.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }

 private:
  friend int WaitAnyUntil(std::initializer_list<const Latch*>, std::chrono::steady_clock::time_point);
  friend class LatchWatch;

  // Registers `n` to be fired on the raise; false (nothing registered) when already raised.
  bool Watch(const std::shared_ptr<latch_detail::Notifier>& n) const {
    std::scoped_lock lock(mu_);
    if (raised_) return false;
    notifiers_.push_back(n);
    return true;
  }
  void Unwatch(const std::shared_ptr<latch_detail::Notifier>& n) const {
    std::scoped_lock lock(mu_);
    std::erase(notifiers_, n);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::shared_ptr<latch_detail::Notifier>> notifiers_;
  bool raised_ = false;
};

// Waits until one of `latches` is raised or `deadline` passes. Returns the index of the first raised
// latch in the list (the lowest index when several are), or -1 on time-out. Null entries are ignored.
inline int WaitAnyUntil(std::initializer_list<const Latch*> latches,
                        std::chrono::steady_clock::time_point deadline) {
  auto first_raised = [&]() -> int {
    int i = 0;
    for (const Latch* l : latches) {
      if (l != nullptr && l->IsRaised()) return i;
      ++i;
    }
    return -1;
  };
  auto notifier = std::make_shared<latch_detail::Notifier>();
  bool any_raised = false;
  for (const Latch* l : latches) {
    if (l != nullptr && !l->Watch(notifier)) any_raised = true;
  }
  if (!any_raised) {
    std::unique_lock lock(notifier->mu);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      notifier->cv.wait(lock, [&] { return notifier->fired; });
    } else {
      notifier->cv.wait_until(lock, deadline, [&] { return notifier->fired; });
    }
  }
  for (const Latch* l : latches) {
    if (l != nullptr) l->Unwatch(notifier);
  }
  return first_raised();
}

template <typename Rep, typename Period>
int WaitAnyFor(std::initializer_list<const Latch*> latches, std::chrono::duration<Rep, Period> timeout) {
  return WaitAnyUntil(latches, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

// Waits without a deadline; returns the index of a raised latch.
inline int WaitAny(std::initializer_list<const Latch*> latches) {
  return WaitAnyUntil(latches, std::chrono::steady_clock::time_point::max());
}

// Calls `on_raise` once when `latch` is raised (at once, on this thread, when it already is), unless
// the watch ended first; for waits on a condition of one's own that must also end on a latch. The
// callback runs on the raising thread and must not block; once the destructor returns it is neither
// running nor going to run.
class LatchWatch {
 public:
  LatchWatch(const Latch& latch, std::function<void()> on_raise)
      : latch_(latch), notifier_(std::make_shared<latch_detail::Notifier>()) {
    notifier_->on_fire = std::move(on_raise);
    if (!latch_.Watch(notifier_)) notifier_->Fire();
  }
  ~LatchWatch() {
    latch_.Unwatch(notifier_);
    std::scoped_lock lock(notifier_->mu);
    notifier_->on_fire = nullptr;
  }
  LatchWatch(const LatchWatch&) = delete;
  LatchWatch& operator=(const LatchWatch&) = delete;

 private:
  const Latch& latch_;
  std::shared_ptr<latch_detail::Notifier> notifier_;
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
