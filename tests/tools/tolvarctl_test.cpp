// tolvarctl drives every job kind from flags alone: a real service process on a private Redis, the
// room simulator with one publisher, the template server for the layout page, the S3 emulator for
// uploads, and a "tolvarctl watch" child whose readable lines and "status" answers are checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cmd/service_fixture.h"
#include "pipeline/sink/storage_peers.h"
#include "server/templates_server.h"
#include "sim_room.h"
#include "templates/templates.h"

namespace tolvar::cmdtest {
namespace {

namespace fs = std::filesystem;

class TolvarctlTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    roomsim::SimConfig sim;
    sim.api_key = "ctl-key";
    sim.api_secret = "ctl-secret-for-the-simulated-room";
    auto room = roomsim::SimRoom::Start(sim);
    ASSERT_TRUE(room.ok()) << room.error().text();
    room_ = std::move(room).value();
    ASSERT_TRUE(room_->Execute("add alice vp8,opus").starts_with("ok"));
    s3_ = StartS3Peer();
    ASSERT_GT(s3_->port(), 0);
    auto templates = server::TemplatesServer::Start(0, templates::Files());
    ASSERT_TRUE(templates.ok()) << templates.error().text();
    templates_ = std::move(templates).value();
    service_ = std::make_unique<ServiceProcess>(
        redis_->address(), "c1", tmp_->str(),
        fmt::format("api_key: {}\napi_secret: {}\nws_url: {}\ntemplate_base: http://localhost:{}/\n", sim.api_key,
                    sim.api_secret, room_->URL(), templates_->port()));
    // The storage file names the emulator once; jobs pick it by name.
    storageFile_ = tmp_->str() + "/storage.yaml";
    std::ofstream(storageFile_) << "storage:\n  emulator:\n" << S3EmulatorYaml(s3_->port(), 4);
  }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      service_->Finish(60s);
    }
    service_.reset();
    templates_.reset();
    room_.reset();
    s3_.reset();
    ServiceTest::TearDown();
  }

  // Starts a job from `flags`, lets it record for a few seconds, stops it and returns its final record.
  orvanta::TolvarInfo Record(const std::string& name, std::vector<std::string> flags) {
    // Job ids name staging directories: unique to this process, so suites running side by side on
    // one machine never share one.
    const std::string id = name + "_" + std::to_string(getpid());
    std::vector<std::string> args = {"--cluster", "c1", "start", "--id", id};
    args.insert(args.end(), flags.begin(), flags.end());
    CtlResult started = Ctl(redis_->address(), args);
    EXPECT_EQ(started.status, 0) << started.out << service_->Log();
    auto active = media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 60s);
    EXPECT_TRUE(active.has_value()) << service_->Log();
    if (!active) return {};
    std::this_thread::sleep_for(3s);  // media to record, not a timing assertion
    CtlResult stopped = Ctl(redis_->address(), {"stop", id});
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    auto done = media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 90s);
    EXPECT_TRUE(done.has_value()) << service_->Log();
    return done.value_or(orvanta::TolvarInfo());
  }


  std::unique_ptr<roomsim::SimRoom> room_;
  std::unique_ptr<tolvar::testing::NodePeer> s3_;
  std::unique_ptr<server::TemplatesServer> templates_;
  std::unique_ptr<ServiceProcess> service_;
  std::string storageFile_;
};

TEST_F(TolvarctlTest, EveryJobKindFromFlags) {
  const std::string room = room_->Config().room;
  const std::string audio = room_->TrackSID("alice", "opus");
  const std::string video = room_->TrackSID("alice", "vp8");
  const std::string out = tmp_->str() + "/out";
  const std::string s3Port = std::to_string(s3_->port());
  const std::vector<std::string> s3 = {"--s3-bucket", "bucket", "--s3-region", "us-east-1", "--s3-endpoint",
                                       "http://127.0.0.1:" + s3Port, "--s3-access-key", "S3RVER", "--s3-secret",
                                       "S3RVER", "--s3-path-style"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Participant into a local MP4.
  {
    auto info = Record("TV_ctl_participant", {"--participant", room, "alice", "--file", out + "/participant.mp4"});
    ASSERT_EQ(info.file_results_size(), 1);
    EXPECT_GT(ProbeDuration(info.file_results(0).location()), 2.0) << info.file_results(0).location();
    EXPECT_EQ(info.participant().identity(), "alice");
  }
  // Track composite into HLS segments with a live playlist, uploaded by S3 flags.
  {
    auto info = Record("TV_ctl_composite", with({"--track-composite", room, "--audio", audio, "--video", video,
                                                 "--segments", "ctl/composite/seg", "--live-playlist", "live.m3u8",
                                                 "--segment-duration", "1", "--preset", "H264_720P_30"},
                                                s3));
    ASSERT_EQ(info.segment_results_size(), 1);
    const auto& seg = info.segment_results(0);
    EXPECT_GE(seg.segment_count(), 2);
    EXPECT_NE(seg.live_playlist_location().find("bucket"), std::string::npos) << seg.live_playlist_location();
    EXPECT_NE(GetText(s3_->url() + "/bucket/ctl/composite/index.m3u8").find("#EXTM3U"), std::string::npos);
    EXPECT_EQ(info.track_composite().audio_track_id(), audio);
  }
  // Track copied into OGG, uploaded to the storage named in the storage file.
  {
    auto info = Record("TV_ctl_track", {"--track", room, audio, "--file", "ctl/track.ogg", "--storage", "emulator",
                                        "--storage-file", storageFile_});
    ASSERT_EQ(info.file_results_size(), 1);
    EXPECT_NE(info.file_results(0).location().find("bucket"), std::string::npos) << info.file_results(0).location();
    EXPECT_GT(info.file_results(0).size(), 1000);
  }
  // Room composite with a layout, a file and images every second.
  {
    auto info = Record("TV_ctl_room", {"--room-composite", room, "--layout", "grid", "--file", out + "/room.mp4",
                                       "--images", out + "/room-img/frame", "--interval", "1s"});
    ASSERT_EQ(info.file_results_size(), 1);
    EXPECT_GT(ProbeDuration(info.file_results(0).location()), 2.0);
    ASSERT_EQ(info.image_results_size(), 1);
    EXPECT_GE(info.image_results(0).image_count(), 2);
    EXPECT_EQ(info.room_composite().layout(), "grid");
  }
  // Web page, audio only.
  {
    auto info = Record("TV_ctl_web", {"--web", PageURL("tone.html"), "--audio-only", "--file", out + "/web.ogg"});
    ASSERT_EQ(info.file_results_size(), 1);
    EXPECT_GT(ProbeDuration(info.file_results(0).location()), 2.0);
  }
}

TEST_F(TolvarctlTest, RefusesFlagsThatDoNotGoTogether) {
  const std::string room = room_->Config().room;
  const std::vector<std::vector<std::string>> cases = {
      {"--file", "x.mp4"},                                                      // no kind
      {"--web", "http://localhost/", "--track", room, "T", "--file", "x.mp4"},  // two kinds
      {"--web", "http://localhost/"},                                           // no output
      {"--track", room, "T", "--segments", "p"},                                // track writes one file
      {"--track-composite", room, "--file", "x.mp4"},                           // no track
      {"--room-composite", room, "--layout", "mosaic", "--file", "x.mp4"},      // unknown layout
      {"--participant", room, "alice", "--preset", "H265", "--file", "x.mp4"},  // unknown preset
      {"--web", "http://localhost/", "--file", "x.mp4", "--storage", "nowhere", "--storage-file", storageFile_},
  };
  for (const auto& flags : cases) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), flags.begin(), flags.end());
    CtlResult r = Ctl(redis_->address(), args);
    EXPECT_NE(r.status, 0) << fmt::format("{}", fmt::join(flags, " "));
  }
}

TEST_F(TolvarctlTest, WatchPrintsReadableLinesAndAnswersStatus) {
  // Each status record goes to one status server: the watcher is the only one here.
  media_.reset();
  const std::string lines = tmp_->str() + "/watch.out";
  SpawnOptions opts;
  opts.argv = {kTolvarctl, "--redis", redis_->address(), "watch"};
  opts.stdout_path = lines;
  opts.stderr_path = tmp_->str() + "/watch.err";
  opts.die_with_parent = true;
  auto watcher = ChildProcess::Spawn(opts);
  ASSERT_TRUE(watcher.ok()) << watcher.error().text();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(lines).find("watching") != std::string::npos; }, 15s));
  auto printed = [&](const std::string& what) {
    return WaitUntil([&] { return ReadFile(lines).find(what) != std::string::npos; }, 60s);
  };

  const std::string id = "TV_ctl_watched_" + std::to_string(getpid());
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--id", id, "--track", room_->Config().room,
                                              room_->TrackSID("alice", "opus"), "--file", tmp_->str() + "/watched.ogg"});
  ASSERT_EQ(started.status, 0) << started.out;
  ASSERT_TRUE(printed(id + " ACTIVE")) << ReadFile(lines) << service_->Log();
  CtlResult running = Ctl(redis_->address(), {"status", id});
  EXPECT_EQ(running.status, 0) << running.out;
  EXPECT_NE(running.out.find(id + " ACTIVE"), std::string::npos) << running.out;
  std::this_thread::sleep_for(2s);  // media to record, not a timing assertion
  ASSERT_EQ(Ctl(redis_->address(), {"stop", id}).status, 0);
  ASSERT_TRUE(printed(id + " COMPLETE")) << ReadFile(lines) << service_->Log();

  // time, id, status, elapsed, and the bytes written once there are any
  const std::string text = ReadFile(lines);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ " + id +
                                                    " COMPLETE \\d+\\.\\ds \\d+(\\.\\d)? [KM]?B")))
      << text;
  CtlResult json = Ctl(redis_->address(), {"status", id, "--json"});
  auto parsed = ParseInfo(json.out);
  ASSERT_TRUE(parsed.has_value()) << json.out;
  EXPECT_EQ(parsed->status(), orvanta::TOLVAR_COMPLETE);
  EXPECT_NE(Ctl(redis_->address(), {"status", "TV_ctl_unknown"}).status, 0);
  watcher->Signal(SIGTERM);
  EXPECT_TRUE(watcher->Wait(15s).has_value());
}

}  // namespace
}  // namespace tolvar::cmdtest
