// Jitter buffer behaviour on generated RTP sequences: one table of push sequences (with a
// non-forced pop after every push, as the track writer does) and the samples each must yield.
#include "media/jitter/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tolvar::media::jitter {
namespace {

using std::chrono::milliseconds;

// One packet to push. For VP8 the S bit and marker come from start/end; Opus ignores them.
struct In {
  uint16_t sn;
  uint32_t ts;
  bool start = true;
  bool end = true;
  bool empty = false;
};

struct Out {
  uint16_t sn;
  uint32_t ts;
  bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) { return os << "{" << o.sn << "," << o.ts << "}"; }

rtp::Packet MakePacket(const In& in) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.ssrc = 0x1234;
  p.header.sequence_number = in.sn;
  p.header.timestamp = in.ts;
  p.header.marker = in.end;
  if (!in.empty) p.payload = {static_cast<uint8_t>(in.start ? 0x10 : 0x00), 0xAB, 0xCD};
  return p;
}

// `frames` samples of `per_frame` packets each, `step` ticks apart.
std::vector<In> Frames(uint16_t sn, uint32_t ts, int frames, uint32_t step, int per_frame = 1) {
  std::vector<In> v;
  for (int f = 0; f < frames; ++f) {
    for (int k = 0; k < per_frame; ++k) {
      v.push_back({sn++, ts, k == 0, k == per_frame - 1});
    }
    ts += step;
  }
  return v;
}

std::vector<In> Concat(std::vector<In> a, const std::vector<In>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<In> Without(std::vector<In> v, const std::set<uint16_t>& sns) {
  std::erase_if(v, [&](const In& in) { return sns.count(in.sn) > 0; });
  return v;
}

std::vector<In> Swapped(std::vector<In> v, size_t i, size_t j) {
  std::swap(v[i], v[j]);
  return v;
}

std::vector<In> EmptyAt(std::vector<In> v, const std::set<uint16_t>& sns) {
  for (auto& in : v) in.empty = in.empty || sns.count(in.sn) > 0;
  return v;
}

std::vector<In> Order(const std::vector<In>& v, const std::vector<uint16_t>& sns) {
  std::vector<In> out;
  for (uint16_t sn : sns) {
    auto it = std::find_if(v.begin(), v.end(), [&](const In& in) { return in.sn == sn; });
    out.push_back(*it);
  }
  return out;
}

// What a run yields: every non-empty packet, in sequence order as listed.
std::vector<Out> Yield(const std::vector<In>& v) {
  std::vector<Out> out;
  for (const auto& in : v) {
    if (!in.empty) out.push_back({in.sn, in.ts});
  }
  return out;
}

struct Case {
  std::string name;
  std::string codec;  // "audio/opus" at 48 kHz or "video/vp8" at 90 kHz
  std::vector<In> pushes;
  std::vector<Out> want;
  int64_t dropped = 0;
  int hooks = 0;
};

constexpr uint32_t kOpusStep = 960;   // 20 ms at 48 kHz
constexpr uint32_t kVideoStep = 3000;  // 30 fps at 90 kHz
const auto kLatency = milliseconds(100);  // 5 Opus frames, 3 video frames

std::vector<Case> Cases() {
  const auto opus = Frames(100, 1000, 20, kOpusStep);
  const auto video = Frames(100, 1000, 10, kVideoStep, 3);
  const auto wrapSN = Frames(65530, 1000, 12, kOpusStep);
  const auto wrapTS = Frames(200, 4294967296u - 2880, 12, kOpusStep);
  const auto jumpFwd = Concat(Frames(100, 1000, 10, kOpusStep), Frames(40100, 5000000, 12, kOpusStep));
  const auto jumpBack = Concat(Frames(50000, 1000, 10, kOpusStep), Frames(1000, 3000000000u, 12, kOpusStep));
  const auto leading = Concat({{98, 500, false, false}, {99, 500, false, true}}, video);
  return {
      {"InOrder", "audio/opus", opus, Yield(opus)},
      {"ReorderedWithinLatency", "audio/opus", Order(opus, {100, 101, 103, 102, 104, 106, 107, 105, 108, 109}),
       Yield(Order(opus, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}))},
      {"VideoFramesReordered", "video/vp8", Swapped(Swapped(video, 4, 3), 10, 6), Yield(video)},
      // A copy of a buffered packet is discarded; a copy of one already handed out is late.
      {"Duplicated", "audio/opus", Order(opus, {100, 102, 102, 101, 103, 101}),
       Yield(Order(opus, {100, 101, 102, 103})), 1, 1},
      {"LostGivenUp", "audio/opus", Without(opus, {105}), Yield(Without(opus, {105})), 1, 1},
      // The two packets left of frame 4 can never complete it: dropped once too old.
      {"VideoFrameLost", "video/vp8", Without(video, {113}), Yield(Without(video, {112, 113, 114})), 2, 1},
      {"LateBeyondLatency", "audio/opus", Concat(Without(opus, {105}), Order(opus, {105})),
       Yield(Without(opus, {105})), 2, 2},
      {"JumpForward", "audio/opus", jumpFwd, Yield(jumpFwd)},
      {"JumpBackward", "audio/opus", jumpBack, Yield(jumpBack)},
      {"SequenceWrap", "audio/opus", Swapped(wrapSN, 5, 6), Yield(wrapSN)},
      {"TimestampWrapWithLoss", "audio/opus", Without(wrapTS, {203}), Yield(Without(wrapTS, {203})), 1, 1},
      {"PaddingFillsSlots", "audio/opus", Concat({{99, 40, true, true, true}}, EmptyAt(opus, {104, 107})),
       Yield(EmptyAt(opus, {104, 107}))},
      {"StartsMidFrame", "video/vp8", leading, Yield(video)},
  };
}

class BufferTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(BufferTableTest, YieldsExpectedSamples) {
  const Case& c = GetParam();
  const uint32_t rate = c.codec == "audio/opus" ? 48000 : 90000;
  int hooks = 0;
  auto buffer = NewBuffer(NewDepacketizer(c.codec), rate, kLatency, {WithPacketDroppedHandler([&] { ++hooks; })});
  std::vector<Out> got;
  for (const auto& in : c.pushes) {
    buffer->Push(MakePacket(in));
    for (const auto& p : buffer->Pop(false)) got.push_back({p.header.sequence_number, p.header.timestamp});
  }
  EXPECT_EQ(got, c.want);
  const auto stats = buffer->Stats();
  EXPECT_EQ(stats.packets_dropped, c.dropped);
  EXPECT_EQ(stats.packets_total, static_cast<int64_t>(c.pushes.size()));
  EXPECT_EQ(hooks, c.hooks);
  EXPECT_DOUBLE_EQ(buffer->PacketLoss(), static_cast<double>(c.dropped) / static_cast<double>(c.pushes.size()));
}

INSTANTIATE_TEST_SUITE_P(Sequences, BufferTableTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

std::vector<uint16_t> SNs(const std::vector<rtp::Packet>& v) {
  std::vector<uint16_t> out;
  for (const auto& p : v) out.push_back(p.header.sequence_number);
  return out;
}

TEST(BufferTest, OpusReorderReleasesOnlyWhenGapFills) {
  auto buffer = NewBuffer(std::make_unique<OpusDepacketizer>(), 48000, std::chrono::seconds(2));
  const auto run = Frames(1, 0, 4, kOpusStep);
  buffer->Push(MakePacket(run[0]));
  EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{1}));
  buffer->Push(MakePacket(run[1]));
  EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{2}));
  buffer->Push(MakePacket(run[3]));
  EXPECT_TRUE(buffer->Pop(false).empty());
  buffer->Push(MakePacket(run[2]));
  EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{3, 4}));
}

TEST(BufferTest, NothingBeforeInitializedAndFramesOnlyWhenComplete) {
  auto buffer = NewBuffer(std::make_unique<VP8Depacketizer>(), 90000, std::chrono::seconds(2));
  EXPECT_TRUE(buffer->Pop(false).empty());
  const auto frame = Frames(10, 0, 1, kVideoStep, 3);
  buffer->Push(MakePacket(frame[0]));
  buffer->Push(MakePacket(frame[2]));
  EXPECT_TRUE(buffer->Pop(false).empty());  // the marker packet is in, the middle is not
  buffer->Push(MakePacket(frame[1]));
  EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{10, 11, 12}));
}

TEST(BufferTest, ForcedPopEmptiesInListOrderWithoutPadding) {
  auto buffer = NewBuffer(std::make_unique<VP8Depacketizer>(), 90000, std::chrono::seconds(2));
  auto run = Frames(10, 0, 3, kVideoStep, 2);
  run[3].empty = true;
  for (size_t i : {0, 2, 1, 3, 4}) buffer->Push(MakePacket(run[i]));  // last frame incomplete
  EXPECT_EQ(SNs(buffer->Pop(true)), (std::vector<uint16_t>{10, 11, 12, 14}));
  EXPECT_EQ(buffer->Nodes().buffered, 0u);
  EXPECT_TRUE(buffer->Pop(true).empty());
}

// Packets that are not kept (late, duplicate) must go back to the pool: a long stretch of them
// allocates no nodes.
TEST(BufferTest, PacketsNotKeptReturnTheirNodes) {
  int hooks = 0;
  auto buffer = NewBuffer(std::make_unique<OpusDepacketizer>(), 48000, std::chrono::seconds(2),
                          {WithPacketDroppedHandler([&] { ++hooks; })});
  const auto run = Frames(1000, 0, 10, kOpusStep);
  for (const auto& in : run) {
    buffer->Push(MakePacket(in));
    ASSERT_EQ(buffer->Pop(false).size(), 1u);
  }
  const auto before = buffer->Nodes();
  for (int i = 0; i < 100000; ++i) buffer->Push(MakePacket(run[i % run.size()]));  // all late
  const auto after = buffer->Nodes();
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(after.buffered, 0u);
  EXPECT_EQ(buffer->Stats().packets_dropped, 100000);
  EXPECT_EQ(hooks, 100000);

  // Duplicates of a buffered packet behind a gap: not kept either.
  buffer->Push(MakePacket({1011, 11 * kOpusStep}));
  for (int i = 0; i < 1000; ++i) buffer->Push(MakePacket({1011, 11 * kOpusStep}));
  EXPECT_EQ(buffer->Nodes().buffered, 1u);
  EXPECT_LE(buffer->Nodes().allocated, before.allocated + 1);
}

// A sender that never completes a sample cannot grow the buffer past its bound.
TEST(BufferTest, EndlessIncompleteSampleIsBounded) {
  auto buffer = NewBuffer(std::make_unique<VP8Depacketizer>(), 90000, std::chrono::seconds(2));
  const int n = static_cast<int>(kMaxBufferedPackets) + 5000;
  for (int i = 0; i < n; ++i) {
    buffer->Push(MakePacket({static_cast<uint16_t>(i), 0, i == 0, false}));
    if (i % 1000 == 0) buffer->Pop(false);
  }
  EXPECT_LE(buffer->Nodes().buffered, kMaxBufferedPackets);
  EXPECT_GE(buffer->Stats().packets_dropped, n - static_cast<int64_t>(kMaxBufferedPackets));
}

TEST(BufferTest, GapGivenUpAfterLatency) {
  // 2 s at 48 kHz is 96000 ticks: the head after a gap waits until it is that far (less one
  // sample) behind the newest packet.
  auto buffer = NewBuffer(std::make_unique<OpusDepacketizer>(), 48000, std::chrono::seconds(2));
  const auto run = Frames(1, 0, 103, kOpusStep);
  for (int i = 0; i < 2; ++i) {
    buffer->Push(MakePacket(run[i]));
    EXPECT_EQ(buffer->Pop(false).size(), 1u);
  }
  for (int i = 3; i < 102; ++i) {  // sn 3 never arrives
    buffer->Push(MakePacket(run[i]));
    ASSERT_TRUE(buffer->Pop(false).empty()) << i;
  }
  buffer->Push(MakePacket(run[102]));
  const auto out = buffer->Pop(false);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out.front().header.sequence_number, 4);
  EXPECT_EQ(buffer->Stats().packets_dropped, 1);
}

// A muted sender resumes after a gap: without a resync the resumed frames wait the whole latency
// for packets that will never come; after one they are handed out at once, from the first sample
// start (the tail of a frame cut by the pause, still buffered or arriving first, is dropped).
TEST(BufferTest, ResyncHandsOutResumedMediaAtOnce) {
  for (bool resync : {false, true}) {
    int hooks = 0;
    auto buffer = NewBuffer(std::make_unique<VP8Depacketizer>(), 90000, std::chrono::seconds(2),
                            {WithPacketDroppedHandler([&] { ++hooks; })});
    const auto before = Frames(100, 0, 5, kVideoStep, 2);
    for (const auto& in : before) buffer->Push(MakePacket(in));
    EXPECT_EQ(buffer->Pop(false).size(), 10u);
    buffer->Push(MakePacket({110, 5 * kVideoStep, true, false}));  // cut by the pause
    EXPECT_TRUE(buffer->Pop(false).empty());

    // 1.5 s later the sender goes on: 40 packets were never sent, the first one is a frame's tail.
    const uint32_t ts = 50 * kVideoStep;
    auto after = Concat({{151, ts, false, true}}, Frames(152, ts + kVideoStep, 3, kVideoStep, 2));
    if (resync) buffer->Resync();
    std::vector<uint16_t> got;
    for (const auto& in : after) {
      buffer->Push(MakePacket(in));
      for (auto sn : SNs(buffer->Pop(false))) got.push_back(sn);
    }
    if (resync) {
      EXPECT_EQ(got, (std::vector<uint16_t>{152, 153, 154, 155, 156, 157}));
      EXPECT_EQ(buffer->Stats().packets_dropped, 1) << "the cut frame";
      EXPECT_EQ(hooks, 1);
      // And the run goes on as usual afterwards, gaps waited for again.
      buffer->Push(MakePacket({159, ts + 5 * kVideoStep, true, true}));
      EXPECT_TRUE(buffer->Pop(false).empty());
      buffer->Push(MakePacket({158, ts + 4 * kVideoStep, true, true}));
      EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{158, 159}));
    } else {
      EXPECT_TRUE(got.empty()) << "held for the missing packets";
    }
  }
}

}  // namespace
}  // namespace tolvar::media::jitter
