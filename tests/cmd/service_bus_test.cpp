// The running service's bus under hostile or broken traffic, on its private redis-server: start
// requests that are claimed and never chosen, random bytes, truncated envelopes and an oversized
// message on the request channel. Other requests, of the same method and of others, keep flowing,
// and every dropped message is logged.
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

}  // namespace
}  // namespace tolvar::cmdtest
