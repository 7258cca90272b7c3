// The web input of the video bin: captures a virtual display (a real Xvfb on a free display
// number) at the configured frame rate into an H.264 MP4 of the display's size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"
#include "types/process.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::PipelineRunner;

TEST(WebInput, CapturesTheDisplay) {
  int display = 0;
  // The search starts at a number taken from the process id, so tests running side by side tend to
  // try different displays first: pid 1234 gives 100 + 34 = 134.
  for (int n = 100 + getpid() % 300; n < 1000; ++n) {
    // Either the socket or the lock file marks a number as taken, so both must be absent.
    if (!std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n)) &&
        !std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) {
      display = n;
      break;
    }
  }
  // Zero means that each number tried, up to 999, was taken.
  ASSERT_NE(display, 0);
  std::string name = fmt::format(":{}", display);
  SpawnOptions opts;
  opts.argv = {"Xvfb", name, "-screen", "0", "640x360x24", "-nolisten", "tcp"};
  opts.stdout_path = opts.stderr_path = "/dev/null";
  auto xvfb = ChildProcess::Spawn(opts);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().text();
  // Spawning returns without waiting for the server to listen. Its socket file shows that the
  // display exists; a capture started sooner could fail to connect.
  ASSERT_TRUE(tolvar::testing::WaitUntil(
      [&] { return std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", display)); }, 10s));

  tolvar::testing::TempDir dir;
  std::string path = dir.str() + "/web.mp4";
  config::PipelineConfig conf;
  conf.source.SourceType = types::kSourceTypeWeb;
  conf.source.Display = name;
  conf.Info->set_tolvar_id("TV_web");
  conf.video.VideoEnabled = conf.video.VideoDecoding = conf.video.VideoEncoding = true;
  conf.video.VideoOutCodec = types::kMimeTypeH264;
  conf.video.Framerate = 15;
  testing::AddFile(conf, types::kOutputTypeMP4, path);
  auto built = testing::BuildAll(conf);
  ASSERT_TRUE(built.ok()) << built.error().text();

  PipelineRunner runner(built->pipeline);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(2s));
  // The file is probed only after the pipeline has finished, because an MP4 is normally unreadable
  // until its index is written at the end.
  ASSERT_TRUE(runner.Finish());
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  auto probe = tolvar::testing::FFProbe(path);
  const auto* video = tolvar::testing::StreamOfType(probe, "video");
  ASSERT_NE(video, nullptr) << probe.dump();
  EXPECT_EQ((*video)["codec_name"], "h264");
  // The test sets no size in the config; 640x360 comes from the screen argument given to Xvfb.
  EXPECT_EQ((*video)["width"], 640);
  EXPECT_EQ((*video)["height"], 360);
  // ffprobe reports rates as fractions, so 15 frames a second reads "15/1".
  EXPECT_EQ((*video)["r_frame_rate"], "15/1");
}

}  // namespace
}  // namespace tolvar::builder
