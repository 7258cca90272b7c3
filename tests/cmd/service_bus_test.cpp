// The running service's bus when Redis misbehaves or is misused. Hostile or broken traffic on its
// private redis-server (start requests that are claimed and never chosen, random bytes, truncated
// envelopes, an oversized message): other requests, of the same method and of others, keep
// flowing, and every dropped message is logged. Redis going away while a job ends (stopped, then
// started again on the same port), and a sentinel fail-over of the master mid-job: the job's final
// record and CPU figures arrive once Redis is back, and new start requests are claimed again.
#include <fstream>
#include <random>

#include "bus/channels.h"
#include "bus/ids.h"
#include "bus/redis_connect.h"
#include "internal/bus.pb.h"
#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A start request for a web job without outputs: claimed by an idle node, then refused by
// validation, so an answer proves the request was delivered, claimed, chosen and handled.
rpc::StartTolvarRequest InvalidStart(const std::string& id) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  req.mutable_web()->set_url("http://127.0.0.1:1/");
  return req;
}

TEST_F(ServiceTest, HostileBusTrafficIsDroppedAndDeliveryGoesOn) {
  // Redis' own output limit for subscribers (32 MB by default) would cut the service's
  // connection on the big message before the service sees it; lifted here so the service's own
  // limit is what drops it.
  RedisServer redis({"--client-output-buffer-limit", "pubsub 0 0 0"});
  config::RedisConfig rc;
  rc.address = redis.address();
  auto redisClient = bus::NewRedisClient(rc);
  ASSERT_TRUE(redisClient.ok());
  auto bus = bus::MessageBus::New(*redisClient);
  ServiceProcess svc(redis.address(), "c1", tmp_->str());
  const std::string channel = bus::RequestChannel(bus::kTolvarInternal, "StartTolvar", {"c1"});

  // Claimed and never chosen: a client that never sends its ClaimResponse, with a far expiry.
  const std::string floodClient = bus::NewClientID();
  std::string raw;
  ASSERT_TRUE(InvalidStart("TV_flood").SerializeToString(&raw));
  for (int i = 0; i < 1100; ++i) {
    ::internal::Request req;
    req.set_request_id(bus::NewRequestID());
    req.set_client_id(floodClient);
    req.set_sent_at(NowNanos());
    req.set_expiry(NowNanos() + std::chrono::nanoseconds(1h).count());
    req.set_raw_request(raw);
    ASSERT_TRUE(bus->Publish(channel, req).ok());
  }
  // Broken payloads: random bytes, envelopes cut short, one message far above any request's size.
  std::mt19937 rng(7);
  const int kRandom = 5, kTruncated = 5;
  for (int i = 0; i < kRandom; ++i) {
    std::string junk(200 + i * 50, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    bus->client().Publish(channel, junk);
  }
  ::internal::Request whole;
  whole.set_request_id(bus::NewRequestID());
  whole.set_client_id(floodClient);
  whole.set_expiry(NowNanos() + std::chrono::nanoseconds(1h).count());
  whole.set_raw_request(raw);
  auto encoded = bus::EncodeEnvelope(whole);
  ASSERT_TRUE(encoded.ok());
  for (int i = 0; i < kTruncated; ++i) bus->client().Publish(channel, encoded->substr(0, encoded->size() / 2 + i));
  bus->client().Publish(channel, std::string(50u << 20, 'x'));

  // Another method answers, and so does the same method for a client that completes its claims.
  CtlResult listed = Ctl(redis.address(), {"list"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(ParseList(listed.out).size(), 1u) << listed.out << svc.Log();
  auto client = bus::TolvarInternalClient::New(bus);
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) {
    auto res = (*client)->StartTolvar(bus::Context::WithTimeout(10s), "c1", InvalidStart("TV_legit_" + std::to_string(i)));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), code::kInvalidArgument) << res.error().text() << "\n" << svc.Log();
    EXPECT_NE(res.error().text().find("request has missing or invalid field"), std::string::npos) << res.error().text();
  }

  // Each broken payload is logged as dropped; the log is rate-limited, never silent.
  ASSERT_TRUE(WaitUntil([&] { return Count(svc.Log(), "dropped bus message") >= kRandom + kTruncated; }, 10s))
      << svc.Log();
  ASSERT_TRUE(WaitUntil([&] { return svc.Log().find("message too large") != std::string::npos; }, 10s)) << svc.Log();
  EXPECT_EQ(Count(svc.Log(), "dropped bus message"), size_t(kRandom + kTruncated + 1)) << svc.Log();
  EXPECT_NE(svc.Log().find("too many pending claims"), std::string::npos);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
  bus->Close();
}

// A web job that ends by itself (session limit) while the bus is disrupted.
rpc::StartTolvarRequest LimitedWebJob(const std::string& id, const std::string& url, const std::string& file) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  req.mutable_web()->set_url(url);
  req.mutable_web()->add_file_outputs()->set_filepath(file);
  return req;
}
const std::string kLimitYAML = "session_limits:\n  file_output_max_duration: 12s\n";

// Tries an (invalid) start until a node claims and answers it; the time that took.
std::chrono::milliseconds TimeToClaim(bus::TolvarInternalClient& client, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < limit; ++i) {
    auto res = client.StartTolvar(bus::Context::WithTimeout(2s), "c1", InvalidStart("TV_probe_" + std::to_string(i)));
    if (!res.ok() && res.error().code() == code::kInvalidArgument) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The job ends while Redis is down: its final record and metrics wait in the service and arrive
// after Redis is started again on the same port; start requests are claimed again at once.
TEST_F(ServiceTest, FinalStatusOutlivesARedisOutage) {
  const int health = FreePort();
  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), kLimitYAML, health);
  auto client = bus::TolvarInternalClient::New(bus_);
  ASSERT_TRUE(client.ok());
  const std::string id = "TV_outage";
  const std::string file = tmp_->str() + "/outage.mp4";
  auto started = (*client)->StartTolvar(bus::Context::WithTimeout(30s), "c1", LimitedWebJob(id, PageURL("tone.html"), file));
  ASSERT_TRUE(started.ok()) << started.error().text() << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();

  redis_->Stop();
  // The limit ends the job during the outage: its handler is gone from the health document, and
  // its final record failed its first try.
  auto running = [&] {
    return RunCommand({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(health) + "/"})
               .find(id) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return !running(); }, 60s)) << svc.Log();
  EXPECT_NE(svc.Log().find("TOLVAR_LIMIT_REACHED"), std::string::npos) << svc.Log();
  EXPECT_NE(svc.Log().find("failed to update tolvar"), std::string::npos) << svc.Log();
  std::this_thread::sleep_for(3s);  // an outage that outlasts a few retries
  EXPECT_EQ(media_->EventsOf(id).back().info.status(), orvanta::TOLVAR_ACTIVE);
  ASSERT_TRUE(redis_->Restart());

  auto toClaim = TimeToClaim(**client, 30s);
  std::cout << "start request claimed " << toClaim.count() << " ms after Redis came back\n";
  EXPECT_LT(toClaim, 5s) << svc.Log();
  auto final = media_->WaitForStatus(id, orvanta::TOLVAR_LIMIT_REACHED, 30s);
  ASSERT_TRUE(final) << svc.Log();
  ASSERT_EQ(final->file_results_size(), 1);
  EXPECT_GT(ProbeDuration(file), 5.0);
  EXPECT_TRUE(media_->WaitForMetrics(id, 30s)) << svc.Log();
  // Delivered in order: nothing of the job after its final record but its CPU figures.
  auto events = media_->EventsOf(id);
  EXPECT_EQ(events.back().method, "UpdateMetrics");
  EXPECT_NE(svc.Log().find("tolvar update delivered after retry"), std::string::npos) << svc.Log();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
}

// A sentinel fail-over of the master while a job runs: the service follows the new master, the
// job's final record arrives, and the next start request is claimed.
TEST_F(ServiceTest, SentinelFailoverMidJob) {
  RedisServer master;
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  TempDir dir;
  const int port = FreePort();
  const std::string confPath = dir.str() + "/sentinel.conf";
  std::ofstream(confPath) << "port " << port << "\nbind 127.0.0.1\ndir " << dir.str()
                          << "\nsentinel monitor mymaster 127.0.0.1 " << master.port() << " 1\n"
                          << "sentinel down-after-milliseconds mymaster 1000\n";
  SpawnOptions opts;
  opts.argv = {"redis-sentinel", confPath};
  opts.stdout_path = dir.str() + "/sentinel.log";
  opts.die_with_parent = true;
  auto sentinel = ChildProcess::Spawn(opts);
  ASSERT_TRUE(sentinel.ok());
  auto sentinelSays = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  };
  ASSERT_TRUE(WaitUntil([&] { return sentinelSays({"sentinel", "replicas", "mymaster"}).find(std::to_string(replica.port())) != std::string::npos; }, 20s));

  config::RedisConfig rc;
  rc.sentinel_addresses = {"127.0.0.1:" + std::to_string(port)};
  rc.sentinel_master_name = "mymaster";
  auto redisClient = bus::NewRedisClient(rc);
  ASSERT_TRUE(redisClient.ok()) << redisClient.error().text();
  auto bus = bus::MessageBus::New(*redisClient);
  auto media = std::make_unique<MediaServer>(bus, tmp_->str());
  auto client = bus::TolvarInternalClient::New(bus);
  ASSERT_TRUE(client.ok());
  const std::string redisYAML =
      "redis:\n  sentinel_master_name: mymaster\n  sentinel_addresses: [\"127.0.0.1:" + std::to_string(port) + "\"]\n";
  ServiceProcess svc("", "c1", tmp_->str(), kLimitYAML + redisYAML);

  const std::string id = "TV_failover";
  const std::string file = tmp_->str() + "/failover.mp4";
  auto started = (*client)->StartTolvar(bus::Context::WithTimeout(30s), "c1", LimitedWebJob(id, PageURL("tone.html"), file));
  ASSERT_TRUE(started.ok()) << started.error().text() << svc.Log();
  ASSERT_TRUE(media->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();

  // Refused ("NOGOODSLAVE") until the sentinel has read the replica's INFO.
  ASSERT_TRUE(WaitUntil([&] { return sentinelSays({"sentinel", "failover", "mymaster"}).find("OK") != std::string::npos; }, 25s));
  ASSERT_TRUE(WaitUntil(
      [&] { return sentinelSays({"sentinel", "get-master-addr-by-name", "mymaster"}).find(std::to_string(replica.port())) != std::string::npos; },
      20s));
  auto toClaim = TimeToClaim(**client, 30s);
  std::cout << "start request claimed " << toClaim.count() << " ms after the fail-over\n";
  EXPECT_LT(toClaim, 5s) << svc.Log();
  EXPECT_TRUE(media->WaitForStatus(id, orvanta::TOLVAR_LIMIT_REACHED, 60s)) << svc.Log();
  EXPECT_TRUE(media->WaitForMetrics(id, 30s)) << svc.Log();
  EXPECT_GT(ProbeDuration(file), 5.0);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
  media.reset();
  bus->Close();
}

}  // namespace
}  // namespace tolvar::cmdtest
