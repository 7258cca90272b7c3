// Synthetic published tracks of the room simulator: a moving test pattern with the publisher's name,
// a frame counter and the running time burnt in (VP8 or H.264), or a tone that sounds for 100 ms at
// every whole second of running time (Opus), while the video label flashes at the same instants:
// a recording of both shows the A/V offset. Branches are encoded live inside a sending peer
// connection, and each counts the key-frame requests that reach its encoder, so tests see a PLI.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "roomclient/peer_connection.h"
#include "types/errors.h"

namespace tolvar::roomsim {

struct TrackSpec {
  std::string codec;         // "vp8", "vp9", "h264" or "opus"
  std::string label;         // burnt into the picture
  uint32_t background = 0xff202020;  // ARGB of the pattern's background
  int width = 320, height = 240, fps = 15;
  int bitrate_kbps = 400;    // video encoder target
  bool screen = false;       // a screen share: bars instead of a ball
  bool audio_marker = true;  // the tone sounds 100 ms a second; false: it never stops
};

// What the network does to a sender's packets on their way out (after the payloader, so RTP
// packets are lost, delayed and reordered as on a real link).
struct Impairment {
  double loss = 0;           // probability that a packet is dropped
  int min_delay_ms = 0, max_delay_ms = 0;  // each packet delayed by a uniform draw: jitter
  bool reorder = false;      // delayed packets may overtake each other
};

bool IsKnownCodec(const std::string& codec);

class TrackSender {
 public:
  // Builds the branch and links it to a new send-only transceiver of `pc` whose msid is `stream_id`.
  static Result<std::unique_ptr<TrackSender>> Add(roomclient::PeerConnection& pc, const TrackSpec& media,
                                                  const std::string& stream_id, const std::string& track_id,
                                                  int payload_type);
  // As a server does when a publisher publishes again: the m-line of an unpublished track of the
  // same codec carries the new one. `old`'s branch goes; a new branch (new SSRC) feeds the same
  // transceiver, whose msid becomes `stream_id` and which sends again once renegotiated.
  static Result<std::unique_ptr<TrackSender>> Reuse(std::unique_ptr<TrackSender> old, const TrackSpec& media,
                                                    const std::string& stream_id);
  ~TrackSender();
  TrackSender(const TrackSender&) = delete;
  TrackSender& operator=(const TrackSender&) = delete;

  // Waits until the encoded caps (with the SSRC) reach webrtcbin. An offer made earlier lacks the
  // a=ssrc lines that carry the stream id to the receiver.
  bool WaitReady(std::chrono::milliseconds timeout);
  // While muted the branch sends nothing (a valve drops the packets).
  void SetMuted(bool muted);
  // The track was unpublished: nothing more is sent; the session offers the m-line inactive, free
  // for the next track of its codec.
  void Deactivate();
  // The m-line's mid once negotiated.
  std::string Mid() const;
  const std::string& Codec() const { return codec_; }
  void SetImpairment(const Impairment& impairment);
  // From now on the RTP timestamps step back by `by` (a sender whose clock jumped): the receiver sees
  // packets that would go before the ones it already has.
  void Rewind(std::chrono::milliseconds by);
  int KeyFrameRequests() const { return key_frame_requests_.load(); }
  uint64_t Frames() const { return frames_.load(); }
  bool IsVideo() const { return video_; }

  // Internal: probes.
  void onKeyFrameRequest() { key_frame_requests_.fetch_add(1); }
  void onFrame(GstClockTime pts);
  uint32_t rewoundTicks() const { return rewind_ticks_.load(); }

 private:
  TrackSender() = default;
  static Result<std::unique_ptr<TrackSender>> build(GstElement* pipeline, const TrackSpec& media, int payload_type);
  Status attach(GstPad* sink, const std::string& stream_id);
  GstElement* pipeline_ = nullptr;
  GstElement* bin_ = nullptr;
  GstElement* valve_ = nullptr;
  GstElement* net_ = nullptr;
  GstPad* sink_pad_ = nullptr;
  GstElement* overlay_ = nullptr;
  std::string label_;
  std::string codec_;
  int payload_type_ = 0;
  bool video_ = false;
  std::atomic<int> key_frame_requests_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint32_t> rewind_ticks_{0};
};

}  // namespace tolvar::roomsim
