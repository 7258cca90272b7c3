#include "pipeline/builder/audio_bin.h"

#include <algorithm>

#include <fmt/format.h>

#include "gstreamer/aac_encoder.h"
#include "logging/logger.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {
constexpr guint64 kAudioMixerLatency = 2 * GST_SECOND;
// With the selector: a track that sent nothing for this long gives way to the silent source. It
// is the mixer's latency, the time the mixer waits for a track before it mixes it as silence.
constexpr auto kTrackStall = std::chrono::nanoseconds(kAudioMixerLatency);
// The silent source's thread waits for that in steps of this.
constexpr auto kGateRecheck = std::chrono::milliseconds(100);
// Silence after a track whose last samples lie further behind the clock than this starts at the
// clock (the rate keeper fills the rest), so the source never makes up a long stretch at once.
constexpr int64_t kMaxSilenceCatchUp = GST_SECOND;

// What left the selector: its first stream start and its last segment. Around a switch the
// inputs' threads may both push.
struct SwitchEvents {
  std::mutex mu;
  bool started = false;
  bool segmented = false;
  GstSegment segment{};
};
void deleteSwitchEvents(gpointer data) { delete static_cast<SwitchEvents*>(data); }

using WeakAudioBin = std::weak_ptr<AudioBin>;
void deleteWeakAudioBin(gpointer data) { delete static_cast<WeakAudioBin*>(data); }

int64_t bufferEnd(GstBuffer* buffer) {
  const auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  return GST_BUFFER_DURATION_IS_VALID(buffer) ? pts + static_cast<int64_t>(GST_BUFFER_DURATION(buffer)) : pts;
}
}  // namespace

Result<std::shared_ptr<AudioBin>> BuildAudioBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                const config::PipelineConfig& conf, source::TrackEvents* tracks,
                                                const std::shared_ptr<config::TrackSource>& track) {
  std::shared_ptr<AudioBin> a(new AudioBin(conf));
  TOLVAR_ASSIGN_OR_RETURN(a->bin_, pipeline->NewBin("audio"));
  if (conf.source.SourceType == types::kSourceTypeSDK) {
    TOLVAR_RETURN_IF_ERROR(a->buildSDKInput(track));
    if (tracks) {
      std::weak_ptr<AudioBin> weak = a;
      tracks->AddOnTrackAdded([weak](const std::shared_ptr<config::TrackSource>& t) {
        if (auto self = weak.lock()) self->onTrackAdded(t);
      });
      tracks->AddOnTrackRemoved([weak](const std::string& id) {
        if (auto self = weak.lock()) self->onTrackRemoved(id);
      });
      tracks->AddOnEnd([weak](int64_t pts) {
        if (auto self = weak.lock()) self->onEnd(pts);
      });
    }
  } else {
    TOLVAR_RETURN_IF_ERROR(a->buildWebInput());
  }

  if (CountEncodedOutputs(conf) > 1) {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr tee, gstreamer::MakeElement("tee", "audio_tee"));
    TOLVAR_RETURN_IF_ERROR(a->bin_->AddElement(tee.get()));
  } else {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("audio_queue", gstreamer::kLatency, true));
    TOLVAR_RETURN_IF_ERROR(a->bin_->AddElement(queue.get()));
  }
  TOLVAR_RETURN_IF_ERROR(pipeline->AddSourceBin(a->bin_));
  return a;
}

// Compares by enumerator order, so it relies on the shutdown states being declared after kRunning.
// A state inserted there changes when track changes are ignored.
bool AudioBin::pastRunning() const {
  return static_cast<int>(bin_->States().Peek()) > static_cast<int>(gstreamer::State::kRunning);
}

Result<ElementPtr> AudioBin::newAudioCapsFilter() {
  const auto& codec = conf_.audio.AudioOutCodec;
  if (codec == types::kMimeTypeAAC)
    return MakeCapsFilter(
        fmt::format("audio/x-raw,format=S16LE,layout=interleaved,rate={},channels=2", conf_.audio.AudioFrequency));
  if (codec == types::kMimeTypeOpus || codec == types::kMimeTypeRawAudio)
    return MakeCapsFilter("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
  return ErrNotSupported(codec);
}

// A caps filter converts nothing itself, it only restricts the format. audioconvert (sample
// format, channels) and audioresample (rate) must therefore come before it, or input in another
// format would fail to negotiate.
Status AudioBin::addAudioConverter(gstreamer::Bin& bin) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("audio_input_queue", gstreamer::kLatency, true));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr convert, gstreamer::MakeElement("audioconvert"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr resample, gstreamer::MakeElement("audioresample"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  return bin.AddElements({queue.get(), convert.get(), resample.get(), caps.get()});
}

Status AudioBin::buildWebInput() {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr src, gstreamer::MakeElement("pulsesrc"));
  std::string device = fmt::format("{}.monitor", conf_.Info->tolvar_id());
  // The monitor's first samples come up to a second or more after capture starts. Its clock would
  // stand still until then (and with it the whole pipeline's running time), so the pipeline runs on
  // the system clock, the source stamps its samples against it, and the rate keeper fills the
  // lead-in (and any later gap) with silence from the segment start: the audio covers the whole
  // recorded interval and stays aligned with the video.
  g_object_set(src.get(), "device", device.c_str(), "provide-clock", FALSE, nullptr);
  TOLVAR_RETURN_IF_ERROR(bin_->AddElement(src.get()));
  TOLVAR_RETURN_IF_ERROR(addAudioConverter(*bin_));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, gstreamer::MakeElement("audiorate"));
  g_object_set(rate.get(), "skip-to-first", FALSE, nullptr);
  TOLVAR_RETURN_IF_ERROR(bin_->AddElement(rate.get()));
  if (conf_.audio.AudioTranscoding) return addEncoder();
  return OK();
}

Status AudioBin::buildSDKInput(const std::shared_ptr<config::TrackSource>& track) {
  // Only participant jobs add tracks while they run (a second microphone, one published again);
  // switching their running audio between a lone track and a mix is not worth its risk, so they
  // always mix.
  if (track && conf_.RequestType != types::kRequestTypeParticipant) return buildSelectorInput(track);
  if (track) TOLVAR_RETURN_IF_ERROR(addAudioAppSrcBin(track));
  TOLVAR_RETURN_IF_ERROR(addAudioTestSrcBin());
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr mixer, gstreamer::MakeElement("audiomixer"));
  g_object_set(mixer.get(), "latency", kAudioMixerLatency, nullptr);
  PadPtr mixed = PadPtr::Adopt(gst_element_get_static_pad(mixer.get(), "src"));
  CutAtEnd(mixed.get(), end_);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  TOLVAR_RETURN_IF_ERROR(bin_->AddElements({mixer.get(), caps.get()}));
  if (conf_.audio.AudioTranscoding) return addEncoder();
  return OK();
}

Status AudioBin::buildSelectorInput(const std::shared_ptr<config::TrackSource>& track) {
  TOLVAR_ASSIGN_OR_RETURN(selector_, gstreamer::MakeElement("input-selector"));
  // An input that is not chosen has its samples dropped at once rather than held until the chosen
  // one's time reaches theirs: the silent source's thread must stay free to notice a stalled track.
  g_object_set(selector_.get(), "sync-streams", FALSE, nullptr);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, gstreamer::MakeElement("audiorate"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  TOLVAR_RETURN_IF_ERROR(bin_->AddElements({selector_.get(), rate.get(), caps.get()}));
  // At a switch the selector passes on the chosen input's stream start and segment. Downstream
  // they would begin a new stream: the encoder starts its sample count over, and with it the Ogg
  // granule positions, so a player's times jump back. Both inputs run in the same time segment
  // from 0: only the first of each goes on, the output is one stream whichever input feeds it.
  PadPtr out = PadPtr::Adopt(gst_element_get_static_pad(selector_.get(), "src"));
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, switchEventProbe, new SwitchEvents,
                    deleteSwitchEvents);
  CutAtEnd(out.get(), end_);

  std::weak_ptr<AudioBin> weak = weak_from_this();
  bin_->SetGetSrcPad([weak](const std::string& source) -> PadPtr {
    auto self = weak.lock();
    if (!self) return {};
    std::scoped_lock lock(self->selMu_);
    auto it = self->pads_.find(source);
    return it == self->pads_.end() ? PadPtr() : it->second;
  });
  // The end of stream then goes to the children as without the selector: the track's writer ends
  // the track, the silent source gets it at once.
  bin_->SetEOSFunc([weak] {
    if (auto self = weak.lock()) self->releaseTestGate();
    return true;
  });
  // Before the NULL transition: the silent source's thread may not wait in its probe.
  bin_->AddOnStop([weak] {
    if (auto self = weak.lock()) self->releaseTestGate();
    return OK();
  });
  TOLVAR_RETURN_IF_ERROR(addAudioAppSrcBin(track));
  TOLVAR_RETURN_IF_ERROR(addAudioTestSrcBin());
  {
    std::scoped_lock lock(selMu_);
    TOLVAR_RETURN_IF_ERROR(setSelectorPadLocked(kAudioTestSrcName));
  }
  if (conf_.audio.AudioTranscoding) return addEncoder();
  return OK();
}

Status AudioBin::addAudioTestSrcBin() {
  TOLVAR_ASSIGN_OR_RETURN(auto test_bin, bin_->NewBin(kAudioTestSrcName));
  TOLVAR_RETURN_IF_ERROR(bin_->AddSourceBin(test_bin));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr src, gstreamer::MakeElement("audiotestsrc"));
  g_object_set(src.get(), "volume", 0.0, "do-timestamp", TRUE, "is-live", TRUE, nullptr);
  // Zeros written as such, rather than a sine wave computed sample by sample and scaled by 0.
  SetEnumProperty(src.get(), "wave", "silence");
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, newAudioCapsFilter());
  TOLVAR_RETURN_IF_ERROR(test_bin->AddElements({src.get(), caps.get()}));
  if (!selector_) return OK();
  PadPtr out = PadPtr::Adopt(gst_element_get_static_pad(src.get(), "src"));
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, testGateProbe, new WeakAudioBin(weak_from_this()),
                    deleteWeakAudioBin);
  return addSelectorPad(kAudioTestSrcName, false);
}

Status AudioBin::addSelectorPad(const std::string& name, bool track) {
  std::scoped_lock lock(selMu_);
  PadPtr pad = PadPtr::Adopt(gst_element_request_pad_simple(selector_.get(), "sink_%u"));
  if (!pad) return ErrGstPipelineError("failed to request selector pad");
  if (track) {
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, trackInputProbe, new WeakAudioBin(weak_from_this()),
                      deleteWeakAudioBin);
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, trackEOSProbe,
                      new WeakAudioBin(weak_from_this()), deleteWeakAudioBin);
    trackPad_ = name;
  } else {
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, testInputProbe, new WeakAudioBin(weak_from_this()),
                      deleteWeakAudioBin);
  }
  pads_[name] = pad;
  return OK();
}

Status AudioBin::setSelectorPadLocked(const std::string& name) {
  auto it = pads_.find(name);
  if (it == pads_.end()) return ErrGstPipelineError(fmt::format("selector has no input {}", name));
  g_object_set(selector_.get(), "active-pad", it->second.get(), nullptr);
  selectedPad_ = name;
  testWanted_.notify_all();
  return OK();
}

std::string AudioBin::SelectedPad() const {
  std::scoped_lock lock(selMu_);
  return selectedPad_;
}

void AudioBin::releaseTestGate() {
  {
    std::scoped_lock lock(selMu_);
    released_ = true;
  }
  testWanted_.notify_all();
}

// Under selMu_: the silence can be shown, or the wait for that is over.
bool AudioBin::testGateOpen(GstPad* pad) const {
  return selectedPad_ == kAudioTestSrcName || released_ || GST_PAD_IS_FLUSHING(pad) || pastRunning();
}

// The streaming thread of the selector's chosen input, for each event leaving the selector.
GstPadProbeReturn AudioBin::switchEventProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* seen = static_cast<SwitchEvents*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstEventType type = GST_EVENT_TYPE(event);
  if (type != GST_EVENT_STREAM_START && type != GST_EVENT_SEGMENT && type != GST_EVENT_FLUSH_STOP)
    return GST_PAD_PROBE_OK;
  std::scoped_lock lock(seen->mu);
  if (type == GST_EVENT_FLUSH_STOP) {
    seen->segmented = false;  // downstream needs a segment again
    return GST_PAD_PROBE_OK;
  }
  if (type == GST_EVENT_STREAM_START) {
    if (seen->started) return GST_PAD_PROBE_DROP;
    seen->started = true;
    return GST_PAD_PROBE_OK;
  }
  if (type == GST_EVENT_SEGMENT) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    GstSegment& last = seen->segment;
    if (seen->segmented && segment->format == last.format && segment->rate == last.rate &&
        segment->applied_rate == last.applied_rate && segment->start == last.start && segment->stop == last.stop &&
        segment->time == last.time && segment->base == last.base && segment->offset == last.offset &&
        segment->flags == last.flags)
      return GST_PAD_PROBE_DROP;
    gst_segment_copy_into(segment, &last);
    seen->segmented = true;
  }
  return GST_PAD_PROBE_OK;
}

// The track's streaming thread, for every buffer on its selector input. The track's samples take
// over from the silence as they come; older ones than those already shown are dropped.
GstPadProbeReturn AudioBin::trackInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto self = static_cast<WeakAudioBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  std::scoped_lock lock(self->selMu_);
  auto it = self->pads_.find(self->trackPad_);
  if (it == self->pads_.end() || it->second.get() != pad) return GST_PAD_PROBE_OK;
  self->lastArrival_ = std::chrono::steady_clock::now();
  if (self->selectedPad_ != self->trackPad_) {
    if (self->released_) return GST_PAD_PROBE_OK;
    if (Status st = self->setSelectorPadLocked(self->trackPad_); !st.ok()) {
      logging::Errorw("failed to switch to the audio track", st.error());
      return GST_PAD_PROBE_OK;
    }
  }
  if (pts < self->lastPTS_) return GST_PAD_PROBE_DROP;
  self->lastPTS_ = pts;
  self->lastEnd_ = bufferEnd(buffer);
  return GST_PAD_PROBE_OK;
}

// The track's streaming thread, for each event on its selector input. The end of the track's
// stream while the job goes on (the track was unpublished) must not leave the selector, or the
// audio of the recording would end with it: it is dropped, and the silence takes the track's
// place. Once the job heads for its end it passes: then it is the audio's end.
GstPadProbeReturn AudioBin::trackEOSProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto self = static_cast<WeakAudioBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  std::scoped_lock lock(self->selMu_);
  if (self->released_ || self->pastRunning()) return GST_PAD_PROBE_OK;
  if (self->selectedPad_ != kAudioTestSrcName) {
    if (Status st = self->setSelectorPadLocked(kAudioTestSrcName); !st.ok())
      logging::Errorw("failed to switch to silence", st.error());
  }
  self->trackPad_.clear();
  return GST_PAD_PROBE_DROP;
}

// The silent source's streaming thread, for every buffer on its selector input.
GstPadProbeReturn AudioBin::testInputProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto self = static_cast<WeakAudioBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  std::scoped_lock lock(self->selMu_);
  if (self->selectedPad_ != kAudioTestSrcName) return GST_PAD_PROBE_OK;  // the selector drops it
  if (pts < self->lastPTS_) return GST_PAD_PROBE_DROP;
  self->lastPTS_ = pts;
  self->lastEnd_ = bufferEnd(buffer);
  return GST_PAD_PROBE_OK;
}

// The silent source's own streaming thread, for every buffer it made, before its caps filter.
// While the track is chosen the silence would only be thrown away by the selector: the thread
// waits here instead, so the source makes nothing, and looks every step whether the track still
// sends; after a stall it chooses the silence. It goes on when the silence is chosen, and when
// the pad flushes or the job heads for its end, so a NULL transition never waits on it. The
// buffer it held is from when it stopped: it is dropped, and the source's times move on by the
// pause, so that its next samples follow the last ones shown rather than the source catching up
// on everything it skipped.
GstPadProbeReturn AudioBin::testGateProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto self = static_cast<WeakAudioBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  int64_t next = 0;
  {
    std::unique_lock lock(self->selMu_);
    if (self->testGateOpen(pad)) return GST_PAD_PROBE_OK;
    while (!self->testGateOpen(pad)) {
      self->testWanted_.wait_for(lock, kGateRecheck);
      if (self->testGateOpen(pad)) break;
      if (std::chrono::steady_clock::now() - self->lastArrival_ < kTrackStall) continue;
      if (Status st = self->setSelectorPadLocked(kAudioTestSrcName); !st.ok()) {
        logging::Errorw("failed to switch to silence", st.error());
        return GST_PAD_PROBE_OK;
      }
    }
    next = self->lastEnd_;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_PAD_IS_FLUSHING(pad) || !buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstElement* src = GST_PAD_PARENT(pad);
  GstClock* clock = gst_element_get_clock(src);
  if (!clock) return GST_PAD_PROBE_OK;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(src);
  if (!GST_CLOCK_TIME_IS_VALID(now) || now < base) return GST_PAD_PROBE_OK;
  const auto running = static_cast<int64_t>(now - base);
  const int64_t held_end = bufferEnd(buffer);
  next = std::max(next, running - kMaxSilenceCatchUp);
  if (next <= held_end) return GST_PAD_PROBE_OK;
  gint64 offset = 0;
  g_object_get(src, "timestamp-offset", &offset, nullptr);
  g_object_set(src, "timestamp-offset", offset + (next - held_end), nullptr);
  return GST_PAD_PROBE_DROP;
}

Status AudioBin::addAudioAppSrcBin(const std::shared_ptr<config::TrackSource>& track) {
  std::scoped_lock lock(mu_);
  std::string name = TrackBinName(track->TrackID, nextID_++);
  names_[track->TrackID] = name;

  TOLVAR_ASSIGN_OR_RETURN(auto app_bin, bin_->NewBin(name));
  app_bin->SetEOSFunc([] { return false; });
  GstElement* app_src = track->AppSrc;
  if (!app_src) return ErrGstPipelineError(fmt::format("could not create element: {}", "appsrc"));
  SetEnumProperty(app_src, "format", "time");
  g_object_set(app_src, "is-live", TRUE, nullptr);
  TOLVAR_RETURN_IF_ERROR(app_bin->AddElement(app_src));

  if (track->MimeType != types::kMimeTypeOpus) return ErrNotSupported(track->MimeType);
  GstCaps* caps = gst_caps_from_string(
      fmt::format("application/x-rtp,media=audio,payload={},encoding-name=OPUS,clock-rate={}", track->PayloadType,
                  track->ClockRate)
          .c_str());
  g_object_set(app_src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr depay, gstreamer::MakeElement("rtpopusdepay"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr dec, gstreamer::MakeElement("opusdec"));
  TOLVAR_RETURN_IF_ERROR(app_bin->AddElements({depay.get(), dec.get()}));
  TOLVAR_RETURN_IF_ERROR(addAudioConverter(*app_bin));
  if (selector_) TOLVAR_RETURN_IF_ERROR(addSelectorPad(name, true));
  return bin_->AddSourceBin(app_bin);
}

Status AudioBin::addEncoder() {
  const auto& codec = conf_.audio.AudioOutCodec;
  if (codec == types::kMimeTypeRawAudio) return OK();
  auto bitrate = static_cast<gint>(conf_.audio.AudioBitrate * 1000);
  if (codec == types::kMimeTypeOpus) {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr enc, gstreamer::MakeElement("opusenc"));
    g_object_set(enc.get(), "bitrate", bitrate, nullptr);
    return bin_->AddElement(enc.get());
  }
  if (codec == types::kMimeTypeAAC) {
    TOLVAR_RETURN_IF_ERROR(gstreamer::RegisterAACEncoder());
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr convert, gstreamer::MakeElement("audioconvert"));
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr enc, gstreamer::MakeElement(gstreamer::kAACEncoderFactory));
    g_object_set(enc.get(), "bitrate", bitrate, nullptr);
    return bin_->AddElements({convert.get(), enc.get()});
  }
  return ErrNotSupported(codec);
}

void AudioBin::onTrackAdded(const std::shared_ptr<config::TrackSource>& track) {
  if (pastRunning() || track->Kind != "audio") return;
  if (selector_) {
    // Not for a job that records one track: its source takes no tracks after the first.
    logging::Warnw("audio track ignored", ErrNotSupported("a second audio track"), "trackID", track->TrackID);
    return;
  }
  if (Status st = addAudioAppSrcBin(track); !st.ok()) bin_->OnError(st.error());
}

void AudioBin::onTrackRemoved(const std::string& track_id) {
  if (pastRunning()) return;
  std::string name;
  {
    std::scoped_lock lock(mu_);
    auto it = names_.find(track_id);
    if (it == names_.end()) return;
    name = it->second;
    names_.erase(it);
  }
  if (selector_) {
    std::scoped_lock lock(selMu_);
    pads_.erase(name);
    if (trackPad_ == name) trackPad_.clear();
    if (selectedPad_ == name) {
      if (Status st = setSelectorPadLocked(kAudioTestSrcName); !st.ok()) {
        bin_->OnError(st.error());
        return;
      }
    }
  }
  auto [found, st] = bin_->RemoveSourceBin(name);
  if (!st.ok()) bin_->OnError(st.error());
}

}  // namespace tolvar::builder
