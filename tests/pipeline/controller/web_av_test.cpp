// A web job with audio and video end to end: the page plays a 1 kHz tone and animates, signals
// START_RECORDING and, 8 s later, END_RECORDING; the MP4 holds H.264 at the configured size and rate
// and AAC, lasts as long as the page recorded, is not silent and moves; the records are complete.
#include <chrono>

#include "web_job.h"

namespace tolvar::pipeline::testing {
namespace {

TEST_F(WebJobTest, RecordsBetweenTheSignals) {
  auto req = Request("tone.html?start=1500&end=8000", true);
  AddFile(req, orvanta::MP4, "av.mp4");
  auto* adv = req.mutable_web()->mutable_advanced();
  adv->set_width(640);
  adv->set_height(360);
  adv->set_framerate(25);
  adv->set_video_bitrate(1500);
  auto conf = Config(req);
  ASSERT_TRUE(conf);

  const int64_t before = tolvar::info::NowNanos();
  auto c = Controller::New(bus::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(bus::Context::Background());
  const int64_t after = tolvar::info::NowNanos();

  EXPECT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(info.error(), "");
  EXPECT_GE(info.started_at(), before);
  EXPECT_GE(info.ended_at(), info.started_at());
  EXPECT_LE(info.ended_at(), after);
  EXPECT_EQ(Updates(), (std::vector<orvanta::TolvarStatus>{orvanta::TOLVAR_ACTIVE, orvanta::TOLVAR_ENDING}));

  ASSERT_EQ(info.file_results_size(), 1);
  const auto& file = info.file_results(0);
  const std::string path = out_.str() + "/av.mp4";
  EXPECT_EQ(file.location(), path);
  EXPECT_GT(file.size(), 10000);
  EXPECT_EQ(file.size(), static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_GT(file.started_at(), 0);
  EXPECT_GT(file.ended_at(), file.started_at());
  EXPECT_EQ(file.duration(), file.ended_at() - file.started_at());
  EXPECT_EQ(info.file().location(), path);  // the single legacy result mirrors it
  EXPECT_FALSE(std::filesystem::exists(path + ".recovery")) << "a finished recording keeps no recovery file";

  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"}))
      << probe.json.dump();
  if (auto* v = probe.stream("video")) {
    EXPECT_EQ((*v)["width"], 640);
    EXPECT_EQ((*v)["height"], 360);
    EXPECT_EQ((*v)["avg_frame_rate"], "25/1");
  }
  // The page records for 8 s between its signals.
  EXPECT_NEAR(probe.duration(), 8.0, 0.5) << probe.json.dump();
  // The audio path fills the monitor's late first samples with silence: audio covers the whole
  // interval and starts with the video (within a few frames: the first captured frame can take a
  // moment longer on a loaded machine).
  auto* a = probe.stream("audio");
  auto* v = probe.stream("video");
  if (a && v) {
    EXPECT_NEAR(std::stod((*a).value("duration", "0")), 8.0, 0.5) << probe.json.dump();
    EXPECT_NEAR(std::stod((*a).value("start_time", "0")), std::stod((*v).value("start_time", "0")), 0.25)
        << probe.json.dump();
  }
  EXPECT_NEAR(file.duration() / 1e9, 8.0, 0.5);
  EXPECT_GT(MeanVolume(path), -40.0);
  EXPECT_GT(FrameDifference(FrameAt(path, 1.0), FrameAt(path, 5.0)), 2.0);
}

}  // namespace
}  // namespace tolvar::pipeline::testing
