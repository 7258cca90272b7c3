// The event registry shared by every bin of a job: the controller receives errors and stop
// requests, and every part can wait for GStreamer and the built graph. (The room source's track
// events are its own: source::TrackEvents.) Handlers run on the calling thread in registration
// order; the registry's lock is never held while a handler runs.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "types/errors.h"
#include "types/latch.h"

namespace tolvar::gstreamer {

class Callbacks {
 public:
  using ErrorHandler = std::function<void(const Error&)>;
  using StopHandler = std::function<Status()>;

  // Raised by the controller once GStreamer is initialised and its log handler installed.
  Latch GstReady;
  // Raised by the controller once the pipeline is built and linked.
  Latch BuildReady;

  void SetOnError(ErrorHandler f);
  void AddOnStop(StopHandler f);

  void OnError(const Error& err) const;
  // Runs every stop handler; their errors combined (messages on separate lines).
  Status OnStop() const;

 private:
  mutable std::shared_mutex mu_;
  ErrorHandler on_error_;
  std::vector<StopHandler> on_stop_;
};

}  // namespace tolvar::gstreamer
