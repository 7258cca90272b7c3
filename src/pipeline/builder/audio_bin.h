// The source bin "audio": records the job's PulseAudio monitor (web jobs) or takes the room's
// audio tracks (room jobs), converts to one raw format and encodes to Opus or AAC. AAC is encoded
// by libavcodec's encoder in an element of our own (gstreamer/aac_encoder.h), which takes float
// samples, so a converter sits between the caps filter and it.
//
// Room jobs whose tracks may come and go while they run (participant jobs) mix them with a silent
// test source that keeps the mixer running when no track is present. A room job whose one audio
// track is known when it is built, and which takes no other (every other room job), needs no
// mixer: an input selector switches between the track and the silent source, which makes
// samples only while it is chosen. It is chosen until the track's first samples come and again
// when the track stops sending for a while (muted, stalled, unpublished); the track takes over
// with its next samples. The silence continues from the last samples shown, and a rate keeper
// behind the selector fills any gap left at a switch, so the audio runs unbroken from the start.
//
// A room job's audio ends at the job's end (source::TrackEvents::OnEnd): the silence the mixer or
// the selector goes on passing while the track writers drain is not part of the recording.
#pragma once

#include <chrono>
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

inline constexpr char kAudioTestSrcName[] = "audio_test_src";

class AudioBin : public std::enable_shared_from_this<AudioBin> {
 public:
  const std::shared_ptr<gstreamer::Bin>& Bin() const { return bin_; }
  // Room jobs with one audio track: the selector, and its active input ("audio_test_src" or the
  // track bin's name). Null and empty with the mixer.
  GstElement* Selector() const { return selector_.get(); }
  std::string SelectedPad() const;

  void onTrackAdded(const std::shared_ptr<config::TrackSource>& track);
  void onTrackRemoved(const std::string& track_id);
  // The audio ends at presentation time `pts`: later buffers of the mixer or selector are dropped.
  void onEnd(int64_t pts) { end_->store(pts); }

 private:
  explicit AudioBin(const config::PipelineConfig& conf) : conf_(conf) {}
  friend Result<std::shared_ptr<AudioBin>> BuildAudioBin(const std::shared_ptr<gstreamer::Pipeline>&,
                                                         const config::PipelineConfig&, source::TrackEvents*,
                                                         const std::shared_ptr<config::TrackSource>&);

  Status buildWebInput();
  Status buildSDKInput(const std::shared_ptr<config::TrackSource>& track);
  Status buildSelectorInput(const std::shared_ptr<config::TrackSource>& track);
  Status addAudioAppSrcBin(const std::shared_ptr<config::TrackSource>& track);
  Status addAudioTestSrcBin();
  Status addSelectorPad(const std::string& name, bool track);
  Status setSelectorPadLocked(const std::string& name) TOLVAR_REQUIRES(selMu_);
  bool testGateOpen(GstPad* pad) const TOLVAR_REQUIRES(selMu_);
  // The job heads for its end: the silent source runs on, the track keeps its input.
  void releaseTestGate();
  Status addAudioConverter(gstreamer::Bin& bin);
  Status addEncoder();
  Result<ElementPtr> newAudioCapsFilter();
  bool pastRunning() const;

  static GstPadProbeReturn switchEventProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn trackInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn trackEOSProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn testInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn testGateProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  const config::PipelineConfig& conf_;
  std::shared_ptr<gstreamer::Bin> bin_;
  std::mutex mu_;
  int nextID_ = 0;
  std::map<std::string, std::string> names_;
  EndTime end_ = NewEndTime();

  // The selector input (one track): after mu_ in lock order.
  ElementPtr selector_;
  mutable std::mutex selMu_;
  std::map<std::string, PadPtr> pads_ TOLVAR_GUARDED_BY(selMu_);  // input name -> selector pad
  std::string trackPad_ TOLVAR_GUARDED_BY(selMu_);                // the track's input, while it is there
  std::string selectedPad_ TOLVAR_GUARDED_BY(selMu_);
  bool released_ TOLVAR_GUARDED_BY(selMu_) = false;
  // The last samples let through to the selector: start and end, and when the track's last came.
  int64_t lastPTS_ TOLVAR_GUARDED_BY(selMu_) = -1;
  int64_t lastEnd_ TOLVAR_GUARDED_BY(selMu_) = 0;
  std::chrono::steady_clock::time_point lastArrival_ TOLVAR_GUARDED_BY(selMu_);
  std::condition_variable testWanted_;  // with selMu_: the silent source is chosen, or the end
};

// Room jobs: starts with the room source's first audio `track` (when it has one) and subscribes to
// its `tracks` (when given), holding the object weakly: keep it for the job's life. With a first
// track and a request kind other than "participant", the track goes through the selector instead
// of the mixer.
Result<std::shared_ptr<AudioBin>> BuildAudioBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                const config::PipelineConfig& conf,
                                                source::TrackEvents* tracks = nullptr,
                                                const std::shared_ptr<config::TrackSource>& track = nullptr);

}  // namespace tolvar::builder
