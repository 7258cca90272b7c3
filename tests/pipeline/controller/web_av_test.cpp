// A web job with audio and video end to end: the page plays a 1 kHz tone and animates, signals
// START_RECORDING and, 8 s later, END_RECORDING; the MP4 holds H.264 at the configured size and rate
// and AAC, lasts as long as the page recorded, is not silent and moves; the records are complete.
#include <chrono>
#include <iostream>
#include <regex>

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
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(tolvar::Context::Background());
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
  // The page signals 8 s apart; the recording runs from the pipeline's start (a moment after the
  // start signal, half a second on a loaded machine) to the end signal, as the record says.
  const double recorded = static_cast<double>(file.duration()) / 1e9;
  EXPECT_NEAR(probe.duration(), recorded, 0.5) << probe.json.dump();
  // The audio path fills the monitor's late first samples with silence: audio covers the whole
  // interval and starts with the video (within a few frames: the first captured frame can take a
  // moment longer on a loaded machine).
  auto* a = probe.stream("audio");
  auto* v = probe.stream("video");
  if (a && v) {
    EXPECT_NEAR(std::stod((*a).value("duration", "0")), recorded, 0.5) << probe.json.dump();
    EXPECT_NEAR(std::stod((*a).value("start_time", "0")), std::stod((*v).value("start_time", "0")), 0.25)
        << probe.json.dump();
  }
  EXPECT_LT(recorded, 8.0 + 0.5) << "the recording outlasted the page's signals";
  EXPECT_GT(MeanVolume(path), -40.0);
  EXPECT_GT(FrameDifference(FrameAt(path, 1.0), FrameAt(path, 5.0)), 2.0);
}

// Times (s) of every match of `pattern`'s first group in the output of an ffmpeg filter run.
std::vector<double> FilterTimes(const std::string& path, const std::string& args, const std::string& pattern) {
  const std::string out = RunCommand({"sh", "-c", "ffmpeg -nostats -i '" + path + "' " + args + " -f null - 2>&1"});
  std::vector<double> times;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    times.push_back(std::stod((*it)[1]));
  return times;
}

// Picture and sound stay together from the first second: the page turns white and beeps at the same
// moment 0.7 s after loading and then every 1.5 s, and in the file every flash starts with its
// beep. The audio sink is fresh when the recording starts; its first second must be heard, and
// not shifted against the picture.
TEST_F(WebJobTest, FlashesAndBeepsStayAligned) {
  auto req = Request("flash.html", false);
  AddFile(req, orvanta::MP4, "sync.mp4");
  auto* adv = req.mutable_web()->mutable_advanced();
  adv->set_width(640);
  adv->set_height(360);
  adv->set_framerate(30);
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::thread stopper([&] {
    ASSERT_TRUE(WaitUntil([&] { return !Updates().empty(); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(8));
    (*c)->SendEOS(Context::Background());
  });
  auto info = (*c)->Run(Context::Background());
  stopper.join();
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();

  const std::string path = out_.str() + "/sync.mp4";
  const auto flashes = FilterTimes(path, "-an -vf blackdetect=d=0.1:pix_th=0.1", "black_end:([0-9.]+)");
  const auto beeps = FilterTimes(path, "-vn -af silencedetect=n=-40dB:d=0.1", "silence_end: ([0-9.]+)");
  const double duration = ProbeFile(path).duration();
  int paired = 0;
  std::string seen;
  for (double f : flashes) seen += fmt::format(" f{:.3f}", f);
  for (double b : beeps) seen += fmt::format(" b{:.3f}", b);
  for (double flash : flashes) {
    if (flash > duration - 0.5) continue;  // the end of the file, not a flash
    double nearest = 1e9;
    for (double beep : beeps)
      if (std::abs(beep - flash) < std::abs(nearest - flash)) nearest = beep;
    seen += fmt::format(" {:.3f}/{:.3f}", flash, nearest);
    EXPECT_NEAR(nearest, flash, 0.2) << "flash/beep:" << seen;
    ++paired;
  }
  EXPECT_GE(paired, 4) << "flash/beep:" << seen;
  std::cout << "flash/beep:" << seen << std::endl;
}

}  // namespace
}  // namespace tolvar::pipeline::testing
