// The service's metrics and debug endpoints over real handler processes (a stand-in handler that
// serves the real IPC and registers the real handler metrics), the real process manager and IPC
// sockets, scraped and fetched over HTTP with curl; expositions checked with promtool, drawings
// rendered with dot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ipc/ipc.h"
#include "promtool.h"
#include "service/debug_service.h"
#include "service/metrics_service.h"
#include "stats/monitor.h"
#include "stats/profile.h"
#include "support/support.h"

namespace tolvar::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kStreamKey[] = "sk_live_9f8e7d6c5b4a";

class TestTolvarService : public ::ipc::TolvarService::Service {
 public:
  TestTolvarService(ProcessManager* pm, MetricsService* metrics) : pm_(pm), metrics_(metrics) {}
  grpc::Status HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                            google::protobuf::Empty*) override {
    return ipc::ToGRPCStatus(pm_->HandlerStarted(req->tolvar_id()));
  }
  // The handler waits for this call before it exits, so its last figures have been handed over by
  // the time its process ends.
  grpc::Status HandlerFinished(grpc::ServerContext*, const ::ipc::HandlerFinishedRequest* req,
                               google::protobuf::Empty*) override {
    return ipc::ToGRPCStatus(metrics_->StoreProcessEndedMetrics(req->tolvar_id(), req->metrics()));
  }

 private:
  // Both pointers are borrowed; the fixture owns the objects.
  ProcessManager* pm_;
  MetricsService* metrics_;
};

// A passive node for the monitor: it stays enabled, and a request to kill a process does nothing,
// so load on the test machine cannot end a job through it.
class NodeService : public stats::Service {
 public:
  bool IsDisabled() const override { return false; }
  void KillProcess(const std::string&, double) override {}
};

// A status of 0 means curl got no HTTP answer.
struct HTTPResult {
  int status = 0;
  std::string body;
};

// curl writes the body to a file and prints only the status code, so the two cannot mix. The file
// name is the same for each call, so calls sharing a directory must not overlap. The -g flag stops
// curl from expanding braces and brackets in the path.
HTTPResult get(int port, const std::string& path, const fs::path& dir) {
  const std::string out = (dir / "body").string();
  std::string code = testing::RunCommand(
      {"curl", "-s", "-g", "-o", out, "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path});
  std::ifstream in(out, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  return {atoi(code.c_str()), body.str()};
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_ = std::make_shared<ProcessManager>();
    metrics_ = std::make_unique<MetricsService>(pm_);
    debug_ = std::make_unique<DebugService>(pm_);
    ipcService_ = std::make_unique<TestTolvarService>(pm_.get(), metrics_.get());
    serviceDir_ = (tmp_.path() / "NE_svc").string();
    auto server = ipc::StartServiceListener(ipcService_.get(), serviceDir_);
    ASSERT_TRUE(server.ok()) << server.error().text();
    ipcServer_ = std::move(server).value();
    // Port 0 leaves the choice to the system, so parallel runs do not collide; the tests ask
    // port() for the result.
    ASSERT_TRUE(metrics_->Start(0).ok());
    ASSERT_TRUE(debug_->Start(0).ok());
  }

  // The exit callbacks made in launch() hold a raw pointer to the manager, so the handlers are
  // killed and waited for before the manager is released. The IPC server gives calls still running
  // one second before cancelling them.
  void TearDown() override {
    pm_->KillAll();
    testing::WaitUntil([&] { return pm_->GetActiveTolvarIDs().empty(); }, 10s);
    metrics_.reset();
    debug_.reset();
    ipcServer_->Shutdown(std::chrono::system_clock::now() + 1s);
    pm_.reset();
  }

  pid_t launch(const std::string& id) {
    const std::string jobDir = (tmp_.path() / ("TVH_" + id)).string();
    SpawnOptions cmd;
    cmd.argv = {FAKE_HANDLER};
    auto env = CurrentEnvironment();
    env["FAKE_SERVICE_DIR"] = serviceDir_;
    env["FAKE_JOB_DIR"] = jobDir;
    // With this set, the handler takes its job from the FAKE_ variables and does not look for the
    // server's handler inputs.
    env["FAKE_TOLVAR_ID"] = id;
    // The key becomes part of the sink's location in the handler's pipeline and so appears in its
    // raw drawing, which is what the redaction checks rely on.
    env["FAKE_STREAM_URL"] = std::string("rtmp://127.0.0.1:1935/live/") + kStreamKey;
    cmd.env = env;
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    orvanta::TolvarInfo info;
    info.set_tolvar_id(id);
    // The job is reported finished whatever the exit status was.
    auto pid = pm_->Launch("TVH_" + id, req, info, cmd, jobDir, [pm = pm_.get(), id](const Status&) {
      pm->ProcessFinished(id);
    });
    EXPECT_TRUE(pid.ok()) << pid.error().text();
    return pid.ok() ? *pid : -1;
  }

  // Declared first and so destroyed last: the service and job directories lie inside it.
  testing::TempDir tmp_;
  std::shared_ptr<ProcessManager> pm_;
  std::unique_ptr<MetricsService> metrics_;
  std::unique_ptr<DebugService> debug_;
  std::unique_ptr<TestTolvarService> ipcService_;
  std::unique_ptr<ipc::Listener> ipcServer_;
  std::string serviceDir_;
};

TEST_F(Endpoints, ScrapesMergeServiceAndHandlersAndFinalMetricsAppearOnce) {
  config::ServiceConfig conf;
  conf.nodeid = "NE_svc";
  conf.cluster_id = "cl";
  NodeService node;
  stats::MonitorOptions options;
  // One hour keeps periodic CPU sampling out of the test's short run.
  options.cpu.interval = std::chrono::hours(1);
  auto monitor = stats::Monitor::New(conf, &node, options);
  ASSERT_TRUE(monitor.ok()) << monitor.error().text();

  // A pid of -1 given to kill() would signal every process of the user.
  pid_t j1 = launch("TV_one");
  ASSERT_GT(j1, 0);
  ASSERT_GT(launch("TV_two"), 0);
  const int port = metrics_->port();
  auto scrape = get(port, "/metrics", tmp_.path());
  ASSERT_EQ(scrape.status, 200);
  // Labels are in alphabetical order, so this prefix stops just before tolvar_id and each check
  // adds its own job. NE_fake marks series from a handler, NE_svc those from the service.
  const std::string success = "orvanta_tolvar_pipeline_uploads{cluster_id=\"cl\",node_id=\"NE_fake\",status=\"success\",";
  EXPECT_EQ(count(scrape.body, success + "tolvar_id=\"TV_one\",type=\"segment\"} 1\n"), 1u) << scrape.body;
  EXPECT_EQ(count(scrape.body, success + "tolvar_id=\"TV_two\",type=\"segment\"} 1\n"), 1u);
  // Both handlers expose this family, but the merged text may declare it only once.
  EXPECT_EQ(count(scrape.body, "# TYPE orvanta_tolvar_pipeline_uploads counter\n"), 1u);
  EXPECT_EQ(count(scrape.body, "# TYPE orvanta_tolvar_segments_uploads_channel_size gauge\n"), 1u);
  EXPECT_NE(scrape.body.find("orvanta_tolvar_available{cluster_id=\"cl\",node_id=\"NE_svc\"} 1\n"), std::string::npos);
  EXPECT_NE(scrape.body.find("orvanta_node_cpu_load{"), std::string::npos);
  EXPECT_EQ(testing::PromtoolProblems(scrape.body), "") << scrape.body;

  // The first job ends: its final figures (two uploads) are in exactly one scrape.
  ASSERT_EQ(kill(j1, SIGINT), 0);
  // The handler sends its final metrics before exiting, so once the manager has dropped the job
  // they are ready for the next scrape.
  ASSERT_TRUE(testing::WaitUntil([&] { return !pm_->Has("TV_one"); }, 15s));
  // One upload was counted at startup and one on SIGINT, which makes 2.
  const std::string finalLine = success + "tolvar_id=\"TV_one\",type=\"segment\"} 2\n";
  // This scrape uses up the final figures of TV_one, so the third must not show the job at all. It
  // also shows that the root path serves metrics.
  auto second = get(port, "/", tmp_.path());
  EXPECT_EQ(count(second.body, finalLine), 1u) << second.body;
  EXPECT_EQ(count(second.body, success + "tolvar_id=\"TV_two\",type=\"segment\"} 1\n"), 1u);
  EXPECT_EQ(testing::PromtoolProblems(second.body), "") << second.body;
  auto third = get(port, "/metrics", tmp_.path());
  EXPECT_EQ(third.body.find("TV_one"), std::string::npos) << third.body;
  EXPECT_NE(third.body.find("TV_two"), std::string::npos);
  EXPECT_NE(third.body.find("promhttp_metric_handler_requests_total{code=\"200\"}"), std::string::npos);
  EXPECT_EQ(testing::PromtoolProblems(third.body), "") << third.body;
}

TEST_F(Endpoints, DebugRoutesAndTheirErrors) {
  launch("TV_dbg");
  const int port = debug_->port();
  // The handler returns its drawing unredacted, so the masking checked below has to happen on the
  // service side.
  auto dot = get(port, "/gst_pipeline/TV_dbg", tmp_.path());
  ASSERT_EQ(dot.status, 200) << dot.body;
  EXPECT_NE(dot.body.find("digraph"), std::string::npos);
  EXPECT_NE(dot.body.find("GstRtmp2Sink"), std::string::npos);
  // Searches for the key without its prefix, because the masked form keeps the prefix visible.
  auto leak = dot.body.find("9f8e7d6c5b4a");
  // The message is built only on failure, when leak is a real position: at 1000 it shows
  // characters 700 to 1099.
  EXPECT_EQ(leak, std::string::npos) << "stream key in the drawing: "
                                     << dot.body.substr(leak < 300 ? 0 : leak - 300, 400);
  EXPECT_NE(dot.body.find("/live/{sk_"), std::string::npos);
  // The sink also shows the key in its stream property, apart from the location URL, so both
  // places need masking.
  EXPECT_NE(dot.body.find("stream=\\\"{sk_"), std::string::npos);
  const std::string dotFile = (tmp_.path() / "graph.dot").string();
  std::ofstream(dotFile) << dot.body;
  // Starts at -1 so that a status left unset cannot pass for success. Rendering shows that masking
  // left the drawing valid.
  int status = -1;
  std::string svg = testing::RunCommand({"dot", "-Tsvg", dotFile}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(svg.find("<svg"), std::string::npos);

  // Two path segments address a handler, one addresses the service itself. The timeout keeps
  // sampling to two seconds instead of the default 30.
  auto cpu = get(port, "/pprof/TV_dbg/cpu?timeout=2", tmp_.path());
  EXPECT_EQ(cpu.status, 200) << cpu.body;
  EXPECT_FALSE(cpu.body.empty());
  auto threads = get(port, "/pprof/threads", tmp_.path());
  EXPECT_EQ(threads.status, 200);
  EXPECT_NE(threads.body.find("thread "), std::string::npos);

  // Heap profiling depends on the build, so the expected answer comes from this process's own
  // list, which assumes the handler was built alike.
  const auto names = stats::ProfileNames();
  const bool heap = std::find(names.begin(), names.end(), "heap") != names.end();
  for (const char* path : {"/pprof/heap", "/pprof/TV_dbg/heap"}) {
    auto r = get(port, path, tmp_.path());
    if (heap) {
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
      EXPECT_NE(r.body.find("heap"), std::string::npos) << path;
    } else {
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(r.body, "profile not found\n") << path;
    }
  }

  // A missing id segment is malformed, while an empty one is looked up and not found. For a
  // handler's profile, an unknown handler is reported as such even when the profile name is a
  // known one.
  struct Case {
    const char* path;
    const char* body;
  } errors[] = {
      {"/gst_pipeline", "malformed url\n"},
      {"/gst_pipeline/", "tolvar not found\n"},
      {"/gst_pipeline/TV_nosuch", "tolvar not found\n"},
      {"/pprof/a/b/c", "malformed url\n"},
      {"/pprof/nosuch", "profile not found\n"},
      {"/pprof/TV_nosuch/heap", "handler not found\n"},
      {"/pprof/TV_dbg/nosuch", "profile not found\n"},
  };
  for (const auto& e : errors) {
    auto r = get(port, e.path, tmp_.path());
    EXPECT_EQ(r.status, 404) << e.path;
    EXPECT_EQ(r.body, e.body) << e.path;
  }
}

// The CPU profiler's file lives in a private directory while sampling and is gone afterwards; the
// requested duration is capped.
TEST(Profiles, CPUProfileIsPrivateBoundedAndCancellable) {
  // Zero selects the default of 30 seconds, 7 is kept, and very large values stop at 300.
  EXPECT_EQ(stats::CPUProfileSeconds(0), 30);
  EXPECT_EQ(stats::CPUProfileSeconds(7), 7);
  EXPECT_EQ(stats::CPUProfileSeconds(1 << 30), 300);

  testing::TempDir tmp;
  // Set before the thread starts and unset after it is joined, since changing the environment
  // while another thread reads it is a data race. In an empty directory, whatever appears comes
  // from the profiler.
  setenv("TMPDIR", tmp.str().c_str(), 1);
  std::atomic<bool> cancel{false};
  // Written by the thread and read only after join(), so it needs no lock.
  Result<std::string> result = Error("not run");
  std::thread t([&] { result = stats::Profile("cpu", 60, 0, [&] { return cancel.load(); }); });
  bool privateDir = testing::WaitUntil(
      [&] {
        for (const auto& e : fs::directory_iterator(tmp.path())) {
          // The mask keeps the nine permission bits; 0700 means access for the owner alone.
          struct stat st{};
          if (stat(e.path().c_str(), &st) == 0 && (st.st_mode & 0777) == 0700) return true;
        }
        return false;
      },
      5s);
  // Cancelled even if no directory was seen, and nothing is asserted until after the join:
  // returning with the thread still joinable would terminate the process.
  cancel = true;
  t.join();
  unsetenv("TMPDIR");
  EXPECT_TRUE(privateDir);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), code::kCanceled);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tolvar::service
