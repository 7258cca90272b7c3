// Sample boundaries of the RTP payload formats the room delivers: VP8 (RFC 7741), VP9, H.264
// (RFC 6184) and Opus (RFC 7587). The jitter buffer only needs to know whether a packet begins
// and whether it ends a sample (frame); nothing is reassembled here.
#pragma once

#include <memory>
#include <string_view>

#include "media/rtp/packet.h"

namespace tolvar::media::jitter {

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Whether the (non-empty) payload begins a sample.
  virtual bool BeginsSample(const rtp::Packet& packet) const = 0;
  // Whether the packet ends a sample.
  virtual bool EndsSample(const rtp::Packet& packet) const = 0;
};

// The S bit of the payload descriptor begins a frame; the marker bit ends it.
class VP8Depacketizer final : public Depacketizer {
 public:
  bool BeginsSample(const rtp::Packet& packet) const override;
  bool EndsSample(const rtp::Packet& packet) const override;
};

// The B bit of the payload descriptor begins a frame; the marker bit ends it.
class VP9Depacketizer final : public Depacketizer {
 public:
  bool BeginsSample(const rtp::Packet& packet) const override;
  bool EndsSample(const rtp::Packet& packet) const override;
};

// Every NAL unit packet begins an access unit except FU-A/FU-B fragments without the start bit;
// the marker bit ends it.
class H264Depacketizer final : public Depacketizer {
 public:
  bool BeginsSample(const rtp::Packet& packet) const override;
  bool EndsSample(const rtp::Packet& packet) const override;
};

// Every Opus packet is a whole sample.
class OpusDepacketizer final : public Depacketizer {
 public:
  bool BeginsSample(const rtp::Packet& packet) const override;
  bool EndsSample(const rtp::Packet& packet) const override;
};

// The depacketizer of a MIME type ("video/vp8", "video/VP9", "video/h264", "audio/opus"; case is
// ignored); nullptr for any other type.
std::unique_ptr<Depacketizer> NewDepacketizer(std::string_view mime_type);

}  // namespace tolvar::media::jitter
