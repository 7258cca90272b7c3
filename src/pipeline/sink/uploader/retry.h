// Bounded retry with exponential back-off and jitter, shared by the storage back ends.
// Retry i (1-based) waits min_delay * multiplier^(i-1) scaled by a jitter factor in [0.5, 1], kept
// within [min_delay, max_delay]; zero delays retry at once. Callers with a deadline check it before
// sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace tolvar::uploader {

struct RetryPolicy {
  int max_attempts = 1;  // total tries, first included
  std::chrono::milliseconds min_delay{0};
  std::chrono::milliseconds max_delay{0};
  double multiplier = 2.0;

  std::chrono::milliseconds DelayBefore(int retry /* 1 for the first retry */) const {
    if (max_delay.count() <= 0 || min_delay.count() <= 0) return std::min(min_delay, max_delay);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    double base = static_cast<double>(min_delay.count()) * std::pow(multiplier, retry - 1);
    double jittered = base * std::uniform_real_distribution<double>(0.5, 1.0)(rng);
    auto ms = static_cast<int64_t>(std::min(jittered, static_cast<double>(max_delay.count())));
    return std::chrono::milliseconds(std::clamp<int64_t>(ms, min_delay.count(), max_delay.count()));
  }
};

inline void SleepFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace tolvar::uploader
