// Static file server on Boost.Beast for the embedded layout page (see templates_server.h).
#include "server/templates_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <thread>

#include "templates/templates.h"

namespace tolvar::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const FileTree& files) : stream_(std::move(socket)), files_(files) {}
  void Start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

  void answer() {
    const auto& req = parser_->get();
    std::string path(req.target());
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    response_ = {};
    response_.version(req.version());
    auto it = files_.find(path);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      response_.result(http::status::method_not_allowed);
    } else if (it == files_.end()) {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "404 page not found\n";
    } else {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, std::string(templates::ContentType(path)));
      if (req.method() == http::verb::get) response_.body().assign(it->second.data(), it->second.size());
    }
    response_.keep_alive(req.keep_alive());
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  const FileTree& files_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

struct TemplatesServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  FileTree files;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(socket), files)->Start();
      accept();
    });
  }
};

TemplatesServer::TemplatesServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TemplatesServer>> TemplatesServer::Start(int port, FileTree files) {
  if (port < 0 || port > 65535) return Errorf(code::kInvalidArgument, "listen tcp localhost:{}: invalid port", port);
  auto impl = std::make_unique<Impl>();
  impl->files = std::move(files);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf(code::kUnavailable, "listen tcp localhost:{}: {}", port, ec.message());
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<TemplatesServer>(new TemplatesServer(std::move(impl)));
}

TemplatesServer::~TemplatesServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TemplatesServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace tolvar::server
