// The bus RPC layer against a real redis-server: channel names on the wire, server selection by
// affinity, the error model, queue exclusivity across processes and request expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bus/channels.h"
#include "bus/ids.h"
#include "bus/message_bus.h"
#include "bus/rpc_client.h"
#include "bus/rpc_server.h"
#include "internal/bus.pb.h"
#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"
#include "support/support.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::RedisServer;
using tolvar::testing::TempDir;
using tolvar::testing::WaitUntil;

// The definition names no message types; those come from the handler and the call. That is why the
// tests can register StopTolvar with different request types.
ServiceDefinition TestService() {
  ServiceDefinition def;
  def.name = "TolvarInternal";
  def.AddMethod({"StartTolvar", true, false, true, false});
  def.AddMethod({"ListActiveTolvar", false, true, false, false});
  def.AddMethod({"StopTolvar", false, false, true, true});
  return def;
}

// Each call connects a client of its own, so servers built on separate buses stand in for separate
// processes. The check is an EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
std::shared_ptr<MessageBus> NewBus(const RedisServer& server) {
  redis::Options opts;
  opts.addresses = {server.address()};
  auto client = redis::Client::Connect(opts);
  EXPECT_TRUE(client.ok()) << client.error().text();
  return MessageBus::New(*client);
}

using StartHandler = std::function<Result<orvanta::TolvarInfo>(const Context&, const rpc::StartTolvarRequest&)>;

// A server answering StartTolvar with its own name in tolvar_id.
std::shared_ptr<RPCServer> NamedServer(std::shared_ptr<MessageBus> bus, const std::string& name, float affinity,
                                       const std::string& topic = "prod-1") {
  // The name comes back as tolvar_id, which lets a caller tell which of several competing servers
  // was chosen. The affinity is a constant, so the outcome of a selection depends on the arguments
  // alone.
  auto server = RPCServer::New(TestService(), bus);
  StartHandler h = [name](const Context&, const rpc::StartTolvarRequest&) -> Result<orvanta::TolvarInfo> {
    orvanta::TolvarInfo info;
    info.set_tolvar_id(name);
    return info;
  };
  std::function<float(const Context&, const rpc::StartTolvarRequest&)> a =
      [affinity](const Context&, const rpc::StartTolvarRequest&) { return affinity; };
  EXPECT_TRUE(server->RegisterHandler("StartTolvar", {topic}, h, a).ok());
  return server;
}

TEST(ChannelTest, NamesAndSanitizing) {
  // Empty topic parts are dropped, so {""} and {} give the same channel. A character outside
  // letters, digits and underscore is written as its code point: "-" is 0x2d, which turns "prod-1"
  // into "produ+002d1". Code points above four hex digits take a capital U and eight digits, and a
  // byte that is not valid UTF-8 becomes the replacement character, fffd.
  struct Case {
    std::string got, want;
  } cases[] = {
      {RequestChannel("TolvarInternal", "StartTolvar", {"prod-1"}), "TolvarInternal|StartTolvar|produ+002d1|REQ"},
      {RequestChannel("TolvarInternal", "StartTolvar", {""}), "TolvarInternal|StartTolvar|REQ"},
      {RequestChannel("TolvarInternal", "StartTolvar", {}), "TolvarInternal|StartTolvar|REQ"},
      {ClaimResponseChannel("TolvarHandler", "StopTolvar", {"TV_a.b"}), "TolvarHandler|StopTolvar|TV_au+002eb|RCLAIM"},
      {RequestChannel("S", "M", {"a", "", "b"}), "S|M|a|b|REQ"},
      {ResponseChannel("IOInfo", "CLI_abc"), "IOInfo|CLI_abc|RES"},
      {ClaimChannel("IOInfo", "CLI_abc"), "IOInfo|CLI_abc|CLAIM"},
      {HandlerKey("StartTolvar", {"prod-1", "x"}), "StartTolvar.produ+002d1.x"},
      {Sanitize("é|\xF0\x9F\x98\x80"), "u+00e9u+007cU+0001f600"},
      {Sanitize("a\xff"), "au+fffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ChannelTest, Identifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    for (auto [id, prefix] : {std::pair{NewClientID(), "CLI_"}, {NewServerID(), "SRV_"}, {NewRequestID(), "REQ_"}}) {
      // Four characters of prefix and twelve random-looking ones, all alphanumeric, so an ID
      // passes into a channel name without being escaped.
      ASSERT_EQ(id.size(), 16u);
      EXPECT_EQ(id.substr(0, 4), prefix);
      for (char c : id.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
      seen.insert(id);
    }
  }
  // Three kinds times 1000 rounds; a single repeated ID would leave the set smaller.
  EXPECT_EQ(seen.size(), 3000u);
}

TEST(RPCTest, ChannelNamesOnTheWire) {
  RedisServer redis;
  TempDir dir;
  auto log = (dir.path() / "monitor.log").string();
  SpawnOptions mon;
  mon.argv = {"redis-cli", "-p", std::to_string(redis.port()), "MONITOR"};
  mon.stdout_path = log;
  auto monitor = ChildProcess::Spawn(mon);
  ASSERT_TRUE(monitor.ok());
  // Reads the whole file again at each call, since redis-cli keeps adding to it while the test
  // runs.
  auto read_log = [&] {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // MONITOR answers OK once it is active and shows only what comes after. The bus, servers and
  // client are therefore created below this wait, or their SUBSCRIBE lines could be missed.
  ASSERT_TRUE(WaitUntil([&] { return read_log().find("OK") != std::string::npos; }, 5s));

  auto bus = NewBus(redis);
  auto server = NamedServer(bus, "a", 1.0f);
  // Gets no request in this test; it is here so that the channel names without a topic part show
  // up in its SUBSCRIBE commands.
  auto empty_topic = NamedServer(bus, "b", 1.0f, "");
  auto client = RPCClient::New(TestService(), bus).value();
  // One call produces all four PUBLISH lines: the request, the server's claim, the client's choice
  // and the response.
  auto res = client->RequestSingle<orvanta::TolvarInfo>(Context::Background(), "StartTolvar", {"prod-1"},
                                                        rpc::StartTolvarRequest());
  ASSERT_TRUE(res.ok()) << res.error().text();
  // (verb, channel) pairs that must appear on the wire, quoted as MONITOR prints them.
  std::vector<std::pair<std::string, std::string>> want = {
      {"SUBSCRIBE", "TolvarInternal|StartTolvar|produ+002d1|REQ"},
      {"SUBSCRIBE", "TolvarInternal|StartTolvar|produ+002d1|RCLAIM"},
      {"SUBSCRIBE", "TolvarInternal|StartTolvar|REQ"},
      {"SUBSCRIBE", "TolvarInternal|StartTolvar|RCLAIM"},
      {"SUBSCRIBE", "TolvarInternal|" + client->id() + "|RES"},
      {"SUBSCRIBE", "TolvarInternal|" + client->id() + "|CLAIM"},
      {"PUBLISH", "TolvarInternal|StartTolvar|produ+002d1|REQ"},
      {"PUBLISH", "TolvarInternal|" + client->id() + "|CLAIM"},
      {"PUBLISH", "TolvarInternal|StartTolvar|produ+002d1|RCLAIM"},
      {"PUBLISH", "TolvarInternal|" + client->id() + "|RES"},
  };
  // The quotes are part of the search, so a channel has to match as a whole argument and not as a
  // piece of a longer name. Verb and channel must stand on the same line.
  auto seen = [&](const std::string& verb, const std::string& channel) {
    std::istringstream lines(read_log());
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"" + verb + "\"") != std::string::npos && line.find("\"" + channel + "\"") != std::string::npos)
        return true;
    return false;
  };
  // The log can lag behind the finished call, so the full list is checked again until the time
  // runs out. The order of the lines is not checked.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [verb, channel] : want)
          if (!seen(verb, channel)) return false;
        return true;
      },
      5s))
      << read_log();
}

TEST(RPCTest, SelectionByAffinity) {
  RedisServer redis;
  // The highest affinity wins in whichever order the servers were started, and a lone server at
  // 0.5 is good enough. The two failures differ: a negative affinity sends no claim at all, while
  // zero sends one that cannot be chosen, hence "received 1 responses".
  struct Case {
    std::vector<std::pair<std::string, float>> servers;
    std::string winner;   // empty: the call fails
    std::string error;
  } cases[] = {
      {{{"half", 0.5f}, {"full", 1.0f}}, "full", ""},
      {{{"full", 1.0f}, {"half", 0.5f}}, "full", ""},
      {{{"half", 0.5f}}, "half", ""},
      {{{"declines", -1.0f}}, "", "no response from servers"},
      {{{"zero", 0.0f}}, "", "no servers available (received 1 responses)"},
  };
  auto client_bus = NewBus(redis);
  auto client = RPCClient::New(TestService(), client_bus).value();
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<RPCServer>> servers;
    // The servers live for one case and each has its own connection, while the client is shared by
    // all cases.
    for (const auto& [name, affinity] : c.servers) servers.push_back(NamedServer(NewBus(redis), name, affinity));
    auto res = client->RequestSingle<orvanta::TolvarInfo>(Context::Background(), "StartTolvar", {"prod-1"},
                                                          rpc::StartTolvarRequest());
    if (c.winner.empty()) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().text(), c.error);
      EXPECT_EQ(res.error().code(), code::kUnavailable);
    } else {
      ASSERT_TRUE(res.ok()) << res.error().text();
      EXPECT_EQ(res->tolvar_id(), c.winner);
    }
    // All cases use the topic "prod-1", so a server left open would bid in the next case and spoil
    // its result.
    for (auto& s : servers) s->Close(true);
  }
}

TEST(RPCTest, ErrorsCrossWithTextAndCode) {
  RedisServer redis;
  auto bus = NewBus(redis);
  auto server = RPCServer::New(TestService(), bus);
  StartHandler h = [](const Context&, const rpc::StartTolvarRequest& req) -> Result<orvanta::TolvarInfo> {
    // An error with a code arrives with that code. The wrapped one has none set, so the caller
    // sees kUnknown, with both texts joined as "upload failed: disk full".
    if (req.tolvar_id() == "missing") return Error("tolvar not found", code::kNotFound);
    if (req.tolvar_id() == "plain") return Error::Wrap("upload failed", Error("disk full"));
    return orvanta::TolvarInfo();
  };
  ASSERT_TRUE(server->RegisterHandler("StartTolvar", {"c"}, h).ok());
  // Method and topic together identify a handler, and a second registration of the same pair is
  // refused.
  EXPECT_EQ(server->RegisterHandler("StartTolvar", {"c"}, h).error().text(), "handler already exists");
  auto client = RPCClient::New(TestService(), bus).value();
  struct Case {
    std::string id, text;
    std::string_view code;
  } cases[] = {
      {"missing", "tolvar not found", code::kNotFound},
      {"plain", "upload failed: disk full", code::kUnknown},
  };
  for (const auto& c : cases) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(c.id);
    auto res = client->RequestSingle<orvanta::TolvarInfo>(Context::Background(), "StartTolvar", {"c"}, req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), c.text);
    EXPECT_EQ(res.error().code(), c.code);
  }
  server->Close(false);
  // Uses the new topic "d", so the refusal can only come from the server being closed and not from
  // a duplicate.
  EXPECT_EQ(server->RegisterHandler("StartTolvar", {"d"}, h).error().text(), "server is closed");
  client->Close();
  auto closed = client->RequestSingle<orvanta::TolvarInfo>(Context::Background(), "StartTolvar", {"c"},
                                                           rpc::StartTolvarRequest());
  EXPECT_EQ(closed.error().text(), "client is closed");
}

TEST(RPCTest, TimeOutsAndCancellation) {
  RedisServer redis;
  auto bus = NewBus(redis);
  auto server = RPCServer::New(TestService(), bus);
  std::atomic<int64_t> seen_deadline_ms{0};
  StartHandler slow = [&](const Context& ctx, const rpc::StartTolvarRequest&) -> Result<orvanta::TolvarInfo> {
    // Runs on a server thread, hence the atomic. Remaining() is dereferenced unchecked because a
    // request that came over the bus carries an expiry.
    seen_deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Remaining()).count();
    // Longer than the 700 ms timeout and the 300 ms cancellation below, yet shorter than the 3000
    // ms override, so one handler serves all three parts.
    std::this_thread::sleep_for(1500ms);
    return orvanta::TolvarInfo();
  };
  ASSERT_TRUE(server->RegisterHandler("StopTolvar", {"slow"}, slow).ok());
  auto client = RPCClient::New(TestService(), bus).value();

  // The caller's deadline bounds the request, and the handler sees it as its own deadline.
  auto timed_out = client->RequestSingle<orvanta::TolvarInfo>(Context::WithTimeout(700ms), "StopTolvar", {"slow"},
                                                              rpc::StartTolvarRequest());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), "request timed out");
  EXPECT_EQ(timed_out.error().code(), code::kDeadlineExceeded);
  // The variable starts at 0, so a positive value also proves that the handler ran before the
  // caller gave up.
  EXPECT_GT(seen_deadline_ms.load(), 0);
  EXPECT_LE(seen_deadline_ms.load(), 700);

  auto ctx = Context::Background().WithCancel();
  std::thread canceler([&] {
    // Gives the request time to get under way, while the handler's 1500 ms sleep keeps it from
    // being answered first.
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto canceled = client->RequestSingle<orvanta::TolvarInfo>(ctx, "StopTolvar", {"slow"}, rpc::StartTolvarRequest());
  // The join has to come before the ASSERTs: a failed one returns from the test, and destroying a
  // joinable std::thread ends the process.
  canceler.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().text(), "request canceled");
  EXPECT_EQ(canceled.error().code(), code::kCanceled);

  // A request option overrides the caller's deadline.
  RequestOptions longer;
  longer.timeout = 3000ms;
  // The context allows 100 ms and the handler needs 1500, so this can succeed only if the option's
  // 3000 ms replaces the context's deadline.
  EXPECT_TRUE(client->RequestSingle<orvanta::TolvarInfo>(Context::WithTimeout(100ms), "StopTolvar", {"slow"},
                                                         rpc::StartTolvarRequest(), longer)
                  .ok());
  server->Close(false);
}

TEST(RPCTest, QueueSubscribersHandleEachRequestOnce) {
  RedisServer redis;
  std::mutex mu;
  std::map<std::string, int> handled;  // tolvar_id -> times
  std::map<std::string, int> per_server;
  std::vector<std::shared_ptr<RPCServer>> servers;
  // Both servers register the same method and topic on separate connections, so each request
  // reaches a choice of two.
  for (std::string name : {"p1", "p2"}) {
    auto server = RPCServer::New(TestService(), NewBus(redis));
    std::function<Result<orvanta::TolvarInfo>(const Context&, const orvanta::StopTolvarRequest&)> h =
        [&, name](const Context&, const orvanta::StopTolvarRequest& req) -> Result<orvanta::TolvarInfo> {
      // Handlers of both servers and the final checks share the two maps, so all of them take this
      // lock.
      std::scoped_lock l(mu);
      ++handled[req.tolvar_id()];
      ++per_server[name];
      orvanta::TolvarInfo info;
      info.set_tolvar_id(req.tolvar_id());
      return info;
    };
    ASSERT_TRUE(server->RegisterHandler("StopTolvar", {"job"}, h).ok());
    servers.push_back(server);
  }
  auto client = RPCClient::New(TestService(), NewBus(redis)).value();
  constexpr int kCallers = 20, kPerCaller = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kPerCaller; ++i) {
        orvanta::StopTolvarRequest req;
        // Caller and round make the ID unique, such as "3-17", so a count above 1 in the map can
        // only mean that one request was handled twice.
        req.set_tolvar_id(fmt::format("{}-{}", c, i));
        auto res = client->RequestSingle<orvanta::TolvarInfo>(Context::Background(), "StopTolvar", {"job"}, req);
        // Counts a reply only if it echoes the ID sent; a response handed to the wrong one of the
        // 20 callers would leave the total short of 1000.
        if (res.ok() && res->tolvar_id() == req.tolvar_id()) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers * kPerCaller);
  std::scoped_lock l(mu);
  EXPECT_EQ(handled.size(), static_cast<size_t>(kCallers * kPerCaller));
  for (const auto& [id, times] : handled) EXPECT_EQ(times, 1) << id;
  // Indexing a missing name inserts 0, so a server that got no work fails here.
  EXPECT_GT(per_server["p1"], 0);
  EXPECT_GT(per_server["p2"], 0);
}

TEST(RPCTest, ExpiredAndMalformedRequests) {
  RedisServer redis;
  auto bus = NewBus(redis);
  std::atomic<int> calls{0};
  auto server = RPCServer::New(TestService(), bus);
  StartHandler h = [&](const Context&, const rpc::StartTolvarRequest&) -> Result<orvanta::TolvarInfo> {
    ++calls;
    return orvanta::TolvarInfo();
  };
  ASSERT_TRUE(server->RegisterHandler("StartTolvar", {"c"}, h).ok());

  // A fake client listening on its own channels.
  auto responses = bus->Subscribe<::internal::Response>(ResponseChannel("TolvarInternal", "CLI_fake"), 10);
  auto claims = bus->Subscribe<::internal::ClaimRequest>(ClaimChannel("TolvarInternal", "CLI_fake"), 10);
  // Redis does not keep published messages for later subscribers, so both subscriptions must be in
  // place before the first request goes out.
  ASSERT_TRUE(responses->WaitReady(3s));
  ASSERT_TRUE(claims->WaitReady(3s));
  // Wall clock in nanoseconds since the epoch, the unit of sent_at and expiry. A steady clock
  // would mean nothing to another process.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  ::internal::Request expired;
  expired.set_request_id("REQ_expired");
  expired.set_client_id("CLI_fake");
  expired.set_sent_at(now - 2'000'000'000);
  // Sent two seconds ago and expired one second ago, so it is already stale on arrival.
  expired.set_expiry(now - 1'000'000'000);
  ASSERT_TRUE(bus->Publish(RequestChannel("TolvarInternal", "StartTolvar", {"c"}), expired).ok());

  ::internal::Request garbled = expired;
  garbled.set_request_id("REQ_garbled");
  // The copy keeps the client ID but gets five seconds of life, so its payload is the only thing
  // wrong with it.
  garbled.set_expiry(now + 5'000'000'000);
  // Each byte has the varint continuation bit set, so the first protobuf field tag does not end
  // and the parse fails.
  garbled.set_raw_request("\xff\xff\xff");
  ASSERT_TRUE(bus->Publish(RequestChannel("TolvarInternal", "StartTolvar", {"c"}), garbled).ok());

  auto res = responses->Next(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->request_id(), "REQ_garbled");
  EXPECT_EQ(res->code(), code::kMalformedRequest);
  // Delivery is in order on one channel: the expired request came first and got nothing.
  EXPECT_FALSE(responses->Next(std::chrono::steady_clock::now() + 300ms).has_value());
  // Neither request led to a claim: the malformed one is answered before any bidding. The 300 ms
  // wait above already gave a stray claim time to arrive, so 10 ms is enough.
  EXPECT_FALSE(claims->Next(std::chrono::steady_clock::now() + 10ms).has_value());
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tolvar::bus

namespace tolvar::bus {
namespace {

// A claim waits for the client's choice for the claim window only, whatever the request's expiry:
// a choice that comes later starts nothing. Meanwhile a method whose workers are all held keeps
// neither its other requests' claims nor another method from going on.
TEST(RPCTest, ClaimWindowAndBusyWorkers) {
  RedisServer redis;
  auto bus = NewBus(redis);
  ServerOptions opts;
  opts.claim_timeout = 1500ms;  // above the client's 200 ms short-circuit, with room for a loaded machine
  // Two running and one waiting make three places per method, few enough for the holders below to
  // fill.
  opts.workers = 2;
  opts.queue_size = 1;
  auto server = RPCServer::New(TestService(), bus, opts);
  std::atomic<int> started{0};
  std::atomic<bool> lateRan{false};
  Latch release;
  // Serves both methods, and the request's tolvar_id picks the behaviour: "hold" blocks until the
  // latch is raised, "late" leaves a mark that must not appear, and others return at once.
  StartHandler blocking = [&](const Context&, const rpc::StartTolvarRequest& req) -> Result<orvanta::TolvarInfo> {
    ++started;
    if (req.tolvar_id() == "late") lateRan = true;
    if (req.tolvar_id() == "hold") release.Wait();
    orvanta::TolvarInfo info;
    info.set_tolvar_id(req.tolvar_id());
    return info;
  };
  std::function<float(const Context&, const rpc::StartTolvarRequest&)> one = [](const Context&,
                                                                                const rpc::StartTolvarRequest&) {
    return 1.0f;
  };
  ASSERT_TRUE(server->RegisterHandler("StartTolvar", {"w"}, blocking, one).ok());
  ASSERT_TRUE(server->RegisterHandler("StopTolvar", {"w"}, blocking).ok());

  // A client of our own that claims by hand: it sees the claim, then answers too late.
  const std::string me = NewClientID();
  auto claims = bus->Subscribe<::internal::ClaimRequest>(ClaimChannel("TolvarInternal", me), 10);
  ASSERT_TRUE(claims->WaitReady(3s));
  ::internal::Request req;
  req.set_request_id(NewRequestID());
  req.set_client_id(me);
  // An hour of life rules out expiry as the reason why the late choice starts nothing; only the
  // claim window is left.
  req.set_expiry(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     (std::chrono::system_clock::now() + 1h).time_since_epoch()).count());
  rpc::StartTolvarRequest lateReq;
  lateReq.set_tolvar_id("late");
  // The bus message carries the method's own request as serialized bytes, so a hand-made request
  // has to do this step itself.
  ASSERT_TRUE(lateReq.SerializeToString(req.mutable_raw_request()));
  ASSERT_TRUE(bus->Publish(RequestChannel("TolvarInternal", "StartTolvar", {"w"}), req).ok());
  auto claim = claims->Next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(claim);
  std::this_thread::sleep_for(2500ms);  // past the claim window
  ::internal::ClaimResponse late;
  late.set_request_id(req.request_id());
  // The choice names the server that really claimed, so apart from its lateness it is a valid one.
  late.set_server_id(claim->server_id());
  ASSERT_TRUE(bus->Publish(ClaimResponseChannel("TolvarInternal", "StartTolvar", {"w"}), late).ok());

  // Both workers of StartTolvar held, one more waiting for them, the next told "busy".
  auto client = RPCClient::New(TestService(), bus).value();
  rpc::StartTolvarRequest hold;
  hold.set_tolvar_id("hold");
  std::vector<std::thread> holders;
  // Covers an early return from a failed ASSERT. The latch is raised before the joins, as the
  // holders would otherwise sit out their 20 s timeout. It is declared after the threads and so is
  // destroyed before them; joinable() skips those already joined at the end of the test.
  struct Join {
    Latch& release;
    std::vector<std::thread>& threads;
    ~Join() {
      release.Raise();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join{release, holders};
  for (int i = 0; i < 3; ++i)
    holders.emplace_back([&] {
      (void)client->RequestSingle<orvanta::TolvarInfo>(Context::WithTimeout(20s), "StartTolvar", {"w"}, hold);
    });
  // One blocked handler is enough to go on; the loop below copes with holders that have not got
  // their places yet.
  ASSERT_TRUE(WaitUntil([&] { return started >= 1; }, 20s));
  // Two workers and one waiting place, all taken by holders or earlier probes: a probe is refused.
  bool refused = false;
  // A probe may itself take a free place, and then it times out after 3 s instead of being
  // refused. With one place left, for example, the first probe can fill it and the next is turned
  // away.
  for (int i = 0; i < 4 && !refused; ++i) {
    auto busy = client->RequestSingle<orvanta::TolvarInfo>(Context::WithTimeout(3s), "StartTolvar", {"w"}, hold);
    // No probe can succeed while the latch is down, but only kResourceExhausted counts as a
    // refusal; a timeout carries another code.
    ASSERT_FALSE(busy.ok());
    refused = busy.error().code() == code::kResourceExhausted;
  }
  EXPECT_TRUE(refused);
  // Another method has workers of its own.
  rpc::StartTolvarRequest other;
  other.set_tolvar_id("other");
  // Sent while StartTolvar is still full, on the same server and topic, so an answer shows that
  // the two methods do not share workers.
  auto answered = client->RequestSingle<orvanta::TolvarInfo>(Context::WithTimeout(5s), "StopTolvar", {"w"}, other);
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(answered->tolvar_id(), "other");
  // The held handlers have to finish before the joins and Close; the destructor's second Raise
  // then changes nothing for them.
  release.Raise();
  for (auto& t : holders) t.join();
  server->Close(false);
  EXPECT_FALSE(lateRan);  // the choice after the claim window started nothing
}

}  // namespace
}  // namespace tolvar::bus

namespace tolvar::bus {
namespace {

// Where servers compete for a request, one whose workers are all taken bids far below a free one
// (and above 0, so it stays choosable when no other server claims): the busy server that affinity
// prefers does not keep winning requests it could only queue. A client of our own reads the bids.
TEST(RPCTest, SaturatedServerBidsBelowFreeOnes) {
  RedisServer redis;
  auto bus = NewBus(redis);
  Latch release;
  std::atomic<int> holding{0};
  auto serverWith = [&](float affinity) {
    ServerOptions opts;
    // With a single worker, one held request saturates the server, while the queue still has room.
    // The server therefore goes on bidding instead of refusing.
    opts.workers = 1;
    opts.queue_size = 4;
    auto server = RPCServer::New(TestService(), bus, opts);
    StartHandler h = [&](const Context&, const rpc::StartTolvarRequest& req) -> Result<orvanta::TolvarInfo> {
      if (req.tolvar_id() == "hold") {
        // Counted before blocking, so the test can tell that the worker is really taken.
        ++holding;
        release.Wait();
      }
      return orvanta::TolvarInfo();
    };
    std::function<float(const Context&, const rpc::StartTolvarRequest&)> a =
        [affinity](const Context&, const rpc::StartTolvarRequest&) { return affinity; };
    EXPECT_TRUE(server->RegisterHandler("StartTolvar", {"sat"}, h, a).ok());
    return server;
  };
  auto busy = serverWith(1.0f), idle = serverWith(0.5f);
  // Declared after the servers and so destroyed before them, which frees a blocked worker even
  // when an ASSERT leaves the test early.
  struct Release {
    Latch& release;
    ~Release() { release.Raise(); }
  } releaseOnExit{release};

  const std::string me = NewClientID();
  auto claims = bus->Subscribe<::internal::ClaimRequest>(ClaimChannel("TolvarInternal", me), 10);
  ASSERT_TRUE(claims->WaitReady(3s));
  // Publishes a start and returns the bid of each server, by server id.
  auto bids = [&](const std::string& tolvarID, std::string& requestID) {
    ::internal::Request req;
    // A new ID for each round lets the loop below drop claims that belong to an earlier request.
    requestID = NewRequestID();
    req.set_request_id(requestID);
    req.set_client_id(me);
    req.set_expiry(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (std::chrono::system_clock::now() + 1min).time_since_epoch()).count());
    rpc::StartTolvarRequest start;
    start.set_tolvar_id(tolvarID);
    EXPECT_TRUE(start.SerializeToString(req.mutable_raw_request()));
    EXPECT_TRUE(bus->Publish(RequestChannel("TolvarInternal", "StartTolvar", {"sat"}), req).ok());
    std::map<std::string, float> got;
    // One deadline covers both claims. When it passes, the map comes back with fewer than two
    // entries, so callers check its size before they read bids.
    const auto deadline = std::chrono::steady_clock::now() + tolvar::testing::ScaledTimeout(10s);
    while (got.size() < 2) {
      auto claim = claims->Next(deadline);
      if (!claim) break;
      if (claim->request_id() == requestID) got[claim->server_id()] = claim->affinity();
    }
    return got;
  };

  std::string holdID;
  auto first = bids("hold", holdID);
  ASSERT_EQ(first.size(), 2u);
  // Indexing by server ID ties each bid to its server, whichever claim came first.
  EXPECT_FLOAT_EQ(first[busy->id()], 1.0f);  // free servers bid what their affinity says
  EXPECT_FLOAT_EQ(first[idle->id()], 0.5f);
  ::internal::ClaimResponse choice;
  choice.set_request_id(holdID);
  // Picks the server with the higher affinity, as a real client would; its one worker then blocks
  // on "hold".
  choice.set_server_id(busy->id());
  ASSERT_TRUE(bus->Publish(ClaimResponseChannel("TolvarInternal", "StartTolvar", {"sat"}), choice).ok());
  // The probe must not go out before the worker is occupied, or the busy server would still bid
  // its full 1.0.
  ASSERT_TRUE(WaitUntil([&] { return holding == 1; }, 10s));

  std::string probeID;
  // No choice is published for the probe, so it runs nowhere and only the bids matter.
  auto second = bids("probe", probeID);
  ASSERT_EQ(second.size(), 2u);
  // By affinity alone this would be 1.0 against 0.5; being saturated has to push the first below
  // the second, though not down to 0, where it could not be chosen.
  EXPECT_LT(second[busy->id()], second[idle->id()]);
  EXPECT_GT(second[busy->id()], 0.0f);
  EXPECT_FLOAT_EQ(second[idle->id()], 0.5f);

  // The blocked handler is let go first, so that closing the busy server does not meet a worker
  // still waiting on the latch.
  release.Raise();
  busy->Close(true);
  idle->Close(true);
}

}  // namespace
}  // namespace tolvar::bus
