// Participant jobs record one participant's camera and microphone (a screen share is ignored) into
// MP4 and end by themselves when the participant leaves. A muted and unmuted camera, and a
// microphone that is unpublished while the job goes on, still leave a playable file; a camera
// unpublished and published again is black only in between; with a late pipeline start the black
// picture of a mute still lies at the running times of mute and unmute.
#include "room_job.h"

namespace tolvar::source::sdk::testing {
namespace {

using namespace std::chrono_literals;

class ParticipantTest : public RoomJobTest {
 protected:
  rpc::StartTolvarRequest ParticipantRequest(const std::string& identity, const std::string& file) {
    auto req = Request();
    auto* p = req.mutable_participant();
    p->set_room_name("room");
    p->set_identity(identity);
    auto* f = p->add_file_outputs();
    f->set_file_type(orvanta::MP4);
    f->set_filepath(out_.str() + "/" + file);
    return req;
  }
};

TEST_F(ParticipantTest, EndsWhenTheParticipantLeaves) {
  ASSERT_TRUE(Exec("add frank vp8,opus").starts_with("ok"));
  const std::string camera = sim_->TrackSID("frank", "vp8");
  ASSERT_TRUE(Exec("publish frank vp8 screen").starts_with("ok"));
  ASSERT_TRUE(Exec("add grace h264,opus").starts_with("ok"));  // someone else in the room
  auto conf = Config(ParticipantRequest("frank", "p.mp4"));
  ASSERT_TRUE(conf);

  int keyFrameRequests = -1;
  auto info = RunJob(conf, std::nullopt, [&] {
    EXPECT_TRUE(WaitRunning(3.0));
    EXPECT_TRUE(Exec("mute frank vp8").starts_with("ok"));
    EXPECT_TRUE(WaitRunning(4.5));
    EXPECT_TRUE(Exec("unmute frank vp8").starts_with("ok"));
    EXPECT_TRUE(WaitRunning(7.0));
    keyFrameRequests = sim_->KeyFrameRequests("recorder-" + id_, camera);
    EXPECT_TRUE(Exec("remove frank").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  // Only the camera and the microphone were taken, and key frames were asked for (unmute).
  EXPECT_EQ(conf->source.VideoInCodec, "video/vp8");
  EXPECT_GT(keyFrameRequests, 0);
  ASSERT_EQ(info.file_results_size(), 1);
  const std::string path = out_.str() + "/p.mp4";
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
  EXPECT_NEAR(probe.duration(), 7.0, 1.5) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
}

// A pipeline that starts late, 1.5 s after the first packets (as in a handler's cold start): media
// is still timed by the pipeline's running time, so the black test picture of a muted camera starts
// when the camera is muted, and the camera is back as soon as it is unmuted, not seconds later.
TEST_F(ParticipantTest, MuteAndUnmuteShowAtTheirRunningTimes) {
  ASSERT_TRUE(Exec("add lena vp8,opus").starts_with("ok"));
  auto conf = Config(ParticipantRequest("lena", "m.mp4"));
  ASSERT_TRUE(conf);
  runDelay_ = 1500ms;
  double mutedAt = -1, unmutedAt = -1;
  auto info = RunJob(conf, std::nullopt, [&] {
    if (WaitRunning(2.0)) {
      EXPECT_TRUE(Exec("mute lena vp8").starts_with("ok"));
      mutedAt = RunningSeconds().value_or(-1);
      EXPECT_TRUE(WaitRunning(mutedAt + 2.0));
      EXPECT_TRUE(Exec("unmute lena vp8").starts_with("ok"));
      unmutedAt = RunningSeconds().value_or(-1);
      EXPECT_TRUE(WaitRunning(unmutedAt + 2.5));
    }
    EXPECT_TRUE(Exec("remove lena").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  ASSERT_GT(mutedAt, 0);
  ASSERT_GT(unmutedAt, 0);
  const std::string path = out_.str() + "/m.mp4";
  EXPECT_TRUE(Decodes(path));
  // The picture after the camera left may end black too; the mute is the only black before that.
  std::vector<std::pair<double, double>> mute;
  for (const auto& interval : BlackIntervals(path))
    if (interval.first < unmutedAt + 1.0) mute.push_back(interval);
  ASSERT_EQ(mute.size(), 1u) << "muted " << mutedAt << " unmuted " << unmutedAt;
  EXPECT_NEAR(mute[0].first, mutedAt, 0.5) << "black from " << mute[0].first << " to " << mute[0].second;
  // Back after a key-frame request and the frame that answers it (a late start used to put the
  // black 1.6 s late, and the jitter buffer held the resumed camera another 2 s).
  EXPECT_GT(mute[0].second, unmutedAt - 0.2) << "black from " << mute[0].first << " to " << mute[0].second;
  EXPECT_LT(mute[0].second, unmutedAt + 0.9) << "black from " << mute[0].first << " to " << mute[0].second;
}

TEST_F(ParticipantTest, UnpublishedTrackDoesNotEndTheJob) {
  ASSERT_TRUE(Exec("add heidi vp8,opus").starts_with("ok"));
  const std::string mic = sim_->TrackSID("heidi", "opus");
  auto conf = Config(ParticipantRequest("heidi", "u.mp4"));
  ASSERT_TRUE(conf);

  auto info = RunJob(conf, std::nullopt, [&] {
    EXPECT_TRUE(WaitRunning(3.0));
    EXPECT_TRUE(Exec("unpublish heidi " + mic).starts_with("ok"));
    EXPECT_TRUE(WaitRunning(6.0));
    EXPECT_TRUE(Exec("remove heidi").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  const std::string path = out_.str() + "/u.mp4";
  auto probe = ProbeFile(path);
  // The job and the video run on after the microphone went away at 3 s, until the participant left
  // at 6 s (on a loaded machine the camera's first key frame may come a second or so late).
  EXPECT_GT(probe.duration(), 5.5) << probe.json.dump();
  EXPECT_GT(probe.streamDuration("video"), 3.5) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
}

// A signalling drop that is resumed while media keeps flowing: the inputs are muted while the room
// is away and come back afterwards (the picture moves again instead of staying black).
TEST_F(ParticipantTest, ComesBackAfterSignallingDrop) {
  ASSERT_TRUE(Exec("add kim vp8,opus").starts_with("ok"));
  auto conf = Config(ParticipantRequest("kim", "drop.mp4"));
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, std::nullopt, [this] {
    EXPECT_TRUE(WaitRunning(2.0));
    EXPECT_TRUE(Exec("drop *").starts_with("ok"));
    EXPECT_TRUE(WaitRunning(10.0));
    EXPECT_TRUE(Exec("remove kim").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_GE(sim_->Resumes("recorder-" + id_), 1);
  const std::string path = out_.str() + "/drop.mp4";
  auto probe = ProbeFile(path);
  // The picture's own length: the audio may run on past the last video frame.
  const double d = probe.streamDuration("video");
  ASSERT_GT(d, 7.0) << probe.json.dump();
  // The switch back happens when the test picture's time reaches the first packet after the
  // reconnect, so the last seconds are the ones to look at.
  EXPECT_GT(FrameDifference(path, d - 3.0, d - 1.0), 1.0);
}

// The server asks for a full rejoin while the participant stays: the recording goes on in the same
// file and ends when the participant leaves.
TEST_F(ParticipantTest, FullRejoinContinuesTheRecording) {
  ASSERT_TRUE(Exec("add kim vp8,opus").starts_with("ok"));
  auto conf = Config(ParticipantRequest("kim", "rejoin.mp4"));
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, std::nullopt, [this] {
    ASSERT_TRUE(WaitRunning(2.0));
    EXPECT_TRUE(Exec("leave * reconnect").starts_with("ok"));
    EXPECT_TRUE(WaitRunning(9.0));
    EXPECT_TRUE(Exec("remove kim").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(sim_->Joins("recorder-" + id_), 2);
  const std::string path = out_.str() + "/rejoin.mp4";
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
  // It used to end a second or two after the leave.
  EXPECT_GT(probe.duration(), 8.0) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
  const double d = probe.streamDuration("video");
  EXPECT_GT(FrameDifference(path, d - 3.0, d - 1.0), 1.0);
}

// The participant comes back under a new session (with new track SIDs); the old session's
// departure arrives afterwards and must not end the job.
TEST_F(ParticipantTest, LateDepartureOfAnEarlierSessionDoesNotEndTheJob) {
  ASSERT_TRUE(Exec("add maja opus").starts_with("ok"));
  auto conf = Config(ParticipantRequest("maja", "again.mp4"));
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, std::nullopt, [this] {
    ASSERT_TRUE(WaitRunning(2.0));
    EXPECT_TRUE(Exec("rejoin maja").starts_with("ok"));
    EXPECT_TRUE(WaitRunning(7.0));
    EXPECT_TRUE(Exec("remove maja").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  const std::string path = out_.str() + "/again.mp4";
  auto probe = ProbeFile(path);
  EXPECT_GT(probe.streamDuration("audio"), 6.0) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
}

// A stop while the room client rejoins a silent server: the job ends promptly and nothing of the
// source is touched afterwards (the sanitizer build checks the latter).
TEST_F(ParticipantTest, StopDuringARejoinEndsTheJob) {
  ASSERT_TRUE(Exec("add nils vp8,opus").starts_with("ok"));
  auto conf = Config(ParticipantRequest("nils", "stop.mp4"));
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, 4s, [this] {
    ASSERT_TRUE(WaitRunning(2.0));
    EXPECT_EQ(Exec("stall 5"), "ok");
    EXPECT_TRUE(Exec("leave * reconnect").starts_with("ok"));
  });
  EXPECT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_TRUE(Decodes(out_.str() + "/stop.mp4"));
}

TEST_F(ParticipantTest, LateCameraIsAdded) {
  ASSERT_TRUE(Exec("add ivan opus").starts_with("ok"));
  auto conf = Config(ParticipantRequest("ivan", "late.mp4"));
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, std::nullopt, [this] {
    EXPECT_TRUE(WaitRunning(2.0));
    EXPECT_TRUE(Exec("publish ivan vp8").starts_with("ok"));
    EXPECT_TRUE(WaitRunning(7.0));
    EXPECT_TRUE(Exec("remove ivan").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  const std::string path = out_.str() + "/late.mp4";
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
  EXPECT_GT(probe.streamDuration("audio"), 5.5) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
}

// A camera unpublished and published again, the new track on the old one's m-line as a server sends
// it (the m-line turned inactive, then active with a new SSRC and msid): the job records the new
// camera; the picture is black only between the two.
TEST_F(ParticipantTest, CameraPublishedAgainOnItsOldMLineIsRecorded) {
  ASSERT_TRUE(Exec("add judy vp8,opus").starts_with("ok"));
  const std::string camera = sim_->TrackSID("judy", "vp8");
  auto conf = Config(ParticipantRequest("judy", "again.mp4"));
  ASSERT_TRUE(conf);
  double goneAt = -1, backAt = -1;
  auto info = RunJob(conf, std::nullopt, [&] {
    if (WaitRunning(2.5)) {
      EXPECT_TRUE(Exec("unpublish judy " + camera).starts_with("ok"));
      goneAt = RunningSeconds().value_or(-1);
      EXPECT_TRUE(WaitRunning(goneAt + 1.5));
      EXPECT_TRUE(Exec("publish judy vp8").starts_with("ok"));
      backAt = RunningSeconds().value_or(-1);
      EXPECT_TRUE(WaitRunning(backAt + 4.0));
    }
    EXPECT_TRUE(Exec("remove judy").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  ASSERT_GT(backAt, 0);
  const std::string path = out_.str() + "/again.mp4";
  EXPECT_TRUE(Decodes(path));
  std::vector<std::pair<double, double>> black;
  for (const auto& interval : BlackIntervals(path))
    if (interval.first < backAt + 3.0) black.push_back(interval);
  ASSERT_EQ(black.size(), 1u) << "gone " << goneAt << " back " << backAt;
  EXPECT_NEAR(black[0].first, goneAt, 0.6) << "black from " << black[0].first << " to " << black[0].second;
  EXPECT_LT(black[0].second, backAt + 1.5) << "black from " << black[0].first << " to " << black[0].second
                                           << ": the camera published again never showed";
}

TEST_F(ParticipantTest, AbsentParticipantIsNotFound) {
  auto conf = Config(ParticipantRequest("nobody", "n.mp4"));
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, std::nullopt);
  EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info.error(), "participant nobody not found");
}

}  // namespace
}  // namespace tolvar::source::sdk::testing
