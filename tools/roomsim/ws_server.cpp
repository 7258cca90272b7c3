// Beast implementation of the simulator's HTTP/WebSocket front.
#include "ws_server.h"

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <set>
#include <thread>

#include "roomclient/beast_connection.h"
#include "types/tasks.h"

namespace tolvar::roomsim {
namespace {

using namespace roomclient::detail;
using Conn = roomclient::detail::BeastConnection<beast::tcp_stream>;

// Accepts TCP connections on one thread and serves each as its own task, which reads a single HTTP
// request and either answers it or upgrades it to a WebSocket session. The accept loop, the tasks
// and the destructor share a locked set of socket descriptors, so shutdown can wake reads that are
// blocked. Handlers are copied into each task, and they run there, not on the accept thread.
// listen must succeed before there is a port or a thread.
class BeastServer final : public WSServer {
 public:
  explicit BeastServer(Handlers h) : handlers_(std::move(h)), acceptor_(ioc_) {}
  ~BeastServer() override {
    // Set before the socket is shut down: the accept loop retries after an error unless it sees
    // this flag.
    stopping_ = true;
    // shutdown wakes the blocked accept; close alone does not on Linux.
    if (acceptor_native_ >= 0) ::shutdown(acceptor_native_, SHUT_RDWR);
    // With the accept thread gone, no further descriptor can join the set that is walked next.
    if (thread_.joinable()) thread_.join();
    // Connections still being served call back into the owner: wake their reads and wait for them.
    {
      std::scoped_lock lock(serving_->mu);
      for (int fd : serving_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    connections_.Close();
    connections_.Wait();
    beast::error_code ec;
    acceptor_.close(ec);
  }

  // The host must be a literal address; a name such as localhost is not resolved and gives an
  // invalid-argument error. Each step runs only if the one before succeeded, so the first error is
  // the one reported.
  Status listen(const std::string& host, int port) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Errorf(code::kInvalidArgument, "listen address {}: {}", host, ec.message());
    tcp::endpoint ep(address, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) return Errorf(code::kUnavailable, "listen on port {}: {}", port, ec.message());
    // Read back from the bound socket, so a request for port 0 yields the port the system picked.
    port_ = acceptor_.local_endpoint().port();
    acceptor_native_ = acceptor_.native_handle();
    // Started last, once the port and native handle are set. If listen fails earlier there is no
    // thread to join.
    thread_ = std::thread([this] {
      SetThreadName("sim-accept");
      acceptLoop();
    });
    return OK();
  }

  int Port() const override { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      // Each connection gets its own io_context, which moves with the socket to the task serving
      // it.
      auto ioc = std::make_unique<asio::io_context>();
      beast::error_code ec;
      tcp::socket socket = acceptor_.accept(*ioc, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      int fd = socket.native_handle();
      {
        std::scoped_lock lock(serving_->mu);
        serving_->fds.insert(fd);
      }
      // The socket and context can only be moved; holding them through a shared pointer keeps the
      // lambda copyable.
      auto accepted = std::make_shared<Accepted>(Accepted{std::move(ioc), std::move(socket)});
      if (!connections_.Spawn("sim-conn", [h = handlers_, serving = serving_, fd, accepted] {
            serve(h, std::move(accepted->ioc), std::move(accepted->socket));
            std::scoped_lock lock(serving->mu);
            serving->fds.erase(fd);
          })) {
        std::scoped_lock lock(serving_->mu);
        serving_->fds.erase(fd);  // the socket closes with `accepted`
      }
    }
  }

  // The context is declared first so that it is destroyed last, after the socket that depends on
  // it.
  struct Accepted {
    std::unique_ptr<asio::io_context> ioc;
    tcp::socket socket;
  };

  // For "/rtc?name=a%20b" the path is "/rtc" and the query maps name to "a b". A target that does
  // not parse becomes the path as a whole, with no query. If a query key or header repeats, the
  // last value wins.
  static HTTPRequest toRequest(const http::request<http::string_body>& req) {
    HTTPRequest out;
    std::string target(req.target());
    if (auto r = boost::urls::parse_origin_form(target)) {
      out.path = std::string(r->path());
      for (auto param : r->params()) out.query[std::string(param.key)] = std::string(param.value);
    } else {
      out.path = target;
    }
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The cast matters because tolower is undefined for negative char values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.upgrade = websocket::is_upgrade(req);
    return out;
  }

  static void reply(beast::tcp_stream& stream, const http::request<http::string_body>& req, const HTTPReply& r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.content_type);
    res.set(http::field::access_control_allow_origin, "*");
    // One request per connection: the answer announces the close, and the sending side is shut
    // down after it.
    res.keep_alive(false);
    res.body() = r.body;
    // Derives Content-Length from the body, so it must come after the body is set.
    res.prepare_payload();
    beast::error_code ec;
    http::write(stream, res, ec);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  static void serve(Handlers h, std::unique_ptr<asio::io_context> ioc, tcp::socket socket) {
    asio::io_context& io = *ioc;
    (void)io;
    auto conn = std::make_unique<Conn>(std::move(ioc), std::move(socket));
    // The request is read from the layer beneath the WebSocket, so the same connection object can
    // answer plainly or be upgraded.
    auto& stream = conn->ws().next_layer();
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    stream.socket().set_option(tcp::no_delay(true), ec);
    http::read(stream, buffer, req, ec);
    if (ec) return;
    HTTPRequest request = toRequest(req);
    if (!request.upgrade) {
      HTTPReply r = h.on_http ? h.on_http(request) : HTTPReply{404, "not found"};
      reply(stream, req, r);
      return;
    }
    // Without an authorize handler, upgrades are accepted.
    HTTPReply decision = h.authorize ? h.authorize(request) : HTTPReply{101, ""};
    if (decision.status != 101) {
      reply(stream, req, decision);
      return;
    }
    // Caps one incoming message at 16 MiB, 16777216 bytes.
    conn->ws().read_message_max(16 * 1024 * 1024);
    // The upgrade request was already read above, so it is passed in rather than read again.
    conn->ws().accept(req, ec);
    if (ec) return;
    conn->start();
    // Ownership of the connection passes to the handler; without one it is destroyed on return.
    if (h.on_session) h.on_session(std::move(conn), request);
  }

  // Held by shared pointer, so a task can remove its descriptor without touching the server
  // object.
  struct Serving {
    std::mutex mu;
    std::set<int> fds;  // sockets of connections not yet handed over
  };
  Handlers handlers_;
  std::shared_ptr<Serving> serving_ = std::make_shared<Serving>();
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int acceptor_native_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  TaskRunner connections_{"sim-conn"};  // one task per connection being served
};

}  // namespace

// If listening fails, the half-started server is destroyed here and the caller gets only the
// error.
Result<std::unique_ptr<WSServer>> WSServer::Start(const std::string& host, int port, Handlers handlers) {
  auto server = std::make_unique<BeastServer>(std::move(handlers));
  TOLVAR_RETURN_IF_ERROR(server->listen(host, port));
  return std::unique_ptr<WSServer>(std::move(server));
}

}  // namespace tolvar::roomsim
