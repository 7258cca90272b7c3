// The room source's track events, to which the builders and the WebSocket sink subscribe: a track
// joined the job (with its app source), was muted, was unmuted (with the presentation time its
// media resumes at), or left; and the job's end was fixed (the presentation time every track stops
// at, while the writers still drain what is in flight). The room source emits them from its event and writer threads;
// handlers run on the emitting thread in registration order, and the registry's lock is never held
// while a handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/pipeline_config.h"

namespace tolvar::source {

class TrackEvents {
 public:
  using TrackPtr = std::shared_ptr<config::TrackSource>;
  using TrackAddedHandler = std::function<void(const TrackPtr&)>;
  using TrackIDHandler = std::function<void(const std::string&)>;
  using TrackUnmutedHandler = std::function<void(const std::string&, int64_t pts)>;
  using EndHandler = std::function<void(int64_t pts)>;

  void AddOnTrackAdded(TrackAddedHandler f);
  void AddOnTrackMuted(TrackIDHandler f);
  void AddOnTrackUnmuted(TrackUnmutedHandler f);
  void AddOnTrackRemoved(TrackIDHandler f);
  void AddOnEnd(EndHandler f);

  void OnTrackAdded(const TrackPtr& track) const;
  void OnTrackMuted(const std::string& track_id) const;
  void OnTrackUnmuted(const std::string& track_id, int64_t pts) const;
  void OnTrackRemoved(const std::string& track_id) const;
  void OnEnd(int64_t pts) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<TrackAddedHandler> on_track_added_;
  std::vector<TrackIDHandler> on_track_muted_;
  std::vector<TrackUnmutedHandler> on_track_unmuted_;
  std::vector<TrackIDHandler> on_track_removed_;
  std::vector<EndHandler> on_end_;
};

}  // namespace tolvar::source
