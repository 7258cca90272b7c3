// The video bin's input selector on a test clock: the room track branch (app source, VP8 depayloader
// and decoder, converter) and the black test source feed the selector, whose output goes through
// the rest of the bin to a GstHarness sink. The test source advances only when the clock is cranked
// and the track only by the buffers pushed, each stamped with the running time it would arrive at,
// so every transition is checked frame by frame: which input is active, and that the pictures leave
// the selector and the bin one frame apart, with no gap or repeat, at a mute, at an unmute and after
// the removal of a muted track whose unmute is still pending (and when that track comes back).
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::PipelineRunner;
using tolvar::testing::ScaledTimeout;
using tolvar::testing::WaitUntil;

constexpr int kFramerate = 25;
constexpr int64_t kFrame = GST_SECOND / kFramerate;  // 40 ms: exact in nanoseconds
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr char kTrackID[] = "TR_video";
constexpr char kTrackBin[] = "TR_video_0";

int64_t At(int frame) { return frame * kFrame; }

// One picture as it left the selector or the bin.
struct Picture {
  int64_t pts;
  bool white;  // the track's picture (the test source's is black)
};

bool IsWhite(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  const bool white = map.size > 0 && map.data[0] > 128;  // first luma sample: 235 white, 16 black
  gst_buffer_unmap(buffer, &map);
  return white;
}

// The pictures on the selector's source pad, in order.
class SelectorOutput {
 public:
  explicit SelectorOutput(GstElement* selector) {
    pad_ = gst_element_get_static_pad(selector, "src");
    gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
  }
  ~SelectorOutput() { gst_object_unref(pad_); }

  std::vector<Picture> Pictures() const {
    std::scoped_lock lock(mu_);
    return pictures_;
  }

 private:
  // The streaming thread of whichever input is active.
  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<SelectorOutput*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::scoped_lock lock(self->mu_);
    self->pictures_.push_back({static_cast<int64_t>(GST_BUFFER_PTS(buffer)), IsWhite(buffer)});
    return GST_PAD_PROBE_OK;
  }

  GstPad* pad_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Picture> pictures_;
};

// A white VP8 picture sequence as RTP packets, made once ahead of time by a pipeline that is not
// live: frame i's packets are frames[i].
std::vector<std::vector<GstBuffer*>> EncodeWhiteFrames(int count) {
  std::string description = fmt::format(
      "videotestsrc num-buffers={} pattern=white ! video/x-raw,format=I420,width={},height={},framerate={}/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=1000 ! rtpvp8pay pt=96 mtu=1200 ! appsink name=out sync=false",
      count, kWidth, kHeight, kFramerate);
  GstElement* encoder = gst_parse_launch(description.c_str(), nullptr);
  std::vector<std::vector<GstBuffer*>> frames;
  if (!encoder) return frames;
  GstElement* out = gst_bin_get_by_name(GST_BIN(encoder), "out");
  gst_element_set_state(encoder, GST_STATE_PLAYING);
  const auto limit = static_cast<GstClockTime>(ScaledTimeout(30s).count()) * GST_MSECOND;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), limit)) {
    GstBuffer* packet = gst_buffer_copy(gst_sample_get_buffer(sample));
    const auto index = static_cast<size_t>(GST_BUFFER_PTS(packet) / kFrame);
    if (frames.size() <= index) frames.resize(index + 1);
    frames[index].push_back(packet);
    gst_sample_unref(sample);
  }
  gst_element_set_state(encoder, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(encoder);
  return frames;
}

// A picture sequence in short: runs of consecutive frames of one content, "B" for black and "W"
// for the track's white, e.g. "B0-9 W10-29". A gap, a repeated time or a step back starts a new run.
std::string Runs(const std::vector<Picture>& pictures) {
  std::string out;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto& p = pictures[i];
    const bool extends = i > 0 && pictures[i - 1].white == p.white && p.pts == pictures[i - 1].pts + kFrame;
    if (!extends) {
      if (i > 0) out += fmt::format("-{} ", pictures[i - 1].pts / kFrame);
      out += fmt::format("{}{}", p.white ? 'W' : 'B', p.pts / kFrame);
      if (p.pts % kFrame != 0) out += fmt::format("+{}ns", p.pts % kFrame);
    }
  }
  if (!pictures.empty()) out += fmt::format("-{}", pictures.back().pts / kFrame);
  return out;
}

class MuteClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    frames_ = EncodeWhiteFrames(120);
    ASSERT_EQ(frames_.size(), 120u);

    builder::testing::RoomSource(conf_, false, true);
    conf_.video.VideoEncoding = false;  // the selector's raw output is what is checked
    conf_.video.Width = kWidth;
    conf_.video.Height = kHeight;
    conf_.video.Framerate = kFramerate;
    builder::testing::AddFile(conf_, types::kOutputTypeMP4, "/nonexistent/unused.mp4");  // one output: "video_queue"
    auto pipeline = gstreamer::NewPipeline("pipeline", gstreamer::kLatency, std::make_shared<gstreamer::Callbacks>());
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().text();
    pipeline_ = *pipeline;
    auto video = BuildVideoBin(pipeline_, conf_, tracks_.get());
    ASSERT_TRUE(video.ok()) << video.error().text();
    video_ = *video;
    ASSERT_TRUE(pipeline_->Link().ok());

    // The harness holds the pipeline and takes the bin's output; its clock is the pipeline's.
    harness_ = gst_harness_new_full(pipeline_->GetBin(), nullptr, nullptr, nullptr, nullptr);
    GstElement* queue = gst_bin_get_by_name(GST_BIN(video_->Bin()->GetBin()), "video_queue");
    ASSERT_NE(queue, nullptr);
    GstPad* out = gst_element_get_static_pad(queue, "src");
    gst_harness_add_element_src_pad(harness_, out);
    gst_object_unref(out);
    gst_object_unref(queue);
    clock_ = gst_harness_get_testclock(harness_);
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_->GetBin()), GST_CLOCK(clock_));
    selector_ = std::make_unique<SelectorOutput>(video_->Selector());

    runner_ = std::make_unique<PipelineRunner>(pipeline_);
    runner_->Start();
    ASSERT_TRUE(WaitUntil([&] { return pipeline_->GetState() == gstreamer::State::kRunning; }, 20s));
  }

  void TearDown() override {
    runner_.reset();  // the pipeline stops
    selector_.reset();
    if (clock_) gst_object_unref(clock_);
    if (harness_) gst_harness_teardown(harness_);
    for (auto& frame : frames_)
      for (GstBuffer* packet : frame) gst_buffer_unref(packet);
  }

  // Lets the test source make `count` pictures: each is one wait on the clock.
  void CrankTestSource(int count) {
    for (int i = 0; i < count; ++i) {
      const auto seconds = static_cast<guint>(std::max<int64_t>(1, ScaledTimeout(20s).count() / 1000));
      ASSERT_TRUE(gst_harness_wait_for_clock_id_waits(harness_, 1, seconds)) << "the test source does not wait";
      ASSERT_TRUE(gst_harness_crank_single_clock_wait(harness_));
    }
  }

  // The next encoded track picture, stamped `pts` as the track writer stamps it (running time at
  // arrival), with the clock moved on to that time.
  void PushTrackFrame(int64_t pts) {
    ASSERT_LT(next_, frames_.size());
    if (static_cast<int64_t>(gst_clock_get_time(GST_CLOCK(clock_))) < pts)
      gst_test_clock_set_time(clock_, static_cast<GstClockTime>(pts));
    for (GstBuffer* packet : frames_[next_]) {
      GstBuffer* copy = gst_buffer_copy(packet);
      GST_BUFFER_PTS(copy) = GST_BUFFER_DTS(copy) = static_cast<GstClockTime>(pts);
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(track_->AppSrc), copy), GST_FLOW_OK);
    }
    ++next_;
  }

  // The publisher's track (again): a new app source, fed from the first (key) frame on.
  // Takes the bin's output up to the picture at `pts`. The rate keeper behind the selector holds
  // its newest picture until the next one comes, so this is one frame behind the selector: once
  // it is out, the picture after it has gone through the selector too, and a switch made now
  // cannot overtake it.
  void PullUntil(int64_t pts) {
    while (out_.empty() || out_.back().pts < pts) {
      GstBuffer* buffer = gst_harness_pull(harness_);  // waits up to a minute
      ASSERT_NE(buffer, nullptr) << "no output after " << Runs(out_);
      out_.push_back({static_cast<int64_t>(GST_BUFFER_PTS(buffer)), IsWhite(buffer)});
      gst_buffer_unref(buffer);
    }
  }

  void AddTrack() {
    next_ = 0;
    track_ = std::make_shared<config::TrackSource>();
    track_->TrackID = kTrackID;
    track_->Kind = "video";
    track_->MimeType = types::kMimeTypeVP8;
    track_->PayloadType = 96;
    track_->ClockRate = 90000;
    track_->AppSrc = gst_element_factory_make("appsrc", "app_TR_video");
    tracks_->OnTrackAdded(track_);
  }

  config::PipelineConfig conf_;
  std::shared_ptr<source::TrackEvents> tracks_ = std::make_shared<source::TrackEvents>();
  std::shared_ptr<gstreamer::Pipeline> pipeline_;
  std::shared_ptr<VideoBin> video_;
  std::shared_ptr<config::TrackSource> track_;
  GstHarness* harness_ = nullptr;
  GstTestClock* clock_ = nullptr;
  std::unique_ptr<SelectorOutput> selector_;
  std::unique_ptr<PipelineRunner> runner_;
  std::vector<std::vector<GstBuffer*>> frames_;
  size_t next_ = 0;
  std::vector<Picture> out_;  // the bin's output so far
};

TEST_F(MuteClockTest, BlackExactlyWhileMutedAndNoGapWhenRemovedDuringPendingUnmute) {
  // No track yet: black pictures from the start.
  EXPECT_EQ(video_->SelectedPad(), kVideoTestSrcName);
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(10));
  ASSERT_NO_FATAL_FAILURE(PullUntil(At(8)));

  // The track arrives at frame 10 and takes over at once. The test source's picture of frame 10
  // then waits at its gate: nothing else is made while the track is shown.
  AddTrack();
  EXPECT_EQ(video_->SelectedPad(), kTrackBin);
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(1));
  ASSERT_TRUE(WaitUntil([&] { return video_->TestPictureHeld(); }, 20s));
  for (int f = 10; f <= 30; ++f) ASSERT_NO_FATAL_FAILURE(PushTrackFrame(At(f)));
  // The track's rate keeper holds its newest picture until the next one comes: 29 is the last out.
  ASSERT_NO_FATAL_FAILURE(PullUntil(At(28)));
  EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 0u) << "the test source made pictures while the track was shown";

  // Muted after frame 29: black from 30 on, made from the picture held at the gate. The unmute at
  // frame 50 waits for the test source's time; the publisher resumes at 50, and its pictures (with
  // the rate keeper's repeats of frame 30 for the pause) wait until the switch.
  tracks_->OnTrackMuted(kTrackID);
  EXPECT_EQ(video_->SelectedPad(), kVideoTestSrcName);
  tracks_->OnTrackUnmuted(kTrackID, At(50));
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(20));  // black 30 to 49
  ASSERT_NO_FATAL_FAILURE(PullUntil(At(48)));
  EXPECT_EQ(video_->SelectedPad(), kVideoTestSrcName);
  for (int f = 50; f <= 70; ++f) ASSERT_NO_FATAL_FAILURE(PushTrackFrame(At(f)));
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(1));  // the test picture of frame 50 makes the switch
  ASSERT_TRUE(WaitUntil([&] { return video_->SelectedPad() == kTrackBin; }, 20s));
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(1));  // and the one of 51 waits at the gate
  ASSERT_TRUE(WaitUntil([&] { return video_->TestPictureHeld(); }, 20s));
  ASSERT_NO_FATAL_FAILURE(PullUntil(At(68)));
  EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 0u) << "the test source made pictures while the track was shown";

  // Muted again after frame 69, with an unmute due a second later; the track goes before that.
  tracks_->OnTrackMuted(kTrackID);
  tracks_->OnTrackUnmuted(kTrackID, At(95));
  tracks_->OnTrackRemoved(kTrackID);
  EXPECT_EQ(video_->SelectedPad(), kVideoTestSrcName);
  // Black runs on past the unmute time that no longer comes.
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(50));  // black 70 to 119
  ASSERT_NO_FATAL_FAILURE(PullUntil(At(118)));
  EXPECT_EQ(video_->SelectedPad(), kVideoTestSrcName);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto names = video_->Bin()->SourceNames();
        return std::find(names.begin(), names.end(), kTrackBin) == names.end();
      },
      20s));

  // The track is published again and shows at once: no unmute of the old one holds it back.
  AddTrack();
  EXPECT_EQ(video_->SelectedPad(), "TR_video_1");
  ASSERT_NO_FATAL_FAILURE(CrankTestSource(1));
  ASSERT_TRUE(WaitUntil([&] { return video_->TestPictureHeld(); }, 20s));
  for (int f = 120; f <= 130; ++f) ASSERT_NO_FATAL_FAILURE(PushTrackFrame(At(f)));
  ASSERT_NO_FATAL_FAILURE(PullUntil(At(128)));

  // One picture per frame throughout. The track's repeats of frame 30 for the pause, stamped up to
  // 49, are older than or as old as the last black picture: none of them is shown.
  EXPECT_EQ(Runs(selector_->Pictures()), "B0-9 W10-29 B30-49 W50-69 B70-119 W120-129");
  EXPECT_TRUE(runner_->Errors().empty()) << runner_->Errors().front();

  // What left the bin: one picture per frame, the track's from the unmute time on.
  EXPECT_EQ(Runs(out_), "B0-9 W10-29 B30-49 W50-69 B70-119 W120-128");
}

}  // namespace
}  // namespace tolvar::builder
