// The handler of one job, in-process, reporting to a stand-in service on the real IPC socket and
// answering the bus on a real redis-server: where it finds the service, a failed start when the
// service is unreachable, a stop before the recording started (ABORTED, repeated stops
// harmless), diagnostics over IPC while it runs and their end once Run has finished.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "bus/redis_connect.h"
#include "config/pipeline_config.h"
#include "handler/handler.h"
#include "pipeline/source/web_harness.h"
#include "support/span_recorder.h"
#include "support/support.h"

namespace tolvar::handler {
namespace {

using namespace std::chrono_literals;
using namespace tolvar::testing;

// gRPC calls these methods on its own threads, so they record under mu, and a test must hold mu
// while it reads the lists.
class FakeService : public ::ipc::TolvarService::Service {
 public:
  grpc::Status HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                            google::protobuf::Empty*) override {
    std::scoped_lock lock(mu);
    ready.push_back(req->tolvar_id());
    return grpc::Status::OK;
  }
  grpc::Status HandlerUpdate(grpc::ServerContext*, const orvanta::TolvarInfo* info, google::protobuf::Empty*) override {
    std::scoped_lock lock(mu);
    updates.push_back(*info);
    return grpc::Status::OK;
  }
  grpc::Status HandlerFinished(grpc::ServerContext*, const ::ipc::HandlerFinishedRequest* req,
                               google::protobuf::Empty*) override {
    std::scoped_lock lock(mu);
    // The request belongs to gRPC and ends with the call, so a copy is kept.
    finished.push_back(*req);
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<std::string> ready;
  std::vector<orvanta::TolvarInfo> updates;
  std::vector<::ipc::HandlerFinishedRequest> finished;
};

TEST(ServiceDirOf, SiblingOfTheJobDirectory) {
  // The last path component is replaced by the second argument, so TVH_H becomes N under the same
  // parent.
  EXPECT_EQ(ServiceDirOf("/var/tmp/x/TVH_H", "N"), "/var/tmp/x/N");
  EXPECT_EQ(ServiceDirOf("/tmp/TVH_abc", "NE_1"), "/tmp/NE_1");
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = config::NewServiceConfig("redis:\n  address: " + redis_.address() + "\n");
    ASSERT_TRUE(conf.ok());
    service_ = std::move(conf).value();
    auto rc = bus::NewRedisClient(service_.redis);
    ASSERT_TRUE(rc.ok());
    bus_ = bus::MessageBus::New(*rc);
  }
  // The bus closes here while the Redis server still runs, since fixture members are destroyed
  // only after TearDown.
  void TearDown() override { bus_->Close(); }

  // Builds a validated web job that records to one file named after its id in the temporary
  // directory. With awaitStart the recording waits for a signal from the page.
  std::shared_ptr<config::PipelineConfig> job(const std::string& id, const std::string& url, bool awaitStart = false) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    req.mutable_web()->set_url(url);
    req.mutable_web()->set_await_start_signal(awaitStart);
    req.mutable_web()->add_file_outputs()->set_filepath(tmp_.str() + "/" + id + ".mp4");
    auto conf = config::GetValidatedPipelineConfig(service_, req);
    EXPECT_TRUE(conf.ok()) << conf.error().text();
    auto shared = std::make_shared<config::PipelineConfig>(std::move(conf).value());
    shared->HandlerID = "TVH_test";
    // The job directory must be a sibling of serviceDir(), as ServiceDirOf expects: with node id
    // N, <tmp>/TVH_test leads to <tmp>/N.
    shared->TmpDir = tmp_.str() + "/TVH_test";
    return shared;
  }
  // Valid only after SetUp, which fills in the node id.
  std::string serviceDir() const { return tmp_.str() + "/" + service_.nodeid; }

  // Declared first and so destroyed last: the server outlives the bus that connects to it.
  RedisServer redis_;
  TempDir tmp_;
  config::ServiceConfig service_;
  std::shared_ptr<bus::MessageBus> bus_;
};

TEST_F(HandlerTest, UnreachableServiceFailsTheStart) {
  // No listener was opened in serviceDir(), so creating the handler must already fail, before any
  // Run.
  auto h = NewHandler(job("TV_h_alone", "http://127.0.0.1:9/"), bus_);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().code(), code::kUnavailable);
}

TEST_F(HandlerTest, StopBeforeTheStartAbortsAndDiagnosticsEndWithRun) {
  if (!WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
  PulseServer pulse;
  PageServer pages;
  ASSERT_TRUE(pulse.ok() && pages.ok());
  FakeService svc;
  // The listener has to be up before NewHandler, which reports to the service while it constructs
  // the handler.
  auto listener = ipc::StartServiceListener(&svc, serviceDir());
  ASSERT_TRUE(listener.ok());

  // Recording starts before the handler is made, or the spans of its construction, such as
  // Pipeline.New and gst.Init, would be missed.
  SpanRecorder spans;
  const std::string id = "TV_h_stop";
  // The page never signals the start, so the job has not started when the stop arrives.
  auto made = NewHandler(job(id, pages.Url("tone.html"), true), bus_);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::unique_ptr<Handler> h = std::move(made).value();
  {
    std::scoped_lock lock(svc.mu);
    // The ready call has arrived by the time NewHandler returns, so no waiting is needed.
    EXPECT_EQ(svc.ready, std::vector<std::string>{id});
  }
  // Run blocks until the job ends, so it gets a thread of its own. It uses h by reference, and h
  // may be reset only after this future is ready.
  auto run = std::async(std::launch::async, [&] { h->Run(); });

  // Diagnostics over the handler's own socket while it runs.
  auto client = ipc::NewHandlerClient(tmp_.str() + "/TVH_test");
  ASSERT_TRUE(client.ok());
  {
    grpc::ClientContext ctx;
    ::ipc::MetricsRequest req;
    ::ipc::MetricsResponse res;
    EXPECT_TRUE((*client)->GetMetrics(&ctx, req, &res).ok());
  }

  {
    // A ClientContext serves a single call, so each request makes a new one.
    grpc::ClientContext ctx;
    ::ipc::PProfRequest req;
    req.set_profile_name("no-such-profile");
    ::ipc::PProfResponse res;
    auto st = (*client)->GetPProf(&ctx, req, &res);
    // An unknown profile is answered with an error and the handler keeps running. The call still
    // counts as one Handler.GetPProf span below.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  }

  auto stopper = bus::TolvarHandlerClient::New(bus_);
  ASSERT_TRUE(stopper.ok());
  orvanta::StopTolvarRequest stop;
  stop.set_tolvar_id(id);
  // The first stop travels over Redis as a real client's would, while the second calls the handler
  // directly. Both must get a normal answer.
  auto first = (*stopper)->StopTolvar(bus::Context::WithTimeout(20s), id, stop);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = h->StopTolvar(bus::Context::Background(), stop);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->tolvar_id(), id);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  {
    std::scoped_lock lock(svc.mu);
    // Two stops still produce a single final report.
    ASSERT_EQ(svc.finished.size(), 1u);
    EXPECT_EQ(svc.finished[0].tolvar_id(), id);
    EXPECT_EQ(svc.finished[0].info().status(), orvanta::TOLVAR_ABORTED);
  }
  // Each operation was traced, and every span ended once the handler ran out.
  for (const char* name : {"Handler.Run", "Handler.GetMetrics", "Handler.GetPProf", "Pipeline.New", "gst.Init",
                           "Pipeline.Run", "Pipeline.SendEOS", "WebInput.New", "WebInput.createPulseSink",
                           "WebInput.launchXvfb", "WebInput.launchChrome"})
    EXPECT_EQ(spans.Named(name).size(), 1u) << name;
  // One span came over the bus and one from the direct call. Pipeline.SendEOS above appears only
  // once, so the repeated stop did not end the pipeline again.
  EXPECT_EQ(spans.Named("Handler.StopTolvar").size(), 2u);
  // Run stopped the IPC server: diagnostics are cut.
  grpc::ClientContext ctx;
  // The deadline keeps the call from waiting long on a server that is gone.
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  ::ipc::MetricsRequest req;
  ::ipc::MetricsResponse res;
  EXPECT_FALSE((*client)->GetMetrics(&ctx, req, &res).ok());
  // The handler is destroyed while the service it reports to is still listening.
  h.reset();
  (*listener)->Shutdown();
}

}  // namespace
}  // namespace tolvar::handler
