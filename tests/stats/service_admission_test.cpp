// The CPU monitor inside the real service server: with costs such that two track-composite jobs
// fit and a third does not, the server claims the first two and bids -1 for the third; the metrics
// endpoint shows both handlers' metrics under their tolvar_ids with the monitor's metrics, and a
// finished job's final metrics in exactly one scrape; the end of a job frees its reservation.
// Handlers are the stand-in handler program, started by the server itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "bus/redis_connect.h"
#include "promtool.h"
#include "server/server.h"
#include "stats/cpu_stats.h"
#include "support/support.h"

namespace tolvar::server {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::WaitUntil;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ServiceAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", tmp_.str().c_str(), 1);
    metricsPort_ = testing::FreePort();
    const double cores = stats::LogicalCPUCount();
    auto conf = config::NewServiceConfig(fmt::format(
        "redis:\n  address: {}\ncluster_id: test\ntemplate_port: 0\nprometheus_port: {}\n"
        "api_key: key\napi_secret: secretsecretsecretsecretsecret12\nws_url: ws://127.0.0.1:9\n"
        "cpu_cost:\n  max_cpu_utilization: 0.8\n  track_composite_cpu_cost: {}\n",
        redis_.address(), metricsPort_, 0.35 * cores));
    ASSERT_TRUE(conf.ok()) << conf.error().text();
    conf_ = std::move(conf).value();
    auto rc = bus::NewRedisClient(conf_.redis);
    ASSERT_TRUE(rc.ok());
    bus_ = bus::MessageBus::New(*rc);
    bus::IOInfoHandlers h;
    h.create_tolvar = [](const bus::Context&, const orvanta::TolvarInfo&) -> Result<google::protobuf::Empty> {
      return google::protobuf::Empty();
    };
    h.update_tolvar = [](const bus::Context&, const orvanta::TolvarInfo&) -> Result<google::protobuf::Empty> {
      return google::protobuf::Empty();
    };
    h.update_metrics = [this](const bus::Context&, const rpc::UpdateMetricsRequest&) -> Result<google::protobuf::Empty> {
      metricsUpdates_++;
      return google::protobuf::Empty();
    };
    auto s = bus::NewIOInfoServer(std::move(h), bus_);
    ASSERT_TRUE(s.ok());
    io_ = *s;
    auto io = bus::IOClient::New(bus_);
    ASSERT_TRUE(io.ok());
    ServerOptions opts;
    opts.handler_executable = FAKE_HANDLER;
    auto server = NewServer(conf_, bus_, std::move(io).value(), std::move(opts));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    std::this_thread::sleep_for(300ms);
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown(true);
      if (run_.valid()) run_.wait_for(20s);
      server_.reset();
    }
    if (io_) io_->Close(true);
    if (bus_) bus_->Close();
    unsetenv("TMPDIR");
  }

  rpc::StartTolvarRequest request(const std::string& id) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    auto* tc = req.mutable_track_composite();
    tc->set_room_name("room");
    tc->set_audio_track_id("TR_audio");
    tc->add_file_outputs()->set_filepath(tmp_.str() + "/out/" + id + ".ogg");
    return req;
  }

  Result<orvanta::TolvarInfo> start(const rpc::StartTolvarRequest& req) {
    auto client = bus::TolvarInternalClient::New(bus_);
    if (!client.ok()) return client.error();
    return (*client)->StartTolvar(bus::Context::WithTimeout(20s), "test", req);
  }

  std::string scrape() {
    return testing::RunCommand({"curl", "-s", "http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics"});
  }

  testing::RedisServer redis_;
  testing::TempDir tmp_;
  int metricsPort_ = 0;
  config::ServiceConfig conf_;
  std::shared_ptr<bus::MessageBus> bus_;
  std::shared_ptr<bus::RPCServer> io_;
  std::unique_ptr<Server> server_;
  std::future<tolvar::Status> run_;
  std::atomic<int> metricsUpdates_{0};
};

TEST_F(ServiceAdmission, TwoTrackCompositeJobsFitTheThirdIsRefused) {
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_1")), 0.5f);
  auto first = start(request("TV_1"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(first->status(), orvanta::TOLVAR_FAILED) << first->error();
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_2")), 1.0f);
  auto second = start(request("TV_2"));
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_NE(second->status(), orvanta::TOLVAR_FAILED) << second->error();
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_3")), -1.0f);

  std::string metrics = scrape();
  const std::string uploads = "orvanta_tolvar_pipeline_uploads{cluster_id=\"cl\",node_id=\"NE_fake\",status=\"success\",";
  EXPECT_EQ(count(metrics, uploads + "tolvar_id=\"TV_1\",type=\"segment\"} 1\n"), 1u) << metrics;
  EXPECT_EQ(count(metrics, uploads + "tolvar_id=\"TV_2\",type=\"segment\"} 1\n"), 1u);
  const std::string node = "{cluster_id=\"test\",node_id=\"" + conf_.nodeid + "\"";
  EXPECT_NE(metrics.find("orvanta_tolvar_can_accept_request" + node + "} 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("orvanta_tolvar_requests" + node + ",type=\"track_composite\"} 2\n"), std::string::npos);
  EXPECT_EQ(testing::PromtoolProblems(metrics), "") << metrics;

  // The jobs end: the third fits, and a finished job's final metrics are in exactly one scrape.
  auto ids = server_->processManager()->GetActiveTolvarIDs();
  ASSERT_EQ(ids.size(), 2u);
  server_->processManager()->KillAll();  // both end in order; the test then starts the third
  ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 20s));
  const std::string finalOne = uploads + "tolvar_id=\"TV_1\",type=\"segment\"} 2\n";
  metrics = scrape();
  EXPECT_EQ(count(metrics, finalOne), 1u) << metrics;
  EXPECT_EQ(testing::PromtoolProblems(metrics), "") << metrics;
  EXPECT_EQ(count(scrape(), "TV_1"), 0u);
  EXPECT_EQ(server_->StartTolvarAffinity({}, request("TV_3")), 0.5f);
}

}  // namespace
}  // namespace tolvar::server
