// A track-composite job records one Opus and one video track of a simulated room into MP4: both
// streams are there, transcoded, and last about as long as the job recorded. The video publisher
// names the file; an audio-only job waits for its audio track only.
#include "room_job.h"
#include "support/span_recorder.h"

namespace tolvar::source::sdk::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string codecs;  // what the publisher sends
  std::string video;   // the video codec to record
};

class TrackCompositeTest : public RoomJobTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TrackCompositeTest, RecordsAudioAndVideoIntoMP4) {
  ASSERT_TRUE(Exec("add alice " + GetParam().codecs).starts_with("ok")) ;
  auto req = Request();
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("room");
  tc->set_audio_track_id(sim_->TrackSID("alice", "opus"));
  tc->set_video_track_id(sim_->TrackSID("alice", GetParam().video));
  auto* f = tc->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(out_.str() + "/tc.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);

  auto info = RunJob(conf, 8s);
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(conf->source.Identity, "alice");
  EXPECT_EQ(conf->source.AudioInCodec, "audio/opus");
  EXPECT_EQ(conf->source.VideoInCodec, "video/" + GetParam().video);
  ASSERT_EQ(info.file_results_size(), 1);
  const std::string path = out_.str() + "/tc.mp4";
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
  // The job was stopped 8 s after it was set up; media starts with the first packet, which comes
  // before the build (slow builds, as in sanitizer runs, add to the length).
  EXPECT_GT(probe.duration(), 6.5) << probe.json.dump();
  EXPECT_LT(probe.duration(), 11.0) << probe.json.dump();
  EXPECT_GT(probe.streamDuration("audio"), 5.5) << probe.json.dump();
  EXPECT_GT(probe.streamDuration("video"), 5.5) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
}

INSTANTIATE_TEST_SUITE_P(Codecs, TrackCompositeTest,
                         ::testing::Values(Case{"vp8,opus", "vp8"}, Case{"h264,opus", "h264"}),
                         [](const auto& info) { return info.param.video; });

class TrackCompositeNamingTest : public RoomJobTest {};

// Audio and video from different publishers: the video publisher names the file.
TEST_F(TrackCompositeNamingTest, VideoPublisherNamesTheFile) {
  ASSERT_TRUE(Exec("add bob opus").starts_with("ok"));
  ASSERT_TRUE(Exec("add alice vp8").starts_with("ok"));
  auto req = Request();
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("room");
  tc->set_audio_track_id(sim_->TrackSID("bob", "opus"));
  tc->set_video_track_id(sim_->TrackSID("alice", "vp8"));
  auto* f = tc->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(out_.str() + "/{publisher_identity}.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, 5s);
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(conf->source.Identity, "alice");
  auto probe = ProbeFile(out_.str() + "/alice.mp4");
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
}

// With only audio asked for, only the audio track is waited for and recorded.
TEST_F(TrackCompositeNamingTest, AudioOnly) {
  ASSERT_TRUE(Exec("add alice vp8,opus").starts_with("ok"));
  auto req = Request();
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("room");
  tc->set_audio_track_id(sim_->TrackSID("alice", "opus"));
  auto* f = tc->add_file_outputs();
  f->set_file_type(orvanta::OGG);
  f->set_filepath(out_.str() + "/a.ogg");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  tolvar::testing::SpanRecorder spans;
  auto info = RunJob(conf, 5s);
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(spans.Named("SDKInput.New").size(), 1u);
  EXPECT_FALSE(conf->video.VideoEnabled);
  auto probe = ProbeFile(out_.str() + "/a.ogg");
  EXPECT_EQ(probe.codecs(), std::vector<std::string>{"audio:opus"}) << probe.json.dump();
  ASSERT_EQ(info.file_results_size(), 1);
  // Stopped 5 s after the build; a drain adds at most its 4 s grace.
  EXPECT_GT(probe.duration(), 4.0) << probe.json.dump();
  EXPECT_LT(probe.duration(), 9.5) << probe.json.dump();
}

}  // namespace
}  // namespace tolvar::source::sdk::testing
