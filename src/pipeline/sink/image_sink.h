// The image sink handles the JPEG files of one image output, strictly in capture order on one
// worker: dates each image from the first image's wall-clock time plus the presentation-time
// difference, renames it for time-stamped names, uploads it (deleting the local copy), and rewrites
// and uploads the image manifest after each image. The first failure stops the worker and reaches
// the job's error handler once; later images are drained unhandled so the bus thread never waits.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/pipeline_config.h"
#include "gstreamer/callbacks.h"
#include "types/bounded_queue.h"
#include "pipeline/sink/manifest.h"
#include "pipeline/sink/sink.h"
#include "types/latch.h"

namespace tolvar::sink {

inline constexpr size_t kMaxPendingImages = 100;

struct imageUpdate {
  int64_t timestamp = 0;  // presentation time (ns)
  std::string filename;   // relative to LocalDir
};

class ImageSink : public Sink {
 public:
  // `now` is the wall clock used to date the first image (tests pass a fixed one).
  ImageSink(std::shared_ptr<uploader::Uploader> up, config::PipelineConfig* conf,
            std::shared_ptr<config::ImageConfig> image, gstreamer::Callbacks* callbacks,
            std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now);
  ~ImageSink() override;

  Status Start() override;
  Status Close() override;
  void Cleanup() override;

  // Queues one written image; waits while 100 are queued.
  Status NewImage(const std::string& filepath, int64_t timestamp);
  const std::string& Id() const { return image_->Id; }

  // "%s_%s%03d%s": prefix, local date and time as 14 digits, milliseconds, extension.
  static std::string TimestampName(const std::string& prefix, std::chrono::system_clock::time_point date,
                                   const std::string& extension);

 private:
  void worker();
  Status handleImage(const imageUpdate& update);

  std::shared_ptr<uploader::Uploader> uploader_;
  config::PipelineConfig* conf_;
  std::shared_ptr<config::ImageConfig> image_;
  gstreamer::Callbacks* callbacks_;
  std::function<std::chrono::system_clock::time_point()> now_;

  // Touched by the worker only (and by Close after it ended).
  bool initialized_ = false;
  std::chrono::system_clock::time_point startTime_{};
  int64_t startRunningTime_ = 0;
  nlohmann::ordered_json jobManifest_;
  std::vector<ImageEntry> images_;
  bool keepLocal_ = false;
  int64_t backups_ = 0;
  std::string firstBackup_;

  BoundedQueue<imageUpdate> createdImages_{kMaxPendingImages, QueueClose::kDrain};
  Latch done_;
  std::thread worker_;
};

// Feeds a multifilesink element message (structure "GstMultiFileSink" with "filename" and
// "timestamp") from the element "multifilesink_<Id>" to the matching sink. Returns false when no
// sink matches; *status carries the sink's answer.
bool HandleImageMessage(const std::vector<std::shared_ptr<ImageSink>>& sinks, const std::string& element_name,
                        const GstStructure* s, Status* status);

// The job's image sinks, in output order.
std::vector<std::shared_ptr<ImageSink>> ImageSinksOf(const SinkSet& sinks);

}  // namespace tolvar::sink
