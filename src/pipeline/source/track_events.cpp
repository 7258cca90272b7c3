/*
 * Keeps one handler list per kind of track event and calls its handlers when that event is
 * emitted. Registration appends under the exclusive lock; emission copies the list under the
 * shared lock and walks the copy, so a handler may register further handlers without deadlock, and
 * those are first called at the next emission.
 */
#include "pipeline/source/track_events.h"

#include <mutex>

namespace tolvar::source {

namespace {
template <typename T>
T snapshot(std::shared_mutex& mu, const T& v) {
  // The result is copied before the lock is released. Handing out a reference instead would let a
  // concurrent push_back reallocate the list during the caller's loop.
  std::shared_lock lock(mu);
  return v;
}
}  // namespace

void TrackEvents::AddOnTrackAdded(TrackAddedHandler f) {
  std::unique_lock lock(mu_);
  on_track_added_.push_back(std::move(f));
}
void TrackEvents::AddOnTrackMuted(TrackIDHandler f) {
  std::unique_lock lock(mu_);
  on_track_muted_.push_back(std::move(f));
}
void TrackEvents::AddOnTrackUnmuted(TrackUnmutedHandler f) {
  std::unique_lock lock(mu_);
  on_track_unmuted_.push_back(std::move(f));
}
void TrackEvents::AddOnTrackRemoved(TrackIDHandler f) {
  std::unique_lock lock(mu_);
  on_track_removed_.push_back(std::move(f));
}
void TrackEvents::AddOnEnd(EndHandler f) {
  std::unique_lock lock(mu_);
  on_end_.push_back(std::move(f));
}

void TrackEvents::OnTrackAdded(const TrackPtr& track) const {
  for (const auto& f : snapshot(mu_, on_track_added_)) f(track);
}
void TrackEvents::OnTrackMuted(const std::string& track_id) const {
  for (const auto& f : snapshot(mu_, on_track_muted_)) f(track_id);
}
void TrackEvents::OnTrackUnmuted(const std::string& track_id, int64_t pts) const {
  for (const auto& f : snapshot(mu_, on_track_unmuted_)) f(track_id, pts);
}
void TrackEvents::OnTrackRemoved(const std::string& track_id) const {
  for (const auto& f : snapshot(mu_, on_track_removed_)) f(track_id);
}
void TrackEvents::OnEnd(int64_t pts) const {
  for (const auto& f : snapshot(mu_, on_end_)) f(pts);
}

}  // namespace tolvar::source
