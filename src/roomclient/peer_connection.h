// One WebRTC peer connection on GStreamer's webrtcbin, in its own pipeline.
// The same class serves the room client (answering offers, receiving tracks into app sinks) and the
// room simulator (offering, sending encoded test tracks). Every blocking call waits on a GstPromise,
// so it must not be made from one of webrtcbin's own signal handlers.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gstreamer/gst_ptr.h"
#include "types/errors.h"
#include "types/tasks.h"

namespace tolvar::roomclient {

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PeerConfig {
  std::vector<ICEServer> ice_servers;
  bool relay_only = false;      // ICE transport policy "relay"
  uint32_t jitter_latency_ms = 20;  // webrtcbin's own jitter buffer; ours sits behind it
};

// The standard ICE candidate initialisation record (JSON members candidate, sdpMid, sdpMLineIndex,
// usernameFragment).
struct ICECandidateInit {
  std::string candidate;
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string username_fragment;

  std::string ToJSON() const;
  static Result<ICECandidateInit> FromJSON(const std::string& text);
};

enum class ICEState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };
std::string_view ICEStateName(ICEState s);

struct Codec {
  std::string mime_type;  // e.g. "video/VP8", "audio/opus"
  int payload_type = 0;
  uint32_t clock_rate = 0;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

// One RTCP packet of a received compound packet, with the raw compound bytes.
struct RTCPPacket {
  int type = 0;  // RTCP packet type (200 = SR, 201 = RR, ...)
  uint32_t ssrc = 0;  // sender SSRC of that packet
  bool has_sender_report = false;
  SenderReport sender_report;
  std::vector<uint8_t> compound;
};

struct RTPPacket {
  std::vector<uint8_t> data;  // header and payload as received (decrypted)
  std::chrono::steady_clock::time_point arrival;
};

// A track received on a peer connection. Packets queue up (bounded, oldest dropped) until read.
class RemoteTrack {
 public:
  RemoteTrack(std::string id, std::string stream_id, std::string kind, uint32_t ssrc, Codec codec, GstPad* sink_pad);
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  std::string ID() const;
  const std::string& StreamID() const { return stream_id_; }
  const std::string& Kind() const { return kind_; }  // "audio" or "video"
  uint32_t SSRC() const { return ssrc_; }
  const Codec& GetCodec() const { return codec_; }

  // Sets the deadline of the following reads (a time point; max() for none).
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Blocks until a packet, the deadline (ErrReadTimeout) or the end of the track (ErrEndOfFile).
  Result<RTPPacket> ReadRTP();
  // With `on`, a reader waiting in ReadRTP is woken by a packet that ends a frame (the RTP marker
  // bit), or once a frame's worth of unmarked packets waits, not by every packet: a reader that hands
  // on only whole frames then wakes once a frame instead of once a packet. The packets before the
  // marker wait in the queue; a read deadline still ends a wait with whatever is queued. For video.
  void WakeReaderAtFrameEnds(bool on);

  // Registers the handler for RTCP packets whose sender SSRC is this track's.
  void OnRTCP(std::function<void(const RTCPPacket&)> handler);

  // Internal: the room renames a track to its publication's SID once matched.
  void setID(std::string id);
  // Internal: called by the peer connection.
  void pushPacket(RTPPacket packet);
  void deliverRTCP(const RTCPPacket& packet);
  void close();
  bool requestKeyFrame();

 private:
  std::string id_, stream_id_, kind_;
  uint32_t ssrc_;
  Codec codec_;
  gstreamer::PadPtr sink_pad_;  // the app sink's pad; upstream key-unit requests become PLIs

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RTPPacket> queue_;
  bool closed_ = false;
  bool frame_wakes_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::function<void(const RTCPPacket&)> rtcp_handler_;
};

// Read errors of RemoteTrack::ReadRTP, compared with Error::Is.
const Error& ErrReadTimeout();
const Error& ErrEndOfFile();

class PeerConnection {
 public:
  struct Handlers {
    std::function<void(const ICECandidateInit&)> on_ice_candidate;   // webrtcbin thread
    std::function<void(ICEState)> on_ice_state;                      // webrtcbin thread
    std::function<void(std::shared_ptr<RemoteTrack>)> on_track;      // streaming thread
    // Media of a sending connection: called with the transceiver's mid once negotiated (sim only).
  };

  static Result<std::unique_ptr<PeerConnection>> Create(std::string name, const PeerConfig& config,
                                                        Handlers handlers);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Status SetRemoteDescription(const std::string& type, const std::string& sdp);
  // Creates an answer to the remote offer, sets it as local description and returns its SDP.
  Result<std::string> CreateAnswer();
  // Creates an offer (with an ICE restart when asked), sets it as local description and returns it.
  Result<std::string> CreateOffer(bool ice_restart = false);
  Status AddICECandidate(const ICECandidateInit& candidate);
  std::string LocalDescription() const;  // SDP text, empty before one is set
  std::string LocalDescriptionType() const;

  Status CreateDataChannel(const std::string& label, bool ordered, int max_retransmits);
  struct DataChannelInfo {
    std::string label;
    int id = -1;
  };
  std::vector<DataChannelInfo> DataChannels() const;

  ICEState State() const;
  bool IsConnected() const;

  // Sends a picture-loss indication for a received track.
  Status WritePLI(uint32_t ssrc);
  std::vector<std::shared_ptr<RemoteTrack>> Tracks() const;

  // The pipeline and its webrtcbin, for a sender that links its own media into it.
  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* webrtcbin() const { return webrtc_.get(); }

  // Stops the pipeline and ends every remote track. Safe to call twice.
  void Close();

  // Internal callbacks (named functions receive the object as user data).
  void onIceCandidate(guint mline, const char* candidate);
  void onIceStateChanged();
  void onPadAdded(GstPad* pad);
  GstPadProbeReturn dropUnannounced(GstPadProbeInfo* info);
  void onNewTransceiver(GObject* transceiver);
  void onDataChannel(GObject* channel);
  void onReceivingRTCP(GstBuffer* buffer);
  void onRTPSample(RemoteTrack* track, GstBuffer* buffer);
  // Bus sync handler (any streaming thread): recalculates the latency on a task of its own.
  void onLatencyChanged();

 private:
  PeerConnection() = default;
  // Whether RTP of `ssrc` may reach the media engine (see dropUnannounced).
  bool admit(uint32_t ssrc);
  void describeMLine(guint mline, std::string* mid, std::string* ufrag) const;
  Result<std::string> createLocalDescription(const std::string& kind);
  void attachRTCP();

  std::string name_;
  Handlers handlers_;
  gstreamer::ElementPtr pipeline_;
  gstreamer::ElementPtr webrtc_;  // inside pipeline_
  TaskRunner latencyTasks_{"pc-latency"};  // waited for before the pipeline goes
  std::atomic<bool> rtcp_attached_{false};

  mutable std::mutex mu_;
  std::string local_sdp_, local_type_;
  ICEState state_ = ICEState::kNew;
  bool closed_ = false;
  std::vector<std::shared_ptr<RemoteTrack>> tracks_;
  std::map<uint32_t, std::string> remote_msids_;  // every announced SSRC, with its msid if named
  std::set<uint32_t> unannounced_logged_;
  std::vector<gstreamer::GstPtr<GObject>> data_channels_;
};

// Calls gst_init once for the process.
void EnsureGstInit();

}  // namespace tolvar::roomclient
