// RTP and RTCP parsing: byte-exact round trips of real packets, header extensions, and rejection
// of truncated or inconsistent input.
#include <gtest/gtest.h>

#include "media/rtp/packet.h"
#include "media/rtp/rtcp.h"
#include "media/rtp_fixtures.h"

namespace tolvar::media {
namespace {

// Checks the RTP codec in both directions, then the extraction of sender reports from compound
// RTCP. Fixture packets are parsed and written back and must give the same bytes, while built
// packets are written first, then parsed and compared field by field. Hand-written broken input
// must be refused with an error code.
TEST(RTPTest, FixturePacketsRoundTripByteExact) {
  for (const char* file : {"vp8.rtp", "vp9.rtp", "h264.rtp", "opus.rtp"}) {
    for (const auto& frame : testing::ReadFixtureFrames(file)) {
      auto p = rtp::Unmarshal(frame);
      ASSERT_TRUE(p.ok()) << file << ": " << p.error().text();
      auto bytes = rtp::Marshal(*p);
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, frame) << file;
    }
  }
}

TEST(RTPTest, HeaderFieldsAndExtensionsRoundTrip) {
  for (uint16_t profile : {rtp::kOneByteExtensionProfile, uint16_t(0x1000), uint16_t(0x1234)}) {
    rtp::Packet p;
    p.header.marker = true;
    p.header.payload_type = 111;
    p.header.sequence_number = 65535;
    p.header.timestamp = 0xFFFFFFFF;
    p.header.ssrc = 0xDEADBEEF;
    p.header.csrc = {1, 2};
    p.header.extension = true;
    p.header.extension_profile = profile;
    if (profile == 0x1234) {
      // This profile has no per-element ids, so the block travels as one element with id 0.
      // Extension length counts 32-bit words; eight bytes fill two and need no padding.
      p.header.extensions = {{0, {1, 2, 3, 4, 5, 6, 7, 8}}};
    } else {
      // In the one-byte form these take 2 + 4 = 6 bytes, padded to 8; the padding must not come
      // back as elements. The two-byte form takes 3 + 5 = 8.
      p.header.extensions = {{1, {0xAA}}, {3, {1, 2, 3}}};
    }
    p.payload = {9, 8, 7};
    p.padding_size = 4;
    auto bytes = rtp::Marshal(p);
    ASSERT_TRUE(bytes.ok());
    auto q = rtp::Unmarshal(*bytes);
    ASSERT_TRUE(q.ok()) << q.error().text();
    EXPECT_TRUE(q->header.marker);
    EXPECT_EQ(q->header.payload_type, 111);
    EXPECT_EQ(q->header.sequence_number, 65535);
    EXPECT_EQ(q->header.timestamp, 0xFFFFFFFFu);
    EXPECT_EQ(q->header.ssrc, 0xDEADBEEFu);
    EXPECT_EQ(q->header.csrc, p.header.csrc);
    EXPECT_EQ(q->header.extension_profile, profile);
    ASSERT_EQ(q->header.extensions.size(), p.header.extensions.size());
    for (size_t i = 0; i < p.header.extensions.size(); ++i) {
      EXPECT_EQ(q->header.extensions[i].id, p.header.extensions[i].id);
      EXPECT_EQ(q->header.extensions[i].payload, p.header.extensions[i].payload);
    }
    if (profile != 0x1234) {
      const auto ext = q->header.GetExtension(3);
      EXPECT_EQ(std::vector<uint8_t>(ext.begin(), ext.end()), (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(q->payload, p.payload);
    EXPECT_EQ(q->padding_size, 4);
  }
}

TEST(RTPTest, RejectsMalformedInput) {
  // A version 2 header of 12 bytes and one payload byte. It must parse, so that the cases below
  // fail for their own defect and not for the shared header.
  const std::vector<uint8_t> good = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA};
  ASSERT_TRUE(rtp::Unmarshal(good).ok());
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each length promises more than is there: 0x82 announces two CSRCs but 4 bytes follow, 0x1F
  // asks for 16 bytes with 3 left in the block, and padding of 5 exceeds the 2 bytes after the
  // header. Padding of 0 is refused because the count includes its own byte.
  for (const auto& b : std::vector<Bad>{
           {"short", {0x80, 0x60, 0, 1}},
           {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
           {"csrc cut", {0x82, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1}},
           {"extension header cut", {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE}},
           {"extension block cut", {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 2, 0x10, 0}},
           {"element past block", {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0x1F, 0, 0, 0}},
           {"padding too long", {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 5}},
           {"padding zero", {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0}},
       }) {
    auto r = rtp::Unmarshal(b.bytes);
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_EQ(r.error().code(), code::kInvalidArgument) << b.name;
  }
}

TEST(RTCPTest, SenderReportsFromCompound) {
  rtcp::SenderReport sr{0xCAFE, rtcp::UnixNanosToNTP(1700000000123456789LL), 4294967000u, 10, 2000};
  // A receiver report (type 201, one report block) before the sender report, then an SDES stub.
  std::vector<uint8_t> compound(32, 0);
  // Length 7 means 7 + 1 words, the 32 bytes of the vector; the parser must step over them to
  // reach the sender report.
  const uint8_t receiver_report[] = {0x81, 201, 0, 7, 0, 0, 0, 1};
  std::copy(std::begin(receiver_report), std::end(receiver_report), compound.begin());
  auto srBytes = rtcp::MarshalSenderReport(sr);
  compound.insert(compound.end(), srBytes.begin(), srBytes.end());
  compound.insert(compound.end(), {0x81, 202, 0, 1, 0, 0, 0xCA, 0xFE});
  auto parsed = rtcp::ParseSenderReports(compound);
  EXPECT_FALSE(parsed.error.has_value());
  ASSERT_EQ(parsed.reports.size(), 1u);
  EXPECT_EQ(parsed.reports[0].ssrc, 0xCAFEu);
  EXPECT_EQ(parsed.reports[0].rtp_time, 4294967000u);
  EXPECT_EQ(parsed.reports[0].packet_count, 10u);
  EXPECT_EQ(rtcp::NTPToUnixNanos(parsed.reports[0].ntp_time), 1700000000123456789LL);

  // The last packet declares 8 bytes and keeps 5. The report parsed before it is still returned,
  // together with the error.
  compound.resize(compound.size() - 3);  // cut inside the last packet
  parsed = rtcp::ParseSenderReports(compound);
  EXPECT_EQ(parsed.reports.size(), 1u);
  EXPECT_TRUE(parsed.error.has_value());
}

}  // namespace
}  // namespace tolvar::media
