// Health endpoint on Boost.Beast with completion handlers (no coroutines: they are slow to compile
// here). Each connection reads one request at a time, bounded in size and time, and answers it; a
// status failure is logged as "failed to read status" and answered with an empty body.
#include "cmd/health_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

#include "logging/logger.h"

namespace tolvar::cmd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kMaxRequestBytes = 64 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const HealthServer::StatusFn& status) : stream_(std::move(socket)), status_(status) {}

  void Start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBytes);
    parser_->header_limit(kMaxRequestBytes);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  // Called on the server thread when a request has been read (or the read failed).
  void onRead(beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    const auto& req = parser_->get();
    response_ = {};
    response_.version(req.version());
    response_.result(http::status::ok);
    response_.set(http::field::content_type, "application/json");
    auto status = status_();
    if (status.ok()) {
      response_.body() = std::move(status).value();
    } else {
      logging::Errorw("failed to read status", status.error());
    }
    response_.keep_alive(req.keep_alive());
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code wec, size_t) {
      if (wec || !self->response_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  const HealthServer::StatusFn& status_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

struct HealthServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  StatusFn status;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(socket), status)->Start();
      accept();
    });
  }
};

HealthServer::HealthServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HealthServer>> HealthServer::Start(int port, StatusFn status) {
  if (port < 0 || port > 65535) return Errorf(code::kInvalidArgument, "listen tcp :{}: invalid port", port);
  auto impl = std::make_unique<Impl>();
  impl->status = std::move(status);
  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6: all IPv4 interfaces.
    ec.clear();
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    impl->acceptor = tcp::acceptor(impl->io);
    impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf(code::kUnavailable, "listen tcp :{}: {}", port, ec.message());
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<HealthServer>(new HealthServer(std::move(impl)));
}

HealthServer::~HealthServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HealthServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace tolvar::cmd
