// Where a job's media comes from. The controller holds one Source: the web source for "web" and
// "room_composite" jobs, the room source for "participant", "track_composite" and "track" jobs.
// The pipeline layer makes them (pipeline::NewSource, by request kind).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/callbacks.h"
#include "types/errors.h"
#include "types/latch.h"

namespace tolvar::source {

class Source {
 public:
  virtual ~Source() = default;
  // Releases everything the source started.
  virtual void Close() = 0;
  // Raised when the source says recording should end.
  virtual std::shared_ptr<Latch> EndRecording() = 0;
  // Wall-clock time (Unix ns) when the media ended / started.
  virtual int64_t GetEndedAt() = 0;
  virtual int64_t GetStartedAt() = 0;
  // The start signal, or null for "don't wait".
  virtual std::shared_ptr<Latch> StartRecording() = 0;
  // Raised when the source can no longer deliver the media (the web job's browser died); the
  // recording so far is to be finished and kept, and the job reported failed with Failure().
  // Null for sources that cannot fail this way.
  virtual std::shared_ptr<Latch> Failed() { return nullptr; }
  virtual Error Failure() const { return Error("source failed", code::kInternal); }

  // Web sources only (a no-op here): the pipeline's audio capture has connected to the source's
  // audio sink and waits for its first samples.
  virtual void CaptureStarted() {}

  // Room sources only (no-ops here): the root end-of-stream hook ends the synchronizer and drains
  // the track writers; the bus handler reports tracks that started playing or whose input stopped.
  virtual void EndOfStream() {}
  virtual void Playing(const std::string& /*track_id*/) {}
  virtual void OnTrackFinished(const std::string& /*track_id*/) {}
  // The track whose app source is `origin` (a bus message's source), if it is one of ours.
  virtual std::optional<std::string> TrackOf(const GstObject* /*origin*/) const { return std::nullopt; }
  // The audio and video track subscribed before the pipeline is built, which the audio and video
  // bins start with (null: none); tracks added later come through TrackEvents.
  virtual std::shared_ptr<config::TrackSource> AudioTrack() const { return nullptr; }
  virtual std::shared_ptr<config::TrackSource> VideoTrack() const { return nullptr; }
};

// What a source may touch of the controller: the job record's lock (the source writes `details`
// from its event thread).
struct SourceEnv {
  std::shared_ptr<std::mutex> info_mu = std::make_shared<std::mutex>();
};

}  // namespace tolvar::source

