// A handler killed outright (SIGKILL: the OOM killer, a crash) in the middle of a web job with an
// MP4 file and HLS segments, both uploaded to the S3 emulator. The service reports the job failed
// with the reason, rebuilds the cut MP4 into an ordinary one and uploads it, and the record names
// where it is; the segments the uploaded playlist already lists stay playable.
#include <signal.h>

#include <google/protobuf/util/json_util.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gstreamer/harness.h"
#include "pipeline/sink/storage_peers.h"
#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t parentOf(pid_t pid) {
  // "pid (comm) state ppid ...": the name may hold spaces, the fields after it do not.
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// The handler of this test's service (the service is the test's child, the handler the service's).
pid_t handlerOfOurService() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readAll(entry.path().string() + "/cmdline").find("run-handler") == std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (parentOf(parentOf(pid)) == getpid()) return pid;
  }
  return -1;
}

std::vector<std::string> playlistEntries(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

TEST_F(ServiceTest, KilledHandlerFailsAndItsRecordingIsSaved) {
  auto s3 = StartS3Peer();
  ASSERT_GT(s3->port(), 0);
  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), S3EmulatorYaml(s3->port()));
  const std::string id = "TV_crash_" + std::to_string(getpid());
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* web = req.mutable_web();
  web->set_url(PageURL("tone.html"));
  auto* file = web->add_file_outputs();
  file->set_file_type(orvanta::MP4);
  file->set_filepath(id + "/rec.mp4");
  auto* segments = web->add_segment_outputs();
  segments->set_filename_prefix(id + "/seg");
  segments->set_playlist_name("index.m3u8");
  segments->set_segment_duration(2);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(req, &json).ok());
  const std::string request = tmp_->str() + "/request.json";
  std::ofstream(request) << json;
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--request", request});
  ASSERT_EQ(started.status, 0) << started.out << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();
  const pid_t handler = handlerOfOurService();
  ASSERT_GT(handler, 0);

  // Some 10 s in: five 2 s segments are listed in the uploaded playlist.
  const std::string base = s3->url() + "/bucket/" + id + "/";
  ASSERT_TRUE(WaitUntil([&] { return playlistEntries(GetText(base + "index.m3u8")).size() >= 5; }, 60s))
      << GetText(base + "index.m3u8") << svc.Log();
  const auto listed = playlistEntries(GetText(base + "index.m3u8"));
  ASSERT_EQ(::kill(handler, SIGKILL), 0);

  auto failed = media_->WaitForStatus(id, orvanta::TOLVAR_FAILED, 90s);
  ASSERT_TRUE(failed) << svc.Log();
  EXPECT_EQ(failed->error(), "handler killed by signal: Killed");
  EXPECT_EQ(failed->error_code(), 500);
  ASSERT_EQ(failed->file_results_size(), 1) << failed->DebugString();
  EXPECT_EQ(failed->file_results(0).location(), base + "rec.mp4") << failed->DebugString();
  EXPECT_GT(failed->file_results(0).size(), 0);
  EXPECT_NE(failed->details().find(base + "rec.mp4"), std::string::npos) << failed->details();

  // The uploaded recording is an ordinary MP4 that plays to within 2 s of the kill.
  const std::string mp4 = tmp_->str() + "/rec.mp4";
  ASSERT_EQ(Download(base + "rec.mp4", mp4), 200);
  auto boxes = MP4TopBoxes(mp4);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.front(), "ftyp");
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moov"), boxes.end());
  EXPECT_GE(LastVideoFrameSeconds(mp4), 8.0);
  EXPECT_EQ(DecodeErrors(mp4), "");
  EXPECT_GE(ProbeDuration(mp4), 8.0);

  // Every segment listed before the kill is still there and plays.
  for (const auto& name : listed) {
    const std::string local = tmp_->str() + "/" + name.substr(name.rfind('/') + 1);
    ASSERT_EQ(Download(base + name, local), 200) << name;
    EXPECT_GT(ProbeDuration(local), 1.0) << name;
  }
  // The staged copy went once it was stored.
  EXPECT_FALSE(std::filesystem::exists("/home/tolvar/tmp/" + id + "/rec.mp4"));
  // The node goes on; it ends in order when told to.
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
