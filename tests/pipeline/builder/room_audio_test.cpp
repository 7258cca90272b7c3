// Room audio tracks in the mixer: a track added while running joins on a new mixer pad next to
// the silent test source, and its removal releases that pad; the file keeps being written.
#include <gtest/gtest.h>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"
#include "pipeline/builder/rtp_feeder.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::PipelineRunner;
using tolvar::testing::WaitUntil;

int sinkPads(GstElement* e) {
  GST_OBJECT_LOCK(e);
  int n = e->numsinkpads;
  GST_OBJECT_UNLOCK(e);
  return n;
}

TEST(RoomAudio, TrackJoinsTheMixAndLeavesItsPad) {
  tolvar::testing::TempDir dir;
  std::string path = dir.str() + "/room.ogg";
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, false);
  conf.audio.AudioOutCodec = types::kMimeTypeOpus;
  testing::AddFile(conf, types::kOutputTypeOGG, path);
  auto built = testing::BuildAll(conf);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto& pipeline = built->pipeline;
  GstElement* mixer = built->audio->Bin()->Elements().front().get();
  ASSERT_EQ(sinkPads(mixer), 1);  // the silent test source

  PipelineRunner runner(pipeline);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(1s));

  auto track = std::make_shared<config::TrackSource>();
  track->TrackID = "TR_audio";
  track->Kind = "audio";
  track->MimeType = types::kMimeTypeOpus;
  track->PayloadType = 111;
  track->ClockRate = 48000;
  track->AppSrc = gst_element_factory_make("appsrc", "app_TR_audio");
  built->tracks->OnTrackAdded(track);
  testing::RtpFeeder feeder(
      "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=111 ! "
      "appsink name=out sync=false",
      track->AppSrc, pipeline->GetBin());
  EXPECT_EQ(sinkPads(mixer), 2);
  auto names = built->audio->Bin()->SourceNames();
  EXPECT_EQ(names, (std::vector<std::string>{"audio_test_src", "TR_audio_0"}));

  ASSERT_TRUE(runner.WaitRunningTime(3s));
  built->tracks->OnTrackRemoved("TR_audio");
  EXPECT_TRUE(WaitUntil([&] { return sinkPads(mixer) == 1; }, 5s));
  EXPECT_EQ(built->audio->Bin()->SourceNames(), std::vector<std::string>{"audio_test_src"});

  ASSERT_TRUE(runner.WaitRunningTime(4s));
  ASSERT_TRUE(runner.Finish());
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();
  auto probe = tolvar::testing::FFProbe(path);
  const auto* audio = tolvar::testing::StreamOfType(probe, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*audio)["codec_name"], "opus");
  EXPECT_GT(tolvar::testing::ToDouble(probe["format"], "duration"), 1.5);
}

}  // namespace
}  // namespace tolvar::builder
