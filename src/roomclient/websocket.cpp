// Boost.Beast WebSocket and HTTP clients behind websocket.h. Dialling runs the asynchronous steps on
// the caller's thread (so a time-out covers name lookup, connect, TLS and upgrade); afterwards one I/O
// thread per connection runs reads and writes, and the blocking Send/Read wait on promises.
#include "roomclient/websocket.h"
#include "roomclient/beast_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace tolvar::roomclient {
namespace {

using namespace detail;

// Dials WebSocket connections and makes single HTTP GET requests, with time limits, on the
// caller's thread. Both paths split the URL into a Target, connect through connectLowest, add TLS
// when the scheme asks for it, and then do the upgrade or the request. The steps are asynchronous:
// a handler stores the error code and sets done, while runUntil drives the io_context until it
// sees done or runs out of time. A dialled connection is started only after its upgrade succeeded.
struct Target {
  bool tls = false;
  std::string host, port, path;  // path includes the query
};

Result<Target> parseTarget(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  // The URL itself stays out of the error: a media server URL may carry a token in its query.
  if (!r) return Errorf(code::kInvalidArgument, "invalid URL: {}", r.error().message());
  Target t;
  std::string scheme(r->scheme());
  if (scheme == "wss" || scheme == "https") t.tls = true;
  else if (scheme != "ws" && scheme != "http") return Errorf(code::kInvalidArgument, "unsupported URL scheme {}", scheme);
  t.host = std::string(r->host());
  // Strips the brackets of an IPv6 literal, as the resolver wants the bare address: "[::1]" has 5
  // characters, so substr(1, 3) gives "::1".
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = r->has_port() ? std::string(r->port()) : (t.tls ? "443" : "80");
  t.path = std::string(r->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (r->has_query()) t.path += "?" + std::string(r->encoded_query());
  return t;
}

asio::ssl::context& clientTLS() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    // Checks the certificate chain only. That the certificate belongs to the host is checked by
    // the callback which the callers set on each stream.
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Runs the io_context on this thread until `done` or the deadline; returns false on time-out.
bool runUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    // An io_context that ran out of work stays stopped, and later runs would return at once. The
    // dial steps share one context, so it has to be restarted between them.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_until(deadline);
    if (std::chrono::steady_clock::now() >= deadline && !done) return false;
  }
  return true;
}

using PlainWS = BeastConnection<beast::tcp_stream>;
using TLSWS = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;

// Resolve + connect the lowest layer, then TLS when asked, all on `ioc` within the deadline.
template <typename Lowest>
beast::error_code connectLowest(asio::io_context& ioc, Lowest& stream, const Target& t, std::chrono::milliseconds timeout) {
  tcp::resolver resolver(ioc);
  beast::error_code result;
  bool done = false;
  resolver.async_resolve(t.host, t.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    // Limits the connect alone. The deadline in runUntil began before the lookup, so with 10 s in
    // total a lookup of 3 s leaves 7 s for connecting.
    stream.expires_after(timeout);
    stream.async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
      result = ec2;
      done = true;
    });
  });
  if (!runUntil(ioc, done, timeout)) return beast::error::timeout;
  return result;
}

}  // namespace

Result<std::unique_ptr<WSConnection>> DialWebSocket(const std::string& url, const Headers& headers,
                                                    std::chrono::milliseconds timeout, DialFailure* failure) {
  DialFailure local;
  if (!failure) failure = &local;
  auto parsed = parseTarget(url);
  if (!parsed.ok()) {
    failure->text = parsed.error().text();
    return parsed.error();
  }
  const Target& t = *parsed;
  auto ioc = std::make_unique<asio::io_context>();
  // Taken before ioc is moved into the connection. The move passes on the pointer and leaves the
  // heap object where it is, so this reference stays usable for the steps below.
  asio::io_context& io = *ioc;

  auto handshake = [&](auto& conn) -> Status {
    auto& ws = conn.ws();
    // Called while the upgrade request is built, which is how the bearer header gets into it. It
    // holds headers by reference, so the stream must not do another handshake after this function
    // returns.
    ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.read_message_max(16 * 1024 * 1024);
    websocket::response_type res;
    beast::error_code ec;
    bool done = false;
    beast::get_lowest_layer(ws).expires_after(timeout);
    ws.async_handshake(res, t.host + ":" + t.port, t.path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(io, done, timeout)) ec = beast::error::timeout;
    // The limit set above stays on the TCP stream until it is changed; left in place, it would end
    // a healthy connection during a later read or write.
    beast::get_lowest_layer(ws).expires_never();
    if (ec) {
      // The server answered, but refused to switch protocols, so res holds a real status: a 401
      // gives "websocket: bad handshake (status 401)". Other errors leave http_status at 0.
      if (ec == websocket::error::upgrade_declined) {
        failure->http_status = static_cast<int>(res.result_int());
        failure->text = fmt::format("websocket: bad handshake (status {})", failure->http_status);
        return Error(failure->text, code::kUnavailable);
      }
      auto e = netError(ec, "dial");
      failure->text = e.text();
      return e;
    }
    return OK();
  };

  if (t.tls) {
    auto conn = std::make_unique<TLSWS>(std::move(ioc), io, clientTLS());
    auto& lowest = beast::get_lowest_layer(conn->ws());
    if (auto ec = connectLowest(io, lowest, t, timeout)) {
      auto e = netError(ec, "dial");
      failure->text = e.text();
      return e;
    }
    auto& tls = conn->ws().next_layer();
    // Both the server name and the name check have to be set before the handshake: the name
    // travels in its first message, and the certificate is verified during it.
    SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
    beast::error_code ec;
    bool done = false;
    tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(io, done, timeout)) ec = beast::error::timeout;
    if (ec) {
      auto e = netError(ec, "tls handshake");
      failure->text = e.text();
      return e;
    }
    TOLVAR_RETURN_IF_ERROR(handshake(*conn));
    // Comes last because runUntil has been driving the context on this thread up to here.
    conn->start();
    return std::unique_ptr<WSConnection>(std::move(conn));
  }
  auto conn = std::make_unique<PlainWS>(std::move(ioc), io);
  if (auto ec = connectLowest(io, beast::get_lowest_layer(conn->ws()), t, timeout)) {
    auto e = netError(ec, "dial");
    failure->text = e.text();
    return e;
  }
  TOLVAR_RETURN_IF_ERROR(handshake(*conn));
  conn->start();
  return std::unique_ptr<WSConnection>(std::move(conn));
}

Result<HTTPResponse> HTTPGet(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout) {
  TOLVAR_ASSIGN_OR_RETURN(Target t, parseTarget(url));
  asio::io_context io;
  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  // The port is left out of the Host header when it is the scheme's own: "example.com" for https
  // on 443, but "example.com:8443" otherwise.
  bool default_port = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
  req.set(http::field::host, default_port ? t.host : t.host + ":" + t.port);
  for (const auto& [k, v] : headers) req.set(k, v);

  auto exchange = [&](auto& stream) -> Result<HTTPResponse> {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    bool done = false;
    beast::get_lowest_layer(stream).expires_after(timeout);
    // The read starts inside the write's handler, so it cannot begin before the whole request is
    // out; a failed write sets done and skips it.
    http::async_write(stream, req, [&](beast::error_code e, size_t) {
      if (e) {
        ec = e;
        done = true;
        return;
      }
      http::async_read(stream, buffer, res, [&](beast::error_code e2, size_t) {
        ec = e2;
        done = true;
      });
    });
    // After a time-out, pending handlers still refer to the locals above. Nothing runs io again,
    // so they are destroyed with it and not called.
    if (!runUntil(io, done, timeout)) ec = beast::error::timeout;
    if (ec) return netError(ec, "http");
    // An HTTP error status is still a successful result: a 401 comes back with its body, and the
    // caller judges it.
    return HTTPResponse{static_cast<int>(res.result_int()), res.body()};
  };

  if (t.tls) {
    beast::ssl_stream<beast::tcp_stream> stream(io, clientTLS());
    if (auto ec = connectLowest(io, beast::get_lowest_layer(stream), t, timeout)) return netError(ec, "http");
    SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
    beast::error_code ec;
    bool done = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(io, done, timeout)) ec = beast::error::timeout;
    if (ec) return netError(ec, "tls handshake");
    return exchange(stream);
  }
  beast::tcp_stream stream(io);
  if (auto ec = connectLowest(io, stream, t, timeout)) return netError(ec, "http");
  return exchange(stream);
}

// Goes by the wording of the error text, case included, so a change to those texts changes the
// outcome. "websocket: close 1000" matches, "websocket: close 1011" does not; the signal reader
// logs only errors that fail this test.
bool IsClosedConnectionError(const Error& err) {
  const std::string text = err.text();
  for (std::string_view s : {"EOF", "use of closed network connection", "connection reset by peer",
                             "websocket: close 1000", "websocket: close 1001", "websocket: close 1005",
                             "websocket: close 1006"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolvar::roomclient
