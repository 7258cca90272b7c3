/*
 * Names the lifecycle states and advances them under the exclusive lock, keeping the guarded
 * state, its lock-free mirror and the finished latch in step.
 */
#include "gstreamer/state.h"

#include <mutex>

#include "logging/logger.h"

namespace tolvar::gstreamer {

std::string_view StateText(State s) {
  switch (s) {
    case State::kBuilding: return "building";
    case State::kStarted: return "starting";
    case State::kRunning: return "running";
    case State::kEOS: return "eos";
    case State::kStopping: return "stopping";
    case State::kFinished: return "finished";
  }
  return "unknown";
}

// Takes the lock itself, so code already holding it, like removeBin, calls GetStateLocked instead.
State StateManager::GetState() const {
  std::shared_lock lock(lock_);
  return state_;
}

std::pair<State, bool> StateManager::UpgradeState(State next) {
  std::unique_lock lock(lock_);
  State old = state_;
  // Equal counts as behind: at kStopping (4), asking for kStopping or kRunning (2) returns
  // {kStopping, false}, so only one of several racing callers gets true.
  if (static_cast<int>(next) <= static_cast<int>(old)) return {old, false};
  state_ = next;
  mirror_.store(next, std::memory_order_release);
  logging::Debugw(fmt::format("pipeline state {} -> {}", StateText(old), StateText(next)));
  // Raised after both stores, so Peek already gives kFinished when waiters wake.
  if (next == State::kFinished) finished_.Raise();
  return {old, true};
}

}  // namespace tolvar::gstreamer
