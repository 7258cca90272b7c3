// One io thread reads and writes every connection asynchronously, so an idle or half-sent request
// costs a socket and a buffer, never a thread. Each request gets deadlines (its header, then its
// body, then the response write); a complete request runs its handler on a task thread of its own
// (a CPU profile may take 30 s while scrapes go on). When the connection cap is reached, a new
// connection displaces the oldest one that is still waiting for its request header: idle or
// dribbling clients can hold sockets, but never keep a fresh request from being served.
#include "http/endpoint.h"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "logging/logger.h"
#include "types/tasks.h"

namespace tolvar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxHandlers = 32;  // requests being handled at once; more are answered 503
constexpr size_t kMaxRequestBytes = 64 * 1024;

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

struct Session;

struct HTTPEndpoint::Impl {
  HTTPEndpoint::Handler handler;
  EndpointLimits limits;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<bool> closing{false};
  TaskRunner handlers{"http", kMaxHandlers};
  std::list<std::shared_ptr<Session>> sessions;  // io thread only
  std::thread ioThread;

  void accept();
  void admit(tcp::socket socket);
};

struct Session : std::enable_shared_from_this<Session> {
  enum class State { kHeader, kBody, kHandling, kWriting, kClosed };

  Session(HTTPEndpoint::Impl& ep, tcp::socket socket) : ep(ep), stream(std::move(socket)) {
    fd = stream.socket().native_handle();
  }

  void readHeader() {
    state = State::kHeader;
    waitingSince = Clock::now();
    parser.emplace();
    limit(*parser);
    stream.expires_after(ep.limits.header_timeout);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec || state == State::kClosed) return close();
    state = State::kBody;
    if (parser->is_done()) return onBody({});
    stream.expires_after(ep.limits.body_timeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec || state == State::kClosed) return close();
    state = State::kHandling;
    stream.expires_never();
    request = parser->release();
    HTTPRequest r = toRequest(request);
    // The socket stays open while the handler runs (only header-waiting sessions are closed early).
    r.canceled = [&ep = ep, fd = fd] {
      if (ep.closing) return true;
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    auto self = shared_from_this();
    bool started = ep.handlers.Spawn("http-request", [self, r = std::move(r)] {
      HTTPResponse out;
      try {
        out = self->ep.handler(r);
      } catch (const std::exception& e) {
        logging::Errorw("http handler failed", Error(e.what()), "path", r.path);
        out = {500, "text/plain; charset=utf-8", "internal error\n"};
      }
      asio::post(self->ep.io, [self, out = std::move(out)]() mutable { self->write(std::move(out)); });
    });
    if (!started) write({503, "text/plain; charset=utf-8", "busy\n"});
  }

  void write(HTTPResponse out) {
    if (state == State::kClosed) return;
    state = State::kWriting;
    response = {};
    response.result(static_cast<http::status>(out.status));
    response.version(request.version());
    response.set(http::field::content_type, out.contentType);
    response.body() = std::move(out.body);
    response.keep_alive(request.keep_alive() && !ep.closing);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();  // Content-Length stays that of GET
    stream.expires_after(ep.limits.write_timeout);
    http::async_write(stream, response, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response.keep_alive()) return self->close();
      self->readHeader();
    });
  }

  void close() {
    if (state == State::kClosed) return;
    state = State::kClosed;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    ep.sessions.remove(shared_from_this());
  }

  HTTPEndpoint::Impl& ep;
  beast::tcp_stream stream;
  int fd = -1;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
  State state = State::kHeader;
  Clock::time_point waitingSince;
};

void HTTPEndpoint::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (closing || !acceptor.is_open()) return;
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void HTTPEndpoint::Impl::admit(tcp::socket socket) {
  if (sessions.size() >= limits.max_connections) {
    std::shared_ptr<Session> oldest;
    for (auto& s : sessions)
      if (s->state == Session::State::kHeader && (!oldest || s->waitingSince < oldest->waitingSince)) oldest = s;
    if (!oldest) {  // every connection is busy with a request: refuse the newcomer
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    oldest->close();
  }
  auto s = std::make_shared<Session>(*this, std::move(socket));
  sessions.push_back(s);
  s->readHeader();
}

namespace {

// Opens, binds and listens; false with `ec` set on failure.
void listenOn(tcp::acceptor& acc, const tcp::endpoint& at, bool dual, beast::error_code& ec) {
  ec = {};
  if (acc.is_open()) acc.close(ec);
  acc.open(at.protocol(), ec);
  if (ec) return;
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (dual) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(at, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
}

std::shared_ptr<HTTPEndpoint::Impl> newImpl(HTTPEndpoint::Handler handler, EndpointLimits limits) {
  auto impl = std::make_shared<HTTPEndpoint::Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  if (impl->limits.max_connections == 0) impl->limits.max_connections = EndpointLimits().max_connections;
  return impl;
}

}  // namespace

Result<std::unique_ptr<HTTPEndpoint>> HTTPEndpoint::Start(int port, Handler handler, bool loopback_only,
                                                         EndpointLimits limits) {
  if (port < 0 || port > 65535) return Errorf(code::kInvalidArgument, "listen tcp :{}: invalid port", port);
  auto impl = newImpl(std::move(handler), limits);
  beast::error_code ec;
  auto p = static_cast<uint16_t>(port);
  if (loopback_only) {
    listenOn(impl->acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), p), false, ec);
  } else {
    listenOn(impl->acceptor, tcp::endpoint(tcp::v6(), p), true, ec);
    if (ec == asio::error::address_family_not_supported)
      listenOn(impl->acceptor, tcp::endpoint(tcp::v4(), p), false, ec);
  }
  if (ec) return Errorf(code::kUnavailable, "listen tcp :{}: {}", port, ec.message());
  return serve(std::move(impl));
}

Result<std::unique_ptr<HTTPEndpoint>> HTTPEndpoint::StartAt(const std::string& address, int port, Handler handler,
                                                           EndpointLimits limits) {
  if (address.empty()) return Start(port, std::move(handler), false, limits);
  if (port < 0 || port > 65535) return Errorf(code::kInvalidArgument, "listen tcp {}:{}: invalid port", address, port);
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Errorf(code::kInvalidArgument, "listen tcp {}:{}: not an IP address", address, port);
  auto impl = newImpl(std::move(handler), limits);
  listenOn(impl->acceptor, tcp::endpoint(ip, static_cast<uint16_t>(port)), false, ec);
  if (ec) return Errorf(code::kUnavailable, "listen tcp {}:{}: {}", address, port, ec.message());
  return serve(std::move(impl));
}

std::unique_ptr<HTTPEndpoint> HTTPEndpoint::serve(std::shared_ptr<Impl> impl) {
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  impl->ioThread = std::thread([raw = impl.get()] {
    SetThreadName("http-io");
    raw->io.run();
  });
  return std::unique_ptr<HTTPEndpoint>(new HTTPEndpoint(std::move(impl)));
}

HTTPEndpoint::~HTTPEndpoint() {
  auto& ep = *impl_;
  ep.closing = true;
  // Stop accepting and drop connections that wait for a request; handlers see `canceled` and end.
  asio::post(ep.io, [&ep] {
    beast::error_code ec;
    ep.acceptor.close(ec);
    auto all = ep.sessions;
    for (auto& s : all)
      if (s->state != Session::State::kHandling) s->close();
  });
  ep.handlers.Close();
  ep.handlers.Wait();
  asio::post(ep.io, [&ep] {
    auto all = ep.sessions;
    for (auto& s : all) s->close();
  });
  ep.work.reset();
  if (ep.ioThread.joinable()) ep.ioThread.join();
}

int HTTPEndpoint::port() const { return impl_->port; }

}  // namespace tolvar::http
