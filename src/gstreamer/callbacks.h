// The event registry shared by every bin of a job: the room source announces tracks, builders
// react, the controller receives errors and stop requests. Handlers run on the calling thread in
// registration order; the registry's lock is never held while a handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "types/errors.h"
#include "types/latch.h"

namespace tolvar::config {
struct TrackSource;
}

namespace tolvar::gstreamer {

class Callbacks {
 public:
  using TrackPtr = std::shared_ptr<config::TrackSource>;
  using ErrorHandler = std::function<void(const Error&)>;
  using StopHandler = std::function<Status()>;
  using TrackAddedHandler = std::function<void(const TrackPtr&)>;
  using TrackIDHandler = std::function<void(const std::string&)>;
  using TrackUnmutedHandler = std::function<void(const std::string&, int64_t pts)>;

  // Raised by the controller once GStreamer is initialised and its log handler installed.
  Latch GstReady;
  // Raised by the controller once the pipeline is built and linked.
  Latch BuildReady;

  void SetOnError(ErrorHandler f);
  void AddOnStop(StopHandler f);
  void AddOnTrackAdded(TrackAddedHandler f);
  void AddOnTrackMuted(TrackIDHandler f);
  void AddOnTrackUnmuted(TrackUnmutedHandler f);
  void AddOnTrackRemoved(TrackIDHandler f);

  void OnError(const Error& err) const;
  // Runs every stop handler; their errors combined (messages on separate lines).
  Status OnStop() const;
  void OnTrackAdded(const TrackPtr& track) const;
  void OnTrackMuted(const std::string& track_id) const;
  void OnTrackUnmuted(const std::string& track_id, int64_t pts) const;
  void OnTrackRemoved(const std::string& track_id) const;

 private:
  mutable std::shared_mutex mu_;
  ErrorHandler on_error_;
  std::vector<StopHandler> on_stop_;
  std::vector<TrackAddedHandler> on_track_added_;
  std::vector<TrackIDHandler> on_track_muted_;
  std::vector<TrackUnmutedHandler> on_track_unmuted_;
  std::vector<TrackIDHandler> on_track_removed_;
};

}  // namespace tolvar::gstreamer
