// webrtcbin wrapper: promises for the offer/answer steps, ICE candidates with their mids, remote
// tracks into app sinks and RTCP from the internal rtpbin session. Local addresses (loopback
// included) are given to libnice explicitly, so a loopback-only host still gathers candidates.
#include "roomclient/peer_connection.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "logging/logger.h"

namespace tolvar::gstreamer::detail {
template <>
struct GstRefTraits<GstWebRTCSessionDescription> {  // a boxed value: copies, no reference count
  static void Unref(GstWebRTCSessionDescription* p) { gst_webrtc_session_description_free(p); }
  static GstWebRTCSessionDescription* Ref(GstWebRTCSessionDescription* p) {
    return gst_webrtc_session_description_copy(p);
  }
};
}  // namespace tolvar::gstreamer::detail

namespace tolvar::roomclient {
namespace {

using SessionDescriptionPtr = gstreamer::GstPtr<GstWebRTCSessionDescription>;

constexpr size_t kMaxQueuedPackets = 2000;  // ~ several seconds of video; oldest dropped beyond
// Unmarked packets that wake a reader waiting for frame ends all the same: a large frame, or a sender
// that leaves the marker bit unset.
constexpr size_t kMaxUnwokenPackets = 64;

logging::Logger log() { return logging::Named("webrtc"); }

using PromisePtr = gstreamer::GstPtr<GstPromise>;

// Waits for a promise and returns its reply (owned by the promise) or the webrtcbin error.
Result<const GstStructure*> waitPromise(GstPromise* promise, const char* what) {
  // Blocks the calling thread with no time limit until the promise is settled. An interrupted or
  // expired promise ends the wait too, but with a result other than REPLIED.
  GstPromiseResult res = gst_promise_wait(promise);
  if (res != GST_PROMISE_RESULT_REPLIED) return Error(fmt::format("{}: no reply", what), code::kInternal);
  const GstStructure* reply = gst_promise_get_reply(promise);
  // webrtcbin reports a failed operation as a normal reply with an "error" field, so REPLIED alone
  // does not mean success. A null reply is accepted here, since setting a description has no
  // result to return.
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    // The message is copied before the GError that owns it is freed.
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Error(fmt::format("{}: {}", what, text), code::kInternal);
  }
  return reply;
}

// Builds the MIME type from the caps fields: "audio" and "OPUS" give "audio/opus", "video" and
// "VP8-DRAFT-IETF-01" give "video/VP8". Other encoding names keep the spelling of the caps, such
// as "video/H264".
std::string mimeOf(const std::string& media, const std::string& encoding) {
  std::string enc = encoding;
  if (enc == "OPUS" || enc == "opus") return media + "/opus";
  if (enc == "VP8-DRAFT-IETF-01") enc = "VP8";
  return media + "/" + enc;
}

// The on...Cb functions are plain C entry points for GObject signals. Their last argument is the
// raw PeerConnection pointer given at connect time, and Close uses that same pointer to disconnect
// the webrtcbin handlers.
void onIceCandidateCb(GstElement*, guint mline, gchar* candidate, gpointer self) {
  static_cast<PeerConnection*>(self)->onIceCandidate(mline, candidate);
}
// Serves both state notifications. It can ignore which property changed because onIceStateChanged
// reads the two of them again.
void onIceStateCb(GObject*, GParamSpec*, gpointer self) { static_cast<PeerConnection*>(self)->onIceStateChanged(); }
void onPadAddedCb(GstElement*, GstPad* pad, gpointer self) { static_cast<PeerConnection*>(self)->onPadAdded(pad); }
void onNewTransceiverCb(GstElement*, GObject* trans, gpointer self) {
  static_cast<PeerConnection*>(self)->onNewTransceiver(trans);
}
void onDataChannelCb(GstElement*, GObject* channel, gpointer self) {
  static_cast<PeerConnection*>(self)->onDataChannel(channel);
}
void onReceivingRtcpCb(GObject*, GstBuffer* buffer, gpointer self) {
  static_cast<PeerConnection*>(self)->onReceivingRTCP(buffer);
}

struct SinkContext {
  PeerConnection* pc;
  RemoteTrack* track;
};
GstFlowReturn onNewSampleCb(GstAppSink* sink, gpointer user) {
  auto* ctx = static_cast<SinkContext*>(user);
  auto sample = gstreamer::GstPtr<GstSample>::Adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample.get())) ctx->pc->onRTPSample(ctx->track, buf);
  return GST_FLOW_OK;
}
void freeSinkContext(gpointer p) { delete static_cast<SinkContext*>(p); }

// Bus sync handler (any streaming thread): live branches added while playing post LATENCY, which
// must be answered by recalculating the pipeline latency off the streaming thread.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer self) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_LATENCY:
      static_cast<PeerConnection*>(self)->onLatencyChanged();
      break;
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      log().Warnw("peer connection pipeline error", Error(err ? err->message : "unknown"), "element",
                  GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)));
      if (err) g_error_free(err);
      break;
    }
    default:
      break;
  }
  return GST_BUS_DROP;
}

// Adds every IPv4 address of the host, loopback included. libnice uses only the added addresses once
// any is added, so the list must be complete. Port mapping through a UPnP gateway is switched off: a
// server's candidates come from its own addresses and the room's STUN and TURN servers, and the UPnP
// client's thread would parse every SSDP announcement on the network and re-read the interfaces on
// every change for the whole job.
void configureAgent(GstElement* webrtc) {
  GObject* ice_ref = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_ref, nullptr);
  auto ice = gstreamer::GstPtr<GObject>::Adopt(ice_ref);
  if (!ice) return;
  NiceAgent* agent_ref = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent"))
    g_object_get(ice.get(), "agent", &agent_ref, nullptr);
  auto agent_object = gstreamer::GstPtr<GObject>::Adopt(G_OBJECT(agent_ref));
  if (NiceAgent* agent = agent_ref) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    bool have_loopback = false;
    for (GList* l = ips; l; l = l->next) {
      const char* ip = static_cast<const char*>(l->data);
      if (std::strchr(ip, ':')) continue;  // IPv4 only: fewer candidate pairs to check
      if (std::string(ip) == "127.0.0.1") have_loopback = true;
      NiceAddress addr;
      if (nice_address_set_from_string(&addr, ip)) nice_agent_add_local_address(agent, &addr);
    }
    if (!have_loopback) {
      NiceAddress addr;
      nice_address_set_from_string(&addr, "127.0.0.1");
      nice_agent_add_local_address(agent, &addr);
    }
    g_list_free_full(ips, g_free);
  }
}

// "stun:host:port" / "turn:host:port?transport=udp" -> webrtcbin's URI forms.
void configureIceServers(GstElement* webrtc, const std::vector<ICEServer>& servers) {
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
      if (scheme == "stun" || scheme == "stuns") {
        g_object_set(webrtc, "stun-server", fmt::format("stun://{}", rest).c_str(), nullptr);
      } else if (scheme == "turn" || scheme == "turns") {
        gstreamer::GCharPtr user(g_uri_escape_string(s.username.c_str(), nullptr, FALSE));
        gstreamer::GCharPtr pass(g_uri_escape_string(s.credential.c_str(), nullptr, FALSE));
        std::string uri = fmt::format("{}://{}:{}@{}", scheme, user.c_str(), pass.c_str(), rest);
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
      }
    }
  }
}

struct MLineIDs {
  std::string mid, ufrag;
};

// The mid and ICE user fragment of every m-line (a session-level ufrag applies to all).
std::vector<MLineIDs> mlinesOf(const std::string& sdp) {
  std::vector<MLineIDs> out;
  std::string session_ufrag;
  std::istringstream in(sdp);
  std::string line;
  int media = -1;
  while (std::getline(in, line)) {
    // SDP lines end in CR LF and getline removes the LF alone; a leftover CR would become the last
    // character of the mid and the ufrag.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      ++media;
      // Until an a=mid line is met, the mid is the m-line's index: the third m= line starts out as
      // "2". The session ufrag is copied in as a default.
      out.push_back({std::to_string(media), session_ufrag});
    } else if (line.rfind("a=ice-ufrag:", 0) == 0) {
      // A ufrag before the first m= line is kept for the sections that follow; one inside a
      // section replaces that section's default. The prefix "a=ice-ufrag:" is 12 characters long.
      if (media < 0) session_ufrag = line.substr(12);
      else out[media].ufrag = line.substr(12);
    } else if (media >= 0 && line.rfind("a=mid:", 0) == 0) {
      out[media].mid = line.substr(6);
    }
  }
  return out;
}

// A server pauses an m-line whose track went (a=inactive) and later carries another track on it.
// The media engine here cannot take a receiving m-line back from inactive, so a paused m-line is
// taken as one that sends nothing for now: the answer keeps it receiving, ready for the next track.
std::string keepPausedMLinesReceiving(const std::string& sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::istringstream in(sdp);
  std::string line;
  bool media = false;
  while (std::getline(in, line)) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (line.rfind("m=", 0) == 0) media = line.rfind("m=audio", 0) == 0 || line.rfind("m=video", 0) == 0;
    if (media && line == "a=inactive") line = "a=sendonly";
    out += line;
    out += cr ? "\r\n" : "\n";
  }
  return out;
}

// Every SSRC the description announces ("a=ssrc:N ..."), with "stream-id track-id" where it has one
// ("a=ssrc:N msid:STREAM TRACK").
std::map<uint32_t, std::string> ssrcsOf(const std::string& sdp) {
  std::map<uint32_t, std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=ssrc:", 0) != 0) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long ssrc = std::strtoul(line.c_str() + 7, &end, 10);
    if (end != line.c_str() + space || ssrc > UINT32_MAX) continue;
    std::string& msid = out[static_cast<uint32_t>(ssrc)];
    if (line.compare(space + 1, 5, "msid:") == 0) msid = line.substr(space + 6);
  }
  return out;
}

GstPadProbeReturn dropUnannouncedCb(GstPad*, GstPadProbeInfo* info, gpointer self) {
  return static_cast<PeerConnection*>(self)->dropUnannounced(info);
}

void onRtpbinPadAddedCb(GstElement*, GstPad* pad, gpointer self) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK || !g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_sink_")) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    dropUnannouncedCb, self, nullptr);
}

// Retransmissions are asked for when a later packet shows a gap, not by a timer armed for every
// expected next packet: in a stream without loss that timer woke the jitter buffer's timer thread
// once a frame for nothing.
void onNewJitterbufferCb(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(jitterbuffer), "rtx-next-seqnum"))
    g_object_set(jitterbuffer, "rtx-next-seqnum", FALSE, nullptr);
}

uint32_t ssrcOfPacket(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return 0;
  const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return ssrc;
}

}  // namespace

// Can be called from several threads and any number of times: the first call initialises GStreamer
// and concurrent callers wait until it is done.
void EnsureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string_view ICEStateName(ICEState s) {
  switch (s) {
    case ICEState::kNew: return "new";
    case ICEState::kChecking: return "checking";
    case ICEState::kConnected: return "connected";
    case ICEState::kCompleted: return "completed";
    case ICEState::kFailed: return "failed";
    case ICEState::kDisconnected: return "disconnected";
    case ICEState::kClosed: return "closed";
  }
  return "unknown";
}

std::string ICECandidateInit::ToJSON() const {
  nlohmann::json j = {{"candidate", candidate}, {"sdpMid", sdp_mid}, {"sdpMLineIndex", sdp_mline_index}};
  // An unknown fragment is left out rather than sent as an empty string, which a receiver could
  // take for a real value.
  if (!username_fragment.empty()) j["usernameFragment"] = username_fragment;
  return j.dump();
}

Result<ICECandidateInit> ICECandidateInit::FromJSON(const std::string& text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("invalid ICE candidate JSON", code::kInvalidArgument);
  ICECandidateInit c;
  // A member that is missing or of the wrong type is skipped and its field keeps the default. An
  // index sent as the string "1" is therefore ignored, and "{}" parses without an error.
  if (auto it = j.find("candidate"); it != j.end() && it->is_string()) c.candidate = *it;
  if (auto it = j.find("sdpMid"); it != j.end() && it->is_string()) c.sdp_mid = *it;
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && it->is_number_integer()) c.sdp_mline_index = *it;
  if (auto it = j.find("usernameFragment"); it != j.end() && it->is_string()) c.username_fragment = *it;
  return c;
}

const Error& ErrReadTimeout() {
  static const Error e("i/o timeout", code::kDeadlineExceeded);
  return e;
}
const Error& ErrEndOfFile() {
  static const Error e("EOF", code::kUnavailable);
  return e;
}

// ---- RemoteTrack

RemoteTrack::RemoteTrack(std::string id, std::string stream_id, std::string kind, uint32_t ssrc, Codec codec,
                         GstPad* sink_pad)
    : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(std::move(kind)), ssrc_(ssrc),
      codec_(std::move(codec)), sink_pad_(gstreamer::PadPtr::Ref(sink_pad)) {}

RemoteTrack::~RemoteTrack() = default;

// Returns a copy made under the lock, as setID may replace the string from another thread.
std::string RemoteTrack::ID() const {
  std::scoped_lock lock(mu_);
  return id_;
}

void RemoteTrack::setID(std::string id) {
  std::scoped_lock lock(mu_);
  id_ = std::move(id);
}

// Applies to a read that is already blocked as well: the notification wakes it and it waits again
// with the new value. time_point::max() stands for no deadline.
void RemoteTrack::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  std::scoped_lock lock(mu_);
  deadline_ = deadline;
  cv_.notify_all();
}

// Returns the oldest packet, blocking while the queue is empty. Queued packets come first, even
// when the track is closed or the deadline has passed, so a reader drains what has arrived before
// it sees EOF. With an empty queue a deadline in the past gives the timeout error at once.
Result<RTPPacket> RemoteTrack::ReadRTP() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      RTPPacket p = std::move(queue_.front());
      queue_.pop_front();
      return p;
    }
    if (closed_) return ErrEndOfFile();
    // The copy shows whether the deadline moved during the wait. If a reader waits for second 1
    // and another thread moves the deadline to second 5, the timeout at second 1 no longer matches
    // deadline_ and the loop waits on.
    auto deadline = deadline_;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() && !closed_ &&
               deadline_ == deadline) {
      return ErrReadTimeout();
    }
  }
}

void RemoteTrack::OnRTCP(std::function<void(const RTCPPacket&)> handler) {
  std::scoped_lock lock(mu_);
  rtcp_handler_ = std::move(handler);
}

void RemoteTrack::WakeReaderAtFrameEnds(bool on) {
  std::scoped_lock lock(mu_);
  frame_wakes_ = on;
  cv_.notify_all();
}

void RemoteTrack::pushPacket(RTPPacket packet) {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  const bool marker = packet.data.size() > 1 && (packet.data[1] & 0x80) != 0;
  if (queue_.size() >= kMaxQueuedPackets) queue_.pop_front();
  queue_.push_back(std::move(packet));
  // A reader waits only on an empty queue: what is queued came while it waited.
  if (frame_wakes_ && !marker && queue_.size() < kMaxUnwokenPackets) return;
  cv_.notify_one();
}

// The handler is copied under the lock and called after it is released, so it may use the track's
// own locking methods, such as ID(). A handler replaced at that moment can still run once more
// from the copy.
void RemoteTrack::deliverRTCP(const RTCPPacket& packet) {
  std::function<void(const RTCPPacket&)> handler;
  {
    std::scoped_lock lock(mu_);
    handler = rtcp_handler_;
  }
  if (handler) handler(packet);
}

// Wakes blocked readers, which then return what is left in the queue and after that EOF.
void RemoteTrack::close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool RemoteTrack::requestKeyFrame() {
  if (!sink_pad_) return false;
  // Travels upstream into rtpbin's session, which turns it into an RTCP PLI for this SSRC.
  GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  return gst_pad_push_event(sink_pad_.get(), ev);
}

// ---- PeerConnection

Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(std::string name, const PeerConfig& config,
                                                                Handlers handlers) {
  EnsureGstInit();
  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->name_ = name;
  pc->handlers_ = std::move(handlers);
  pc->pipeline_ = gstreamer::ElementPtr::Ref(gst_pipeline_new(name.c_str()));
  pc->webrtc_ = gstreamer::ElementPtr::Ref(gst_element_factory_make("webrtcbin", "webrtc"));
  if (!pc->pipeline_ || !pc->webrtc_) return Error("could not create webrtcbin", code::kInternal);
  gst_bin_add(GST_BIN(pc->pipeline_.get()), pc->webrtc_.get());
  GstElement* webrtc = pc->webrtc_.get();
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               config.jitter_latency_ms, nullptr);
  if (config.relay_only)
    g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  configureIceServers(webrtc, config.ice_servers);
  configureAgent(webrtc);

  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidateCb), pc.get());
  g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceStateCb), pc.get());
  // webrtcbin collates its ICE state over media transceivers only; a data-channel-only connection
  // reports progress through the peer connection state alone.
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(onIceStateCb), pc.get());
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(onPadAddedCb), pc.get());
  g_signal_connect(webrtc, "on-new-transceiver", G_CALLBACK(onNewTransceiverCb), pc.get());
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(onDataChannelCb), pc.get());

  if (auto rtpbin = gstreamer::ElementPtr::Adopt(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")))
  {
    g_signal_connect(rtpbin.get(), "pad-added", G_CALLBACK(onRtpbinPadAddedCb), pc.get());
    // After webrtcbin's own handler, which sets the jitter buffer's retransmission options.
    g_signal_connect_after(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(onNewJitterbufferCb), nullptr);
  }

  auto bus = gstreamer::GstPtr<GstBus>::Adopt(gst_pipeline_get_bus(GST_PIPELINE(pc->pipeline_.get())));
  gst_bus_set_sync_handler(bus.get(), onBusMessage, pc.get(), nullptr);
  if (gst_element_set_state(pc->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("could not start the peer connection pipeline", code::kInternal);
  return pc;
}

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::Close() {
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  std::vector<gstreamer::GstPtr<GObject>> channels;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    tracks.swap(tracks_);
    channels.swap(data_channels_);
  }
  for (auto& t : tracks) t->close();
  if (pipeline_) {
    g_signal_handlers_disconnect_by_data(webrtc_.get(), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    // The bus handler names this object: nothing may reach it once the object goes.
    auto bus = gstreamer::GstPtr<GstBus>::Adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }
  channels.clear();  // after the pipeline stopped
}

Status PeerConnection::SetRemoteDescription(const std::string& type, const std::string& given) {
  const std::string sdp = type == "offer" ? keepPausedMLinesReceiving(given) : given;
  {
    std::scoped_lock lock(mu_);
    for (auto& [ssrc, msid] : ssrcsOf(sdp)) {
      std::string& known = remote_msids_[ssrc];
      if (!msid.empty()) known = std::move(msid);
    }
  }
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  if (!msg) return Error("invalid SDP", code::kInvalidArgument);
  GstWebRTCSDPType t = type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  auto desc = SessionDescriptionPtr::Adopt(gst_webrtc_session_description_new(t, msg));  // owns msg
  auto promise = PromisePtr::Adopt(gst_promise_new());
  g_signal_emit_by_name(webrtc_.get(), "set-remote-description", desc.get(), promise.get());
  auto res = waitPromise(promise.get(), "set remote description");
  if (!res.ok()) return res.error();
  return OK();
}

Result<std::string> PeerConnection::CreateAnswer() { return createLocalDescription("answer"); }

Result<std::string> PeerConnection::CreateOffer(bool ice_restart) {
  // webrtcbin has no ICE restart option; a restart offer is an ordinary re-offer on the same agent.
  (void)ice_restart;
  return createLocalDescription("offer");
}

// `kind` is "offer" or "answer": the webrtcbin signal "create-<kind>" and the reply's field.
Result<std::string> PeerConnection::createLocalDescription(const std::string& kind) {
  const std::string what = "create " + kind;
  auto promise = PromisePtr::Adopt(gst_promise_new());
  g_signal_emit_by_name(webrtc_.get(), ("create-" + kind).c_str(), nullptr, promise.get());
  auto res = waitPromise(promise.get(), what.c_str());
  if (!res.ok()) return res.error();
  GstWebRTCSessionDescription* made = nullptr;
  gst_structure_get(*res, kind.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
  auto desc = SessionDescriptionPtr::Adopt(made);
  if (!desc) return Error(fmt::format("{}: no {}", what, kind), code::kInternal);
  std::string sdp = gstreamer::GCharPtr(gst_sdp_message_as_text(desc->sdp)).c_str();
  {
    std::scoped_lock lock(mu_);  // before setting: candidates may be gathered at once
    local_sdp_ = sdp;
    local_type_ = kind;
  }
  auto set_promise = PromisePtr::Adopt(gst_promise_new());
  g_signal_emit_by_name(webrtc_.get(), "set-local-description", desc.get(), set_promise.get());
  auto set = waitPromise(set_promise.get(), "set local description");
  if (!set.ok()) return set.error();
  return sdp;
}

Status PeerConnection::AddICECandidate(const ICECandidateInit& c) {
  if (c.candidate.empty()) return OK();  // end of candidates
  std::string cand = c.candidate;
  if (cand.rfind("candidate:", 0) != 0 && cand.rfind("a=", 0) != 0) cand = "candidate:" + cand;
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", static_cast<guint>(c.sdp_mline_index), cand.c_str());
  return OK();
}

// Empty until CreateOffer or CreateAnswer has stored an SDP.
std::string PeerConnection::LocalDescription() const {
  std::scoped_lock lock(mu_);
  return local_sdp_;
}
std::string PeerConnection::LocalDescriptionType() const {
  std::scoped_lock lock(mu_);
  return local_type_;
}

Status PeerConnection::CreateDataChannel(const std::string& label, bool ordered, int max_retransmits) {
  auto opts = gstreamer::GstPtr<GstStructure>::Adopt(
      gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered, nullptr));
  if (max_retransmits >= 0) gst_structure_set(opts.get(), "max-retransmits", G_TYPE_INT, max_retransmits, nullptr);
  GObject* made = nullptr;
  g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), opts.get(), &made);
  auto channel = gstreamer::GstPtr<GObject>::Adopt(made);
  if (!channel) return Error(fmt::format("could not create data channel {}", label), code::kInternal);
  std::scoped_lock lock(mu_);
  data_channels_.push_back(std::move(channel));
  return OK();
}

std::vector<PeerConnection::DataChannelInfo> PeerConnection::DataChannels() const {
  std::vector<DataChannelInfo> out;
  std::scoped_lock lock(mu_);
  for (const auto& c : data_channels_) {
    gstreamer::GCharPtr label;
    gint id = -1;
    g_object_get(c.get(), "label", label.out(), "id", &id, nullptr);
    out.push_back({label.c_str(), id});
  }
  return out;
}

ICEState PeerConnection::State() const {
  std::scoped_lock lock(mu_);
  return state_;
}

bool PeerConnection::IsConnected() const {
  auto s = State();
  return s == ICEState::kConnected || s == ICEState::kCompleted;
}

Status PeerConnection::WritePLI(uint32_t ssrc) {
  std::shared_ptr<RemoteTrack> track;
  {
    std::scoped_lock lock(mu_);
    // The track is looked up under the lock but used after it: the key frame event travels through
    // the pipeline, whose callbacks may need mu_. The shared pointer keeps the track alive
    // meanwhile.
    for (auto& t : tracks_)
      if (t->SSRC() == ssrc) track = t;
  }
  if (!track) return Errorf(code::kNotFound, "no track with SSRC {}", ssrc);
  if (!track->requestKeyFrame()) return Error("could not send PLI", code::kUnavailable);
  return OK();
}

// Returns a snapshot. Its shared pointers stay usable after Close, when reads drain the queue and
// then return EOF.
std::vector<std::shared_ptr<RemoteTrack>> PeerConnection::Tracks() const {
  std::scoped_lock lock(mu_);
  return tracks_;
}

// Parses the stored local SDP again for each candidate. If index 1 has "a=mid:video", the mid is
// "video"; an index past the last m-line, say 5, gives the mid "5" and leaves ufrag as the caller
// set it.
void PeerConnection::describeMLine(guint mline, std::string* mid, std::string* ufrag) const {
  std::scoped_lock lock(mu_);
  auto mlines = mlinesOf(local_sdp_);
  if (mline < mlines.size()) {
    *mid = mlines[mline].mid;
    *ufrag = mlines[mline].ufrag;
  } else {
    *mid = std::to_string(mline);
  }
}

void PeerConnection::onIceCandidate(guint mline, const char* candidate) {
  // The end of gathering is therefore not passed on to the handler.
  if (!candidate || !*candidate) return;
  ICECandidateInit c;
  c.candidate = candidate;
  // Removes the SDP attribute prefix, so that the JSON form begins with "candidate:".
  if (c.candidate.rfind("a=", 0) == 0) c.candidate = c.candidate.substr(2);
  c.sdp_mline_index = static_cast<int>(mline);
  describeMLine(mline, &c.sdp_mid, &c.username_fragment);
  // mu_ is free again at this point, so the handler may call methods such as LocalDescription.
  if (handlers_.on_ice_candidate) handlers_.on_ice_candidate(c);
}

void PeerConnection::onIceStateChanged() {
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  GstWebRTCPeerConnectionState pcs = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_.get(), "ice-connection-state", &s, "connection-state", &pcs, nullptr);
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_NEW || s == GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING) {
    if (pcs == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) s = GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED;
    if (pcs == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) s = GST_WEBRTC_ICE_CONNECTION_STATE_FAILED;
  }
  ICEState state = ICEState::kNew;
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: state = ICEState::kNew; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: state = ICEState::kChecking; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: state = ICEState::kConnected; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: state = ICEState::kCompleted; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: state = ICEState::kFailed; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: state = ICEState::kDisconnected; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: state = ICEState::kClosed; break;
  }
  {
    std::scoped_lock lock(mu_);
    if (closed_ || state_ == state) return;
    state_ = state;
  }
  if (handlers_.on_ice_state) handlers_.on_ice_state(state);
}

void PeerConnection::onNewTransceiver(GObject* transceiver) {
  // Transceivers made from a remote offer start with NACK off, which drops the nack/pli feedback.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack"))
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

void PeerConnection::onDataChannel(GObject* channel) {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  data_channels_.push_back(gstreamer::GstPtr<GObject>::Ref(channel));
}

void PeerConnection::attachRTCP() {
  if (rtcp_attached_.exchange(true)) return;
  auto rtpbin = gstreamer::ElementPtr::Adopt(gst_bin_get_by_name(GST_BIN(webrtc_.get()), "rtpbin"));
  if (!rtpbin) return;
  GObject* found = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &found);
  auto session = gstreamer::GstPtr<GObject>::Adopt(found);
  if (session) {
    g_signal_connect(session.get(), "on-receiving-rtcp", G_CALLBACK(onReceivingRtcpCb), this);
  } else {
    rtcp_attached_ = false;
  }
}

bool PeerConnection::admit(uint32_t ssrc) {
  if (ssrc == 0) return true;  // not RTP: left to the engine
  std::scoped_lock lock(mu_);
  if (remote_msids_.empty() || remote_msids_.count(ssrc)) return true;
  if (unannounced_logged_.insert(ssrc).second) log().Infow("dropping RTP of an unannounced SSRC", "ssrc", ssrc);
  return false;
}

// RTP of an SSRC that no remote description named is dropped before it reaches the media engine,
// which cannot place such a stream on an m-line (it takes the bundle's first m-line, the data
// channel's here, and crashes). A server sends one when its media for a new track on a reused
// m-line overtakes the offer that announces it; what follows the offer gets through.
GstPadProbeReturn PeerConnection::dropUnannounced(GstPadProbeInfo* info) {
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    return admit(ssrcOfPacket(GST_PAD_PROBE_INFO_BUFFER(info))) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  std::vector<guint> foreign;
  for (guint i = 0; i < gst_buffer_list_length(list); ++i)
    if (!admit(ssrcOfPacket(gst_buffer_list_get(list, i)))) foreign.push_back(i);
  if (foreign.empty()) return GST_PAD_PROBE_OK;
  if (foreign.size() == gst_buffer_list_length(list)) return GST_PAD_PROBE_DROP;
  list = gst_buffer_list_make_writable(list);
  for (auto it = foreign.rbegin(); it != foreign.rend(); ++it) gst_buffer_list_remove(list, *it, 1);
  GST_PAD_PROBE_INFO_DATA(info) = list;
  return GST_PAD_PROBE_OK;
}

void PeerConnection::onPadAdded(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto caps = gstreamer::GstPtr<GstCaps>::Adopt(gst_pad_get_current_caps(pad));
  if (!caps) caps = gstreamer::GstPtr<GstCaps>::Adopt(gst_pad_query_caps(pad, nullptr));
  const GstStructure* s = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
  std::string media = s && gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
  std::string encoding =
      s && gst_structure_get_string(s, "encoding-name") ? gst_structure_get_string(s, "encoding-name") : "";
  int pt = 0, clock = 0;
  guint ssrc = 0;
  if (s) {
    gst_structure_get_int(s, "payload", &pt);
    gst_structure_get_int(s, "clock-rate", &clock);
    gst_structure_get_uint(s, "ssrc", &ssrc);
  }

  // The SSRC's own msid first: a second stream on an m-line (a track published again on the m-line of
  // one that went) comes on a pad of its own that carries none.
  std::string msid;
  {
    std::scoped_lock lock(mu_);
    if (auto it = remote_msids_.find(ssrc); it != remote_msids_.end()) msid = it->second;
  }
  if (msid.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid")) {
    gstreamer::GCharPtr m;
    g_object_get(pad, "msid", m.out(), nullptr);
    msid = m.c_str();
  }
  // "stream-id track-id" or just the stream id.
  std::string stream_id = msid, track_id;
  if (auto sp = msid.find(' '); sp != std::string::npos) {
    stream_id = msid.substr(0, sp);
    track_id = msid.substr(sp + 1);
  }
  if (track_id.empty()) track_id = fmt::format("{}_{}", GST_PAD_NAME(pad), ssrc);

  auto sink = gstreamer::ElementPtr::Ref(gst_element_factory_make("appsink", nullptr));
  if (!sink) {
    log().Warnw("could not create the app sink of a remote track", nullptr, "pc", name_);
    return;
  }
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline_.get()), sink.get());
  auto sinkpad = gstreamer::PadPtr::Adopt(gst_element_get_static_pad(sink.get(), "sink"));
  auto track = std::make_shared<RemoteTrack>(track_id, stream_id, media, ssrc,
                                             Codec{mimeOf(media, encoding), pt, static_cast<uint32_t>(clock)},
                                             sinkpad.get());
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = onNewSampleCb;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cbs, new SinkContext{this, track.get()}, freeSinkContext);
  gst_element_sync_state_with_parent(sink.get());
  if (gst_pad_link(pad, sinkpad.get()) != GST_PAD_LINK_OK) log().Warnw("could not link remote track", nullptr);
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    tracks_.push_back(track);
  }
  attachRTCP();
  log().Debugw("remote track", "pc", name_, "streamID", stream_id, "ssrc", ssrc, "codec", track->GetCodec().mime_type);
  if (handlers_.on_track) handlers_.on_track(track);
}

void PeerConnection::onLatencyChanged() {
  gstreamer::ElementPtr pipeline = pipeline_;  // the task holds a reference of its own
  if (!latencyTasks_.Spawn("pc-latency", [pipeline] { gst_bin_recalculate_latency(GST_BIN(pipeline.get())); }))
    log().Warnw("could not recalculate the peer connection latency", nullptr, "pc", name_);
}

void PeerConnection::onRTPSample(RemoteTrack* track, GstBuffer* buffer) {
  RTPPacket p;
  // Taken before the copy, so the time is as close as possible to when the packet reached the
  // sink.
  p.arrival = std::chrono::steady_clock::now();
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // The packet needs its own bytes, since the mapped memory is not valid after the unmap.
  p.data.assign(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  track->pushPacket(std::move(p));
}

void PeerConnection::onReceivingRTCP(GstBuffer* buffer) {
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  {
    std::scoped_lock lock(mu_);
    // Works on a snapshot so that the track handlers below run without mu_ and may call back into
    // the connection.
    tracks = tracks_;
  }
  if (tracks.empty()) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // Kept whole because each packet passed on carries the full compound it came in. A sender report
  // followed by a source description causes one delivery, yet its compound holds both.
  std::vector<uint8_t> compound(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);

  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    RTCPPacket out;
    out.type = gst_rtcp_packet_get_type(&packet);
    if (out.type == GST_RTCP_TYPE_SR) {
      guint32 ssrc, rtptime, packets, octets;
      guint64 ntp;
      gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime, &packets, &octets);
      // In a sender report this is the SSRC of the remote sender, which is how the report finds
      // its track below.
      out.ssrc = ssrc;
      out.has_sender_report = true;
      out.sender_report = {ssrc, ntp, rtptime, packets, octets};
    } else if (out.type == GST_RTCP_TYPE_RR) {
      // This is the SSRC of the peer that wrote the report, not of the streams it reports on.
      out.ssrc = gst_rtcp_packet_rr_get_ssrc(&packet);
    } else {
      continue;
    }
    out.compound = compound;
    // Packets whose SSRC matches no known track are dropped. Handlers run here on the thread that
    // received the RTCP, so a slow one delays its processing.
    for (auto& t : tracks)
      if (t->SSRC() == out.ssrc) t->deliverRTCP(out);
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

}  // namespace tolvar::roomclient
