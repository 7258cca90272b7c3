// Rate-limited warnings for messages the bus drops (undecodable, oversized, refused while busy).
// Anyone who can reach Redis can send thousands of such messages a second: each drop gets its own
// line up to `per_second` lines a second, and the first line written after a quiet spell tells how
// many drops were left out, so the log stays readable and its cost bounded under a flood.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "logging/logger.h"

namespace tolvar::bus {

class DropLog {
 public:
  explicit DropLog(logging::Logger log, int per_second = 20) : log_(std::move(log)), per_second_(per_second) {}

  // One warning line "<what>" with the reason and `kv`, unless the rate is exceeded.
  template <typename... KV>
  void Dropped(logging::Msg what, std::string_view reason, KV&&... kv) {
    uint64_t skipped = 0;
    {
      std::scoped_lock lock(mu_);
      auto now = std::chrono::steady_clock::now();
      if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        written_ = 0;
      }
      if (written_ >= per_second_) {
        ++suppressed_;
        return;
      }
      ++written_;
      skipped = std::exchange(suppressed_, 0);
    }
    if (skipped > 0) {
      log_.Warnw(what, nullptr, "reason", reason, "suppressedBefore", skipped, std::forward<KV>(kv)...);
    } else {
      log_.Warnw(what, nullptr, "reason", reason, std::forward<KV>(kv)...);
    }
  }

 private:
  logging::Logger log_;
  const int per_second_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  int written_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace tolvar::bus
