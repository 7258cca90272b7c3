#include "pipeline/builder/video_bin.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "logging/logger.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {
constexpr guint64 kMaxDuplicationTime = GST_SECOND;
// A track input waiting for an unmute wakes at the switch; state changes without a notification
// of their own (the end of stream reaching the bin by another way) are seen within this.
constexpr auto kUnmuteRecheck = std::chrono::milliseconds(100);
// x264 frame threads. Its automatic count (1.5 per CPU) on a many-core host means some twenty
// threads, each holding back a frame (about 0.7 s at 30 fps before the first output) and costing
// synchronisation time; a handful keeps a 1080p30 veryfast encode real-time.
constexpr unsigned kMaxEncoderThreads = 4;
constexpr gint kEncoderLookahead = 5;  // frames

// hardware_concurrency() may return 0 when the count is unknown; the lower bound turns that into
// 1, since x264enc reads 0 threads as automatic. So 0 gives 1, 2 gives 2 and 16 gives 4.
guint encoderThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxEncoderThreads);
}

// skip-to-first keeps videorate from inventing frames for the time before its first input buffer,
// which matters for a source that starts late.
Result<ElementPtr> makeVideoRate(guint64 max_duplication) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, gstreamer::MakeElement("videorate"));
  g_object_set(rate.get(), "max-duplication-time", max_duplication, "skip-to-first", TRUE, nullptr);
  return rate;
}

// State of one keyFrameLogProbe. The probe owns it and frees it through deleteKeyFrameLog; first
// stays -1 until a key frame has been seen.
struct KeyFrameLog {
  int64_t first = -1;
};
void deleteKeyFrameLog(gpointer data) { delete static_cast<KeyFrameLog*>(data); }

using WeakVideoBin = std::weak_ptr<VideoBin>;
// Destroy notification for the heap-allocated weak pointer each selector probe owns; GLib-style
// callbacks carry only a raw pointer.
void deleteWeakVideoBin(gpointer data) { delete static_cast<WeakVideoBin*>(data); }
}  // namespace

Result<std::shared_ptr<VideoBin>> BuildVideoBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                const config::PipelineConfig& conf, source::TrackEvents* tracks,
                                                const std::shared_ptr<config::TrackSource>& track) {
  std::shared_ptr<VideoBin> v(new VideoBin(conf));
  TOLVAR_ASSIGN_OR_RETURN(v->bin_, pipeline->NewBin("video"));

  if (conf.source.SourceType == types::kSourceTypeSDK) {
    TOLVAR_RETURN_IF_ERROR(v->buildSDKInput(track));
    if (tracks) {
      std::weak_ptr<VideoBin> weak = v;
      tracks->AddOnTrackAdded([weak](const std::shared_ptr<config::TrackSource>& t) {
        if (auto self = weak.lock()) self->onTrackAdded(t);
      });
      tracks->AddOnTrackMuted([weak](const std::string& id) {
        if (auto self = weak.lock()) self->onTrackMuted(id);
      });
      tracks->AddOnTrackUnmuted([weak](const std::string& id, int64_t pts) {
        if (auto self = weak.lock()) self->onTrackUnmuted(id, pts);
      });
      tracks->AddOnTrackRemoved([weak](const std::string& id) {
        if (auto self = weak.lock()) self->onTrackRemoved(id);
      });
      tracks->AddOnEnd([weak](int64_t pts) {
        if (auto self = weak.lock()) self->onEnd(pts);
      });
    }
  } else {
    TOLVAR_RETURN_IF_ERROR(v->buildWebInput());
  }

  size_t outputs = CountEncodedOutputs(conf);
  if (outputs > 1) {
    TOLVAR_ASSIGN_OR_RETURN(v->outputTee_, gstreamer::MakeElement("tee", "video_tee"));
    TOLVAR_RETURN_IF_ERROR(v->bin_->AddElement(v->outputTee_.get()));
  } else if (outputs == 1) {
    TOLVAR_ASSIGN_OR_RETURN(v->outputQueue_, gstreamer::BuildQueue("video_queue", gstreamer::kLatency, true));
    TOLVAR_RETURN_IF_ERROR(v->bin_->AddElement(v->outputQueue_.get()));
  }

  ElementPtr raw_tee = v->rawVideoTee_, out_tee = v->outputTee_, out_queue = v->outputQueue_;
  v->bin_->SetGetSinkPad([raw_tee, out_tee, out_queue](const std::string& name) -> PadPtr {
    if (name.rfind("image", 0) == 0) {
      if (!raw_tee) return {};
      return PadPtr::Adopt(gst_element_request_pad_simple(raw_tee.get(), "src_%u"));
    }
    if (out_tee) return PadPtr::Adopt(gst_element_request_pad_simple(out_tee.get(), "src_%u"));
    if (out_queue) return PadPtr::Adopt(gst_element_get_static_pad(out_queue.get(), "src"));
    return {};
  });

  TOLVAR_RETURN_IF_ERROR(pipeline->AddSourceBin(v->bin_));
  return v;
}

// Relies on the numeric order of the states: whatever ranks above kRunning counts as stopping. The
// track callbacks then leave the bin alone, and a waiting track probe gives up.
bool VideoBin::pastRunning() const {
  return static_cast<int>(bin_->States().Peek()) > static_cast<int>(gstreamer::State::kRunning);
}

Result<ElementPtr> VideoBin::rawVideoCaps() {
  return MakeCapsFilter(fmt::format("video/x-raw,framerate={}/1,format=I420,width={},height={},colorimetry=bt709,"
                                    "chroma-site=mpeg2,pixel-aspect-ratio=1/1",
                                    conf_.video.Framerate, conf_.video.Width, conf_.video.Height));
}

Status VideoBin::buildWebInput() {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr src, gstreamer::MakeElement("ximagesrc"));
  g_object_set(src.get(), "display-name", conf_.source.Display.c_str(), "use-damage", FALSE, "show-pointer",
               FALSE, nullptr);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("video_input_queue", gstreamer::kLatency, true));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr convert, gstreamer::MakeElement("videoconvert"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, makeVideoRate(kMaxDuplicationTime));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps,
                          MakeCapsFilter(fmt::format("video/x-raw,framerate={}/1", conf_.video.Framerate)));
  TOLVAR_RETURN_IF_ERROR(bin_->AddElements({src.get(), queue.get(), convert.get(), rate.get(), caps.get()}));
  return addDecodedVideoSink();
}

Status VideoBin::addSelectorChain() {
  TOLVAR_ASSIGN_OR_RETURN(selector_, gstreamer::MakeElement("input-selector"));
  PadPtr selected = PadPtr::Adopt(gst_element_get_static_pad(selector_.get(), "src"));
  CutAtEnd(selected.get(), end_);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, makeVideoRate(kMaxDuplicationTime));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, rawVideoCaps());
  return bin_->AddElements({selector_.get(), rate.get(), caps.get()});
}

Status VideoBin::buildSDKInput(const std::shared_ptr<config::TrackSource>& track) {
  if (conf_.video.VideoDecoding) TOLVAR_RETURN_IF_ERROR(addSelectorChain());
  if (track) TOLVAR_RETURN_IF_ERROR(addAppSrcBin(track));
  if (!conf_.video.VideoDecoding) return OK();

  std::weak_ptr<VideoBin> weak = weak_from_this();
  bin_->SetGetSrcPad([weak](const std::string& source) -> PadPtr {
    auto self = weak.lock();
    if (!self) return {};
    std::scoped_lock lock(self->mu_);
    auto it = self->pads_.find(source);
    return it == self->pads_.end() ? PadPtr() : it->second;
  });
  bin_->SetEOSFunc([weak] {
    auto self = weak.lock();
    return self ? self->eosHook() : false;
  });
  // Before the NULL transition: no track input may still wait for an unmute.
  bin_->AddOnStop([weak] {
    if (auto self = weak.lock()) self->releaseUnmuteWaiters();
    return OK();
  });
  TOLVAR_RETURN_IF_ERROR(addTestSrcBin());
  if (!track) TOLVAR_RETURN_IF_ERROR(setSelectorPad(kVideoTestSrcName));
  return addDecodedVideoSink();
}

Status VideoBin::addTestSrcBin() {
  TOLVAR_ASSIGN_OR_RETURN(auto test_bin, bin_->NewBin(kVideoTestSrcName));
  TOLVAR_RETURN_IF_ERROR(bin_->AddSourceBin(test_bin));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr src, gstreamer::MakeElement("videotestsrc"));
  g_object_set(src.get(), "is-live", TRUE, nullptr);
  SetEnumProperty(src.get(), "pattern", "black");
  PadPtr out = PadPtr::Adopt(gst_element_get_static_pad(src.get(), "src"));
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, testGateProbe, new WeakVideoBin(weak_from_this()),
                    deleteWeakVideoBin);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, rawVideoCaps());
  TOLVAR_RETURN_IF_ERROR(test_bin->AddElements({src.get(), caps.get()}));
  return createTestSrcPad();
}

// Brings decoded frames of whatever size and rate the track has to the common raw format. The
// fixed queue name can recur because each track has its own bin, and element names need be unique
// only within one bin.
Status VideoBin::addVideoConverter(gstreamer::Bin& bin) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("video_input_queue", gstreamer::kLatency, true));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr convert, gstreamer::MakeElement("videoconvert"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr scale, gstreamer::MakeElement("videoscale"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, makeVideoRate(kMaxDuplicationTime));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, rawVideoCaps());
  return bin.AddElements({queue.get(), convert.get(), scale.get(), rate.get(), caps.get()});
}

Status VideoBin::addAppSrcBin(const std::shared_ptr<config::TrackSource>& track) {
  std::string name;
  {
    std::scoped_lock lock(mu_);
    name = TrackBinName(track->TrackID, nextID_++);
  }
  TOLVAR_ASSIGN_OR_RETURN(auto app_bin, bin_->NewBin(name));
  GstElement* app_src = track->AppSrc;
  if (!app_src) return ErrGstPipelineError(fmt::format("could not create element: {}", "appsrc"));
  SetEnumProperty(app_src, "format", "time");
  g_object_set(app_src, "is-live", TRUE, nullptr);
  TOLVAR_RETURN_IF_ERROR(app_bin->AddElement(app_src));

  const bool decoding = conf_.video.VideoDecoding;
  auto add = [&](const char* factory) -> Status {
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr e, gstreamer::MakeElement(factory));
    return app_bin->AddElement(e.get());
  };
  auto set_rtp_caps = [&](const char* encoding) {
    GstCaps* caps = gst_caps_from_string(
        fmt::format("application/x-rtp,media=video,payload={},encoding-name={},clock-rate={}", track->PayloadType,
                    encoding, track->ClockRate)
            .c_str());
    g_object_set(app_src, "caps", caps, nullptr);
    gst_caps_unref(caps);
  };
  if (track->MimeType == types::kMimeTypeH264) {
    set_rtp_caps("H264");
    TOLVAR_RETURN_IF_ERROR(add("rtph264depay"));
    TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps, MakeCapsFilter("video/x-h264,stream-format=byte-stream"));
    TOLVAR_RETURN_IF_ERROR(app_bin->AddElement(caps.get()));
    if (decoding) {
      TOLVAR_RETURN_IF_ERROR(add("avdec_h264"));
      TOLVAR_RETURN_IF_ERROR(addVideoConverter(*app_bin));
    } else {
      TOLVAR_RETURN_IF_ERROR(add("h264parse"));
    }
  } else if (track->MimeType == types::kMimeTypeVP8) {
    set_rtp_caps("VP8");
    TOLVAR_RETURN_IF_ERROR(add("rtpvp8depay"));
    if (decoding) {
      TOLVAR_RETURN_IF_ERROR(add("vp8dec"));
      TOLVAR_RETURN_IF_ERROR(addVideoConverter(*app_bin));
    }
  } else if (track->MimeType == types::kMimeTypeVP9) {
    set_rtp_caps("VP9");
    TOLVAR_RETURN_IF_ERROR(add("rtpvp9depay"));
    if (decoding) {
      TOLVAR_RETURN_IF_ERROR(add("vp9dec"));
      TOLVAR_RETURN_IF_ERROR(addVideoConverter(*app_bin));
    } else {
      TOLVAR_RETURN_IF_ERROR(add("vp9parse"));
      TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps,
                              MakeCapsFilter("video/x-vp9,width=[16,2147483647],height=[16,2147483647]"));
      TOLVAR_RETURN_IF_ERROR(app_bin->AddElement(caps.get()));
    }
  } else {
    return ErrNotSupported(track->MimeType);
  }

  if (decoding) TOLVAR_RETURN_IF_ERROR(createSrcPad(track->TrackID, name));
  TOLVAR_RETURN_IF_ERROR(bin_->AddSourceBin(app_bin));
  if (decoding) return setSelectorPad(name);
  return OK();
}

Status VideoBin::createSrcPad(const std::string& track_id, const std::string& name) {
  std::scoped_lock lock(mu_);
  PadPtr pad = PadPtr::Adopt(gst_element_request_pad_simple(selector_.get(), "sink_%u"));
  if (!pad) return ErrGstPipelineError("failed to request selector pad");
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, trackInputProbe, new WeakVideoBin(weak_from_this()),
                    deleteWeakVideoBin);
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, trackFlushProbe,
                    new WeakVideoBin(weak_from_this()), deleteWeakVideoBin);
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, trackEOSProbe,
                    new WeakVideoBin(weak_from_this()), deleteWeakVideoBin);
  names_[track_id] = name;
  pads_[name] = pad;
  return OK();
}

// The test input gets no names_ entry, so no track's mute, unmute or removal can be resolved to
// it.
Status VideoBin::createTestSrcPad() {
  std::scoped_lock lock(mu_);
  PadPtr pad = PadPtr::Adopt(gst_element_request_pad_simple(selector_.get(), "sink_%u"));
  if (!pad) return ErrGstPipelineError("failed to request selector pad");
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, testInputProbe, new WeakVideoBin(weak_from_this()),
                    deleteWeakVideoBin);
  pads_[kVideoTestSrcName] = pad;
  return OK();
}

Status VideoBin::setSelectorPad(const std::string& name) {
  std::scoped_lock lock(mu_);
  return setSelectorPadLocked(name);
}

Status VideoBin::setSelectorPadLocked(const std::string& name) {
  auto it = pads_.find(name);
  if (it == pads_.end()) return ErrGstPipelineError(fmt::format("selector has no input {}", name));
  g_object_set(selector_.get(), "active-pad", it->second.get(), nullptr);
  selectedPad_ = name;
  testWanted_.notify_all();
  return OK();
}

std::string VideoBin::SelectedPad() const {
  std::scoped_lock lock(mu_);
  return selectedPad_;
}

bool VideoBin::TestPictureHeld() const {
  std::scoped_lock lock(mu_);
  return testHeld_;
}

// A track's streaming thread, for every buffer on its selector input. Waits while an unmute is
// pending (the test input performs the switch and wakes it), but gives up when the pad flushes or
// the pipeline heads for its end, so a NULL transition never waits on it.
GstPadProbeReturn VideoBin::trackInputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto self = static_cast<WeakVideoBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  if (self->nextPTS_.load() != 0) {
    std::unique_lock lock(self->mu_);
    while (!self->unmuteWaitOver(pad)) self->unmuteDone_.wait_for(lock, kUnmuteRecheck);
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  // A picture no later than the last one shown is dropped. Equal times come at an unmute shortly
  // after a mute: the track's rate keeper fills the pause with repeats of its last picture, on the
  // grid the test picture followed, so one of them has the time of the last black picture.
  if (pts <= self->lastPTS_.load()) return GST_PAD_PROBE_DROP;
  self->lastPTS_.store(pts);
  return GST_PAD_PROBE_OK;
}

// Under mu_.
bool VideoBin::unmuteWaitOver(GstPad* pad) const {
  return nextPTS_.load() == 0 || unmuteReleased_ || GST_PAD_IS_FLUSHING(pad) || pastRunning();
}

void VideoBin::releaseUnmuteWaiters() {
  {
    std::scoped_lock lock(mu_);
    unmuteReleased_ = true;
  }
  unmuteDone_.notify_all();
  testWanted_.notify_all();
}

// Any thread sending a flush to a track input: a track input waiting for an unmute gives up.
GstPadProbeReturn VideoBin::trackFlushProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_START) return GST_PAD_PROBE_OK;
  auto self = static_cast<WeakVideoBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  { std::scoped_lock lock(self->mu_); }  // a waiter is either waiting or sees the flushing pad
  self->unmuteDone_.notify_all();
  return GST_PAD_PROBE_OK;
}

// A track's streaming thread, for each event on its selector input. The end of a track's stream
// while the job goes on (the track was unpublished or stopped streaming) must not leave the
// selector: from the chosen input it would end the encoder and the outputs for good (and a query
// the encoder queue held when it stopped would be freed under it); from another input the
// selector would hold the thread until the input is chosen. It is dropped, and the test picture
// shows in the track's place until the track is removed. Once the job heads for its end it
// passes: the chosen track's end of stream is the job's.
GstPadProbeReturn VideoBin::trackEOSProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto self = static_cast<WeakVideoBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  bool dropped_unmute = false;
  {
    // Under mu_, as eosHook reads the choice after releasing the waiters: either the hook sees the
    // test input chosen here, or this end of stream sees the job's end and passes.
    std::scoped_lock lock(self->mu_);
    if (self->unmuteReleased_ || self->pastRunning()) return GST_PAD_PROBE_OK;
    auto it = std::find_if(self->pads_.begin(), self->pads_.end(),
                           [pad](const auto& entry) { return entry.second.get() == pad; });
    if (it != self->pads_.end()) {
      const std::string name = it->first;
      if (self->nextPad_ == name) {
        self->nextPad_.clear();
        self->nextPTS_.store(0);
        dropped_unmute = true;
      }
      if (self->selectedPad_ == name) {
        if (Status st = self->setSelectorPadLocked(kVideoTestSrcName); !st.ok())
          logging::Errorw("failed to show the test picture", st.error());
      }
    }
  }
  if (dropped_unmute) self->unmuteDone_.notify_all();
  return GST_PAD_PROBE_DROP;
}

// Under mu_: the test picture can be shown (its input is chosen, or an unmute waits for its time),
// or the wait for that is over.
bool VideoBin::testGateOpen(GstPad* pad) const {
  return selectedPad_ == kVideoTestSrcName || nextPTS_.load() != 0 || unmuteReleased_ || GST_PAD_IS_FLUSHING(pad) ||
         pastRunning();
}

// The test source's own streaming thread, for every picture it made, before its caps filter. While
// a track is shown and no unmute is pending, the black picture would only be thrown away by the
// selector: the thread waits here instead, so the source makes nothing. It goes on when the test
// input is chosen or an unmute is pending, and when the pad flushes or the job heads for its end,
// so a NULL transition never waits on it. The picture it held is from when it stopped: it is
// dropped, and the source's times move on by the pause, so that its next picture follows the last
// one shown rather than the source catching up on every picture it skipped.
GstPadProbeReturn VideoBin::testGateProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto self = static_cast<WeakVideoBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  {
    std::unique_lock lock(self->mu_);
    if (self->testGateOpen(pad)) return GST_PAD_PROBE_OK;
    self->testHeld_ = true;
    while (!self->testGateOpen(pad)) self->testWanted_.wait_for(lock, kUnmuteRecheck);
    self->testHeld_ = false;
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
  const auto held = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  const int64_t frame = static_cast<int64_t>(GST_SECOND) / std::max<int64_t>(self->conf_.video.Framerate, 1);
  // The first black picture follows the last one shown: a thread that woke late catches up with
  // the clock on pictures pushed at once. After a track that stalled longer than the rate keeper
  // behind the selector fills, it starts now, as a source that never paused would.
  int64_t next = self->lastPTS_.load() + frame;
  if (next < running - static_cast<int64_t>(kMaxDuplicationTime)) next = running;
  if (next <= held + frame) return GST_PAD_PROBE_OK;
  gint64 offset = 0;
  g_object_get(src, "timestamp-offset", &offset, nullptr);
  g_object_set(src, "timestamp-offset", offset + (next - held - frame), nullptr);
  return GST_PAD_PROBE_DROP;
}

// The test source's streaming thread, for every buffer on its selector input. Performs a pending
// unmute once the test picture reaches its time. A failed switch is logged and retried on the
// next buffer; the buffer still passes, so the picture never freezes.
GstPadProbeReturn VideoBin::testInputProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto self = static_cast<WeakVideoBin*>(data)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  // No later than the last picture shown: a picture made before a mute that reached the selector
  // after it (its thread was late) would repeat the track's last time.
  if (pts <= self->lastPTS_.load()) return GST_PAD_PROBE_DROP;

  bool switched = false;
  {
    std::scoped_lock lock(self->mu_);
    int64_t next = self->nextPTS_.load();
    if (next != 0 && pts >= next) {
      if (Status st = self->setSelectorPadLocked(self->nextPad_); !st.ok()) {
        logging::Errorw("failed to unmute", st.error());
      } else {
        self->nextPad_.clear();
        self->nextPTS_.store(0);
        switched = true;
      }
    }
    if (self->selectedPad_ == kVideoTestSrcName) self->lastPTS_.store(pts);
  }
  if (switched) self->unmuteDone_.notify_all();
  return GST_PAD_PROBE_OK;
}

bool VideoBin::eosHook() {
  releaseUnmuteWaiters();
  PadPtr test_pad;
  {
    std::scoped_lock lock(mu_);
    if (selectedPad_ == kVideoTestSrcName) {
      auto it = pads_.find(kVideoTestSrcName);
      if (it != pads_.end()) test_pad = it->second;
    }
  }
  if (test_pad) gst_pad_send_event(test_pad.get(), gst_event_new_eos());
  return false;
}

Status VideoBin::addDecodedVideoSink() {
  TOLVAR_ASSIGN_OR_RETURN(rawVideoTee_, gstreamer::MakeElement("tee"));
  TOLVAR_RETURN_IF_ERROR(bin_->AddElement(rawVideoTee_.get()));
  if (conf_.video.VideoEncoding) return addEncoder();
  return OK();
}

Status VideoBin::addEncoder() {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue("video_encoder_queue", gstreamer::kLatency, false));
  TOLVAR_RETURN_IF_ERROR(bin_->AddElement(queue.get()));
  if (conf_.video.VideoOutCodec != types::kMimeTypeH264) {
    if (conf_.video.VideoOutCodec == types::kMimeTypeVP9) {
      TOLVAR_ASSIGN_OR_RETURN(ElementPtr vp9, gstreamer::MakeElement("vp9enc"));
      TOLVAR_RETURN_IF_ERROR(bin_->AddElement(vp9.get()));
    }
    return ErrNotSupported(fmt::format("{} encoding", conf_.video.VideoOutCodec));
  }

  TOLVAR_ASSIGN_OR_RETURN(ElementPtr x264, gstreamer::MakeElement("x264enc"));
  SetEnumProperty(x264.get(), "speed-preset", "veryfast");
  // No separate lookahead thread with its own frame buffer in front of the rate-control lookahead,
  // and a rate-control lookahead of half the preset's: the first output comes about 0.3 s sooner
  // and the encoder spends some 10% less time, for a marginal loss in bit allocation.
  g_object_set(x264.get(), "threads", encoderThreads(), "sync-lookahead", 0, "rc-lookahead", kEncoderLookahead,
               nullptr);
  if (conf_.video.KeyFrameInterval != 0) {
    auto interval = static_cast<guint>(conf_.video.KeyFrameInterval * conf_.video.Framerate);
    g_object_set(x264.get(), "key-int-max", interval, nullptr);
    if (conf_.base.debug.log_keyframes) logging::Debugw("setting key frame interval", "interval", interval);
  }
  guint capacity = 2000;
  if (auto segments = conf_.GetSegmentConfig()) {
    g_object_set(x264.get(), "option-string", "scenecut=0", nullptr);
    capacity = static_cast<guint>(segments->SegmentDuration * 1000);
  }
  g_object_set(x264.get(), "vbv-buf-capacity", std::min<guint>(capacity, 10000), nullptr);
  const bool streaming = HasOutput(conf_, types::kTolvarTypeStream);
  if (streaming) SetEnumProperty(x264.get(), "pass", "cbr");
  g_object_set(x264.get(), "bitrate", static_cast<guint>(conf_.video.VideoBitrate), nullptr);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr caps,
                          MakeCapsFilter(fmt::format("video/x-h264,profile={}", conf_.video.VideoProfile)));
  TOLVAR_RETURN_IF_ERROR(bin_->AddElements({x264.get(), caps.get()}));

  if (streaming && conf_.base.debug.log_keyframes) {
    PadPtr src = PadPtr::Adopt(gst_element_get_static_pad(x264.get(), "src"));
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, keyFrameLogProbe, new KeyFrameLog, deleteKeyFrameLog);
  }
  return OK();
}

// The encoder's streaming thread: logs key frames for the first 15 s after the first one.
GstPadProbeReturn VideoBin::keyFrameLogProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* log = static_cast<KeyFrameLog*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // Frames that depend on others carry the delta-unit flag, so what gets past this line is a key
  // frame.
  if (!buffer || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_OK;
  auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  if (log->first < 0) log->first = pts;
  int64_t since = pts - log->first;
  logging::Debugw("keyframe generated", "pts", since);
  // A key frame 16 s after the first is still logged, then the probe removes itself, which also
  // frees the log state; one at exactly 15 s keeps it.
  return since > 15 * static_cast<int64_t>(GST_SECOND) ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_OK;
}

// The callback has no return value, so a failed build is reported through the bin's error handler.
void VideoBin::onTrackAdded(const std::shared_ptr<config::TrackSource>& track) {
  if (pastRunning() || track->Kind != "video") return;
  if (Status st = addAppSrcBin(track); !st.ok()) bin_->OnError(st.error());
}

// Muting a track that is not the selected one changes nothing. Otherwise the switch to black is
// immediate, without waiting for a timestamp.
void VideoBin::onTrackMuted(const std::string& track_id) {
  if (pastRunning()) return;
  std::scoped_lock lock(mu_);
  auto it = names_.find(track_id);
  if (it == names_.end() || it->second != selectedPad_) return;
  if (Status st = setSelectorPadLocked(kVideoTestSrcName); !st.ok()) bin_->OnError(st.error());
}

void VideoBin::onTrackUnmuted(const std::string& track_id, int64_t pts) {
  if (pastRunning()) return;
  std::scoped_lock lock(mu_);
  auto it = names_.find(track_id);
  if (it == names_.end()) return;
  nextPad_ = it->second;
  nextPTS_.store(pts);
  testWanted_.notify_all();
}

void VideoBin::onTrackRemoved(const std::string& track_id) {
  if (pastRunning()) return;
  std::string name;
  {
    std::scoped_lock lock(mu_);
    auto it = names_.find(track_id);
    if (it == names_.end()) return;
    name = it->second;
    names_.erase(it);
    pads_.erase(name);
    // A pending unmute to this track can never happen now: drop it, or the track probes would
    // wait and the test input would keep failing to switch.
    if (nextPad_ == name) {
      nextPad_.clear();
      nextPTS_.store(0);
      unmuteDone_.notify_all();
    }
    if (selectedPad_ == name) {
      if (Status st = setSelectorPadLocked(kVideoTestSrcName); !st.ok()) {
        bin_->OnError(st.error());
        return;
      }
    }
  }
  auto [found, st] = bin_->RemoveSourceBin(name);
  if (!st.ok()) bin_->OnError(st.error());
}

}  // namespace tolvar::builder
