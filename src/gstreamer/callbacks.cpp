/*
 * Stores handlers under an exclusive lock and calls copies of them after releasing it, so a
 * handler may register another without deadlocking.
 */
#include "gstreamer/callbacks.h"

#include <mutex>

namespace tolvar::gstreamer {

void Callbacks::SetOnError(ErrorHandler f) {
  std::unique_lock lock(mu_);
  on_error_ = std::move(f);
}
void Callbacks::AddOnStop(StopHandler f) {
  std::unique_lock lock(mu_);
  on_stop_.push_back(std::move(f));
}

namespace {
template <typename T>
T snapshot(std::shared_mutex& mu, const T& v) {
  std::shared_lock lock(mu);
  return v;
}
}  // namespace

void Callbacks::OnError(const Error& err) const {
  auto handler = snapshot(mu_, on_error_);
  if (handler) handler(err);
}

Status Callbacks::OnStop() const {
  ErrArray errs;
  // A failing handler does not keep later ones from running.
  for (const auto& f : snapshot(mu_, on_stop_)) errs.Check(f());
  return errs.ToStatus();
}

}  // namespace tolvar::gstreamer
