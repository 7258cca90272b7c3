// The segment sink publishes the HLS fragments the splitting sink writes: each fragment is uploaded
// as soon as it closes (uploads of successive fragments overlap), then entered in the event playlist
// and the optional sliding live playlist, strictly in closing order, and the playlists are uploaded
// after every change. Two workers hand over through bounded queues; the media bus thread only ever
// offers to a queue and never waits. Uploads run on a small fixed pool of threads, so a job of any
// length holds the same threads and mappings. Close drains both, ends the playlists and uploads the
// manifest.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/pipeline_config.h"
#include "gstreamer/callbacks.h"
#include "types/bounded_queue.h"
#include "pipeline/sink/m3u8/playlist_writer.h"
#include "pipeline/sink/sink.h"
#include "types/latch.h"
#include "types/tasks.h"

namespace tolvar::sink {

inline constexpr size_t kMaxPendingUploads = 100;  // maxPendingUploads
// Segment uploads that overlap; more waiting ones queue in the pool.
inline constexpr size_t kSegmentUploadThreads = 4;

struct SegmentUpdate {
  int64_t endTime = 0;  // running time (ns) at which the fragment closed
  std::string filename;  // relative to LocalDir
  std::shared_ptr<Latch> uploadComplete;
};

class SegmentSink : public Sink {
 public:
  ~SegmentSink() override;
  Status Start() override;
  Status Close() override;
  void Cleanup() override;

  // From the "FirstSampleMetadata" message: the wall-clock date of the first sample.
  void UpdateStartDate(std::chrono::system_clock::time_point t);
  // From "splitmuxsink-fragment-opened" / "-closed": the fragment's path and running time (ns).
  Status FragmentOpened(const std::string& filepath, int64_t start_time);
  Status FragmentClosed(const std::string& filepath, int64_t end_time);

  size_t PendingSegmentUploads() const { return closedSegments_.Size(); }
  size_t PendingPlaylistUpdates() const { return playlistUpdates_.Size(); }

 private:
  friend Result<std::shared_ptr<SegmentSink>> NewSegmentSink(std::shared_ptr<uploader::Uploader>,
                                                             config::PipelineConfig*,
                                                             std::shared_ptr<config::SegmentConfig>,
                                                             gstreamer::Callbacks*, SinkMonitor*);
  SegmentSink() = default;
  Result<std::string> segmentName(const std::string& filepath) const;
  void closedSegmentWorker();
  void playlistWorker();
  void uploadSegment(const SegmentUpdate& update);
  Status updatePlaylists(const SegmentUpdate& update);
  Status uploadPlaylist(bool live);
  void onError(const Error& err);
  void stage(const std::string& name, bool failed);

  std::shared_ptr<uploader::Uploader> uploader_;
  config::PipelineConfig* conf_ = nullptr;
  std::shared_ptr<config::SegmentConfig> seg_;
  gstreamer::Callbacks* callbacks_ = nullptr;
  std::unique_ptr<m3u8::PlaylistWriter> playlist_;
  std::unique_ptr<m3u8::PlaylistWriter> livePlaylist_;
  std::string outputType_;

  std::mutex segmentLock_;  // startTime_, initialized_, startRunningTime_, openSegmentsStartTime_
  bool initialized_ = false;
  std::chrono::system_clock::time_point startTime_{};
  int64_t startRunningTime_ = 0;
  std::map<std::string, int64_t> openSegmentsStartTime_;

  std::mutex infoLock_;  // segment_count and size of the result record; backup notes; staged files
  int64_t backups_ = 0;
  std::string firstBackup_;
  // Names (relative to LocalDir) of the files this output staged that may still be on disk (a
  // segment leaves once uploaded), and of those that failed to upload with no backup taking them:
  // Cleanup removes the first set less the second.
  std::set<std::string> staged_;
  std::set<std::string> kept_;

  std::mutex playlistLock_;  // playlist writes, uploads and closing

  BoundedQueue<SegmentUpdate> closedSegments_{kMaxPendingUploads, QueueClose::kDrain};
  BoundedQueue<SegmentUpdate> playlistUpdates_{kMaxPendingUploads, QueueClose::kDrain};
  Latch done_;
  std::unique_ptr<WorkerPool> uploads_;  // made by Start
  std::thread closedWorker_, playlistWorker_;
  bool started_ = false;
};

Result<std::shared_ptr<SegmentSink>> NewSegmentSink(std::shared_ptr<uploader::Uploader> up,
                                                    config::PipelineConfig* conf,
                                                    std::shared_ptr<config::SegmentConfig> seg,
                                                    gstreamer::Callbacks* callbacks, SinkMonitor* monitor);

// Feeds a bus element message to the sink when it is one of the segment messages: the
// "FirstSampleMetadata" structure (field "StartDate", int64 ns since the epoch) and splitmuxsink's
// "splitmuxsink-fragment-opened"/"-closed" (fields "location" and "running-time"). Returns false for
// other messages; *status carries the sink's answer.
bool HandleSegmentMessage(SegmentSink& sink, const GstStructure* s, Status* status);

// The job's segment sink, or null.
std::shared_ptr<SegmentSink> SegmentSinkOf(const SinkSet& sinks);

}  // namespace tolvar::sink
