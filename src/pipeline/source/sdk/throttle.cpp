// Period bookkeeping of the throttle; see throttle.h.
#include "pipeline/source/sdk/throttle.h"

namespace tolvar::source::sdk {

// The thread starts in the initializer list, which works because task_ is declared last: the
// mutex, condition variable and flags exist before loop first locks.
Throttle::Throttle(std::chrono::milliseconds period) : period_(period), task_([this] { loop(); }) {}

Throttle::~Throttle() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Throttle::Do(std::function<void()> action) {
  {
    std::scoped_lock lock(mu_);
    if (stop_) return;
    pending_ = std::move(action);
  }
  cv_.notify_all();
}

void Throttle::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!pending_) {
      cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < periodEnd_) {
      cv_.wait_until(lock, periodEnd_);
      continue;
    }
    auto action = std::move(pending_);
    pending_ = nullptr;
    periodEnd_ = now + period_;
    // Released while the action runs, so Do can store the next request meanwhile, even from inside
    // the action itself.
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace tolvar::source::sdk
