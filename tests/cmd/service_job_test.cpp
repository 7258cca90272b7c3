// One web job through a running service, driven with tolvarctl as an operator would: the start
// is claimed and registered before any handler exists, the handler comes up, the job becomes
// ACTIVE and is listed, "tolvarctl stop" ends it COMPLETE with its file, the CPU figures follow,
// and SIGTERM then ends the idle service with status 0.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

TEST_F(ServiceTest, WebJobEndToEnd) {
  const int health = FreePort();
  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), "", health);
  const std::string id = "TV_e2e_job";
  const std::string file = tmp_->str() + "/out/job.mp4";

  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                              file, "--id", id});
  ASSERT_EQ(started.status, 0) << started.out << svc.Log();
  auto answer = ParseInfo(started.out);
  ASSERT_TRUE(answer) << started.out;
  EXPECT_EQ(answer->tolvar_id(), id);
  EXPECT_EQ(answer->status(), orvanta::TOLVAR_STARTING);

  // Registered with the media server before the handler was started.
  auto events = media_->EventsOf(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().method, "CreateTolvar");
  EXPECT_FALSE(events.front().handlerSocketExisted);
  EXPECT_NE(svc.Log().find("request validated"), std::string::npos);

  auto active = media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s);
  ASSERT_TRUE(active) << svc.Log();

  CtlResult listed = Ctl(redis_->address(), {"list"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  auto nodes = ParseList(listed.out);
  ASSERT_EQ(nodes.size(), 1u) << listed.out;
  EXPECT_EQ(nodes.begin()->second, std::vector<std::string>{id});

  // The health document names the running job with its request record.
  auto doc = nlohmann::json::parse(
      RunCommand({"curl", "-s", "http://127.0.0.1:" + std::to_string(health) + "/any/path"}), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << doc;
  EXPECT_TRUE(doc["CpuLoad"].is_number()) << doc;
  EXPECT_EQ(doc[id]["Web"]["url"], PageURL("tone.html")) << doc;
  EXPECT_EQ(doc[id]["Web"]["file_outputs"][0]["filepath"], file) << doc;

  // A job without stream outputs refuses stream changes; the refusal reaches the operator.
  int updateStatus = -1;
  std::string refused = RunCommand({"sh", "-c",
                                    kTolvarctl + " --redis " + redis_->address() + " update-stream " + id +
                                        " --add rtmp://127.0.0.1:1935/live/key 2>&1"},
                                   &updateStatus);
  EXPECT_NE(updateStatus, 0) << refused;
  EXPECT_NE(refused.find("non-streaming"), std::string::npos) << refused;

  std::this_thread::sleep_for(3s);
  CtlResult stopped = Ctl(redis_->address(), {"stop", id});
  ASSERT_EQ(stopped.status, 0) << stopped.out;

  auto complete = media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s);
  ASSERT_TRUE(complete) << svc.Log();
  ASSERT_EQ(complete->file_results_size(), 1);
  EXPECT_EQ(complete->file_results(0).location(), file);
  EXPECT_GT(complete->file_results(0).size(), 0);
  EXPECT_GT(ProbeDuration(file), 2.0);
  // The final record is the last status sent for the job.
  orvanta::TolvarStatus last = orvanta::TOLVAR_STARTING;
  for (const auto& e : media_->EventsOf(id))
    if (e.method == "UpdateTolvar") last = e.info.status();
  EXPECT_EQ(last, orvanta::TOLVAR_COMPLETE);
  ASSERT_TRUE(media_->WaitForMetrics(id, 15s)) << svc.Log();
  for (const auto& e : media_->EventsOf(id)) {
    if (e.method == "UpdateMetrics") {
      EXPECT_GT(e.metrics.max_cpu_usage(), 0);
    }
  }

  // Once the job has ended it is no longer listed.
  ASSERT_TRUE(WaitUntil([&] { return ParseList(Ctl(redis_->address(), {"list"}).out).begin()->second.empty(); }, 10s));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(20s), 0) << svc.Log();
}

// The handler is this very executable. Once it is gone from disk (removed or replaced since the
// service started) and no "tolvar" is on the search path, a job fails with an internal error, the
// start is answered with that record, and the service drains and exits 0.
TEST_F(ServiceTest, MissingHandlerExecutableDrainsTheService) {
  const std::string copy = tmp_->str() + "/bin/tolvar";
  std::filesystem::create_directories(tmp_->str() + "/bin");
  std::filesystem::copy_file(kTolvar, copy);
  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), "", 0, copy);
  std::filesystem::remove(copy);

  const std::string id = "TV_e2e_missing";
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                              tmp_->str() + "/missing.mp4", "--id", id});
  ASSERT_EQ(started.status, 0) << started.out << svc.Log();
  auto answer = ParseInfo(started.out);
  ASSERT_TRUE(answer) << started.out;
  EXPECT_EQ(answer->status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(answer->error(), "internal error");
  EXPECT_EQ(answer->error_code(), 500);
  auto failed = media_->WaitForStatus(id, orvanta::TOLVAR_FAILED, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_code(), 500);
  EXPECT_EQ(svc.Finish(20s), 0) << svc.Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
