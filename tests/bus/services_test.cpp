// The job services on the bus: method flags from the schema, topic routing of TolvarInternal and
// TolvarHandler, shutdown with requests in flight, and the IO client's calls and log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "bus/channels.h"
#include "bus/io_client.h"
#include "bus/services.h"
#include "internal/bus.pb.h"
#include "logging/logger.h"
#include "support/support.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::RedisServer;

// Runs real MessageBus instances over a private Redis server and checks what callers, servers and
// the log see. Each NewBus call opens its own Redis connection, so a client and a server built
// from separate calls meet only through Redis. FakeService answers the TolvarInternal calls with
// values that show who served them, while CaptureBackend collects the log lines that IOClient
// writes. In each test the Redis server is declared before the buses, so it is destroyed after
// them. The tests share nothing but the process-wide logger, which the IO client test replaces and
// then sets again.
std::shared_ptr<MessageBus> NewBus(const RedisServer& server) {
  redis::Options opts;
  opts.addresses = {server.address()};
  return MessageBus::New(redis::Client::Connect(opts).value());
}

// Echoes routing facts through ordinary response fields: room_id carries the server's name,
// details the caller's client id and room_name the "trace" metadata. A test can so tell from one
// answer which server ran and what reached it.
class FakeService : public TolvarInternalServerImpl {
 public:
  // The work time is how long StartTolvar blocks; the default of 0 ms answers at once.
  explicit FakeService(std::string name, std::chrono::milliseconds work = 0ms) : name_(std::move(name)), work_(work) {}
  Result<orvanta::TolvarInfo> StartTolvar(const Context& ctx, const rpc::StartTolvarRequest& req) override {
    std::this_thread::sleep_for(work_);
    orvanta::TolvarInfo info;
    info.set_tolvar_id(req.tolvar_id());
    info.set_room_id(name_);
    info.set_details(ctx.client_id);
    auto trace = ctx.incoming_metadata.find("trace");
    // Without a "trace" entry room_name stays empty, so a call that sends no metadata still
    // succeeds.
    if (trace != ctx.incoming_metadata.end()) info.set_room_name(trace->second);
    return info;
  }
  // Every instance bids the same value, so affinity does not prefer one server over another and
  // the tests must accept either.
  float StartTolvarAffinity(const Context&, const rpc::StartTolvarRequest&) override { return 0.5f; }
  Result<rpc::ListActiveTolvarResponse> ListActiveTolvar(const Context&, const rpc::ListActiveTolvarRequest&) override {
    rpc::ListActiveTolvarResponse res;
    res.add_tolvar_ids(name_);
    return res;
  }

 private:
  std::string name_;
  std::chrono::milliseconds work_;
};

TEST(ServicesTest, MethodFlagsFromSchema) {
  struct Case {
    ServiceDefinition def;
    std::string method;
    // The initialisers below follow this order: StartTolvar's true, false, true, false means
    // affinity and claim, but neither multi nor queue.
    bool affinity, multi, claim, queue;
  } cases[] = {
      {TolvarInternalDefinition(), "StartTolvar", true, false, true, false},
      {TolvarInternalDefinition(), "ListActiveTolvar", false, true, false, false},
      {TolvarHandlerDefinition(), "UpdateStream", false, false, true, true},
      {TolvarHandlerDefinition(), "StopTolvar", false, false, true, true},
      {IOInfoDefinition(), "CreateTolvar", false, false, true, true},
      {IOInfoDefinition(), "UpdateTolvar", false, false, true, true},
      {IOInfoDefinition(), "GetTolvar", false, false, true, true},
      {IOInfoDefinition(), "ListTolvar", false, false, true, true},
      {IOInfoDefinition(), "UpdateMetrics", false, false, true, true},
  };
  for (const auto& c : cases) {
    const MethodInfo* m = c.def.Method(c.method);
    // Stops the test on an unknown method name, since the checks below dereference the pointer.
    ASSERT_NE(m, nullptr) << c.method;
    EXPECT_EQ(m->affinity_enabled, c.affinity) << c.method;
    EXPECT_EQ(m->multi, c.multi) << c.method;
    EXPECT_EQ(m->require_claim, c.claim) << c.method;
    EXPECT_EQ(m->queue, c.queue) << c.method;
  }
  EXPECT_EQ(TolvarInternalDefinition().name, "TolvarInternal");
  EXPECT_EQ(IOInfoDefinition().name, "IOInfo");
}

TEST(ServicesTest, StartTolvarByClusterAndListingFromEveryone) {
  RedisServer redis;
  FakeService a("a"), b("b"), other("other");
  std::vector<std::unique_ptr<TolvarInternalServer>> servers;
  // The spelled-out pair on the first element fixes the list's element type, which lets the other
  // two be plain braces. Two servers share "prod-1" and one has "dev", so a call can be seen to
  // reach the right cluster.
  for (auto [impl, cluster] : {std::pair<FakeService*, std::string>{&a, "prod-1"}, {&b, "prod-1"}, {&other, "dev"}}) {
    servers.push_back(std::make_unique<TolvarInternalServer>(*impl, NewBus(redis)));
    ASSERT_TRUE(servers.back()->RegisterStartTolvarTopic(cluster).ok());
    ASSERT_TRUE(servers.back()->RegisterListActiveTolvarTopic("").ok());
  }
  auto media_bus = NewBus(redis);
  auto client = TolvarInternalClient::New(media_bus).value();
  rpc::StartTolvarRequest req;
  req.set_tolvar_id("TV_1");
  auto ctx = Context::Background();
  // Only this call carries metadata; the later ones start from a fresh background context.
  ctx.metadata["trace"] = "t-1";
  auto res = client->StartTolvar(ctx, "prod-1", req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->room_name(), "t-1");  // metadata travels with the request
  EXPECT_TRUE(res->room_id() == "a" || res->room_id() == "b") << res->room_id();
  EXPECT_EQ(res->details(), client->id());  // the handler saw who asked

  // No server registered "prod-2", so the call ends in an error although three servers are
  // running.
  auto none = client->StartTolvar(Context::Background(), "prod-2", req);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no response from servers");

  // ListActiveTolvar is a multi method on the empty topic: every server answers.
  auto responses = media_bus->Subscribe<::internal::Response>(ResponseChannel("TolvarInternal", "CLI_lister"), 10);
  // Redis pub/sub does not keep messages for late subscribers, so the subscription must be live
  // before the request is published, or answers could be lost.
  ASSERT_TRUE(responses->WaitReady(3s));
  ::internal::Request list;
  list.set_request_id("REQ_list");
  list.set_client_id("CLI_lister");
  list.set_multi(true);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The expiry is an absolute time in nanoseconds since the clock's epoch, here three seconds
  // ahead, and not a duration.
  list.set_expiry(std::chrono::duration_cast<std::chrono::nanoseconds>(now + 3s).count());
  // With an empty topic the channel has no topic part: service, method and REQ only, unlike the
  // StartTolvar channels checked further down.
  ASSERT_TRUE(media_bus->Publish("TolvarInternal|ListActiveTolvar|REQ", list).ok());
  std::set<std::string> names;
  // Answers may come in any order, so they are gathered in a set. If one server answered twice
  // among the three, the set would hold fewer than three names and the comparison would fail.
  for (int i = 0; i < 3; ++i) {
    auto r = responses->Next(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(r.has_value());
    rpc::ListActiveTolvarResponse body;
    ASSERT_TRUE(body.ParseFromString(r->raw_response()));
    names.insert(body.tolvar_ids(0));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "other"}));

  // The loop also asks the "dev" server to drop "prod-1", which it never registered; its own topic
  // goes on the next line. Index 2 follows the order in which the servers were added.
  for (auto& s : servers) s->DeregisterStartTolvarTopic("prod-1");
  servers[2]->DeregisterStartTolvarTopic("dev");
  EXPECT_EQ(client->StartTolvar(Context::Background(), "prod-1", req).error().text(), "no response from servers");
  // The last subscription of a channel gone, the bus unsubscribes it on Redis.
  EXPECT_TRUE(tolvar::testing::WaitUntil(
      [&] {
        // The channel spells the hyphen of "prod-1" as u+002d. NUMSUB prints each channel followed
        // by its subscriber count, so the expected text is two names with a 0 after each. It is
        // polled because the count may take a moment to drop.
        auto out = tolvar::testing::RunCommand({"redis-cli", "-p", std::to_string(redis.port()), "PUBSUB", "NUMSUB",
                                                "TolvarInternal|StartTolvar|produ+002d1|REQ",
                                                "TolvarInternal|StartTolvar|produ+002d1|RCLAIM"});
        return out == "TolvarInternal|StartTolvar|produ+002d1|REQ\n0\nTolvarInternal|StartTolvar|produ+002d1|RCLAIM\n0\n";
      },
      3s));
}

TEST(ServicesTest, ShutdownWaitsForRequestsInFlight) {
  RedisServer redis;
  // If handling starts about 200 ms after the call, it runs until about 600 ms, so a shutdown at
  // 300 ms lands in the middle of it.
  FakeService slow("slow", 400ms);
  TolvarInternalServer server(slow, NewBus(redis));
  ASSERT_TRUE(server.RegisterStartTolvarTopic("c").ok());
  auto client = TolvarInternalClient::New(NewBus(redis)).value();
  // Starts as an error, so the final check cannot pass unless the call really stored a result.
  Result<orvanta::TolvarInfo> res = Error("not called");
  std::thread caller([&] { res = client->StartTolvar(Context::Background(), "c", rpc::StartTolvarRequest()); });
  // Past the 200 ms short-circuit window the request is being handled.
  std::this_thread::sleep_for(300ms);
  server.Shutdown();
  // The caller thread writes res by reference; joining first makes it safe to read below.
  caller.join();
  EXPECT_TRUE(res.ok()) << res.error().text();
}

// Records log lines for the IO client's checks.
class CaptureBackend : public logging::Backend {
 public:
  struct Line {
    logging::Level level;
    std::string msg;
    logging::Fields fields;
    // Gives the first value for the key, or an empty string when the key is absent, so a missing
    // field and an empty one look alike.
    std::string field(const std::string& key) const {
      for (const auto& [k, v] : fields)
        if (k == key) return v;
      return "";
    }
  };
  bool Enabled(logging::Level, std::string_view) const override { return true; }
  void Write(logging::Level level, std::string_view, std::string_view msg, const logging::Fields& fields,
             const logging::SourceLocation&) override {
    // Log lines can come from threads other than the test's, so writing and searching both hold
    // mu.
    std::scoped_lock l(mu);
    lines.push_back({level, std::string(msg), fields});
  }
  // Returns a copy of the earliest line whose message matches exactly; later lines with the same
  // message are not seen.
  std::optional<Line> Find(const std::string& msg) {
    std::scoped_lock l(mu);
    for (const auto& line : lines)
      if (line.msg == msg) return line;
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<Line> lines;
};

TEST(ServicesTest, IOClientCallsAndLogs) {
  RedisServer redis;
  auto capture = std::make_shared<CaptureBackend>();
  // Installed before the client makes any call, so that the failure of the first one is captured
  // too.
  logging::Configure(capture);
  auto bus = NewBus(redis);
  auto io = IOClient::New(bus).value();

  orvanta::TolvarInfo info;
  info.set_tolvar_id("TV_io");
  info.mutable_web()->set_url("https://example.test");
  // One empty file output is enough for the log field outputType to read "file", as checked below.
  info.mutable_web()->add_file_outputs();
  // No IOInfo server exists yet, so this covers the failing path and its log line.
  auto down = io->CreateTolvar(Context::Background(), info);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text(), "no response from servers");
  ASSERT_TRUE(capture->Find("failed to create tolvar"));

  std::mutex mu;
  std::vector<std::string> seen;
  // Only the create and update handlers are set; the metrics one is left out on purpose for the
  // unimplemented check below.
  IOInfoHandlers handlers;
  handlers.create_tolvar = [&](const Context&, const orvanta::TolvarInfo& i) -> Result<google::protobuf::Empty> {
    std::scoped_lock l(mu);
    seen.push_back("create " + i.tolvar_id());
    return google::protobuf::Empty();
  };
  handlers.update_tolvar = [&](const Context&, const orvanta::TolvarInfo& i) -> Result<google::protobuf::Empty> {
    std::scoped_lock l(mu);
    seen.push_back("update " + orvanta::TolvarStatus_Name(i.status()));
    return google::protobuf::Empty();
  };
  // The handlers capture mu and seen by reference; the server is declared after both and so is
  // destroyed before them.
  auto media = NewIOInfoServer(handlers, NewBus(redis)).value();

  EXPECT_TRUE(io->CreateTolvar(Context::WithTimeout(2s), info).ok());
  info.set_status(orvanta::TOLVAR_ACTIVE);
  EXPECT_TRUE(io->UpdateTolvar(Context::Background(), info).ok());
  info.set_status(orvanta::TOLVAR_FAILED);
  // The same info goes on to the next update, so the error text is still set when the status
  // becomes complete. That update must nevertheless be logged as "tolvar completed" at info level.
  info.set_error("pipeline frozen");
  EXPECT_TRUE(io->UpdateTolvar(Context::Background(), info).ok());
  info.set_status(orvanta::TOLVAR_COMPLETE);
  EXPECT_TRUE(io->UpdateTolvar(Context::Background(), info).ok());
  rpc::UpdateMetricsRequest metrics;
  *metrics.mutable_info() = info;
  auto unimplemented = io->UpdateMetrics(Context::Background(), metrics);
  ASSERT_FALSE(unimplemented.ok());
  EXPECT_EQ(unimplemented.error().code(), code::kUnimplemented);
  EXPECT_TRUE(capture->Find("failed to update ms"));

  // Each call returns before the next is made, which fixes the order of the entries.
  EXPECT_EQ(seen, (std::vector<std::string>{"create TV_io", "update TOLVAR_ACTIVE", "update TOLVAR_FAILED",
                                            "update TOLVAR_COMPLETE"}));
  auto updated = capture->Find("tolvar updated");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->level, logging::Level::kInfo);
  EXPECT_EQ(updated->field("tolvarID"), "TV_io");
  EXPECT_EQ(updated->field("requestType"), "web");
  EXPECT_EQ(updated->field("outputType"), "file");
  // The first "tolvar updated" line must belong to the active update; the failed and complete ones
  // have messages of their own.
  EXPECT_EQ(updated->field("status"), "TOLVAR_ACTIVE");
  auto failed = capture->Find("tolvar failed");
  ASSERT_TRUE(failed);
  // A failed job is logged as a warning, while the ordinary update and the completion are at info
  // level.
  EXPECT_EQ(failed->level, logging::Level::kWarn);
  EXPECT_EQ(failed->field("error"), "pipeline frozen");
  auto completed = capture->Find("tolvar completed");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->level, logging::Level::kInfo);
  logging::Configure(logging::ConsoleBackend());
}

}  // namespace
}  // namespace tolvar::bus
