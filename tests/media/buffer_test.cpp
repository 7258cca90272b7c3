// Jitter buffer behaviour on generated RTP sequences: one table of push sequences (with a
// non-forced pop after every push, as the track writer does) and the samples each must yield.
#include "media/jitter/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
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


// Pushes packets with a pop after every push, as the track writer does, and notes for each packet
// handed out how many pushes it waited in the buffer.
class Feed {
 public:
  Feed(const std::string& codec, std::chrono::nanoseconds latency)
      : buffer_(NewBuffer(NewDepacketizer(codec), codec == "audio/opus" ? 48000 : 90000, latency)) {}

  void Push(const In& in) {
    pushedAt_[in.sn] = pushes_++;
    buffer_->Push(MakePacket(in));
    for (const auto& p : buffer_->Pop(false)) {
      const uint16_t sn = p.header.sequence_number;
      out.push_back(sn);
      waited[sn] = pushes_ - 1 - pushedAt_[sn];
    }
  }
  void Push(const std::vector<In>& v) {
    for (const auto& in : v) Push(in);
  }
  Buffer& buffer() { return *buffer_; }

  std::vector<uint16_t> out;
  std::map<uint16_t, int> waited;  // pushes between a packet's push and its release

 private:
  std::unique_ptr<Buffer> buffer_;
  std::map<uint16_t, int> pushedAt_;
  int pushes_ = 0;
};

std::vector<uint16_t> SNsOf(const std::vector<In>& v) {
  std::vector<uint16_t> out;
  for (const auto& in : v) out.push_back(in.sn);
  return out;
}

// A publisher restart: the sequence numbers and the timestamps jump together. Whatever the old run
// left pending (a lost packet, a frame cut short, a frame completing late), the new run plays within
// the latency, and so does it after a loss of its own: the buffer rebased onto the new run.
struct JumpCase {
  std::string name;
  std::string codec;
  int64_t jump;        // timestamp jump in seconds
  int old_end;         // 0: complete; 1: a packet lost before the last ten samples;
                       // 2: the last frame's second packet never comes; 3: it comes after the jump;
                       // 4: the whole last frame comes after the jump
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class BufferJumpTest : public ::testing::TestWithParam<JumpCase> {};

TEST_P(BufferJumpTest, NewRunPlaysWithinTheLatency) {
  const JumpCase& c = GetParam();
  const bool video = c.codec == "video/vp8";
  const uint32_t rate = video ? 90000 : 48000, step = video ? kVideoStep : kOpusStep;
  const int per_frame = video ? 2 : 1;
  const auto latency = std::chrono::seconds(2);
  const int latency_pushes = static_cast<int>(2 * rate / step) * per_frame;
  Feed feed(c.codec, latency);

  auto old_run = Frames(100, 1000, 60, step, per_frame);
  std::vector<In> late;
  if (c.old_end == 1) old_run = Without(old_run, {old_run[old_run.size() - 11].sn});
  for (int k = 0; k < (c.old_end == 4 ? per_frame : c.old_end >= 2 ? 1 : 0); ++k) {
    late.insert(late.begin(), old_run.back());
    old_run.pop_back();
  }
  const uint32_t new_ts = old_run.back().ts + static_cast<uint32_t>(c.jump * rate);
  const auto new_run = Frames(30000, new_ts, 600, step, per_frame);
  // A whole sample of the new run is lost too.
  std::set<uint16_t> lost;
  for (int k = 0; k < per_frame; ++k) lost.insert(new_run[300 * per_frame + k].sn);

  feed.Push(old_run);
  if (c.old_end >= 3) {
    feed.Push(new_run[0]);
    feed.Push(late);
    feed.Push(Without({new_run.begin() + 1, new_run.end()}, lost));
  } else {
    feed.Push(Without(new_run, lost));
  }

  auto want = SNsOf(old_run);
  if (c.old_end == 2) want.pop_back();  // the cut frame cannot complete: dropped
  if (c.old_end >= 3) {
    for (auto sn : SNsOf(late)) want.push_back(sn);
  }
  for (auto sn : SNsOf(Without(new_run, lost))) want.push_back(sn);
  EXPECT_EQ(feed.out, want);
  for (const auto& in : new_run) {
    if (lost.count(in.sn)) continue;
    EXPECT_LE(feed.waited[in.sn], latency_pushes + per_frame) << "sn " << in.sn;
  }
  if (c.old_end == 0) {
    EXPECT_EQ(feed.waited[30000], 0) << "nothing pending: the new run starts at once";
  }
  const int64_t old_losses = c.old_end == 1 || c.old_end == 2 ? 1 : 0;
  EXPECT_EQ(feed.buffer().Stats().packets_dropped, old_losses + 1);
  EXPECT_LE(feed.buffer().Nodes().buffered, static_cast<size_t>(latency_pushes));
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, BufferJumpTest,
    ::testing::Values(JumpCase{"Forward100sBehindALoss", "audio/opus", 100, 1},
                      JumpCase{"Forward1111sBehindALoss", "audio/opus", 1111, 1},
                      JumpCase{"Backward50sBehindALoss", "audio/opus", -50, 1},
                      JumpCase{"Forward100sNothingPending", "audio/opus", 100, 0},
                      JumpCase{"Backward1000sNothingPending", "audio/opus", -1000, 0},
                      JumpCase{"VideoForwardAfterACutFrame", "video/vp8", 100, 2},
                      JumpCase{"VideoBackwardAfterACutFrame", "video/vp8", -100, 2},
                      JumpCase{"VideoForwardWhileTheLastFrameCompletes", "video/vp8", 100, 3},
                      JumpCase{"VideoBackwardWhileTheLastFrameCompletes", "video/vp8", -100, 3},
                      JumpCase{"VideoForwardLastFrameAfterTheJump", "video/vp8", 100, 4},
                      JumpCase{"VideoBackwardLastFrameAfterTheJump", "video/vp8", -100, 4}),
    [](const auto& info) { return info.param.name; });

// Sequence numbers more than 3000 apart in both directions start a new run, played at once; 3000
// ahead is a gap in the same run, waited for; up to 3000 behind is late.
TEST(BufferTest, FarApartBoundary) {
  struct Case {
    int distance;
    bool played;
    int waited;
    int64_t dropped;
  } cases[] = {{3001, true, 0, 0}, {3000, true, 99, 1}, {-3001, true, 0, 0}, {-3000, false, 0, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance);
    Feed feed("audio/opus", std::chrono::seconds(2));
    const auto before = Frames(1000, 0, 50, kOpusStep);
    feed.Push(before);
    const auto after = Frames(static_cast<uint16_t>(before.back().sn + c.distance), 50 * kOpusStep, 150, kOpusStep);
    feed.Push(after);
    EXPECT_EQ(feed.out.size(), before.size() + (c.played ? after.size() : 0));
    if (c.played) {
      EXPECT_EQ(feed.waited[after[0].sn], c.waited);
    }
    EXPECT_EQ(feed.buffer().Stats().packets_dropped, c.dropped);
  }
}

// A gap inside one run is crossed neither by a later pop of old packets nor at a reset packet that
// is not old enough: the first packets of a restarted run, reordered, wait for each other.
TEST(BufferTest, GapCrossing) {
  // Ordinary gap: a pop hands out only what precedes it, even when the packet behind it is old
  // enough to cross at a reset point (it is not one); the next pop gives up on it, counting a loss.
  {
    auto buffer = NewBuffer(std::make_unique<OpusDepacketizer>(), 48000, std::chrono::milliseconds(100));
    buffer->Push(MakePacket({1, 0}));
    EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{1}));
    for (const In& in : std::vector<In>{{2, 960}, {4, 960}, {5, 1920}, {6, 2880}, {7, 3840}, {8, 4800}, {9, 5760}})
      buffer->Push(MakePacket(in));
    EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{2}));
    EXPECT_EQ(buffer->Stats().packets_dropped, 0);
    EXPECT_EQ(SNs(buffer->Pop(false)), (std::vector<uint16_t>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(buffer->Stats().packets_dropped, 1);
  }
  // A restarted run whose packets 0 and 1 come after 2, and 1 only once the old run's pending loss
  // was given up: the new run begins at 0 at once, but 2 waits for 1.
  for (int64_t jump : {100, -100}) {
    SCOPED_TRACE(jump);
    Feed feed("audio/opus", std::chrono::seconds(2));
    const auto old_run = Without(Frames(100, 1000, 60, kOpusStep), {149});
    feed.Push(old_run);
    const auto new_run = Frames(30000, old_run.back().ts + static_cast<uint32_t>(jump * 48000), 200, kOpusStep);
    feed.Push(new_run[2]);
    feed.Push(new_run[0]);
    for (size_t i = 3; i < new_run.size(); ++i) {
      feed.Push(new_run[i]);
      if (i == 95) feed.Push(new_run[1]);  // after the old loss is given up (91), within its own wait (101)
    }
    auto want = SNsOf(old_run);
    for (auto sn : SNsOf(new_run)) want.push_back(sn);
    EXPECT_EQ(::testing::PrintToString(feed.out), ::testing::PrintToString(want));
    EXPECT_EQ(feed.buffer().Stats().packets_dropped, 1);
  }
}
}  // namespace
}  // namespace tolvar::media::jitter
