// RTP packets (RFC 3550) with one- and two-byte header extensions (RFC 8285): parsing and
// serializing. Parsing validates every length against the input before reading, so any byte
// string is safe to hand to Unmarshal; the parsed packet owns copies of its payload and extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/errors.h"

namespace tolvar::media::rtp {

// Profiles of the header extension block that carry RFC 8285 elements.
inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfile = 0x1000;  // the low 4 bits are "appbits"

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
};

struct Header {
  uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  uint16_t extension_profile = 0;
  // One- or two-byte elements when the profile is one of the two above; otherwise one element with
  // id 0 holding the whole extension block.
  std::vector<Extension> extensions;

  // The payload of extension `id`, empty when absent.
  std::span<const uint8_t> GetExtension(uint8_t id) const;
};

struct Packet {
  Header header;
  std::vector<uint8_t> payload;
  // Padding bytes after the payload, including the count byte itself; 0 for none.
  uint8_t padding_size = 0;
};

// Parses one RTP packet. Fails with "invalid_argument" on truncated or inconsistent input.
Result<Packet> Unmarshal(std::span<const uint8_t> data);

// Bytes MarshalTo writes for `packet`.
size_t MarshalSize(const Packet& packet);
// Writes the packet into `out`, which must hold MarshalSize bytes; returns the bytes written.
// Fails when an extension does not fit its element form (id or length out of range).
Result<size_t> MarshalTo(const Packet& packet, std::span<uint8_t> out);
Result<std::vector<uint8_t>> Marshal(const Packet& packet);

}  // namespace tolvar::media::rtp
