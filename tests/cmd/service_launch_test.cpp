// How the service starts handlers: what a handler and everything it starts can read of the
// service's secrets (nothing: their environments are allow-listed and the inputs travel on a
// descriptor), and requests far beyond one environment string (128 KiB): too many or too long URLs
// are refused as invalid fields, a large valid one runs, and neither stops the node; and who may
// talk to the service on its IPC socket.
#include <google/protobuf/util/json_util.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "pipeline/sink/storage_peers.h"
#include "service_fixture.h"
#include "types/fd.h"

namespace tolvar::cmdtest {
namespace {

class LaunchTest : public ServiceTest {};

// tolvarctl with its error text in the output.
CtlResult RunCommandResult(const std::string& redis, const std::vector<std::string>& args) {
  std::string cmd = kTolvarctl + " --redis " + redis;
  for (const auto& a : args) cmd += " '" + a + "'";
  CtlResult r;
  r.out = RunCommand({"sh", "-c", cmd + " 2>&1"}, &r.status);
  return r;
}

// The job's handler among the service's children, once it runs.
pid_t handlerOf(pid_t service) {
  for (const auto& p : ProcessesBelow(service))
    if (p.ppid == service && p.cmdline.find("run-handler") != std::string::npos) return p.pid;
  return 0;
}

TEST_F(LaunchTest, NoSecretInAnyEnvironmentOfHandlerOrBrowser) {
  const std::string apiSecret = "apisecret-7Yq2", bodyMarker = "bodymarker-K3vP", awsSecret = "awssecret-Z9wR",
                    requestMarker = "requestmarker-Q5tN";
  // The configuration comes in the environment, as many deployments pass it; it carries the API
  // secret and a marker of its own.
  const std::string body = "redis:\n  address: " + redis_->address() +
                           "\ncluster_id: c1\nhealth_port: 0\ntemplate_port: 0\nlogging:\n  level: debug\n"
                           "cpu_cost:\n  web_cpu_cost: 0.1\n  max_cpu_utilization: 1\napi_key: key\napi_secret: " +
                           apiSecret + "\nws_url: ws://127.0.0.1:1/" + bodyMarker + "\n";
  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), "", 0, kTolvar,
                     {{"TOLVAR_CONFIG_BODY", body}, {"ORVANTA_API_SECRET", apiSecret},
                      {"AWS_SECRET_ACCESS_KEY", awsSecret}});
  const std::string id = "TV_env_job";
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web",
                                              PageURL("tone.html") + "?m=" + requestMarker, "--file",
                                              tmp_->str() + "/env.mp4", "--id", id});
  ASSERT_EQ(started.status, 0) << started.out << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();

  const pid_t handler = handlerOf(svc.pid());
  ASSERT_GT(handler, 0);
  std::vector<ProcInfo> procs = ProcessesBelow(handler);
  bool browser = false;
  for (const auto& p : procs) browser = browser || p.comm.find("chrom") != std::string::npos;
  EXPECT_TRUE(browser) << "no browser below the handler";
  procs.push_back({handler, svc.pid(), "handler", ""});
  for (const auto& p : procs) {
    const std::string environ = ProcFile(p.pid, "environ");
    for (const std::string& secret : {apiSecret, bodyMarker, awsSecret, requestMarker, std::string("TOLVAR_CONFIG_BODY="),
                                      std::string("TOLVAR_HANDLER_CONFIG="), std::string("TOLVAR_HANDLER_REQUEST="),
                                      std::string("ORVANTA_API_SECRET=")})
      EXPECT_EQ(environ.find(secret), std::string::npos) << secret << " in the environment of " << p.comm << " ("
                                                          << p.pid << ")";
  }
  // The handler still got what it needs: it runs and reports to the service.
  ASSERT_EQ(Ctl(redis_->address(), {"stop", id}).status, 0);
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s)) << svc.Log();
}

// A handler runs without transparent huge pages, and so do the browser and display server it starts:
// the H.264 encoder asks for huge pages on its frame buffers, each resident whole however little of
// it the encoder touches.
TEST_F(LaunchTest, HandlerAndItsChildrenRunWithoutTransparentHugePages) {
  ServiceProcess svc(redis_->address(), "c1", tmp_->str());
  const std::string id = "TV_thp_job";
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                              tmp_->str() + "/thp.mp4", "--id", id});
  ASSERT_EQ(started.status, 0) << started.out << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();
  const pid_t handler = handlerOf(svc.pid());
  ASSERT_GT(handler, 0);
  std::vector<ProcInfo> procs = ProcessesBelow(handler);
  EXPECT_FALSE(procs.empty()) << "nothing started below the handler";
  procs.push_back({handler, svc.pid(), "handler", ""});
  for (const auto& p : procs) {
    const std::string status = ProcFile(p.pid, "status");
    if (status.empty()) continue;  // ended since the listing
    EXPECT_NE(status.find("THP_enabled:\t0"), std::string::npos) << p.comm << " (" << p.pid << "):\n" << status;
  }
  ASSERT_EQ(Ctl(redis_->address(), {"stop", id}).status, 0);
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s)) << svc.Log();
}

TEST_F(LaunchTest, RequestsBeyondOneEnvironmentStringAreRefusedOrRun) {
  ServiceProcess svc(redis_->address(), "c1", tmp_->str());
  auto writeRequest = [&](const std::string& name, const rpc::StartTolvarRequest& req) {
    std::string json;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(req, &json).ok());
    EXPECT_GT(json.size(), 128u * 1024);
    const std::string path = tmp_->str() + "/" + name + ".json";
    std::ofstream(path) << json;
    return path;
  };
  auto streamJob = [&](const std::string& id, int urls, size_t keyLength) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    req.mutable_web()->set_url(PageURL("tone.html"));
    auto* stream = req.mutable_web()->add_stream_outputs();
    // Nothing listens on port 1: the job may fail, but only once it runs.
    for (int i = 0; i < urls; ++i)
      stream->add_urls("rtmp://127.0.0.1:1/live/" + std::to_string(i) + std::string(keyLength, 'k'));
    return req;
  };

  struct Case {
    std::string name;
    rpc::StartTolvarRequest req;
    std::string refusal;  // empty: the job runs
  };
  rpc::StartTolvarRequest longURL;
  longURL.set_tolvar_id("TV_big_url");
  longURL.mutable_web()->set_url(PageURL("tone.html") + "?pad=" + std::string(2 << 20, 'x'));
  longURL.mutable_web()->add_file_outputs()->set_filepath(tmp_->str() + "/big_url.mp4");
  const std::vector<Case> cases = {
      {"many_urls", streamJob("TV_big_many", 10000, 16), "request has missing or invalid field: stream urls"},
      {"long_url", longURL, "request has missing or invalid field: web url"},
      {"large_valid", streamJob("TV_big_valid", 50, 3000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CtlResult r;
    r.out = RunCommand({"sh", "-c",
                        kTolvarctl + " --redis " + redis_->address() + " --cluster c1 start --request " +
                            writeRequest(c.name, c.req) + " 2>&1"},
                       &r.status);
    if (!c.refusal.empty()) {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << svc.Log();
    auto info = ParseInfo(r.out);
    ASSERT_TRUE(info) << r.out;
    EXPECT_EQ(info->status(), orvanta::TOLVAR_STARTING) << r.out;
    (void)Ctl(redis_->address(), {"stop", c.req.tolvar_id()});
    EXPECT_TRUE(WaitUntil([&] { return ParseList(Ctl(redis_->address(), {"list"}).out).begin()->second.empty(); }, 60s))
        << svc.Log();
  }
  EXPECT_EQ(svc.Log().find("Argument list too long"), std::string::npos) << svc.Log();
  // None of them stopped the node.
  EXPECT_TRUE(svc.Running());
  EXPECT_EQ(svc.Log().find("shutting down"), std::string::npos) << svc.Log();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
}

// Any process of the service's user can reach the service socket; only the service's own handlers
// are heard. A forged internal failure from elsewhere would otherwise drain the node.
TEST_F(LaunchTest, ForeignProcessIsNotHeardOnTheServiceSocket) {
  ServiceProcess svc(redis_->address(), "c1", tmp_->str());
  std::string serviceDir;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_->str()))
    if (entry.path().filename().string().rfind("NE_", 0) == 0) serviceDir = entry.path().string();
  ASSERT_FALSE(serviceDir.empty());
  int status = -1;
  std::string out = RunCommand({IPC_PEER, "service", serviceDir, "500"}, &status);
  EXPECT_EQ(status, 3) << out;
  EXPECT_TRUE(WaitUntil([&] { return svc.Log().find("refused IPC connection") != std::string::npos; }, 10s))
      << svc.Log();
  EXPECT_EQ(svc.Log().find("shutting down"), std::string::npos) << svc.Log();
  // Still taking jobs.
  const std::string id = "TV_after_intruder";
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                              tmp_->str() + "/after.mp4", "--id", id});
  ASSERT_EQ(started.status, 0) << started.out << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();
  ASSERT_EQ(Ctl(redis_->address(), {"stop", id}).status, 0);
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s)) << svc.Log();
}

std::set<std::string> jobDirs(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    if (entry.path().filename().string().rfind("TVH_", 0) == 0) out.insert(entry.path().filename().string());
  return out;
}

// A finished job leaves no directory behind; a failed one keeps it for diagnosis until it is older
// than the retention, unless a running handler still holds it.
TEST_F(LaunchTest, JobDirectoriesGoWithSuccessAndFailedOnesAreKeptThenSwept) {
  namespace fs = std::filesystem;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const char* name : {"TVH_old", "TVH_held", "TVH_recent"}) fs::create_directories(tmp_->path() / name);
  std::ofstream(tmp_->path() / "TVH_old" / "chrome.log") << "left";
  fs::last_write_time(tmp_->path() / "TVH_old", old);
  fs::last_write_time(tmp_->path() / "TVH_held", old);
  UniqueFd held(::open((tmp_->path() / "TVH_held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), "job_dir_retention: 168h\n");
  const std::set<std::string> before = {"TVH_held", "TVH_recent"};

  const std::string ok = "TV_dir_ok";
  ASSERT_EQ(Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                    tmp_->str() + "/ok.mp4", "--id", ok})
                .status,
            0)
      << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(ok, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();
  EXPECT_EQ(jobDirs(tmp_->str()).size(), before.size() + 1);  // the sweep ran at the start
  ASSERT_EQ(Ctl(redis_->address(), {"stop", ok}).status, 0);
  ASSERT_TRUE(media_->WaitForStatus(ok, orvanta::TOLVAR_COMPLETE, 60s)) << svc.Log();
  EXPECT_TRUE(WaitUntil([&] { return jobDirs(tmp_->str()) == before; }, 20s)) << svc.Log();

  // Nothing serves on port 1: the page does not load and the job fails.
  const std::string bad = "TV_dir_failed";
  (void)Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", "http://127.0.0.1:1/", "--file",
                                tmp_->str() + "/bad.mp4", "--id", bad});
  ASSERT_TRUE(media_->WaitForStatus(bad, orvanta::TOLVAR_FAILED, 60s)) << svc.Log();
  ASSERT_TRUE(WaitUntil([&] { return ParseList(Ctl(redis_->address(), {"list"}).out).begin()->second.empty(); }, 30s));
  auto after = jobDirs(tmp_->str());
  EXPECT_EQ(after.size(), before.size() + 1) << svc.Log();
  for (const auto& name : before) EXPECT_TRUE(after.count(name)) << name;
}

// The service is killed outright 10 s into a web job that uploads an MP4: the handler ends the job
// in order all the same (file finished and uploaded) and reports its final record to the media
// server itself, retrying it through an outage of the media server. A service started meanwhile does not take the id the orphaned handler still runs.
TEST_F(LaunchTest, ServiceKilledMidJobTheHandlerFinishesUploadsAndReports) {
  // Orphans come to this process: the held handler's process group then keeps a parent outside it
  // in the session, so the kernel does not hang it up (SIGHUP) when its service dies.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoSubreaper {
    ~NoSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } noSubreaper;
  auto s3 = StartS3Peer();
  ASSERT_GT(s3->port(), 0);
  const std::string storage = S3EmulatorYaml(s3->port());
  auto svc = std::make_unique<ServiceProcess>(redis_->address(), "c1", tmp_->str(), storage);
  // Its own id: the recording is staged under the service's shared staging root by id, and two
  // suites running side by side must not share (and remove) each other's files.
  const std::string id = "TV_crash_job_" + std::to_string(getpid());
  CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                              "crash/rec.mp4", "--id", id});
  ASSERT_EQ(started.status, 0) << started.out << svc->Log();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc->Log();
  std::this_thread::sleep_for(10s);  // the recording's length, not a wait for an event
  const pid_t handler = handlerOf(svc->pid());
  ASSERT_GT(handler, 0);

  // Held still while a new service comes up, so the id is certainly still running.
  ASSERT_EQ(kill(handler, SIGSTOP), 0);
  svc->Signal(SIGKILL);
  EXPECT_EQ(svc->Finish(10s), -1);
  // Kept (not removed) until the test ends: the orphaned handler goes on writing to its log.
  auto first = std::move(svc);
  auto second = std::make_unique<ServiceProcess>(redis_->address(), "c1", tmp_->str(), storage);
  CtlResult again = RunCommandResult(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"),
                                                         "--file", "crash/again.mp4", "--id", id, "--timeout", "5"});
  EXPECT_NE(again.status, 0) << again.out << second->Log();
  // The media server is out longer than a service's own exit grace when the final record comes:
  // the handler keeps it and retries until it is taken.
  media_->RefuseUpdates(id);
  ASSERT_EQ(kill(handler, SIGCONT), 0);
  auto finalRefused = [&] {
    for (const auto& e : media_->RefusedEvents())
      if (e.info.status() == orvanta::TOLVAR_COMPLETE) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(finalRefused, 90s)) << first->Log();
  std::this_thread::sleep_for(15s);  // the outage's length, not a wait for an event
  ASSERT_EQ(waitpid(handler, nullptr, WNOHANG), 0) << "the orphaned handler gave up its final record";
  media_->RefuseUpdates("");

  auto done = media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 90s);
  ASSERT_TRUE(done) << first->Log() << second->Log();
  EXPECT_EQ(done->details(), "service ended; job finished by its handler");
  ASSERT_EQ(done->file_results_size(), 1);
  EXPECT_GT(done->file_results(0).size(), 0);
  const std::string local = tmp_->str() + "/downloaded.mp4";
  ASSERT_EQ(Download(s3->url() + "/bucket/crash/rec.mp4", local), 200);
  EXPECT_GE(ProbeDuration(local), 9.0);
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return waitpid(handler, &status, WNOHANG) == handler; }, 30s))
      << "the orphaned handler did not exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The second service never claimed the running id.
  EXPECT_EQ(second->Log().find("request received"), std::string::npos) << second->Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
