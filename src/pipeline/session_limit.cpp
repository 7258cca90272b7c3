// Session limits: the smallest configured maximum duration over the job's output kinds ends the
// job. The timer runs on a task of its own and is stopped by SendEOS.
#include <algorithm>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "pipeline/controller.h"

namespace tolvar::pipeline {

namespace {
constexpr char kLimitBeforeStart[] = "Session limit reached before start signal";
}  // namespace

void Controller::startSessionLimitTimer(const Context& /*ctx*/) {
  const auto& limits = conf_->base.session_limits;
  std::chrono::nanoseconds timeout{0};
  // Keeps the smallest limit seen so far. A limit of zero or less counts as unset, and a zero
  // timeout means none was taken yet: file 3600 s, then stream 600 s, gives 600 s.
  auto consider = [&](std::chrono::nanoseconds limit) {
    if (limit.count() > 0 && (timeout.count() == 0 || limit < timeout)) timeout = limit;
  };
  for (const auto& [kind, list] : conf_->Outputs) {
    if (list.empty()) continue;
    if (kind == types::kTolvarTypeFile) consider(limits.file_output_max_duration);
    if (kind == types::kTolvarTypeStream || kind == types::kTolvarTypeWebsocket)
      consider(limits.stream_output_max_duration);
    if (kind == types::kTolvarTypeSegments) consider(limits.segment_output_max_duration);
    if (kind == types::kTolvarTypeImages) consider(limits.image_output_max_duration);
  }
  if (timeout.count() == 0) return;
  logging::Debugw("session limit timer armed", "timeout", fmt::format("{}ms", timeout.count() / 1000000));
  spawnTask([this, timeout] {
    // True when the latch was raised before the time ran out: the timer was stopped and the limit
    // must not act.
    if (limitOff_.WaitFor(timeout)) return;
    onSessionLimit();
  });
}

// Joins nothing, so SendEOS can also call it from the timer's own task.
void Controller::stopSessionLimitTimer() { limitOff_.Raise(); }

void Controller::onSessionLimit() {
  {
    std::scoped_lock lock(*infoMu_);
    // Any other status is kept as it is, but the stop below still runs.
    switch (info_->status()) {
      case orvanta::TOLVAR_STARTING:
        info::SetAborted(*info_, kLimitBeforeStart);
        break;
      case orvanta::TOLVAR_ACTIVE:
        info::SetLimitReached(*info_);
        break;
      default:
        break;
    }
  }
  logging::Infow("session limit reached", "tolvarID", info_->tolvar_id());
  if (playing_.IsSet()) {
    SendEOS(Context::Background());
  } else if (auto p = GetPipeline()) {
    // The local shared pointer keeps the pipeline alive through Stop, even if the job releases its
    // own meanwhile.
    p->Stop();
  }
}

}  // namespace tolvar::pipeline
