// Room audio tracks in the mixer: a track added while running joins on a new mixer pad next to
// the silent test source, and its removal releases that pad; the file keeps being written. A job
// built with its one audio track takes it through a selector instead: silence until the track
// sends, the track, silence again once it stops, all in one unbroken audio stream from the start.
#include <gtest/gtest.h>

#include <regex>
#include <cstring>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"
#include "pipeline/builder/rtp_feeder.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::PipelineRunner;
using tolvar::testing::WaitUntil;

// The count can change on another thread as pads are requested or released, so it is read under
// the element's object lock.
int sinkPads(GstElement* e) {
  GST_OBJECT_LOCK(e);
  int n = e->numsinkpads;
  GST_OBJECT_UNLOCK(e);
  return n;
}

std::shared_ptr<config::TrackSource> opusTrack(const std::string& id) {
  auto track = std::make_shared<config::TrackSource>();
  track->TrackID = id;
  track->Kind = "audio";
  track->MimeType = types::kMimeTypeOpus;
  track->PayloadType = 111;
  track->ClockRate = 48000;
  track->AppSrc = gst_element_factory_make("appsrc", ("app_" + id).c_str());
  return track;
}

bool hasElementOf(gstreamer::Bin& bin, const char* factory) {
  for (const auto& e : bin.Elements()) {
    GstElementFactory* f = gst_element_get_factory(e.get());
    if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0) return true;
  }
  return false;
}

// Intervals of silence ffmpeg finds in the file's audio: [start, end] in seconds (end -1: to the end).
std::vector<std::pair<double, double>> silences(const std::string& path) {
  const std::string out = tolvar::testing::RunCommand(
      {"sh", "-c", "ffmpeg -nostats -i '" + path + "' -vn -af silencedetect=n=-50dB:d=0.3 -f null - 2>&1"});
  std::vector<std::pair<double, double>> found;
  const std::regex re("silence_(start|end): ([0-9.e+-]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    const double t = std::stod((*it)[2]);
    if ((*it)[1] == "start") found.emplace_back(t, -1);
    else if (!found.empty()) found.back().second = t;
  }
  return found;
}

TEST(RoomAudio, OneTrackLateAndStoppingStaysOneStreamFromTheStart) {
  gst_init(nullptr, nullptr);
  tolvar::testing::TempDir dir;
  std::string path = dir.str() + "/one.ogg";
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, false);
  conf.RequestType = types::kRequestTypeTrackComposite;
  conf.audio.AudioOutCodec = types::kMimeTypeOpus;
  auto track = opusTrack("TR_one");
  testing::AddFile(conf, types::kOutputTypeOGG, path);
  auto built = testing::BuildAll(conf, SystemWallClock, track);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto& pipeline = built->pipeline;
  EXPECT_FALSE(hasElementOf(*built->audio->Bin(), "audiomixer"));
  ASSERT_NE(built->audio->Selector(), nullptr);
  EXPECT_EQ(built->audio->Bin()->SourceNames(), (std::vector<std::string>{"TR_one_0", "audio_test_src"}));

  PipelineRunner runner(pipeline);
  runner.Start();
  // The track sends nothing for its first 1.5 s: silence.
  ASSERT_TRUE(runner.WaitRunningTime(1500ms));
  EXPECT_EQ(built->audio->SelectedPad(), "audio_test_src");
  double sent_from = 0, sent_to = 0;
  {
    testing::RtpFeeder feeder(
        "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=111 ! "
        "appsink name=out sync=false",
        track->AppSrc, pipeline->GetBin());
    sent_from = static_cast<double>(runner.RunningTime()) / GST_SECOND;
    EXPECT_TRUE(WaitUntil([&] { return built->audio->SelectedPad() == "TR_one_0"; }, 5s));
    ASSERT_TRUE(runner.WaitRunningTime(std::chrono::nanoseconds(runner.RunningTime()) + 2500ms));
    sent_to = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  }
  // Then it stops sending, as a muted or stalled track does: silence again, after the stall time.
  EXPECT_TRUE(WaitUntil([&] { return built->audio->SelectedPad() == "audio_test_src"; }, 10s));
  ASSERT_TRUE(runner.WaitRunningTime(std::chrono::nanoseconds(runner.RunningTime()) + 2s));
  const double end = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  ASSERT_TRUE(runner.Finish());
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  auto probe = tolvar::testing::FFProbe(path);
  const auto* audio = tolvar::testing::StreamOfType(probe, "audio");
  ASSERT_NE(audio, nullptr) << probe.dump();
  EXPECT_EQ((*audio)["codec_name"], "opus");
  EXPECT_GT(tolvar::testing::ToDouble(probe["format"], "duration"), end - 0.5) << probe.dump();
  EXPECT_LT(tolvar::testing::ToDouble(*audio, "start_time"), 0.05) << probe.dump();
  // One unbroken stream: every packet follows the one before.
  auto packets = tolvar::testing::FFProbe(path, {"-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time"});
  ASSERT_TRUE(packets.contains("packets") && packets["packets"].size() > 10) << packets.dump();
  double expected = -1;
  for (const auto& p : packets["packets"]) {
    const double pts = std::stod(p.value("pts_time", "0"));
    if (expected >= 0) {
      EXPECT_NEAR(pts, expected, 0.005) << "packet at " << pts;
    }
    expected = pts + std::stod(p.value("duration_time", "0"));
  }
  // Silence from the start until the track sent, its tone, then silence to the end.
  auto quiet = silences(path);
  ASSERT_EQ(quiet.size(), 2u) << ::testing::PrintToString(quiet) << " sent " << sent_from << "-" << sent_to;
  EXPECT_LT(quiet[0].first, 0.1);
  EXPECT_NEAR(quiet[0].second, sent_from, 0.5);
  EXPECT_NEAR(quiet[1].first, sent_to, 0.5);
  const double duration = tolvar::testing::ToDouble(probe["format"], "duration");
  EXPECT_TRUE(quiet[1].second < 0 || quiet[1].second > duration - 0.1) << quiet[1].second << " of " << duration;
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
