// The lifecycle of one pipeline, shared by every bin of it. The state only moves forward
// (building, started, running, EOS, stopping, finished); attach and remove operations hold the
// lock shared, transitions hold it exclusively, so the two never interleave. Streaming threads
// read a lock-free mirror (Peek) and never take the lock.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "types/latch.h"

namespace tolvar::gstreamer {

enum class State : int {
  kBuilding = 0,
  kStarted = 1,
  kRunning = 2,
  kEOS = 3,
  kStopping = 4,
  kFinished = 5,
};

// "building", "starting", "running", "eos", "stopping", "finished"; "unknown" otherwise.
std::string_view StateText(State s);

class StateManager {
 public:
  State GetState() const;
  State GetStateLocked() const { return state_; }
  // The state without any lock, for streaming threads and probes.
  State Peek() const { return mirror_.load(std::memory_order_acquire); }

  void LockState() { lock_.lock(); }
  void UnlockState() { lock_.unlock(); }
  void LockStateShared() { lock_.lock_shared(); }
  void UnlockStateShared() { lock_.unlock_shared(); }

  // Moves to `next` when it lies ahead: returns (old, true); otherwise (current, false).
  std::pair<State, bool> UpgradeState(State next);
  // Raised once the state is finished.
  const Latch& Finished() const { return finished_; }

 private:
  mutable std::shared_mutex lock_;
  State state_ = State::kBuilding;
  std::atomic<State> mirror_{State::kBuilding};
  Latch finished_;
};

}  // namespace tolvar::gstreamer
