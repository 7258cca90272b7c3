// Sample boundary rules of the supported RTP payload formats.
#include "media/jitter/depacketizer.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tolvar::media::jitter {
namespace {

// Decides from the leading payload bytes and the RTP marker bit whether a packet opens or closes a
// sample, keeping no state between calls. NewDepacketizer picks the rules by MIME type.
// Buffer::Push then asks both questions for a packet with a non-empty payload and stores the
// answers on its node.
constexpr uint8_t kVP8StartOfPartition = 0x10;  // S bit
constexpr uint8_t kVP9BeginningOfFrame = 0x08;  // B bit
constexpr uint8_t kH264NALTypeMask = 0x1F;
constexpr uint8_t kH264FUA = 28;
constexpr uint8_t kH264FUB = 29;
constexpr uint8_t kH264FUStart = 0x80;

}  // namespace

bool VP8Depacketizer::BeginsSample(const rtp::Packet& packet) const {
  return !packet.payload.empty() && (packet.payload[0] & kVP8StartOfPartition) != 0;
}
bool VP8Depacketizer::EndsSample(const rtp::Packet& packet) const { return packet.header.marker; }

bool VP9Depacketizer::BeginsSample(const rtp::Packet& packet) const {
  return !packet.payload.empty() && (packet.payload[0] & kVP9BeginningOfFrame) != 0;
}
bool VP9Depacketizer::EndsSample(const rtp::Packet& packet) const { return packet.header.marker; }

bool H264Depacketizer::BeginsSample(const rtp::Packet& packet) const {
  const auto& p = packet.payload;
  // The fragment test below reads p[1], so a shorter payload is turned away first and begins
  // nothing.
  if (p.size() < 2) return false;
  const uint8_t nal_type = p[0] & kH264NALTypeMask;
  // With p[0] = 0x7C the type is 28, so p[1] decides: 0x85 begins a sample, 0x05 continues one.
  if (nal_type == kH264FUA || nal_type == kH264FUB) return (p[1] & kH264FUStart) != 0;
  return true;
}
bool H264Depacketizer::EndsSample(const rtp::Packet& packet) const { return packet.header.marker; }

bool OpusDepacketizer::BeginsSample(const rtp::Packet&) const { return true; }
bool OpusDepacketizer::EndsSample(const rtp::Packet&) const { return true; }

std::unique_ptr<Depacketizer> NewDepacketizer(std::string_view mime_type) {
  std::string lower(mime_type);
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
  // which a plain char above 0x7F can become.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "video/vp8") return std::make_unique<VP8Depacketizer>();
  if (lower == "video/vp9") return std::make_unique<VP9Depacketizer>();
  if (lower == "video/h264") return std::make_unique<H264Depacketizer>();
  if (lower == "audio/opus") return std::make_unique<OpusDepacketizer>();
  return nullptr;
}

}  // namespace tolvar::media::jitter
