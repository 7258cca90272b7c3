// Reads the RTP fixture files of tests/media/fixtures (length-prefixed packets, see the README
// there) and builds synthetic packets for table-driven cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/rtp/packet.h"

namespace tolvar::media::testing {

// Splits a fixture into raw packets, each stored behind a two-byte big-endian length, and parses
// them for tests that need headers. Length bytes 0x01 0x2C take the next 300 bytes as one packet;
// a file that can't be opened gives an empty list.
inline std::vector<std::vector<uint8_t>> ReadFixtureFrames(const std::string& name) {
  std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/media/fixtures/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const size_t n = static_cast<size_t>(bytes[i]) << 8 | bytes[i + 1];
    i += 2;
    // A record cut short by the end of the file is dropped; those before it are kept.
    if (i + n > bytes.size()) break;
    frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(i), bytes.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
  }
  return frames;
}

inline std::vector<rtp::Packet> ReadFixture(const std::string& name) {
  std::vector<rtp::Packet> packets;
  for (const auto& frame : ReadFixtureFrames(name)) {
    auto p = rtp::Unmarshal(frame);
    // ASSERT would need a void function, so a bad packet fails the test here and is left out.
    EXPECT_TRUE(p.ok()) << name << ": " << (p.ok() ? "" : p.error().text());
    if (p.ok()) packets.push_back(std::move(*p));
  }
  return packets;
}

}  // namespace tolvar::media::testing
