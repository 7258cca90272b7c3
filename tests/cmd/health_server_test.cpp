// The health endpoint answered by a real HTTP client (curl): every method and path gets 200, JSON
// content type and the status document; a status failure gives an empty body.
#include "cmd/health_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/support.h"
#include "types/fd.h"

namespace tolvar::cmd {
namespace {

// Starts HealthServer inside the test process with a callback that supplies the document, then
// talks to it over loopback TCP. Passing port 0 lets the system pick a free port, which port()
// reports for the requests that follow. fetch turns one curl run into a Reply, whose two halves
// the tests check separately.
struct Reply {
  std::string head;
  std::string body;
};

// The -i option prints the headers ahead of the body, and the first blank line divides them. For
// "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" split is 21 and the body starts at 25. Output without a
// blank line, such as none at all, goes whole into head.
Reply fetch(int port, const std::string& method, const std::string& path) {
  std::string out = testing::RunCommand({"curl", "-s", "-i", "-X", method, "--max-time", "10",
                                         "http://127.0.0.1:" + std::to_string(port) + path});
  auto split = out.find("\r\n\r\n");
  if (split == std::string::npos) return {out, ""};
  return {out.substr(0, split), out.substr(split + 4)};
}

TEST(HealthServerTest, EveryRequestGetsTheStatusDocument) {
  // The callback reads this by reference while the server runs, hence the atomic. Declared before
  // the server, it is also destroyed after it.
  std::atomic<bool> fail{false};
  const std::string doc = R"({"CpuLoad":3.5,"TV_1":{"Web":{"url":"https://example.com"}}})";
  auto server = HealthServer::Start(0, [&]() -> Result<std::string> {
    if (fail) return Error("monitor not ready", code::kUnavailable);
    return doc;
  });
  ASSERT_TRUE(server.ok()) << server.error().text();
  int port = (*server)->port();

  for (const auto& [method, path] : {std::pair{"GET", "/"}, std::pair{"GET", "/some/other/path?x=1"},
                                     std::pair{"POST", "/"}, std::pair{"DELETE", "/health"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    Reply r = fetch(port, method, path);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, doc);
  }

  fail = true;
  Reply r = fetch(port, "GET", "/");
  EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "");
}

// An orchestrator's health check must get through while other clients hold connections open with
// half-sent requests.
TEST(HealthServerTest, AnswersWhileManyIdleConnectionsAreHeld) {
  auto server = HealthServer::Start(0, [] { return Result<std::string>(std::string(R"({"CpuLoad":1})")); });
  ASSERT_TRUE(server.ok()) << server.error().text();
  const int port = (*server)->port();
  // Keeps the descriptors in scope, and so the connections open, while the requests below are
  // made.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    // One header line but no blank line after it, so the server cannot take the request as
    // complete.
    const std::string half = "GET / HTTP/1.1\r\nHost: node\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the test process.
    ASSERT_EQ(::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
    idle.push_back(std::move(fd));
  }
  // Each round is a new curl process with a new connection, limited to 10 s, so a stalled server
  // shows up as a failed match and not as a hang.
  for (int i = 0; i < 5; ++i) {
    Reply r = fetch(port, "GET", "/");
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << r.head;
    EXPECT_EQ(r.body, R"({"CpuLoad":1})");
  }
}

TEST(HealthServerTest, PortInUseOrOutOfRangeIsAnError) {
  auto first = HealthServer::Start(0, [] { return Result<std::string>(std::string("{}")); });
  ASSERT_TRUE(first.ok());
  auto second = HealthServer::Start((*first)->port(), [] { return Result<std::string>(std::string("{}")); });
  EXPECT_FALSE(second.ok());
  // The values just outside 0 to 65535. Cut to 16 bits, 65536 would become 0 and quietly ask for a
  // free port.
  for (int bad : {-1, 65536}) {
    EXPECT_FALSE(HealthServer::Start(bad, [] { return Result<std::string>(std::string("{}")); }).ok()) << bad;
  }
}

}  // namespace
}  // namespace tolvar::cmd
