// A blocking PING with bounded connect and reply time-outs, for the start-up check only.
#include "cmd/redis_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "logging/logger.h"

namespace tolvar::cmd {
namespace {

// Limits each single poll, not the whole check: dial can wait this long for every resolved
// address, and roundTrip starts a new wait before each send and each reply byte. The getaddrinfo
// call is outside it.
constexpr auto kTimeout = std::chrono::seconds(5);

// Owns the descriptor from dial, so every early return in ping closes it. Copying is deleted
// because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Encodes the arguments as a RESP array of bulk strings: {"PING"} becomes "*1\r\n$4\r\nPING\r\n".
// Lengths count bytes, so a password may hold spaces or line breaks.
std::string command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Tries the resolved addresses in order and returns the first connected socket, still
// non-blocking, which the caller must close. If none connects, the error carries the last recorded
// failure.
Result<int> dial(const std::string& address) {
  // The last colon separates the port, so "[::1]:6379" gives "[::1]" and "6379"; the brackets then
  // come off because getaddrinfo takes the bare address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf(code::kInvalidArgument, "address {} has no port", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Errorf(code::kUnavailable, "dial tcp {}: {}", address, gai_strerror(rc));
  std::string last = "no addresses";
  int found = -1;
  for (addrinfo* ai = res; ai && found < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, std::chrono::milliseconds(kTimeout).count()) == 1 ? 0 : -1;
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded. The
      // result goes into errno, where the failure branch below reads it.
      if (rc == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc != 0) err = ETIMEDOUT;
      if (err != 0) {
        errno = err;
        rc = -1;
      }
    }
    if (rc == 0) {
      found = fd;
    } else {
      // Read before close, which may change errno.
      last = std::strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(res);
  if (found < 0) return Errorf(code::kUnavailable, "dial tcp {}: {}", address, last);
  return found;
}

// Sends one command and reads one line of reply.
Result<std::string> roundTrip(int fd, const std::string& cmd) {
  size_t sent = 0;
  while (sent < cmd.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, std::chrono::milliseconds(kTimeout).count()) != 1)
      return Error("write: i/o timeout", code::kUnavailable);
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = send(fd, cmd.data() + sent, cmd.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Errorf(code::kUnavailable, "write: {}", std::strerror(errno));
    if (n > 0) sent += n;
  }
  std::string line;
  // Reading byte by byte leaves anything after the newline in the socket. A line that reaches 4096
  // characters is returned as it stands.
  while (line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, std::chrono::milliseconds(kTimeout).count()) != 1)
      return Error("read: i/o timeout", code::kUnavailable);
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 0) return Error("EOF", code::kUnavailable);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Errorf(code::kUnavailable, "read: {}", std::strerror(errno));
    }
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return line;
}

Status ping(const config::RedisConfig& redis) {
  TOLVAR_ASSIGN_OR_RETURN(int raw, dial(redis.address));
  Socket sock(raw);
  // AUTH must precede PING on a password-protected server. A username without a password sends no
  // AUTH.
  if (!redis.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!redis.username.empty()) auth.push_back(redis.username);
    auth.push_back(redis.password);
    TOLVAR_ASSIGN_OR_RETURN(auto reply, roundTrip(sock.fd(), command(auth)));
    // substr(1) drops the reply's type marker: "-ERR x" is reported as "ERR x".
    if (reply.rfind("+OK", 0) != 0) return Error(reply.empty() ? "AUTH failed" : reply.substr(1), code::kUnavailable);
  }
  TOLVAR_ASSIGN_OR_RETURN(auto reply, roundTrip(sock.fd(), command({"PING"})));
  if (reply != "+PONG") return Error(reply.empty() ? "no reply to PING" : reply.substr(1), code::kUnavailable);
  return OK();
}

}  // namespace

Status CheckRedis(const config::RedisConfig& redis) {
  if (!redis.IsConfigured()) return Error("Redis is not configured", code::kInternal);
  bool tls = redis.use_tls || (redis.tls && redis.tls->enabled);
  // OK from this branch means only that nothing was probed.
  if (!redis.sentinel_addresses.empty() || !redis.cluster_addresses.empty() || tls) {
    logging::Infow("redis start-up check skipped for sentinel, cluster and TLS set-ups");
    return OK();
  }
  logging::Infow("connecting to redis", "simple", true, "addr", redis.address);
  if (auto st = ping(redis); !st.ok()) return Error::Wrap("unable to connect to redis", st.error());
  return OK();
}

}  // namespace tolvar::cmd
