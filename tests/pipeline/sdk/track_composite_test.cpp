// A track-composite job records one Opus and one video track of a simulated room into MP4: both
// streams are there, transcoded, and last about as long as the job recorded. The video publisher
// names the file; an audio-only job waits for its audio track only. Where the microphone sent
// nothing (before its first packets, while muted) the file has silence in one unbroken stream.
#include <regex>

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

class TrackCompositeLateAudioTest : public RoomJobTest {
 protected:
  TrackCompositeLateAudioTest() { simConfig_.audio_marker = false; }  // a steady tone
};

// Silences in a file's audio: [start, end] in seconds (end -1: to the end).
std::vector<std::pair<double, double>> Silences(const std::string& path) {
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

// The microphone stops sending before the job plays and sends again 2 s into it, then is muted
// for 3 s: the file's audio runs unbroken from its start, silent until the microphone sent, with
// the tone, silent through the mute, with the tone to the end.
TEST_F(TrackCompositeLateAudioTest, SilenceWhereTheMicrophoneSentNothing) {
  ASSERT_TRUE(Exec("add alice vp8,opus").starts_with("ok"));
  auto req = Request();
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("room");
  tc->set_audio_track_id(sim_->TrackSID("alice", "opus"));
  tc->set_video_track_id(sim_->TrackSID("alice", "vp8"));
  auto* f = tc->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(out_.str() + "/late.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  // Whatever the microphone sent before the mute is older than the pipeline's start.
  beforeRun_ = [this] {
    ASSERT_TRUE(Exec("mute alice opus").starts_with("ok"));
    std::this_thread::sleep_for(1s);
  };
  auto info = RunJob(conf, 3s, [this] {
    ASSERT_TRUE(WaitRunning(2.0));
    ASSERT_TRUE(Exec("unmute alice opus").starts_with("ok"));
    ASSERT_TRUE(WaitRunning(*RunningSeconds() + 2.0));
    ASSERT_TRUE(Exec("mute alice opus").starts_with("ok"));
    ASSERT_TRUE(WaitRunning(*RunningSeconds() + 3.0));
    ASSERT_TRUE(Exec("unmute alice opus").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  const std::string path = out_.str() + "/late.mp4";
  auto probe = ProbeFile(path);
  ASSERT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
  EXPECT_GT(probe.streamDuration("audio"), probe.streamDuration("video") - 0.5) << probe.json.dump();
  auto ffprobe = [&](const char* entries) {
    return nlohmann::json::parse(
        tolvar::testing::RunCommand({"ffprobe", "-v", "error", "-print_format", "json", "-show_entries", entries, path}),
        nullptr, false);
  };
  auto streams = ffprobe("stream=codec_type,start_time");
  double audio_start = -1, video_start = -1;
  for (const auto& st : streams["streams"]) {
    const double start = std::stod(st.value("start_time", "-1"));
    (st.value("codec_type", "") == "audio" ? audio_start : video_start) = start;
  }
  EXPECT_GE(audio_start, 0) << streams.dump();
  EXPECT_LE(audio_start, video_start + 0.1) << streams.dump();
  // One unbroken stream: every packet follows the one before.
  auto packets = ffprobe("packet=codec_type,pts_time,duration_time");
  if (packets.contains("packets")) {
    auto& all = packets["packets"];
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& p) { return p.value("codec_type", "") != "audio"; }),
              all.end());
  }
  ASSERT_TRUE(packets.contains("packets") && packets["packets"].size() > 10) << packets.dump();
  double expected = -1;
  for (const auto& p : packets["packets"]) {
    const double pts = std::stod(p.value("pts_time", "0"));
    if (expected >= 0) {
      EXPECT_NEAR(pts, expected, 0.005) << "packet at " << pts;
    }
    expected = pts + std::stod(p.value("duration_time", "0"));
  }
  auto quiet = Silences(path);
  ASSERT_EQ(quiet.size(), 2u) << ::testing::PrintToString(quiet);
  EXPECT_LT(quiet[0].first, audio_start + 0.1);
  EXPECT_GT(quiet[0].second, audio_start + 1.5);
  EXPECT_GT(quiet[1].second - quiet[1].first, 2.0);
  EXPECT_LT(quiet[1].second - quiet[1].first, 4.5);
  EXPECT_GT(quiet[1].second, 0);
  EXPECT_LT(quiet[1].second, probe.duration() - 1.0);
  EXPECT_TRUE(Decodes(path));
}

}  // namespace
}  // namespace tolvar::source::sdk::testing
