// Sample boundaries on real payloads from GStreamer's payloaders (fixtures/), and those streams
// through the jitter buffer: reordered within the latency they come out whole and in order.
#include "media/jitter/depacketizer.h"

#include <gtest/gtest.h>

#include "media/jitter/buffer.h"
#include "media/rtp_fixtures.h"

namespace tolvar::media::jitter {
namespace {

struct Vector {
  std::string file;
  std::string mime;
  uint32_t clock_rate;
  size_t packets;
  size_t samples;  // distinct RTP timestamps = frames (video) or Opus packets
};

class DepacketizerVectorTest : public ::testing::TestWithParam<Vector> {};

constexpr uint8_t kH264FUA = 28;

TEST_P(DepacketizerVectorTest, FindsSampleBoundaries) {
  const Vector& v = GetParam();
  const auto packets = testing::ReadFixture(v.file);
  ASSERT_EQ(packets.size(), v.packets);
  auto dep = NewDepacketizer(v.mime);
  ASSERT_NE(dep, nullptr);

  size_t samples = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    const bool first_of_ts = i == 0 || packets[i - 1].header.timestamp != p.header.timestamp;
    const bool last_of_ts = i + 1 == packets.size() || packets[i + 1].header.timestamp != p.header.timestamp;
    samples += first_of_ts;
    SCOPED_TRACE(::testing::Message() << v.file << " packet " << i << " sn " << p.header.sequence_number);
    // Every frame's first packet begins a sample and only its last one ends it.
    if (first_of_ts) {
      EXPECT_TRUE(dep->BeginsSample(p));
    }
    if (v.mime == "audio/opus") {
      EXPECT_TRUE(dep->EndsSample(p));
      continue;
    }
    EXPECT_EQ(dep->EndsSample(p), last_of_ts);
    if (v.mime == "video/h264") {
      // Inside an access unit only the continuation fragments of a FU-A are not starts.
      const bool continuation = (p.payload[0] & 0x1F) == kH264FUA && (p.payload[1] & 0x80) == 0;
      EXPECT_EQ(dep->BeginsSample(p), !continuation);
    } else if (!first_of_ts) {
      EXPECT_FALSE(dep->BeginsSample(p));  // VP8/VP9: one frame per timestamp, one start per frame
    }
  }
  EXPECT_EQ(samples, v.samples);
}

// Adjacent pairs swapped all through the stream: every sample still comes out whole, in order,
// and each pop ends on a sample boundary.
TEST_P(DepacketizerVectorTest, ReorderedStreamComesOutInOrder) {
  const Vector& v = GetParam();
  const auto packets = testing::ReadFixture(v.file);
  std::vector<rtp::Packet> shuffled = packets;
  for (size_t i = 1; i + 1 < shuffled.size(); i += 3) std::swap(shuffled[i], shuffled[i + 1]);

  auto dep = NewDepacketizer(v.mime);
  const Depacketizer& rules = *dep;
  auto buffer = NewBuffer(std::move(dep), v.clock_rate, std::chrono::seconds(2));
  std::vector<rtp::Packet> got;
  for (auto& p : shuffled) {
    buffer->Push(p);
    auto out = buffer->Pop(false);
    if (!out.empty()) {
      EXPECT_TRUE(rules.EndsSample(out.back()));
    }
    for (auto& o : out) got.push_back(std::move(o));
  }
  ASSERT_EQ(got.size(), packets.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header.sequence_number, packets[i].header.sequence_number);
    EXPECT_EQ(got[i].payload, packets[i].payload);
  }
  EXPECT_EQ(buffer->Stats().packets_dropped, 0);
}

// The second packet lost (inside the first, key frame for video): the sample it belongs to is never
// handed out, every later one is.
TEST_P(DepacketizerVectorTest, LostPacketDropsItsSampleOnly) {
  const Vector& v = GetParam();
  const auto packets = testing::ReadFixture(v.file);
  const uint32_t lost_ts = packets[1].header.timestamp;
  if (v.mime != "audio/opus") {
    ASSERT_EQ(packets[0].header.timestamp, lost_ts) << "first frame must span packets";
  }

  auto buffer = NewBuffer(NewDepacketizer(v.mime), v.clock_rate, std::chrono::milliseconds(100));
  std::vector<uint16_t> got;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i == 1) continue;
    buffer->Push(packets[i]);
    for (auto& o : buffer->Pop(false)) got.push_back(o.header.sequence_number);
  }
  std::vector<uint16_t> want;
  for (const auto& p : packets) {
    if (p.header.timestamp != lost_ts) want.push_back(p.header.sequence_number);
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(buffer->Stats().packets_dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(GStreamerPayloaders, DepacketizerVectorTest,
                         ::testing::Values(Vector{"vp8.rtp", "video/vp8", 90000, 41, 20},
                                           Vector{"vp9.rtp", "video/vp9", 90000, 50, 20},
                                           Vector{"h264.rtp", "video/h264", 90000, 72, 20},
                                           Vector{"opus.rtp", "audio/opus", 48000, 26, 26}),
                         [](const auto& info) { return info.param.mime.substr(6); });

TEST(DepacketizerTest, ChosenByMimeType) {
  EXPECT_NE(NewDepacketizer("video/VP8"), nullptr);
  EXPECT_NE(NewDepacketizer("video/H264"), nullptr);
  EXPECT_NE(NewDepacketizer("audio/OPUS"), nullptr);
  EXPECT_EQ(NewDepacketizer("video/av1"), nullptr);
}

TEST(DepacketizerTest, ShortH264PayloadNeverBegins) {
  rtp::Packet p;
  p.payload = {0x65};  // one byte of an IDR slice
  EXPECT_FALSE(H264Depacketizer().BeginsSample(p));
  p.payload = {0x7C, 0x85};  // FU-A start of an IDR slice
  EXPECT_TRUE(H264Depacketizer().BeginsSample(p));
  p.payload = {0x7C, 0x05};  // FU-A continuation
  EXPECT_FALSE(H264Depacketizer().BeginsSample(p));
}

}  // namespace
}  // namespace tolvar::media::jitter
