/*
 * Writers change the handler lists under the exclusive lock, while each event copies its list
 * under the shared lock and calls the copies, so events on several threads can overlap.
 */
#include "gstreamer/callbacks.h"

#include <mutex>

namespace tolvar::gstreamer {

// Replaces the previous handler, unlike the Add methods, which accumulate.
void Callbacks::SetOnError(ErrorHandler f) {
  std::unique_lock lock(mu_);
  on_error_ = std::move(f);
}
void Callbacks::AddOnStop(StopHandler f) {
  std::unique_lock lock(mu_);
  on_stop_.push_back(std::move(f));
}
void Callbacks::AddOnTrackAdded(TrackAddedHandler f) {
  std::unique_lock lock(mu_);
  on_track_added_.push_back(std::move(f));
}
void Callbacks::AddOnTrackMuted(TrackIDHandler f) {
  std::unique_lock lock(mu_);
  on_track_muted_.push_back(std::move(f));
}
void Callbacks::AddOnTrackUnmuted(TrackUnmutedHandler f) {
  std::unique_lock lock(mu_);
  on_track_unmuted_.push_back(std::move(f));
}
void Callbacks::AddOnTrackRemoved(TrackIDHandler f) {
  std::unique_lock lock(mu_);
  on_track_removed_.push_back(std::move(f));
}

namespace {
// The return value is copied before the lock is released. A handler can thus register another
// without deadlock; the newcomer first runs at the next event.
template <typename T>
T snapshot(std::shared_mutex& mu, const T& v) {
  std::shared_lock lock(mu);
  return v;
}
}  // namespace

void Callbacks::OnError(const Error& err) const {
  auto handler = snapshot(mu_, on_error_);
  // Calling an empty std::function throws, so an error raised before a handler is set is dropped.
  if (handler) handler(err);
}

Status Callbacks::OnStop() const {
  ErrArray errs;
  // A failing handler does not end the loop; later ones still run.
  for (const auto& f : snapshot(mu_, on_stop_)) errs.Check(f());
  return errs.ToStatus();
}

void Callbacks::OnTrackAdded(const TrackPtr& track) const {
  for (const auto& f : snapshot(mu_, on_track_added_)) f(track);
}
void Callbacks::OnTrackMuted(const std::string& track_id) const {
  for (const auto& f : snapshot(mu_, on_track_muted_)) f(track_id);
}
void Callbacks::OnTrackUnmuted(const std::string& track_id, int64_t pts) const {
  for (const auto& f : snapshot(mu_, on_track_unmuted_)) f(track_id, pts);
}
void Callbacks::OnTrackRemoved(const std::string& track_id) const {
  for (const auto& f : snapshot(mu_, on_track_removed_)) f(track_id);
}

}  // namespace tolvar::gstreamer
