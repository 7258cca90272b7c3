// The RESP client against a real redis-server: commands, SET NX, publish/subscribe, reconnection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bus/redis/client.h"
#include "bus/redis/pubsub.h"
#include "bus/redis/resp.h"
#include "support/support.h"
#include "types/fd.h"

namespace tolvar::redis {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::RedisServer;
using tolvar::testing::WaitUntil;

// The wire form is an array of three bulk strings, the shape of a pub/sub message. The last one
// has length 5 and holds h, e, CR, LF and l, so a parser that split on line ends instead of
// counting bytes would fail here.
TEST(RespTest, ParsesNestedAndIncompleteReplies) {
  std::string wire = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhe\r\nl\r\n";
  // Tries each proper prefix, from empty up to one byte short, as a socket may hand over a reply
  // cut anywhere. None may count as complete or as broken.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    Reply r;
    size_t used = 0;
    EXPECT_EQ(ParseReply(std::string_view(wire).substr(0, cut), r, used), ParseStatus::kIncomplete) << cut;
  }
  Reply r;
  size_t used = 0;
  ASSERT_EQ(ParseReply(wire, r, used), ParseStatus::kOk);
  EXPECT_EQ(used, wire.size());
  ASSERT_EQ(r.elements.size(), 3u);
  EXPECT_EQ(r.elements[2].str, "he\r\nl");
  // An unknown type byte and a bulk length of -2 are errors at once, since more bytes could not
  // make them valid.
  EXPECT_EQ(ParseReply("?x\r\n", r, used), ParseStatus::kProtocolError);
  EXPECT_EQ(ParseReply("$-2\r\n", r, used), ParseStatus::kProtocolError);
  // Garbage never crashes the parser: it ends in a protocol error or waits for more bytes.
  std::mt19937 gen(7);
  // The fixed seed repeats the same inputs on each run. The literal has 15 characters, so index 15
  // picks its terminating NUL.
  for (int i = 0; i < 20000; ++i) {
    std::string junk(gen() % 64, '\0');
    for (auto& ch : junk) ch = "*$:+-\r\n0123-9ab"[gen() % 16];
    Reply any;
    size_t n = 0;
    if (ParseReply(junk, any, n) == ParseStatus::kOk) {
      EXPECT_LE(n, junk.size());
    }
  }
  EXPECT_EQ(HashSlot("foo"), 12182);
  // Redis Cluster hashes just the part between the braces, so both keys share a slot.
  EXPECT_EQ(HashSlot("{user1000}.following"), HashSlot("{user1000}.followers"));
}

TEST(RedisClientTest, CommandsAndPubSubSurviveRestart) {
  RedisServer server;
  Options opts;
  opts.addresses = {server.address()};
  auto client = Client::Connect(opts);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto c = *client;

  auto first = c->SetNX("k", "1", 5000ms);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  // An existing key is a successful reply holding false, not an error, hence the separate checks
  // of ok() and the value.
  auto second = c->SetNX("k", "2", 5000ms);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<uint64_t> epoch{0};
  PubSub ps(*c, {[&](const std::string& ch, std::string payload) {
                   std::scoped_lock l(mu);
                   got.push_back(ch + "=" + payload);
                 },
                 [&](uint64_t e) { epoch = e; }, nullptr});
  auto sub = ps.Subscribe({"a", "b"}, 2000ms);
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  c->Publish("a", "x");
  c->Publish("b", "y");
  // Nobody subscribed to "c". Were it delivered, it would take index 2 and fail the check on
  // "again" below.
  c->Publish("c", "z");
  ASSERT_TRUE(WaitUntil([&] { std::scoped_lock l(mu); return got.size() == 2; }, 2000ms));
  EXPECT_EQ(got[0], "a=x");
  EXPECT_EQ(got[1], "b=y");

  ASSERT_TRUE(server.Restart());
  // Subscribe returned the epoch it took effect in; a higher one means a new connection after the
  // restart.
  ASSERT_TRUE(WaitUntil([&] { return epoch.load() > *sub; }, 5000ms));
  ASSERT_TRUE(ps.Subscribe({"a"}, 2000ms).ok());
  // The command client has a connection to recover too. The result of Publish is not looked at, so
  // a working Ping has to come first.
  ASSERT_TRUE(WaitUntil([&] { return c->Ping().ok(); }, 5000ms));
  c->Publish("a", "again");
  ASSERT_TRUE(WaitUntil([&] { std::scoped_lock l(mu); return got.size() == 3; }, 2000ms));
  EXPECT_EQ(got[2], "a=again");
}

TEST(RedisClientTest, KeepAliveEndsSilentConnections) {
  RedisServer server;
  Options opts;
  opts.addresses = {server.address()};
  auto c = Client::Connect(opts).value();
  PubSub::KeepAlive fast{100ms, 600ms};

  // A live server answers the PINGs: one connection for the whole time.
  std::atomic<uint64_t> epoch{0};
  PubSub live(*c, {nullptr, [&](uint64_t e) { epoch = e; }, nullptr}, fast);
  ASSERT_TRUE(live.Subscribe({"k"}, 2000ms).ok());
  // Longer than both keep-alive times, so a connection whose PINGs went unanswered would have been
  // replaced by now and the epoch would be past 1.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(epoch.load(), 1u);

  // A peer whose kernel completes the handshake (listen backlog) but that never answers: the
  // connection is dropped and dialled again.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd.get(), 16), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the kernel to choose, so it has to be read back before the endpoint
  // can be built.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  Endpoint silent{"127.0.0.1", std::to_string(ntohs(addr.sin_port))};
  std::atomic<uint64_t> silent_epoch{0};
  {
    PubSub ps([silent]() -> boost::asio::awaitable<Result<Endpoint>> { co_return silent; }, ConnParams{},
              {nullptr, [&](uint64_t e) { silent_epoch = e; }, nullptr}, fast);
    // Epoch 1 is the first connection, and 2 shows that it was given up and dialled again.
    EXPECT_TRUE(WaitUntil([&] { return silent_epoch.load() >= 2; }, 5000ms));
  }
}

TEST(RedisClientTest, UnreachableServerFails) {
  Options opts;
  opts.addresses = {"127.0.0.1:" + std::to_string(tolvar::testing::FreePort())};
  opts.dial_timeout = 500ms;
  auto client = Client::Connect(opts);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().text().find("dial"), std::string::npos) << client.error().text();
}

}  // namespace
}  // namespace tolvar::redis
