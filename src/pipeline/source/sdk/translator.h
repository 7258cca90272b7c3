// Payload rewriting of a room track before it enters the graph. VP8 senders may use 7-bit picture
// IDs that wrap after 127, which downstream depayloaders take for lost frames, so the VP8 translator
// extends them into one continuing 15-bit sequence and rewrites each descriptor. H.264 senders may
// repeat parameter sets between the slices of one picture; the H.264 translator empties those.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "logging/logger.h"
#include "media/rtp/packet.h"
#include "types/errors.h"

namespace tolvar::source::sdk {

class Translator {
 public:
  virtual ~Translator() = default;
  // May rewrite the packet's payload in place; never fails (bad payloads pass unchanged).
  virtual void Translate(media::rtp::Packet& packet) = 0;
};

class NullTranslator final : public Translator {
 public:
  void Translate(media::rtp::Packet&) override {}
};

// The fields of a VP8 payload descriptor (RFC 7741).
struct VP8Descriptor {
  bool X = false, N = false, S = false;
  uint8_t PID = 0;
  bool I = false, L = false, T = false, K = false;
  bool M = false;            // picture ID in the 15-bit form
  uint16_t PictureID = 0;
  uint8_t TL0PICIDX = 0;
  uint8_t TID = 0;
  bool Y = false;
  uint8_t KEYIDX = 0;
  size_t HeaderSize = 0;     // bytes of the descriptor in the parsed payload
};

// Fails with "invalid packet" (L without T) or "packet is not large enough" (truncated).
Result<VP8Descriptor> ParseVP8Descriptor(const std::vector<uint8_t>& payload);
// Writes `d` (picture ID form chosen by its value: 15 bits from 128 up) into `out`; returns the
// bytes written, or an error when `out` is too small.
Result<size_t> WriteVP8Descriptor(const VP8Descriptor& d, uint8_t* out, size_t size);

class VP8Translator final : public Translator {
 public:
  explicit VP8Translator(logging::Logger logger) : logger_(std::move(logger)) {}
  void Translate(media::rtp::Packet& packet) override;

  static constexpr size_t kBufferSize = 1460;

 private:
  int32_t extend(uint16_t picture_id, bool m);

  logging::Logger logger_;
  bool firstPktPushed_ = false;
  uint16_t lastSN_ = 0;
  // Picture-ID extension state.
  int32_t lastExtID_ = 0;
  bool lastM_ = false;
  int32_t totalWrap_ = 0;
  int32_t lastWrap_ = 0;
};

// Parameter sets repeated inside one picture. A payloader told to send SPS/PPS with every key frame
// may insert them before each slice of a multi-slice IDR picture. A parameter set after a slice
// begins a new access unit, so the parser downstream cuts the picture into several units of which
// only the first carries the packet's time, and the MP4 muxer fails on the rest ("Buffer has no
// PTS"). Packets that carry nothing but parameter sets, after a slice of the same access unit (same
// RTP timestamp), get an empty payload: the sequence slot stays (no gap for the depayloader, which
// skips empty packets), and the parameter sets before the picture's first slice still go through.
class H264Translator final : public Translator {
 public:
  explicit H264Translator(logging::Logger logger) : logger_(std::move(logger)) {}
  void Translate(media::rtp::Packet& packet) override;
  uint64_t Emptied() const { return emptied_; }

 private:
  logging::Logger logger_;
  bool haveTS_ = false;
  uint32_t ts_ = 0;          // RTP timestamp of the current access unit
  bool sliceSeen_ = false;   // a slice of the current access unit has gone through
  uint64_t emptied_ = 0;
};

// The translator of a lower-case MIME type; null for types the writer does not support.
std::unique_ptr<Translator> NewTranslator(std::string_view mime_type, const logging::Logger& logger);

}  // namespace tolvar::source::sdk
