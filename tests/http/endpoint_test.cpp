// The HTTP endpoint against real sockets: clients that connect and then send nothing, half a
// header, a header dribbled a byte at a time, or half a body are cut off at their deadline, and
// hundreds of them held open never keep a fresh request from being answered.
#include "http/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/support.h"
#include "types/fd.h"

namespace tolvar::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP client socket, closed with the object.
class Client {
 public:
  explicit Client(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  Client(Client&& o) noexcept = default;
  bool connected() const { return connected_; }
  bool Send(std::string_view data) { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
  // Everything the server sends until it closes the connection or `timeout` passes; `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed) {
    std::string out;
    auto until = Clock::now() + timeout;
    *closed = false;
    while (Clock::now() < until) {
      pollfd p{fd_.get(), POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

HTTPResponse Hello(const HTTPRequest&) { return {200, "text/plain", "hello"}; }

// One whole request on a fresh connection; the body of the answer ("" when there is none).
std::string Get(int port) {
  Client c(port);
  if (!c.connected() || !c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) return "";
  bool closed = false;
  std::string reply = c.ReadUntilClosed(10s, &closed);
  auto split = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) return "";
  return reply.substr(split + 4);
}

TEST(HTTPEndpointTest, SlowAndStalledRequestsEndAtTheirDeadline) {
  EndpointLimits limits;
  limits.header_timeout = 1000ms;
  limits.body_timeout = 1000ms;
  auto ep = HTTPEndpoint::Start(0, Hello, true, limits);
  ASSERT_TRUE(ep.ok()) << ep.error().text();
  const int port = (*ep)->port();

  struct Case {
    const char* name;
    std::string sent;
    bool dribble;  // one byte every 200 ms, for longer than the header deadline
  } cases[] = {
      {"nothing", "", false},
      {"half a header", "GET / HTTP/1.1\r\nHost: t\r\n", false},
      {"header a byte at a time", "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa\r\n\r\n", true},
      {"half a body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.connected());
    auto start = Clock::now();
    std::thread dribbler;
    if (c.dribble) {
      dribbler = std::thread([&] {
        for (char ch : c.sent) {
          if (!client.Send(std::string_view(&ch, 1))) return;
          std::this_thread::sleep_for(200ms);
        }
      });
    } else if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent));
    }
    bool closed = false;
    std::string reply = client.ReadUntilClosed(8s, &closed);
    if (dribbler.joinable()) dribbler.join();
    EXPECT_TRUE(closed) << "still open after 8 s";
    EXPECT_EQ(reply, "");
    // One deadline (header, or header then body), not a time-out per byte.
    EXPECT_LT(Clock::now() - start, 6s);
  }
  EXPECT_EQ(Get(port), "hello");
}

TEST(HTTPEndpointTest, IdleConnectionsNeverLockOutANewRequest) {
  auto ep = HTTPEndpoint::Start(0, Hello, true);
  ASSERT_TRUE(ep.ok()) << ep.error().text();
  const int port = (*ep)->port();
  std::vector<Client> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().connected()) << i;
    ASSERT_TRUE(idle.back().Send("GET / HTTP/1.1\r\nHost: t\r\n")) << i;  // and never the rest
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Get(port), "hello") << i;
}

}  // namespace
}  // namespace tolvar::http
