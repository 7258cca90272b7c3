// The source bin "audio": records the job's PulseAudio monitor (web jobs) or mixes the room's
// audio tracks with a silent test source that keeps the mixer running when no track is present
// (room jobs), converts to one raw format and encodes to Opus or AAC. A room job's mix ends at the
// job's end (source::TrackEvents::OnEnd): the silence the mixer goes on making while the track
// writers drain is not part of the recording. AAC is encoded by libavcodec's encoder in an element
// of our own (gstreamer/aac_encoder.h), which takes float samples, so a converter sits between the
// caps filter and it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "pipeline/builder/elements.h"
#include "pipeline/source/track_events.h"

namespace tolvar::builder {

inline constexpr char kAudioTestSrcName[] = "audio_test_src";

class AudioBin : public std::enable_shared_from_this<AudioBin> {
 public:
  const std::shared_ptr<gstreamer::Bin>& Bin() const { return bin_; }

  void onTrackAdded(const std::shared_ptr<config::TrackSource>& track);
  void onTrackRemoved(const std::string& track_id);
  // The mix ends at presentation time `pts`: later buffers of the mixer are dropped.
  void onEnd(int64_t pts) { end_->store(pts); }

 private:
  explicit AudioBin(const config::PipelineConfig& conf) : conf_(conf) {}
  friend Result<std::shared_ptr<AudioBin>> BuildAudioBin(const std::shared_ptr<gstreamer::Pipeline>&,
                                                         const config::PipelineConfig&, source::TrackEvents*,
                                                         const std::shared_ptr<config::TrackSource>&);

  Status buildWebInput();
  Status buildSDKInput(const std::shared_ptr<config::TrackSource>& track);
  Status addAudioAppSrcBin(const std::shared_ptr<config::TrackSource>& track);
  Status addAudioTestSrcBin();
  Status addAudioConverter(gstreamer::Bin& bin);
  Status addEncoder();
  Result<ElementPtr> newAudioCapsFilter();
  bool pastRunning() const;

  const config::PipelineConfig& conf_;
  std::shared_ptr<gstreamer::Bin> bin_;
  std::mutex mu_;
  int nextID_ = 0;
  std::map<std::string, std::string> names_;
  EndTime end_ = NewEndTime();
};

// Room jobs: starts with the room source's first audio `track` (when it has one) and subscribes to
// its `tracks` (when given), holding the object weakly: keep it for the job's life.
Result<std::shared_ptr<AudioBin>> BuildAudioBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                const config::PipelineConfig& conf,
                                                source::TrackEvents* tracks = nullptr,
                                                const std::shared_ptr<config::TrackSource>& track = nullptr);

}  // namespace tolvar::builder
