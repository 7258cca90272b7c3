// A one-per-period rate limit for actions such as key-frame requests. The first request runs at once
// and opens a period; requests inside the period replace one another, and the last of them runs when
// the period ends (opening a new one). Actions run on the throttle's own task, so callers (the jitter
// buffer's drop hook holds the buffer's lock) never block on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvar::source::sdk {

class Throttle {
 public:
  explicit Throttle(std::chrono::milliseconds period);
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void Do(std::function<void()> action);

 private:
  void loop();

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> pending_;
  std::chrono::steady_clock::time_point periodEnd_{};
  bool stop_ = false;
  std::thread task_;
};

}  // namespace tolvar::source::sdk
