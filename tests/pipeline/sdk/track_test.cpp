// Track jobs export one track without re-encoding: Opus into OGG, VP8 into WebM, H.264 into MP4 (from
// a sender that repeats parameter sets before every slice of a key frame).
// A job whose track is unpublished ends by itself; a video track cannot go to a WebSocket.
#include <filesystem>
#include <fstream>
#include <future>

#include "pipeline/source/sdk/sdk_source.h"

#include "room_job.h"

namespace tolvar::source::sdk::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string publish;  // publisher's codecs
  std::string track;    // the track to export
  std::string file;     // output file name
  std::string codec;    // ffprobe's "type:name" of the only stream
  std::string outputType;
  bool unpublish;       // end the job by unpublishing instead of a stop
  bool lateStart;       // the pipeline plays 1.5 s after the first packets: the held frames open the file
};

class TrackTest : public RoomJobTest, public ::testing::WithParamInterface<Case> {
 protected:
  // A real camera: 720p at 30 frames/s and 1.5 Mbit/s.
  void RealCamera() {
    simConfig_.video_width = 1280;
    simConfig_.video_height = 720;
    simConfig_.video_fps = 30;
    simConfig_.video_bitrate_kbps = 1500;
  }
};

class RealCameraTrackTest : public TrackTest {
 public:
  RealCameraTrackTest() { RealCamera(); }
};

TEST_P(TrackTest, ExportsWithoutTranscoding) {
  const auto& c = GetParam();
  ASSERT_TRUE(Exec("add carol " + c.publish).starts_with("ok"));
  const std::string sid = sim_->TrackSID("carol", c.track);
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(sid);
  t->mutable_file()->set_filepath(out_.str() + "/" + c.file);
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  // With profiling on (and no debug storage) each writer logs its packets under the path prefix.
  conf->base.debug.enable_profiling = true;
  conf->base.debug.path_prefix = out_.str() + "/profile";
  std::filesystem::create_directories(conf->base.debug.path_prefix);

  std::optional<std::chrono::milliseconds> stop;
  std::function<void()> during;
  if (c.unpublish) {
    during = [this, sid] {
      EXPECT_TRUE(WaitRunning(7.0));
      EXPECT_TRUE(Exec("unpublish carol " + sid).starts_with("ok"));
    };
  } else {
    stop = 7s;
  }
  if (c.lateStart) runDelay_ = 1500ms;
  auto info = RunJob(conf, stop, during);
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(conf->source.Identity, "carol");
  EXPECT_EQ(conf->source.TrackSource, c.track == "opus" ? "microphone" : "camera");
  EXPECT_EQ(conf->GetFileConfig()->OutputType, c.outputType);
  ASSERT_EQ(info.file_results_size(), 1);
  const std::string path = out_.str() + "/" + c.file;
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), std::vector<std::string>{c.codec}) << probe.json.dump();
  // Stopped (or unpublished) at 7 s of running time; the first packets come before the build, the
  // first key frame may come up to two seconds late on a loaded machine.
  EXPECT_GT(probe.duration(), 4.5) << probe.json.dump();
  EXPECT_LT(probe.duration(), 9.0) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));

  std::ifstream csv(conf->base.debug.path_prefix + "/" + sid + ".csv");
  std::string header, line, last;
  std::getline(csv, header);
  EXPECT_EQ(header, "pts,sn,ts");
  int lines = 0;
  for (; std::getline(csv, line); ++lines) last = line;
  EXPECT_GT(lines, 50);
  // "<duration>,<sequence number>,<RTP timestamp>", e.g. "5.94s,28391,2951552436".
  auto first = last.find(','), second = last.rfind(',');
  ASSERT_NE(first, std::string::npos) << last;
  ASSERT_NE(first, second) << last;
  EXPECT_EQ(last[first - 1], 's') << last;
  auto digits = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; };
  EXPECT_TRUE(digits(last.substr(first + 1, second - first - 1))) << last;
  EXPECT_TRUE(digits(last.substr(second + 1))) << last;
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, TrackTest,
    ::testing::Values(Case{"opus", "opus", "a.ogg", "audio:opus", "audio/ogg", false, false},
                      Case{"vp8", "vp8", "v.webm", "video:vp8", "video/webm", true, true},
                      Case{"vp9", "vp9", "v9.webm", "video:vp9", "video/webm", false, false},
                      Case{"h264", "h264", "h.mp4", "video:h264", "video/mp4", false, true}),
    [](const auto& info) { return info.param.track + (info.param.unpublish ? "_unpublished" : "_stopped"); });

// A dropped signalling connection is resumed; the writers are marked disconnected and back, and the
// job records on.
TEST_F(TrackTest, SurvivesSignallingDrop) {
  ASSERT_TRUE(Exec("add judy vp8").starts_with("ok"));
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(sim_->TrackSID("judy", "vp8"));
  t->mutable_file()->set_filepath(out_.str() + "/d.webm");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, 7s, [this] {
    EXPECT_TRUE(WaitRunning(2.0));
    EXPECT_TRUE(Exec("drop *").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_GE(sim_->Resumes("recorder-" + id_), 1);
  auto probe = ProbeFile(out_.str() + "/d.webm");
  EXPECT_EQ(probe.codecs(), std::vector<std::string>{"video:vp8"}) << probe.json.dump();
  EXPECT_GT(probe.duration(), 5.0) << probe.json.dump();
  EXPECT_TRUE(Decodes(out_.str() + "/d.webm"));
}

// The sender's timestamps jump back: the frames that would go before the ones written are dropped,
// and once the track moves forward again a key frame is asked for (the frames after the gap refer to
// pictures the file never got).
TEST_F(TrackTest, KeyFrameIsAskedForAfterFramesWentBackwards) {
  ASSERT_TRUE(Exec("add kate vp8").starts_with("ok"));
  const std::string sid = sim_->TrackSID("kate", "vp8");
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(sid);
  t->mutable_file()->set_filepath(out_.str() + "/b.webm");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  int before = -1, after = -1;
  auto info = RunJob(conf, 7s, [&] {
    EXPECT_TRUE(WaitRunning(3.0));
    before = sim_->KeyFrameRequests("recorder-" + id_, sid);
    EXPECT_TRUE(sim_->RewindTrack("recorder-" + id_, sid, 500ms));
    EXPECT_TRUE(tolvar::testing::WaitUntil(
        [&] { return sim_->KeyFrameRequests("recorder-" + id_, sid) > before; }, 30s));
    after = sim_->KeyFrameRequests("recorder-" + id_, sid);
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_GE(before, 0);
  EXPECT_GT(after, before);
  auto probe = ProbeFile(out_.str() + "/b.webm");
  EXPECT_EQ(probe.codecs(), std::vector<std::string>{"video:vp8"}) << probe.json.dump();
  EXPECT_TRUE(Decodes(out_.str() + "/b.webm"));
}

// The server ends the session and asks for a full rejoin: the job goes on into the same file (new
// peer connection, new track for the same publication) until it is stopped.
TEST_F(RealCameraTrackTest, FullRejoinContinuesTheFile) {
  ASSERT_TRUE(Exec("add judy vp8").starts_with("ok"));
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(sim_->TrackSID("judy", "vp8"));
  t->mutable_file()->set_filepath(out_.str() + "/r.webm");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, 10s, [this] {
    ASSERT_TRUE(WaitRunning(2.0));
    EXPECT_TRUE(Exec("leave * reconnect").starts_with("ok"));
  });
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(sim_->Joins("recorder-" + id_), 2);
  const std::string path = out_.str() + "/r.webm";
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), std::vector<std::string>{"video:vp8"}) << probe.json.dump();
  // It used to end a second after the leave.
  EXPECT_GT(probe.duration(), 8.0) << probe.json.dump();
  EXPECT_TRUE(Decodes(path));
  // The picture moves after the rejoin.
  const double d = probe.duration();
  EXPECT_GT(FrameDifference(path, d - 3.0, d - 1.0), 1.0);
}

// A stop over the bus: every output ends with the recorded end (not later, filled with silence the
// publisher never sent), and the audio carries the publisher's sound up to the stop. The
// microphones send a steady tone here, so digital silence at the end was made by the recorder.
struct EndCase {
  std::string name;
  bool participant;  // a participant job (MP4, AAC and H.264) rather than a track job (OGG)
  std::string impair;  // network faults on the microphone's way (the jitter buffer then waits for gaps;
                       // with loss=1 nothing more comes, and its writer drains until a read times out)
  bool muteCamera = false;  // the camera is muted: the video is the test picture from then on
};

class StopTest : public RoomJobTest, public ::testing::WithParamInterface<EndCase> {
 public:
  StopTest() { simConfig_.audio_marker = false; }
};

TEST_P(StopTest, OutputsEndAtTheStop) {
  const auto& c = GetParam();
  ASSERT_TRUE(Exec(std::string("add olga ") + (c.participant ? "vp8,opus" : "opus")).starts_with("ok"));
  auto req = Request();
  std::string path = out_.str() + (c.participant ? "/end.mp4" : "/end.ogg");
  if (c.participant) {
    auto* p = req.mutable_participant();
    p->set_room_name("room");
    p->set_identity("olga");
    auto* f = p->add_file_outputs();
    f->set_file_type(orvanta::MP4);
    f->set_filepath(path);
  } else {
    auto* t = req.mutable_track();
    t->set_room_name("room");
    t->set_track_id(sim_->TrackSID("olga", "opus"));
    t->mutable_file()->set_filepath(path);
  }
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  std::function<void()> during;
  if (!c.impair.empty())
    during = [&] {
      ASSERT_TRUE(WaitRunning(1.0));
      EXPECT_EQ(Exec("impair recorder-" + id_ + " opus " + c.impair), "ok");
      if (c.muteCamera) {
        EXPECT_TRUE(Exec("mute olga vp8").starts_with("ok"));
      }
    };
  auto info = RunJob(conf, 6s, during);
  ASSERT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  ASSERT_EQ(info.file_results_size(), 1);
  const auto& file = info.file_results(0);
  const double recorded = static_cast<double>(file.ended_at() - file.started_at()) / 1e9;
  for (std::string type : {"audio", "video"}) {
    if (type == "video" && !c.participant) continue;
    SCOPED_TRACE(type);
    auto packets = ProbePackets(path, type);
    ASSERT_GT(packets.size(), 2u);
    const double end = packets.back().pts + (packets.back().pts - packets[packets.size() - 2].pts);
    // 0.2 s on a machine of normal speed; a slow one (sanitizers, load) stretches it.
    const double tolerance = 0.2 * TimeScale();
    EXPECT_NEAR(end, recorded, tolerance) << "recorded " << recorded << " s";
    if (type != "audio" || c.participant) continue;
    // Opus codes digital silence in 3 bytes; the steady tone never.
    double silentTail = 0;
    for (auto it = packets.rbegin(); it != packets.rend() && it->size <= 3; ++it) silentTail = end - it->pts;
    EXPECT_LT(silentTail, tolerance) << "recorded " << recorded << " s, audio ends at " << end << " s";
  }
  EXPECT_TRUE(Decodes(path));
}

INSTANTIATE_TEST_SUITE_P(Ends, StopTest, ::testing::Values(EndCase{"track_ogg", false, ""},
                                           EndCase{"participant_mp4_lossy", true, "loss=0.05 jitter=0-30 reorder"},
                                           EndCase{"participant_mp4_muted_and_cut", true, "loss=1", true}),
                         [](const auto& info) { return info.param.name; });

// A stop while the job joins a server that accepted the connection and never answers: the join
// ends at once with "canceled" instead of waiting for the server.
TEST_F(TrackTest, StopCutsAJoinToASilentServerShort) {
  ASSERT_TRUE(Exec("add lars opus").starts_with("ok"));
  ASSERT_EQ(Exec("stall 1"), "ok");
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(sim_->TrackSID("lars", "opus"));
  t->mutable_file()->set_filepath(out_.str() + "/s.ogg");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto ctx = tolvar::Context::Background().WithCancel();
  auto callbacks = std::make_shared<gstreamer::Callbacks>();
  auto made = std::async(std::launch::async, [&] { return NewSDKSource(ctx, *conf, callbacks, std::make_shared<TrackEvents>()); });
  // The simulator holds the connection: the join waits for its first response.
  EXPECT_TRUE(tolvar::testing::WaitUntil([&] { return sim_->StalledConnections() > 0; }, 10s));
  ctx.Cancel();
  if (made.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the join is still blocked";
    sim_.reset();  // unblocks it
    made.wait();
    return;
  }
  auto source = made.get();
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().code(), code::kCanceled) << source.error().text();
}

TEST_F(TrackTest, VideoToWebSocketIsRefused) {
  ASSERT_TRUE(Exec("add dave vp8").starts_with("ok"));
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(sim_->TrackSID("dave", "vp8"));
  t->set_websocket_url("ws://127.0.0.1:9/audio");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, 5s);
  EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info.error(), "format websocket incompatible with codec video/vp8");
}

TEST_F(TrackTest, MissingTrackIsNotFound) {
  ASSERT_TRUE(Exec("add erin opus").starts_with("ok"));
  auto req = Request();
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id("TR_doesnotexist");
  t->mutable_file()->set_filepath(out_.str() + "/x.ogg");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto info = RunJob(conf, std::nullopt);
  EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info.error(), "track TR_doesnotexist not found");
}

}  // namespace
}  // namespace tolvar::source::sdk::testing
