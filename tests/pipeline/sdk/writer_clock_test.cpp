// The track writer (jitter buffer and track synchronizer in front of the track's app source) on a
// test clock: the app source plays in a GstHarness whose clock is a GstTestClock, the synchronizer
// reads a wall clock the test moves, and the microphone's RTP goes into the room client's track as
// the peer connection would hand it over. So a pipeline that starts late, media timed by running
// time and an unmute's time are checked to the nanosecond, without waiting on real time.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "media/rtp/packet.h"
#include "pipeline/source/sdk/app_writer.h"
#include "support/support.h"

namespace tolvar::source::sdk {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::WaitUntil;

constexpr int64_t kT0 = 1700000000000000000LL;  // Unix ns: the first packet's arrival
constexpr int64_t kPacket = 20 * 1000000LL;     // 20 ms of Opus per packet
constexpr uint32_t kTicks = 960;                // 20 ms at 48 kHz
constexpr uint32_t kFirstTS = 4294900000u;      // wraps after 70 packets
constexpr uint16_t kFirstSN = 65500;            // wraps too

class WriterClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GstElement* src = gst_element_factory_make("appsrc", "app_TR_mic");
    ASSERT_NE(src, nullptr);
    gst_object_ref_sink(src);  // the harness holds it from here
    g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    harness_ = gst_harness_new_with_element(src, nullptr, "src");
    gst_object_unref(src);
    gst_harness_use_testclock(harness_);
    clock_ = gst_harness_get_testclock(harness_);

    sync_ = media::synchronizer::NewSynchronizer(nullptr, {.clock = [this] { return wall_.load(); }, .logger = {}});
    track_ = std::make_shared<roomclient::RemoteTrack>("TR_mic", "stream", "audio", 1234,
                                                       roomclient::Codec{"audio/opus", 111, 48000}, nullptr);
    pub_ = std::make_shared<roomclient::RemoteTrackPublication>("TR_mic", "PA_alice", std::weak_ptr<roomclient::Room>());
    orvanta::ParticipantInfo info;
    info.set_identity("alice");
    participant_ = std::make_shared<roomclient::RemoteParticipant>(info, std::weak_ptr<roomclient::Room>());
    source_ = std::make_shared<config::TrackSource>();
    source_->TrackID = "TR_mic";
    source_->Kind = "audio";
    source_->AppSrc = src;
    events_->AddOnTrackMuted([this](const std::string&) { muted_.fetch_add(1); });
    events_->AddOnTrackUnmuted([this](const std::string&, int64_t pts) {
      std::scoped_lock lock(mu_);
      unmutedAt_.push_back(pts);
    });
    auto writer = AppWriter::New(track_, pub_, participant_, source_, sync_, events_, "");
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    writer_ = std::move(writer).value();
  }

  void TearDown() override {
    if (writer_) {
      writer_->Drain(true);
      writer_.reset();
    }
    if (clock_) gst_object_unref(clock_);
    if (harness_) gst_harness_teardown(harness_);
  }

  // The microphone's packet number `n`, carrying the sound captured `at` 20 ms steps after the
  // first packet's, as the peer connection hands it to the track when it arrives: at the wall-clock
  // time of its capture (the network takes no time here).
  void Send(int n, int at) {
    wall_.store(kT0 + at * kPacket);
    media::rtp::Packet p;
    p.header.payload_type = 111;
    p.header.sequence_number = static_cast<uint16_t>(kFirstSN + n);
    p.header.timestamp = kFirstTS + static_cast<uint32_t>(at) * kTicks;
    p.header.ssrc = 1234;
    p.payload = {0xfc, 0xff, 0xfe, static_cast<uint8_t>(n)};  // an Opus frame, numbered
    auto bytes = media::rtp::Marshal(p);
    ASSERT_TRUE(bytes.ok());
    track_->pushPacket({*bytes, std::chrono::steady_clock::now()});
  }

  // Running time on the test clock (the app source's base time is 0).
  void SetRunningTime(int64_t t) {
    if (static_cast<int64_t>(gst_clock_get_time(GST_CLOCK(clock_))) < t)
      gst_test_clock_set_time(clock_, static_cast<GstClockTime>(t));
  }

  // The next buffer out of the app source: its time and the packet number it carries.
  std::pair<int64_t, int> Pull() {
    GstBuffer* buffer = gst_harness_pull(harness_);  // waits up to a minute
    if (!buffer) return {-1, -1};
    const int64_t pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
    GstMapInfo map;
    int n = -1;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      auto parsed = media::rtp::Unmarshal(std::span<const uint8_t>(map.data, map.size));
      if (parsed.ok() && parsed->payload.size() == 4) {
        const auto sn = static_cast<uint16_t>(parsed->header.sequence_number - kFirstSN);
        n = sn;
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    return {pts, n};
  }

  GstHarness* harness_ = nullptr;
  GstTestClock* clock_ = nullptr;
  std::atomic<int64_t> wall_{kT0};
  std::shared_ptr<media::synchronizer::Synchronizer> sync_;
  roomclient::TrackPtr track_;
  roomclient::PublicationPtr pub_;
  roomclient::ParticipantPtr participant_;
  std::shared_ptr<config::TrackSource> source_;
  std::shared_ptr<TrackEvents> events_ = std::make_shared<TrackEvents>();
  std::unique_ptr<AppWriter> writer_;
  std::atomic<int> muted_{0};
  std::mutex mu_;
  std::vector<int64_t> unmutedAt_;
};

// The pipeline plays 1.5 s after the first packet, at a running time of 0.2 s: the job's timeline
// moves to the pipeline's, so every packet is stamped with the running time of its arrival; what
// arrived before the pipeline's start (a negative time) is dropped. A mute of one second (the
// microphone sends nothing, its sequence numbers go on where they stopped) is reported, and the
// unmute is reported with the resumed packet's running time.
TEST_F(WriterClockTest, LateStartAndUnmuteAreTimedByRunningTime) {
  Send(0, 0);
  ASSERT_TRUE(WaitUntil([&] { return sync_->GetStartedAt() == kT0; }, 10s)) << "the writer took no first packet";
  for (int n = 1; n < 75; ++n) ASSERT_NO_FATAL_FAILURE(Send(n, n));

  const int64_t start = kT0 + 1300 * 1000000LL;  // the wall-clock time of running time 0
  SetRunningTime(200 * 1000000LL);
  wall_.store(kT0 + 1500 * 1000000LL);
  gst_harness_play(harness_);
  writer_->Play();
  for (int n = 75; n < 125; ++n) {
    SetRunningTime(kT0 + n * kPacket - start);
    ASSERT_NO_FATAL_FAILURE(Send(n, n));
  }
  // Packets 65 on are from after running time 0.
  for (int n = 65; n < 125; ++n) {
    auto [pts, got] = Pull();
    ASSERT_EQ(got, n);
    EXPECT_EQ(pts, (n - 65) * kPacket) << "packet " << n;
  }

  writer_->SetTrackMuted(true);
  EXPECT_EQ(muted_.load(), 1);
  writer_->SetTrackMuted(false);  // a second later: packet 125 carries the sound of step 175
  for (int n = 125; n < 150; ++n) {
    SetRunningTime(kT0 + (n + 50) * kPacket - start);
    ASSERT_NO_FATAL_FAILURE(Send(n, n + 50));
  }
  for (int n = 125; n < 150; ++n) {
    auto [pts, got] = Pull();
    ASSERT_EQ(got, n);
    EXPECT_EQ(pts, (n + 50 - 65) * kPacket) << "packet " << n;
  }
  std::scoped_lock lock(mu_);
  EXPECT_EQ(unmutedAt_, std::vector<int64_t>{(175 - 65) * kPacket});
}

}  // namespace
}  // namespace tolvar::source::sdk
