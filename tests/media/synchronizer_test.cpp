// Track synchronizer on a fake wall clock: PTS conversion, alignment of a participant's tracks from
// sender reports, bounded drift correction, wraps, sequence jumps, backwards packets and the end.
#include "media/synchronizer/synchronizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <mutex>
#include <vector>

#include "logging/logger.h"

namespace tolvar::media::synchronizer {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kT0 = 1700000000000000000LL;  // Unix ns

// Unix-nanosecond arithmetic with chrono durations.
int64_t Ns(nanoseconds d) { return d.count(); }

struct FakeClock {
  std::atomic<int64_t> now{kT0};
  Clock fn() {
    return [this] { return now.load(); };
  }
  void Advance(nanoseconds d) { now += d.count(); }
};

class FakeTrack : public TrackRemote {
 public:
  FakeTrack(std::string id, TrackKind kind, uint32_t ssrc, uint32_t rate)
      : id_(std::move(id)), kind_(kind), ssrc_(ssrc), rate_(rate) {}
  CodecParameters Codec() const override {
    return {kind_ == TrackKind::kAudio ? "audio/opus" : "video/vp8", 96, rate_};
  }
  std::string ID() const override { return id_; }
  TrackKind Kind() const override { return kind_; }
  uint32_t SSRC() const override { return ssrc_; }

 private:
  std::string id_;
  TrackKind kind_;
  uint32_t ssrc_;
  uint32_t rate_;
};

// JSON lines of the process logger while alive.
class LogCapture {
 public:
  LogCapture() {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.json = true;
    o.out = [this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    };
    logging::Configure(logging::NewBackend(std::move(o)));
  }
  ~LogCapture() { logging::Configure(logging::ConsoleBackend()); }
  std::vector<nlohmann::json> Messages(const std::string& msg) {
    std::scoped_lock lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

rtp::Packet Packet(uint16_t sn, uint32_t ts, uint32_t ssrc = 1) {
  rtp::Packet p;
  p.header.sequence_number = sn;
  p.header.timestamp = ts;
  p.header.ssrc = ssrc;
  p.payload = {1};
  return p;
}

rtcp::SenderReport Report(uint32_t ssrc, int64_t sender_unix_ns, uint32_t rtp_time) {
  return {ssrc, rtcp::UnixNanosToNTP(sender_unix_ns), rtp_time, 0, 0};
}

struct Fixture {
  FakeClock clock;
  int started = 0;
  std::unique_ptr<Synchronizer> sync = NewSynchronizer([this] { ++started; }, {clock.fn(), std::nullopt});

  std::shared_ptr<TrackSynchronizer> Add(const std::string& id, TrackKind kind, uint32_t ssrc, uint32_t rate,
                                         const std::string& identity = "alice") {
    auto t = sync->AddTrack(std::make_shared<FakeTrack>(id, kind, ssrc, rate), identity);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : nullptr;
  }
};

nanoseconds MustPTS(TrackSynchronizer& t, rtp::Packet& p) {
  auto r = t.GetPTS(p);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : nanoseconds(-1);
}
nanoseconds MustPTS(TrackSynchronizer& t, rtp::Packet&& p) { return MustPTS(t, p); }

TEST(SynchronizerTest, OpusTicksBecomeTwentyMillisecondSteps) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  audio->Initialize(Packet(10, 1000));
  EXPECT_EQ(f.started, 1);
  EXPECT_EQ(f.sync->GetStartedAt(), kT0);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(MustPTS(*audio, Packet(10 + k, 1000 + 960 * k)), milliseconds(20) * k);
    f.clock.Advance(milliseconds(20));
  }
  EXPECT_EQ(audio->GetFrameDuration(), milliseconds(20));
}

TEST(SynchronizerTest, VideoFrameDurationFollowsSampleLength) {
  Fixture f;
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000);
  video->Initialize(Packet(0, 0));
  EXPECT_EQ(video->GetFrameDuration(), nanoseconds(33333333));  // 100 units of 1/3000 s
  // 3000 ticks at 90 kHz: 100000/9 ns per tick, truncated after multiplying.
  EXPECT_EQ(MustPTS(*video, Packet(0, 0)), nanoseconds(0));
  EXPECT_EQ(MustPTS(*video, Packet(1, 3000)), nanoseconds(33333333));
  // A 60 fps sender: the average converges to 1500 ticks, 16.666667 ms.
  for (int k = 2; k < 200; ++k) {
    f.clock.Advance(milliseconds(16));
    MustPTS(*video, Packet(k, 3000 + 1500 * (k - 1)));
  }
  EXPECT_NEAR(video->Stats().AvgSampleDuration, 1500, 1);
  EXPECT_EQ(video->GetFrameDuration(), nanoseconds(16666667));
}

TEST(SynchronizerTest, LaterTrackStartsLaterOnTheTimeline) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000, "bob");
  audio->Initialize(Packet(0, 5000));
  f.clock.Advance(milliseconds(250));
  video->Initialize(Packet(0, 7000));
  EXPECT_EQ(f.started, 1);
  EXPECT_EQ(f.sync->GetStartedAt(), kT0);
  EXPECT_EQ(MustPTS(*video, Packet(0, 7000)), milliseconds(250));
}

TEST(SynchronizerTest, RejectsTrackWithoutClockRate) {
  Fixture f;
  auto r = f.sync->AddTrack(std::make_shared<FakeTrack>("TR_x", TrackKind::kAudio, 3, 0), "alice");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), code::kInvalidArgument);
}

// Both tracks' first packets arrive together, but the sender's clock says video began 120 ms after
// audio. Once both reports are in, packets the sender produced at the same instant get the same PTS.
TEST(SynchronizerTest, SenderReportsAlignTracksOfOneParticipant) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000);
  const uint32_t a0 = 1000, v0 = 4294900000u;  // video wraps during the test
  const int64_t s0 = kT0 - Ns(seconds(3600));  // the sender's wall clock differs from ours
  audio->Initialize(Packet(0, a0));
  video->Initialize(Packet(0, v0));
  // 1 s of media: audio at sender time s0 + 20 ms·k, video at s0 + 120 ms + 20 ms·k.
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ(MustPTS(*audio, Packet(k, a0 + 960 * k)), milliseconds(20) * k);
    EXPECT_EQ(MustPTS(*video, Packet(k, v0 + 1800 * k)), milliseconds(20) * k);
    f.clock.Advance(milliseconds(20));
  }
  const int64_t at = s0 + Ns(seconds(1));
  f.sync->OnRTCP(rtcp::MarshalSenderReport(Report(1, at, a0 + 48000)));
  f.sync->OnRTCP(rtcp::MarshalSenderReport(Report(2, at, v0 + 79200)));  // 880 ms of video

  // Sender time s0 + 1.02 s on both tracks.
  const auto pa = MustPTS(*audio, Packet(50, a0 + 48960));
  const auto pv = MustPTS(*video, Packet(50, v0 + 81000));
  EXPECT_EQ(pa, milliseconds(1020));
  EXPECT_LE(std::chrono::abs(pa - pv), milliseconds(1)) << pa.count() << " vs " << pv.count();
}

struct DriftCase {
  const char* name;
  std::vector<int> drift_ms;  // the sender clock's lead over the track, per report after the first
  std::vector<int> want_steps_ms;
  int want_max_drift_ms;  // the largest drift still left when a report came in
};

class DriftTest : public ::testing::TestWithParam<DriftCase> {};

// After alignment, each report moves the track by its drift, clamped to maxDrift.
TEST_P(DriftTest, CorrectedInBoundedSteps) {
  const DriftCase& c = GetParam();
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  const int64_t s0 = kT0 + Ns(seconds(10));
  audio->Initialize(Packet(0, 0));
  int k = 0;
  nanoseconds last{0};
  auto step = [&] {
    const auto pts = MustPTS(*audio, Packet(k, 960 * k));
    const auto delta = pts - last;
    last = pts;
    ++k;
    f.clock.Advance(milliseconds(20));
    return delta;
  };
  step();
  for (int i = 0; i < 50; ++i) step();
  f.sync->OnSenderReport(Report(1, s0 + Ns(seconds(1)), 48000));  // aligns: no shift
  EXPECT_EQ(step(), milliseconds(20));

  std::vector<int> steps;
  for (size_t r = 0; r < c.drift_ms.size(); ++r) {
    while (k % 50 != 0) step();
    const int64_t rtp_s = k / 50;
    f.sync->OnSenderReport(Report(1, s0 + Ns(seconds(rtp_s)) + Ns(milliseconds(c.drift_ms[r])),
                                  static_cast<uint32_t>(48000 * rtp_s)));
    const auto delta = step() - milliseconds(20);
    EXPECT_LE(std::chrono::abs(delta), maxDrift);
    steps.push_back(static_cast<int>(std::chrono::duration_cast<milliseconds>(delta).count()));
  }
  EXPECT_EQ(steps, c.want_steps_ms);
  const auto stats = audio->Stats();
  EXPECT_EQ(stats.MaxDrift, milliseconds(c.want_max_drift_ms));
  EXPECT_GT(stats.AvgDrift, 0);
}

INSTANTIATE_TEST_SUITE_P(Reports, DriftTest,
                         ::testing::Values(DriftCase{"Steady40ms", {40, 40, 40, 40, 40}, {15, 15, 10, 0, 0}, 40},
                                           DriftCase{"Growing10msPerReport", {10, 20, 30, 40, 40}, {10, 10, 10, 10, 0}, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SynchronizerTest, MonotonicAcrossTimestampAndSequenceWrap) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  const uint32_t ts0 = 4294967296u - 48000;  // wraps after 1 s
  const uint16_t sn0 = 65500;
  audio->Initialize(Packet(sn0, ts0));
  nanoseconds last(-1);
  for (int k = 0; k < 150; ++k) {
    const auto pts = MustPTS(*audio, Packet(static_cast<uint16_t>(sn0 + k), ts0 + 960u * k));
    EXPECT_EQ(pts, milliseconds(20) * k);
    EXPECT_GT(pts, last);
    last = pts;
    f.clock.Advance(milliseconds(20));
  }
}

struct JumpCase {
  const char* name;
  uint32_t old_ts;
  uint32_t new_ts;
};

class SequenceJumpTest : public ::testing::TestWithParam<JumpCase> {};

// A publisher restart: sequence numbers jump by 40000 and timestamps start anywhere. The new packets
// continue after the last PTS by the whole frames elapsed, with sequence numbers continuing too.
TEST_P(SequenceJumpTest, ContinuesTimeline) {
  const JumpCase& c = GetParam();
  LogCapture logs;
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  audio->Initialize(Packet(100, c.old_ts));
  for (int k = 0; k < 50; ++k) {
    MustPTS(*audio, Packet(static_cast<uint16_t>(100 + k), c.old_ts + 960u * k));
    f.clock.Advance(milliseconds(20));
  }
  const auto last = milliseconds(980);
  f.clock.Advance(milliseconds(80));  // 100 ms since the last packet: 5 frames
  for (int k = 0; k < 20; ++k) {
    auto p = Packet(static_cast<uint16_t>(40150 + k), c.new_ts + 960u * k);
    EXPECT_EQ(MustPTS(*audio, p), last + milliseconds(100) + milliseconds(20) * k) << k;
    EXPECT_EQ(p.header.sequence_number, 150 + k);
    f.clock.Advance(milliseconds(20));
  }
  auto resets = logs.Messages("resetting track synchronizer");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["reason"], "SN gap");
  EXPECT_EQ(resets[0]["lastSN"], "149");
  EXPECT_EQ(resets[0]["SN"], "40150");
}

INSTANTIATE_TEST_SUITE_P(Restarts, SequenceJumpTest,
                         ::testing::Values(JumpCase{"NewTimestampsAbove", 1000, 3000000000u},
                                           JumpCase{"NewTimestampsBelow", 3000000000u, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SynchronizerTest, TimestampFarAheadIsRetimed) {
  LogCapture logs;
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  audio->Initialize(Packet(0, 0));
  for (int k = 0; k < 10; ++k) {
    MustPTS(*audio, Packet(k, 960 * k));
    f.clock.Advance(milliseconds(20));
  }
  // 70 s ahead of the wall clock: reset to the last PTS plus one frame elapsed.
  EXPECT_EQ(MustPTS(*audio, Packet(10, 960 * 10 + 48000 * 70)), milliseconds(200));
  f.clock.Advance(milliseconds(20));
  EXPECT_EQ(MustPTS(*audio, Packet(11, 960 * 11 + 48000 * 70)), milliseconds(220));
  auto resets = logs.Messages("resetting track synchronizer");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["reason"], "pts out of bounds");
}

TEST(SynchronizerTest, BackwardsPacketsRefusedAndCounted) {
  LogCapture logs;
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  audio->Initialize(Packet(0, 96000));
  for (int k = 0; k < 10; ++k) {
    MustPTS(*audio, Packet(k, 96000 + 960 * k));
    f.clock.Advance(milliseconds(20));
  }
  for (int k = 0; k < 3; ++k) {
    auto p = Packet(10 + k, 96000 - 960 * (k + 1));
    auto r = audio->GetPTS(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrBackwardsPTS()));
  }
  EXPECT_EQ(MustPTS(*audio, Packet(13, 96000 + 960 * 10)), milliseconds(200));
  auto warnings = logs.Messages("backwards pts");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warn");
  auto dropped = logs.Messages("packet dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["count"], "3");
  EXPECT_EQ(dropped[0]["reason"], "backwards pts");
}

// End fixes now + the largest track offset; every track then ends at the first packet past it, or
// at the first one that would need a reset.
TEST(SynchronizerTest, EndFixesCommonEndTime) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000);
  audio->Initialize(Packet(0, 0));
  f.clock.Advance(milliseconds(40));
  video->Initialize(Packet(0, 0));  // ptsOffset 40 ms
  for (int k = 0; k < 50; ++k) {
    MustPTS(*audio, Packet(k, 960 * k));
    MustPTS(*video, Packet(k, 1800 * k));
    f.clock.Advance(milliseconds(20));
  }
  const int64_t end_call = f.clock.now.load();
  f.sync->End();
  EXPECT_EQ(f.sync->GetEndedAt(), end_call + Ns(milliseconds(40)));
  const nanoseconds maxPTS(f.sync->GetEndedAt() - f.sync->GetStartedAt());
  EXPECT_EQ(maxPTS, milliseconds(1080));

  // Reports after the end change nothing.
  f.sync->OnSenderReport(Report(1, kT0, 0));
  f.sync->OnSenderReport(Report(2, kT0 + Ns(seconds(5)), 0));

  // Audio packets up to 1.08 s are in; 1.10 s is past the end.
  for (int k = 50; k <= 54; ++k) EXPECT_EQ(MustPTS(*audio, Packet(k, 960 * k)), milliseconds(20) * k);
  auto past = Packet(55, 960 * 55);
  auto r = audio->GetPTS(past);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrEndOfStream()));

  // Video at 1.08 s (1.04 s of media after its 40 ms offset) is still in; a restart is not.
  EXPECT_EQ(MustPTS(*video, Packet(52, 1800 * 52)), milliseconds(1080));
  auto restart = Packet(45000, 123456);
  r = video->GetPTS(restart);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrEndOfStream()));
}

// The first packets come while the pipeline is built; when it plays, one second after the first
// packet, the timeline moves to its running-time zero: every track's times drop by that second.
TEST(SynchronizerTest, PipelineStartMovesTheOrigin) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000, "bob");
  audio->Initialize(Packet(0, 0));
  f.clock.Advance(milliseconds(250));
  video->Initialize(Packet(0, 9000));
  f.clock.Advance(milliseconds(750));
  const int64_t playing = f.clock.now.load();
  f.sync->SetPipelineStart(playing);
  f.sync->SetPipelineStart(playing + Ns(seconds(5)));  // only the first call acts
  EXPECT_EQ(f.sync->GetStartedAt(), playing);
  EXPECT_EQ(f.started, 1);

  // Held packets from before the start come out negative; media keeps its spacing.
  EXPECT_EQ(MustPTS(*audio, Packet(0, 0)), milliseconds(-1000));
  EXPECT_EQ(MustPTS(*video, Packet(0, 9000)), milliseconds(-750));
  EXPECT_EQ(MustPTS(*audio, Packet(1, 48000)), milliseconds(0));
  EXPECT_EQ(MustPTS(*video, Packet(1, 9000 + 90000)), milliseconds(250));
  // A track that starts after the move is timed from the pipeline's start.
  auto late = f.Add("TR_l", TrackKind::kAudio, 3, 48000, "carol");
  f.clock.Advance(milliseconds(500));
  late->Initialize(Packet(0, 777));
  EXPECT_EQ(MustPTS(*late, Packet(0, 777)), milliseconds(500));

  // The end limit is in the same (running) time.
  f.clock.Advance(milliseconds(1500));  // 2 s after the pipeline's start
  f.sync->End();
  EXPECT_EQ(f.sync->GetEndedAt(), playing + Ns(seconds(2)) + Ns(milliseconds(500)));
  EXPECT_EQ(MustPTS(*audio, Packet(2, 48000 * 3)), milliseconds(2000));
  auto past = Packet(3, 48000 * 4);
  auto r = audio->GetPTS(past);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrEndOfStream()));
}

// Tracks aligned from sender reports before the pipeline plays stay aligned, and a report without
// drift after the move corrects nothing (the sender-clock origin moved too).
TEST(SynchronizerTest, PipelineStartKeepsAlignmentAndDrift) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000);
  const int64_t s0 = kT0 + Ns(seconds(10));  // the sender's clock
  audio->Initialize(Packet(0, 0));
  video->Initialize(Packet(0, 0));
  // The sender says video began 120 ms after audio.
  f.sync->OnSenderReport(Report(1, s0 + Ns(seconds(1)), 48000));
  f.sync->OnSenderReport(Report(2, s0 + Ns(seconds(1)), 79200));
  f.clock.Advance(milliseconds(600));
  f.sync->SetPipelineStart(f.clock.now.load());
  EXPECT_EQ(MustPTS(*audio, Packet(0, 0)), milliseconds(-600));
  EXPECT_EQ(MustPTS(*video, Packet(0, 0)), milliseconds(-480));
  nanoseconds last = MustPTS(*audio, Packet(1, 960));
  EXPECT_EQ(last, milliseconds(-580));
  for (int k = 2; k <= 100; ++k) {
    f.clock.Advance(milliseconds(20));
    last = MustPTS(*audio, Packet(k, 960 * k));
  }
  f.sync->OnSenderReport(Report(1, s0 + Ns(seconds(2)), 96000));  // exactly on time
  f.clock.Advance(milliseconds(20));
  EXPECT_EQ(MustPTS(*audio, Packet(101, 960 * 101)) - last, milliseconds(20));
  EXPECT_EQ(audio->Stats().MaxDrift, nanoseconds(0));
}

// Sender reports can correct a track before its first packet is timed; that packet then lies a little
// before the track's origin, which is no step backwards (nothing was timed before it).
TEST(SynchronizerTest, DriftBeforeFirstPacketIsNotBackwards) {
  Fixture f;
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000);
  const int64_t s0 = kT0 + Ns(seconds(10));
  video->Initialize(Packet(0, 0));
  f.sync->OnSenderReport(Report(2, s0 + Ns(seconds(1)), 90000));  // aligns
  f.sync->OnSenderReport(Report(2, s0 + Ns(seconds(2)) - Ns(milliseconds(4)), 180000));  // 4 ms behind
  EXPECT_EQ(MustPTS(*video, Packet(0, 0)), milliseconds(-4));
  EXPECT_EQ(MustPTS(*video, Packet(1, 3000)), nanoseconds(33333333) - milliseconds(4));
}

// Before any packet the pipeline's start simply is the job's start.
TEST(SynchronizerTest, PipelineStartBeforeFirstPacket) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  f.sync->SetPipelineStart(kT0);
  EXPECT_EQ(f.started, 1);
  f.clock.Advance(milliseconds(300));
  audio->Initialize(Packet(0, 5000));
  EXPECT_EQ(f.started, 1);
  EXPECT_EQ(f.sync->GetStartedAt(), kT0);
  EXPECT_EQ(MustPTS(*audio, Packet(0, 5000)), milliseconds(300));
}

// A report that arrives before any packet was timed, with an RTP time already past the wrap.
TEST(SynchronizerTest, ReportBeforeFirstPacketAcrossWrap) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  audio->Initialize(Packet(0, 4294967296u - 24000));  // 0.5 s before the wrap
  f.sync->OnSenderReport(Report(1, kT0, 4294967296u - 24000));
  f.sync->OnSenderReport(Report(1, kT0 + Ns(seconds(1)), 24000));  // 1 s later, wrapped
  EXPECT_EQ(audio->Stats().MaxDrift, nanoseconds(0));
  EXPECT_EQ(MustPTS(*audio, Packet(0, 4294967296u - 24000)), nanoseconds(0));
}

TEST(SynchronizerTest, RemovedTrackNoLongerCountsForAlignment) {
  Fixture f;
  auto audio = f.Add("TR_a", TrackKind::kAudio, 1, 48000);
  auto video = f.Add("TR_v", TrackKind::kVideo, 2, 90000);
  audio->Initialize(Packet(0, 0));
  video->Initialize(Packet(0, 0));
  f.sync->RemoveTrack("TR_v");
  // Video's report is ignored; audio's alone aligns the participant, and the next one corrects.
  f.sync->OnSenderReport(Report(2, kT0, 0));
  f.sync->OnSenderReport(Report(1, kT0, 0));
  f.sync->OnSenderReport(Report(1, kT0 + Ns(seconds(1)) + Ns(milliseconds(5)), 48000));
  EXPECT_EQ(audio->Stats().MaxDrift, milliseconds(5));
  EXPECT_EQ(video->Stats().MaxDrift, nanoseconds(0));
}

// Writers timing packets while reports arrive, a track is removed and the job ends: every lock is
// taken in the job → participant → track order, so this finishes (and is clean under the sanitizers).
TEST(SynchronizerTest, ConcurrentUse) {
  Fixture f;
  std::vector<std::shared_ptr<TrackSynchronizer>> tracks;
  for (uint32_t i = 0; i < 4; ++i) {
    tracks.push_back(f.Add("TR_" + std::to_string(i), i % 2 ? TrackKind::kVideo : TrackKind::kAudio, i + 1,
                           i % 2 ? 90000 : 48000, i < 2 ? "alice" : "bob"));
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tracks.size(); ++i) {
    threads.emplace_back([&, i] {
      tracks[i]->Initialize(Packet(0, 0));
      for (int k = 0; k < 2000; ++k) {
        auto p = Packet(static_cast<uint16_t>(k), 960u * k);
        (void)tracks[i]->GetPTS(p);
        (void)tracks[i]->GetFrameDuration();
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 2000; ++k) {
      f.sync->OnRTCP(rtcp::MarshalSenderReport(Report(1 + k % 4, kT0 + Ns(milliseconds(k)), 48 * k)));
      f.clock.Advance(milliseconds(1));
      if (k == 1000) f.sync->RemoveTrack("TR_3");
    }
    f.sync->End();
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(f.sync->GetEndedAt(), 0);
  EXPECT_EQ(f.started, 1);
}

}  // namespace
}  // namespace tolvar::media::synchronizer
