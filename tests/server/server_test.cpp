// The service server in-process against a real redis-server, with the media server's side played
// by the test (IOInfo server, TolvarInternal client) and stand-in handler programs: affinity, a
// missing handler executable, a handler that never reports ready, duplicate ids, a failing
// registration, listing, the status document, the IPC refusal of unknown jobs, and which handler
// failures make the node drain (a missing program, failures in a row) and which only end their job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>

#include "bus/redis_connect.h"
#include "server/server.h"
#include "templates/templates.h"
#include "support/support.h"
#include "types/tolvar_errors.h"

namespace tolvar::server {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::RedisServer;
using tolvar::testing::TempDir;
using tolvar::testing::WaitUntil;

// Fixture that runs the server, its bus and the test's IOInfo side in one process against a
// private redis. SetUp makes the config and the bus; a test then calls startIOInfo, if job
// registration is to succeed, before startServer. Run occupies its own thread, and its result is
// collected through run_.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", tmp_.str().c_str(), 1);
    auto conf = config::NewServiceConfig("redis:\n  address: " + redis_.address() +
                                         "\ncluster_id: test\ntemplate_port: 0\ncpu_cost:\n  web_cpu_cost: 0.01\n");
    ASSERT_TRUE(conf.ok()) << conf.error().text();
    conf_ = std::move(conf).value();
    auto rc = bus::NewRedisClient(conf_.redis);
    ASSERT_TRUE(rc.ok());
    bus_ = bus::MessageBus::New(*rc);
  }
  void TearDown() override {
    // An assertion can end a test before the server exists, hence the null checks. Shutdown must
    // precede the wait, because Run may still be going, and the server is destroyed after Run's
    // thread has let go of it. The bus closes last, since the server and the IOInfo server both
    // use it.
    if (server_) {
      server_->Shutdown(true);
      if (run_.valid()) run_.wait();
      server_.reset();
    }
    if (io_) io_->Close(true);
    if (bus_) bus_->Close();
    unsetenv("TMPDIR");
  }

  void startIOInfo() {
    bus::IOInfoHandlers h;
    // The handlers can run on another thread than the test body, so created_ and updated_ are
    // touched under mu_. An Empty reply tells the server that the record was accepted.
    h.create_tolvar = [this](const bus::Context&, const orvanta::TolvarInfo& i) -> Result<google::protobuf::Empty> {
      std::scoped_lock lock(mu_);
      created_.push_back(i);
      return google::protobuf::Empty();
    };
    h.update_tolvar = [this](const bus::Context&, const orvanta::TolvarInfo& i) -> Result<google::protobuf::Empty> {
      std::scoped_lock lock(mu_);
      updated_.push_back(i);
      return google::protobuf::Empty();
    };
    auto s = bus::NewIOInfoServer(std::move(h), bus_);
    ASSERT_TRUE(s.ok());
    io_ = *s;
  }

  void startServer(ServerOptions opts) {
    auto io = bus::IOClient::New(bus_);
    ASSERT_TRUE(io.ok());
    auto s = NewServer(conf_, bus_, std::move(io).value(), std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(s).value();
    // Run blocks until the server has shut down or drained. Without std::launch::async the call
    // could be deferred until somebody waits on run_, and the subscription awaited below would
    // never appear.
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    // Run registers StartTolvar: a request sent before redis has the subscription finds no server.
    ASSERT_TRUE(WaitUntil([&] {
      // PUBSUB CHANNELS prints the channels with a subscriber that match the glob, so empty output
      // means Run has not subscribed yet.
      return !tolvar::testing::RunCommand({"redis-cli", "-p", std::to_string(redis_.port()), "PUBSUB", "CHANNELS",
                                           "*|StartTolvar|*"}).empty();
    }, 30s));
  }

  rpc::StartTolvarRequest request(const std::string& id) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    req.mutable_web()->set_url("http://127.0.0.1:9/");
    req.mutable_web()->add_file_outputs()->set_filepath(tmp_.str() + "/out/" + id + ".mp4");
    return req;
  }

  // Plays the caller's side of the RPC. "test" is the same string as cluster_id in SetUp. An error
  // result means the request was refused or unanswered; a job that was accepted and then failed
  // comes back as an ok result with status TOLVAR_FAILED.
  Result<orvanta::TolvarInfo> start(const rpc::StartTolvarRequest& req, std::chrono::seconds timeout = 20s) {
    auto client = bus::TolvarInternalClient::New(bus_);
    if (!client.ok()) return client.error();
    return (*client)->StartTolvar(bus::Context::WithTimeout(timeout), "test", req);
  }

  // Returns a copy, so callers can inspect it without holding mu_. Check that it is not empty
  // before using back().
  std::vector<orvanta::TolvarInfo> updates() {
    std::scoped_lock lock(mu_);
    return updated_;
  }

  std::string writeScript(const std::string& body) {
    std::string path = tmp_.str() + "/handler.sh";
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing. The path is fixed, so a second
    // call in the same test replaces the script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // Members are destroyed in reverse order, so redis and the temp directory outlive all that uses
  // them, and run_, whose destructor waits for the thread, goes before server_.
  RedisServer redis_;
  TempDir tmp_;
  config::ServiceConfig conf_;
  std::shared_ptr<bus::MessageBus> bus_;
  std::shared_ptr<bus::RPCServer> io_;
  std::unique_ptr<Server> server_;
  std::future<tolvar::Status> run_;
  std::mutex mu_;
  std::vector<orvanta::TolvarInfo> created_, updated_;
};

TEST_F(ServerTest, MissingHandlerExecutableFailsTheJobAndDrains) {
  startIOInfo();
  ServerOptions opts;
  opts.handler_executable = tmp_.str() + "/no-such-tolvar";
  startServer(std::move(opts));
  // An idle node that accepts work answers 0.5; the same call gives -1 further down, once the node
  // is disabled.
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_a")), 0.5f);

  auto info = start(request("TV_missing"));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info->error(), "internal error");
  EXPECT_EQ(info->error_code(), 500);
  // The update reaches the IOInfo handler separately from the RPC reply, so it may arrive after
  // start has returned.
  ASSERT_TRUE(WaitUntil([&] { return !updates().empty(); }, 5s));
  EXPECT_EQ(updates().back().status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(updates().back().error_code(), 500);
  {
    std::scoped_lock lock(mu_);
    ASSERT_EQ(created_.size(), 1u);  // registered before the launch was tried
  }
  // The service stops taking requests and drains: Run returns.
  EXPECT_TRUE(server_->IsDisabled());
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_b")), -1.0f);
  // No Shutdown call is made here: the drain alone must end Run. Waiting with a limit first turns
  // a hang into a failure instead of blocking in get(), which also leaves run_ invalid, the case
  // TearDown tests for.
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
  EXPECT_TRUE(server_->IsIdle());
}

TEST_F(ServerTest, HandlerNeverReadyIsKilledAndDuplicateIdsRefused) {
  startIOInfo();
  const std::string pidFile = tmp_.str() + "/handler.pid";
  ServerOptions opts;
  // exec replaces the shell with sleep under the same pid, so the number in the file is that of
  // the process the server has to kill. The script never reports ready over IPC.
  opts.handler_executable = writeScript("echo $$ > " + pidFile + "\nexec sleep 600");
  startServer(std::move(opts));

  // The reply comes after the server has given up on the handler, so this caller gets 30s rather
  // than the default 20s.
  auto first = std::async(std::launch::async, [&] { return start(request("TV_slow"), 30s); });
  ASSERT_TRUE(WaitUntil([&] { return std::ifstream(pidFile).good(); }, 10s));
  // While the first is starting (or running), the same id is refused and the first is untouched.
  auto dup = start(request("TV_slow"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), code::kAlreadyExists);

  // Listing and status are read before first.get(), while the job is still held; after its failure
  // the entry goes away.
  auto listed = server_->ListActiveTolvar({}, {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->tolvar_ids_size(), 1);
  EXPECT_EQ(listed->tolvar_ids(0), "TV_slow");
  auto status = nlohmann::json::parse(server_->StatusDocument().value());
  EXPECT_TRUE(status.contains("CpuLoad"));
  EXPECT_EQ(status["TV_slow"]["Web"]["url"], "http://127.0.0.1:9/");

  auto info = first.get();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info->error_code(), 500);
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  // Signal 0 checks existence without sending anything. An unreaped zombie still counts as
  // existing, so this also needs the child to be reaped.
  EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }, 3s));
  // One handler that did not come up fails its job only.
  EXPECT_FALSE(server_->IsDisabled());
  ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 10s));
  EXPECT_FALSE(server_->processManager()->Has("TV_slow"));
}

TEST_F(ServerTest, HandlerFailuresDrainTheNodeOnlyWhenTheyRepeat) {
  startIOInfo();
  ServerOptions opts;
  opts.handler_executable = writeScript("exit 1");
  startServer(std::move(opts));
  // The check at the top of the loop proves that no failure before the last one disables the node,
  // and the check after the loop that the last one does. Ids differ between rounds so that an
  // entry not yet cleaned up cannot cause a duplicate refusal.
  for (int i = 1; i <= kMaxConsecutiveHandlerFailures; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(server_->IsDisabled());
    auto info = start(request("TV_early" + std::to_string(i)));
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->status(), orvanta::TOLVAR_FAILED);
    EXPECT_EQ(info->error_code(), 500);
  }
  EXPECT_TRUE(server_->IsDisabled());
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
}

// Once a job's final record is relayed and its handler gone, the service holds nothing of it: no
// registry entry, no listing or status entry, and (no metrics endpoint) no final metrics waiting.
TEST_F(ServerTest, FinishedJobLeavesNothingBehind) {
  startIOInfo();
  const std::string pidFile = tmp_.str() + "/handler.pid", go = tmp_.str() + "/go";
  ServerOptions opts;
  // The script stays alive until the go file appears, which lets the test fix the order: ready,
  // final record, then exit.
  opts.handler_executable = writeScript("echo $$ > " + pidFile + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0");
  startServer(std::move(opts));
  const std::string id = "TV_done";
  auto started = std::async(std::launch::async, [&] { return start(request(id)); });
  ASSERT_TRUE(WaitUntil([&] { return std::ifstream(pidFile).good(); }, 10s));
  // The test acts as the handler over IPC. It waits for the pid file first, because a ready report
  // for a job the server does not know is refused with NOT_FOUND.
  auto client = ipc::NewServiceClient(server_->serviceDir());
  ASSERT_TRUE(client.ok());
  google::protobuf::Empty res;
  {
    grpc::ClientContext ctx;
    ::ipc::HandlerReadyRequest ready;
    ready.set_tolvar_id(id);
    // This report releases the pending StartTolvar call, which then answers TOLVAR_STARTING. A
    // grpc::ClientContext serves a single call, hence the separate scopes.
    ASSERT_TRUE((*client)->HandlerReady(&ctx, ready, &res).ok());
  }
  auto info = started.get();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->status(), orvanta::TOLVAR_STARTING);
  {
    grpc::ClientContext ctx;
    ::ipc::HandlerFinishedRequest finished;
    finished.set_tolvar_id(id);
    // Real metrics text is handed over, so the later check that nothing is pending shows it was
    // not kept.
    finished.set_metrics("# TYPE jobs_total counter\njobs_total 1\n");
    finished.mutable_info()->set_tolvar_id(id);
    finished.mutable_info()->set_status(orvanta::TOLVAR_COMPLETE);
    ASSERT_TRUE((*client)->HandlerFinished(&ctx, finished, &res).ok());
  }
  std::ofstream(go) << "";
  ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 10s));
  EXPECT_FALSE(server_->processManager()->Has(id));
  EXPECT_EQ(server_->ListActiveTolvar({}, {})->tolvar_ids_size(), 0);
  EXPECT_EQ(nlohmann::json::parse(server_->StatusDocument().value()).size(), 1u);  // "CpuLoad" alone
  EXPECT_TRUE(server_->metricsService().TakePending().empty());
  // The handler's final record stays the job's last word: its clean exit adds nothing.
  ASSERT_FALSE(updates().empty());
  EXPECT_EQ(updates().back().status(), orvanta::TOLVAR_COMPLETE);
  EXPECT_FALSE(server_->IsDisabled());
}

TEST_F(ServerTest, FailedRegistrationLaunchesNothing) {
  // No IOInfo server: CreateTolvar gets no answer.
  const std::string pidFile = tmp_.str() + "/handler.pid";
  ServerOptions opts;
  opts.handler_executable = writeScript("echo $$ > " + pidFile + "\nexit 0");
  startServer(std::move(opts));
  auto info = start(request("TV_noio"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text(), "no response from servers");
  // The script's first act is to write this file, so its absence shows that registration comes
  // before the launch and that its failure prevents it.
  EXPECT_FALSE(std::ifstream(pidFile).good());
  EXPECT_TRUE(server_->IsIdle());
  EXPECT_FALSE(server_->IsDisabled());
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_x")), 0.5f);

  // Unknown jobs are refused over IPC.
  auto client = ipc::NewServiceClient(server_->serviceDir());
  ASSERT_TRUE(client.ok());
  grpc::ClientContext ctx;
  ::ipc::HandlerReadyRequest req;
  req.set_tolvar_id("TV_unknown");
  google::protobuf::Empty res;
  auto st = (*client)->HandlerReady(&ctx, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "tolvar not found");

  // A handler reporting an internal failure (500) of its job is relayed; the node goes on.
  {
    grpc::ClientContext uctx;
    orvanta::TolvarInfo failed;
    failed.set_tolvar_id("TV_other");
    failed.set_status(orvanta::TOLVAR_FAILED);
    failed.set_error("pipeline exploded");
    failed.set_error_code(500);
    // TV_other was never started here, yet its update is accepted, unlike the ready report above.
    EXPECT_TRUE((*client)->HandlerUpdate(&uctx, failed, &res).ok());
  }
  EXPECT_FALSE(server_->IsDisabled());
  server_->Shutdown(false);
  server_->Shutdown(false);  // again: nothing more happens
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvar::server

namespace tolvar::server {
namespace {

TEST(TemplatesServer, ServesTheEmbeddedPageOnLoopback) {
  FileTree files(templates::Files().begin(), templates::Files().end());
  ASSERT_TRUE(files.count("index.html"));
  // Port 0 lets the system pick a free port, which port() then reports.
  auto s = TemplatesServer::Start(0, files);
  ASSERT_TRUE(s.ok()) << s.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*s)->port());
  struct Case {
    std::string path;
    std::string wantCode;
    std::string wantType;
  } cases[] = {{"/", "200", "text/html"},
               {"/index.html?layout=grid", "200", "text/html"},
               {"/static/js/main.js", "200", "javascript"},
               {"/no-such-file", "404", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // curl prints the code and then the type, as in "200 text/html", so the first three characters
    // are the status. The type is searched for rather than compared, which allows a charset
    // suffix.
    std::string out = tolvar::testing::RunCommand(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}", base + c.path});
    EXPECT_EQ(out.substr(0, 3), c.wantCode) << out;
    EXPECT_NE(out.find(c.wantType), std::string::npos) << out;
  }
  std::string body = tolvar::testing::RunCommand({"curl", "-s", base + "/"});
  EXPECT_EQ(body, std::string(files["index.html"]));
}

}  // namespace
}  // namespace tolvar::server
