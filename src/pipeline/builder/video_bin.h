// The source bin "video": captures the virtual display (web jobs) or receives room tracks as RTP
// (room jobs) and delivers raw video to image outputs and H.264 to the encoded outputs. With
// decoding, an input selector switches between track bins and a black test picture; two pad probes
// keep its output strictly monotonic: pictures no later than the last one let through are dropped,
// and an unmute takes effect when the test picture reaches the unmute time. The test source makes
// pictures only while they can be shown (its input chosen, or an unmute pending); otherwise its
// thread waits. A track's end of stream ends the selector's output only at the job's end; before,
// it stays at the selector and the test picture takes the track's place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "pipeline/builder/elements.h"
#include "pipeline/source/track_events.h"
#include "types/thread_annotations.h"

namespace tolvar::builder {

inline constexpr char kVideoTestSrcName[] = "video_test_src";

class VideoBin : public std::enable_shared_from_this<VideoBin> {
 public:
  const std::shared_ptr<gstreamer::Bin>& Bin() const { return bin_; }
  // The selector's active input ("video_test_src" or a track bin name).
  std::string SelectedPad() const;
  GstElement* Selector() const { return selector_.get(); }
  // The test source's thread waits at its gate with a picture while a track is shown (tests, debug).
  bool TestPictureHeld() const;

  // Track callbacks (room jobs); each does nothing once the pipeline is past running.
  void onTrackAdded(const std::shared_ptr<config::TrackSource>& track);
  void onTrackMuted(const std::string& track_id);
  void onTrackUnmuted(const std::string& track_id, int64_t pts);
  void onTrackRemoved(const std::string& track_id);
  // The picture ends at presentation time `pts`: later buffers of the selector are dropped.
  void onEnd(int64_t pts) { end_->store(pts); }

 private:
  explicit VideoBin(const config::PipelineConfig& conf) : conf_(conf) {}
  friend Result<std::shared_ptr<VideoBin>> BuildVideoBin(const std::shared_ptr<gstreamer::Pipeline>&,
                                                         const config::PipelineConfig&, source::TrackEvents*,
                                                         const std::shared_ptr<config::TrackSource>&);

  Status buildWebInput();
  Status buildSDKInput(const std::shared_ptr<config::TrackSource>& track);
  Status addAppSrcBin(const std::shared_ptr<config::TrackSource>& track);
  Status addTestSrcBin();
  Status addSelectorChain();
  Status addDecodedVideoSink();
  Status addEncoder();
  Status addVideoConverter(gstreamer::Bin& bin);
  Result<ElementPtr> rawVideoCaps();
  Status createSrcPad(const std::string& track_id, const std::string& name);
  Status createTestSrcPad();
  Status setSelectorPad(const std::string& name);
  Status setSelectorPadLocked(const std::string& name) TOLVAR_REQUIRES(mu_);
  bool eosHook();
  bool pastRunning() const;
  bool unmuteWaitOver(GstPad* pad) const TOLVAR_REQUIRES(mu_);
  bool testGateOpen(GstPad* pad) const TOLVAR_REQUIRES(mu_);
  // The job heads for its end: track inputs stop waiting for unmutes, now and later.
  void releaseUnmuteWaiters();

  static GstPadProbeReturn trackInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn testInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn testGateProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn trackEOSProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn trackFlushProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn keyFrameLogProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  const config::PipelineConfig& conf_;
  std::shared_ptr<gstreamer::Bin> bin_;
  EndTime end_ = NewEndTime();
  std::atomic<int64_t> lastPTS_{-1};  // the time of the last picture let through to the selector
  std::atomic<int64_t> nextPTS_{0};

  mutable std::mutex mu_;
  std::string selectedPad_ TOLVAR_GUARDED_BY(mu_);
  std::string nextPad_ TOLVAR_GUARDED_BY(mu_);
  bool unmuteReleased_ TOLVAR_GUARDED_BY(mu_) = false;
  bool testHeld_ TOLVAR_GUARDED_BY(mu_) = false;
  std::condition_variable unmuteDone_;  // with mu_: an unmute done or dropped, or the end
  std::condition_variable testWanted_;  // with mu_: the selection changed, an unmute is pending, or the end
  int nextID_ = 0;
  std::map<std::string, PadPtr> pads_ TOLVAR_GUARDED_BY(mu_);
  std::map<std::string, std::string> names_ TOLVAR_GUARDED_BY(mu_);
  ElementPtr selector_;
  ElementPtr rawVideoTee_;
  ElementPtr outputTee_;    // "video_tee" with several encoded outputs
  ElementPtr outputQueue_;  // "video_queue" with one
};

// Builds the bin and attaches it to the pipeline as a source bin. Room jobs: starts with the room
// source's first video `track` (when it has one) and subscribes to its `tracks` (when given),
// holding the object weakly: keep it for the job's life.
Result<std::shared_ptr<VideoBin>> BuildVideoBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                const config::PipelineConfig& conf,
                                                source::TrackEvents* tracks = nullptr,
                                                const std::shared_ptr<config::TrackSource>& track = nullptr);

}  // namespace tolvar::builder
