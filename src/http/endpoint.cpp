// Plain sockets for accepting and Boost.Beast's parser and serializer for the messages, all
// synchronous. The acceptor polls so that closing needs no signal; each connection thread holds a
// shared reference to the endpoint state, and the destructor waits for them after shutting their
// sockets down.
#include "http/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "logging/logger.h"

namespace tolvar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kMaxConnections = 64;
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr int kIdleTimeoutSeconds = 30;

using RequestParser = http::request_parser<http::string_body>;

void limit(RequestParser& parser) {
  parser.body_limit(kMaxRequestBytes);
  parser.header_limit(kMaxRequestBytes);
}

// The handler's view of a parsed request: the path without its query, the first value of each
// query parameter.
HTTPRequest toRequest(const http::request<http::string_body>& req) {
  HTTPRequest r;
  r.method = std::string(req.method_string());
  std::string target(req.target());
  r.path = target.substr(0, target.find('?'));
  if (auto u = boost::urls::parse_origin_form(target); u) {
    r.path = std::string(u->path());
    for (auto p : u->params()) r.query.try_emplace(std::string(p.key), p.has_value ? std::string(p.value) : "");
  }
  return r;
}

}  // namespace

std::optional<HTTPRequest> ParseRequest(std::string_view raw) {
  RequestParser parser;
  limit(parser);
  parser.eager(true);
  beast::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_done() && used < raw.size()) {
    const size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec == http::error::need_more) ec = {};
    if (n == 0) break;
    used += n;
  }
  // Only a message cut short by the end of the input is completed by it; no bytes are no request.
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done() || !parser.got_some()) return std::nullopt;
  return toRequest(parser.get());
}

struct HTTPEndpoint::Impl : std::enable_shared_from_this<HTTPEndpoint::Impl> {
  HTTPEndpoint::Handler handler;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> closing{false};
  std::thread acceptThread;
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open;  // connection sockets

  void acceptLoop();
  void serve(int fd);
};

void HTTPEndpoint::Impl::acceptLoop() {
  while (!closing) {
    pollfd p{listenFd, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::scoped_lock lock(mu);
      if (closing || open.size() >= static_cast<size_t>(kMaxConnections)) {
        ::close(fd);
        continue;
      }
      open.insert(fd);
    }
    timeval tv{kIdleTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::thread([self = shared_from_this(), fd] { self->serve(fd); }).detach();
  }
}

void HTTPEndpoint::Impl::serve(int fd) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(tcp::v6(), fd, ec);  // the protocol only matters for new sockets
  beast::flat_buffer buffer;
  while (!ec && !closing) {
    RequestParser parser;
    limit(parser);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    HTTPRequest r = toRequest(req);
    r.canceled = [this, fd] {
      if (closing) return true;
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    HTTPResponse out;
    try {
      out = handler(r);
    } catch (const std::exception& e) {
      logging::Errorw("http handler failed", Error(e.what()), "path", r.path);
      out = {500, "text/plain; charset=utf-8", "internal error\n"};
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::content_type, out.contentType);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays that of GET
    http::write(socket, res, ec);
    if (!res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::scoped_lock lock(mu);
    open.erase(fd);
  }
  socket.close(ec);
  cv.notify_all();
}

Result<std::unique_ptr<HTTPEndpoint>> HTTPEndpoint::Start(int port, Handler handler, bool loopback_only) {
  if (port < 0 || port > 65535) return Errorf(code::kInvalidArgument, "listen tcp :{}: invalid port", port);
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  int fd = loopback_only ? -1 : ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf(code::kUnavailable, "listen tcp :{}: {}", port, strerror(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return serve(std::move(impl), fd, rc, fmt::format(":{}", port));
}

Result<std::unique_ptr<HTTPEndpoint>> HTTPEndpoint::StartAt(const std::string& address, int port, Handler handler) {
  if (address.empty()) return Start(port, std::move(handler));
  if (port < 0 || port > 65535) return Errorf(code::kInvalidArgument, "listen tcp {}:{}: invalid port", address, port);
  sockaddr_storage a{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Errorf(code::kInvalidArgument, "listen tcp {}:{}: not an IP address", address, port);
  }
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf(code::kUnavailable, "listen tcp {}:{}: {}", address, port, strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  return serve(std::move(impl), fd, rc, fmt::format("{}:{}", address, port));
}

// Listens on the bound socket `fd` (`rc`: the bind's result) and starts accepting.
Result<std::unique_ptr<HTTPEndpoint>> HTTPEndpoint::serve(std::shared_ptr<Impl> impl, int fd, int rc,
                                                          const std::string& where) {
  if (rc == 0) rc = ::listen(fd, 64);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Errorf(code::kUnavailable, "listen tcp {}: {}", where, strerror(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl->listenFd = fd;
  impl->acceptThread = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  return std::unique_ptr<HTTPEndpoint>(new HTTPEndpoint(std::move(impl)));
}

HTTPEndpoint::~HTTPEndpoint() {
  impl_->closing = true;
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  ::close(impl_->listenFd);
  std::unique_lock lock(impl_->mu);
  for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  impl_->cv.wait(lock, [this] { return impl_->open.empty(); });
}

int HTTPEndpoint::port() const { return impl_->port; }

}  // namespace tolvar::http
