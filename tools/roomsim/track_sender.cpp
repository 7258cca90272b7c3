// Test-track branches for the simulator's sending peer connections. Every track gets its own RTP
// payload type, so bundled m-lines never share one and the receiver can tell them apart by type.
#include "track_sender.h"

// Builds each test track as a GStreamer bin, from live source through encoder, payloader, network
// simulator and valve, and links it to a webrtcbin sink pad. A text description is parsed into the
// bin, then pad probes are hung on it to count frames and key-frame requests, gate the tone and
// shift RTP timestamps. The probes run on streaming threads and share atomic counters with the
// callers. A track must be built and attached before its mid or caps can be queried. Reusing an
// m-line swaps the bin but keeps the sink pad and payload type.
#define GST_USE_UNSTABLE_API 1
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace tolvar::roomsim {
namespace {

// Sits on the encoder's source pad, where force-key-unit events arrive from downstream. It only
// counts them: returning OK lets the event travel on, so the encoder still produces the key frame.
GstPadProbeReturn keyUnitProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) static_cast<TrackSender*>(self)->onKeyFrameRequest();
  return GST_PAD_PROBE_OK;
}

// The subtraction is modulo 2^32, as RTP timestamps are, so a rewind past zero wraps: timestamp
// 1000 less 45000 ticks becomes 4294923296. The signature is that of a buffer-list callback, so
// the single-buffer path can call it too; TRUE keeps the list iteration going.
gboolean rewindPacket(GstBuffer** buf, guint, gpointer ticks) {
  *buf = gst_buffer_make_writable(*buf);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buf, GST_MAP_READWRITE, &rtp)) {
    gst_rtp_buffer_set_timestamp(&rtp, gst_rtp_buffer_get_timestamp(&rtp) - GPOINTER_TO_UINT(ticks));
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

// Packets can arrive singly or as a list, and both forms must be shifted or some would keep their
// old timestamps. Making a buffer or list writable may replace it with a copy and give up the old
// reference, so the resulting pointer has to be stored back in the probe info.
GstPadProbeReturn rewindProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  const uint32_t ticks = static_cast<TrackSender*>(self)->rewoundTicks();
  if (ticks == 0) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    rewindPacket(&buf, 0, GUINT_TO_POINTER(ticks));
    GST_PAD_PROBE_INFO_DATA(info) = buf;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, rewindPacket, GUINT_TO_POINTER(ticks));
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

// Watches raw pictures entering the overlay, so the text set by onFrame is in place before that
// same picture is drawn on.
GstPadProbeReturn frameProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info)) static_cast<TrackSender*>(self)->onFrame(GST_BUFFER_PTS(buf));
  return GST_PAD_PROBE_OK;
}

// Audio marker: the tone sounds only in the first kMarkLength of every second of running time, the
// same clock that stamps the video frames, so a recording shows the A/V offset.
constexpr GstClockTime kMarkLength = 100 * GST_MSECOND;
constexpr int kAudioRate = 48000, kAudioChannels = 2;

// Silences samples by their own time, not by whole buffers, so the tone's edge falls on the exact
// sample. In a buffer starting at 0.095 s, sample frame 240 is 5 ms in, at 0.100 s, and is the
// first one zeroed. A buffer without a timestamp passes unchanged.
GstPadProbeReturn beepProbe(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
  buf = gst_buffer_make_writable(buf);
  // Stored before the map is tried, because the old pointer may no longer be valid even if mapping
  // then fails.
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
  auto* samples = reinterpret_cast<int16_t*>(map.data);
  size_t frames = map.size / (sizeof(int16_t) * kAudioChannels);
  GstClockTime pts = GST_BUFFER_PTS(buf);
  for (size_t i = 0; i < frames; ++i) {
    // Scaled from the buffer's start for each sample, so rounding errors do not add up across the
    // buffer.
    GstClockTime t = pts + gst_util_uint64_scale(i, GST_SECOND, kAudioRate);
    if (t % GST_SECOND >= kMarkLength)
      for (int c = 0; c < kAudioChannels; ++c) samples[i * kAudioChannels + c] = 0;
  }
  gst_buffer_unmap(buf, &map);
  return GST_PAD_PROBE_OK;
}

}  // namespace

// The match is exact and lower-case. Names must pass here before describe sees them, since
// describe treats whatever it does not recognise as VP8.
bool IsKnownCodec(const std::string& codec) {
  return codec == "vp8" || codec == "vp9" || codec == "h264" || codec == "opus";
}

namespace {

// Every branch ends in the network simulator (idle until impaired) and the mute valve.
constexpr const char* kBranchEnd = " ! netsim name=net drop-probability=0 delay-probability=0 ! valve name=valve";

// Returns the gst-launch text for one branch. The element names in it (enc, tone, overlay, net,
// valve) are what build looks up later, so both must change together. The payload type appears
// twice, in the payloader and in the caps after it, and the two must agree or the branch cannot
// negotiate.
std::string describe(const TrackSpec& s, int pt) {
  const std::string fb = "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
  if (s.codec == "opus") {
    return fmt::format(
        "audiotestsrc name=tone is-live=true wave=sine freq=880 volume=0.5 ! "
        "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! "
        "audioconvert ! audioresample ! queue ! opusenc name=enc bitrate=32000 ! rtpopuspay pt={} ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload={},clock-rate=48000{}",
        pt, pt, kBranchEnd);
  }
  std::string source = fmt::format(
      "videotestsrc is-live=true pattern={} background-color=0x{:08x} ! "
      "video/x-raw,width={},height={},framerate={}/1 ! "
      "textoverlay name=overlay font-desc=\"Sans Bold 20\" halignment=center valignment=center ! "
      "videoconvert ! queue ! ",
      s.screen ? "smpte" : "ball", s.background, s.width, s.height, s.fps);
  // The huge key-frame interval leaves key frames to the start of the stream and to requests: at
  // 15 fps, 100000 frames last about 1.85 hours. With config-interval=-1 the parameter sets go out
  // with every IDR frame, so a receiver that joins late can decode from it.
  if (s.codec == "h264") {
    return source + fmt::format(
        "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=100000 bitrate={} ! "
        "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt={} ! "
        "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
        "packetization-mode=(string)1,{}{}", s.bitrate_kbps, pt, pt, fb, kBranchEnd);
  }
  // Real-time settings for both VP encoders: the test machine must carry 720p30 live.
  const std::string vp = s.codec == "vp9" ? "vp9" : "vp8";
  const std::string name = s.codec == "vp9" ? "VP9" : "VP8";
  // The VP encoders take their target in bits per second while x264enc takes kilobits, hence the
  // factor of 1000: 400 becomes 400000.
  return source + fmt::format(
      "{}enc name=enc deadline=1 cpu-used=8 keyframe-max-dist=100000 end-usage=cbr target-bitrate={} ! "
      "rtp{}pay picture-id-mode=15-bit pt={} ! "
      "application/x-rtp,media=video,encoding-name={},payload={},clock-rate=90000,{}{}",
      vp, s.bitrate_kbps * 1000, vp, pt, name, pt, fb, kBranchEnd);
}

}  // namespace

Result<std::unique_ptr<TrackSender>> TrackSender::build(GstElement* pipeline, const TrackSpec& media,
                                                        int payload_type) {
  if (!IsKnownCodec(media.codec))
    return Errorf(code::kInvalidArgument, "unsupported test codec {}", media.codec);
  // The probes below hold this raw address. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move.
  std::unique_ptr<TrackSender> ts(new TrackSender());
  ts->video_ = media.codec != "opus";
  ts->label_ = media.label;
  ts->codec_ = media.codec;
  ts->payload_type_ = payload_type;
  ts->pipeline_ = pipeline;
  GError* err = nullptr;
  ts->bin_ = gst_parse_bin_from_description(describe(media, payload_type).c_str(), FALSE, &err);
  if (!ts->bin_) {
    std::string text = err ? err->message : "unknown";
    if (err) g_error_free(err);
    return Errorf(code::kInternal, "could not build test track: {}", text);
  }
  // Only the valve's output is ghosted: a ghosted text pad would make the overlay wait for text.
  ts->valve_ = gst_bin_get_by_name(GST_BIN(ts->bin_), "valve");
  ts->net_ = gst_bin_get_by_name(GST_BIN(ts->bin_), "net");
  {
    GstPad* out = gst_element_get_static_pad(ts->valve_, "src");
    gst_element_add_pad(ts->bin_, gst_ghost_pad_new("src", out));
    gst_pad_add_probe(out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      rewindProbe, ts.get(), nullptr);
    gst_object_unref(out);
  }
  if (GstElement* enc = gst_bin_get_by_name(GST_BIN(ts->bin_), "enc")) {
    GstPad* pad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, keyUnitProbe, ts.get(), nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
  }
  // Only the Opus branch has an element named tone, so the default audio_marker of true has no
  // effect on video.
  GstElement* tone = media.audio_marker ? gst_bin_get_by_name(GST_BIN(ts->bin_), "tone") : nullptr;
  if (tone) {
    GstPad* pad = gst_element_get_static_pad(tone, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, beepProbe, nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(tone);
  }
  // Null for audio, which therefore gets no frame probe and keeps a frame count of zero.
  ts->overlay_ = gst_bin_get_by_name(GST_BIN(ts->bin_), "overlay");
  if (ts->overlay_) {
    GstPad* pad = gst_element_get_static_pad(ts->overlay_, "video_sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, frameProbe, ts.get(), nullptr);
    gst_object_unref(pad);
    g_object_set(ts->overlay_, "text", media.label.c_str(), nullptr);
  }
  // The pipeline takes ownership of the bin, so bin_ is a borrowed pointer from here on. The
  // probes are already in place, so no buffer can slip past them.
  gst_bin_add(GST_BIN(ts->pipeline_), ts->bin_);
  return ts;
}

// Stream id and direction are set before linking. The bin is started only after the link is made,
// since a live source pushing into an unlinked pad would stop with a not-linked error.
Status TrackSender::attach(GstPad* sink, const std::string& stream_id) {
  g_object_set(sink, "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    // Retransmission (and with it an RTX SSRC group) for video only: browsers refuse an audio m-line
    // that carries an SSRC group.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(trans), "do-nack"))
      g_object_set(trans, "do-nack", video_ ? TRUE : FALSE, nullptr);
    gst_object_unref(trans);
  }
  // An own reference, independent of the caller's, which Add and Reuse release after this call.
  sink_pad_ = GST_PAD(gst_object_ref(sink));
  GstPad* src = gst_element_get_static_pad(bin_, "src");
  GstPadLinkReturn link = gst_pad_link(src, sink);
  gst_object_unref(src);
  if (link != GST_PAD_LINK_OK) return Errorf(code::kInternal, "could not link test track ({})", int(link));
  gst_element_sync_state_with_parent(bin_);
  return OK();
}

Result<std::unique_ptr<TrackSender>> TrackSender::Add(roomclient::PeerConnection& pc, const TrackSpec& media,
                                                      const std::string& stream_id, const std::string& track_id,
                                                      int payload_type) {
  (void)track_id;
  TOLVAR_ASSIGN_OR_RETURN(auto ts, build(pc.pipeline(), media, payload_type));
  // Requesting a sink pad makes webrtcbin provide the transceiver that attach then configures.
  GstPad* sink = gst_element_request_pad_simple(pc.webrtcbin(), "sink_%u");
  if (!sink) return Error("could not request a webrtcbin sink pad", code::kInternal);
  Status st = ts->attach(sink, stream_id);
  gst_object_unref(sink);
  TOLVAR_RETURN_IF_ERROR(st);
  return ts;
}

// The payload type is carried over with the m-line, so the new branch must use the same codec.
// Frame count, key-frame count and rewind all start again at zero, because they belong to the new
// object.
Result<std::unique_ptr<TrackSender>> TrackSender::Reuse(std::unique_ptr<TrackSender> old, const TrackSpec& media,
                                                        const std::string& stream_id) {
  if (media.codec != old->codec_) return Error("an m-line carries tracks of its own codec only", code::kInvalidArgument);
  TOLVAR_ASSIGN_OR_RETURN(auto ts, build(old->pipeline_, media, old->payload_type_));
  // The old branch leaves the pipeline; the sink pad (and with it the m-line) stays.
  GstPad* sink = GST_PAD(gst_object_ref(old->sink_pad_));
  GstPad* src = gst_element_get_static_pad(old->bin_, "src");
  gst_pad_unlink(src, sink);
  gst_object_unref(src);
  // Going to NULL stops the bin's streaming threads, so no probe can still call into the old
  // sender when it is destroyed below. An element must also be in NULL before its last reference
  // goes.
  gst_element_set_state(old->bin_, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(old->pipeline_), old->bin_);
  old.reset();
  Status st = ts->attach(sink, stream_id);
  gst_object_unref(sink);
  TOLVAR_RETURN_IF_ERROR(st);
  return ts;
}

// Only the valve closes here; the bin stays linked, so its sink pad can later be handed to Reuse.
void TrackSender::Deactivate() { SetMuted(true); }

// Needs a sender that has been attached. The result is empty while there is no transceiver or no
// mid has been assigned.
std::string TrackSender::Mid() const {
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink_pad_, "transceiver", &trans, nullptr);
  if (!trans) return "";
  gchar* mid = nullptr;
  g_object_get(trans, "mid", &mid, nullptr);
  std::string out = mid ? mid : "";
  g_free(mid);
  gst_object_unref(trans);
  return out;
}

// Polls every 10 ms and compares at least once, even with a zero timeout. False means the deadline
// passed without the two caps being equal.
bool TrackSender::WaitReady(std::chrono::milliseconds timeout) {
  // This branch's own caps must have reached webrtcbin: on a reused m-line the pad still has the
  // caps (and the SSRC) of the branch before.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GstPad* out = gst_element_get_static_pad(bin_, "src");
  bool ready = false;
  while (!ready) {
    GstCaps* mine = gst_pad_get_current_caps(out);
    GstCaps* theirs = gst_pad_get_current_caps(sink_pad_);
    ready = mine && theirs && gst_caps_is_equal(mine, theirs);
    if (mine) gst_caps_unref(mine);
    if (theirs) gst_caps_unref(theirs);
    if (ready || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gst_object_unref(out);
  return ready;
}

TrackSender::~TrackSender() {
  // The branch belongs to the peer connection's pipeline and goes with it.
  if (sink_pad_) gst_object_unref(sink_pad_);
  if (valve_) gst_object_unref(valve_);
  if (net_) gst_object_unref(net_);
  if (overlay_) gst_object_unref(overlay_);
}

// The valve sits after the encoder, so encoding and frame counting go on while muted.
void TrackSender::SetMuted(bool muted) {
  if (valve_) g_object_set(valve_, "drop", muted ? TRUE : FALSE, nullptr);
}

// Replaces all settings at once, so a default Impairment clears an earlier one. The maximum is
// raised to the minimum if it is lower: 50 and 20 give a fixed 50 ms. A maximum of zero turns
// delay off whatever the minimum is.
void TrackSender::SetImpairment(const Impairment& i) {
  if (!net_) return;
  const bool delayed = i.max_delay_ms > 0;
  g_object_set(net_, "drop-probability", static_cast<gfloat>(i.loss), "delay-probability",
               static_cast<gfloat>(delayed ? 1.0 : 0.0), "min-delay", i.min_delay_ms, "max-delay",
               std::max(i.min_delay_ms, i.max_delay_ms), "allow-reordering", i.reorder ? TRUE : FALSE, nullptr);
}

// Converts to ticks of the RTP clock: 500 ms is 45000 for video and 24000 for Opus. Calls add up,
// so two such video calls step back by 90000.
void TrackSender::Rewind(std::chrono::milliseconds by) {
  const int rate = video_ ? 90000 : 48000;
  rewind_ticks_.fetch_add(static_cast<uint32_t>(by.count() * rate / 1000));
}

// Numbers start at 1. A frame at 1.050 s shows t=1.050 with the background on, as 50 ms lies
// within the mark; at 1.150 s it is off.
void TrackSender::onFrame(GstClockTime pts) {
  uint64_t n = frames_.fetch_add(1) + 1;
  if (!overlay_) return;
  // Frame number and running time; the label's background flashes with the audio marker.
  double seconds = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<double>(pts) / GST_SECOND : 0;
  bool mark = GST_CLOCK_TIME_IS_VALID(pts) && pts % GST_SECOND < kMarkLength;
  g_object_set(overlay_, "text", fmt::format("{}\nframe {}  t={:.3f}", label_, n, seconds).c_str(), "shaded-background",
               mark ? TRUE : FALSE, nullptr);
}

}  // namespace tolvar::roomsim
