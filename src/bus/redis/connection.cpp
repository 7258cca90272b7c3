// Connection set-up (resolve, connect, TLS with SNI and host verification, AUTH, SELECT) and the
// pipelined command channel. A Pipeline session is one connection with a writer coroutine and a
// reader coroutine; when either fails the session ends and every waiting command fails with it.
#include "bus/redis/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvar::redis {
namespace {

// Errors come back as a value in the awaited tuple instead of being thrown, so each await below
// checks its own error code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error IOError(std::string_view what, const boost::system::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec.message()), code::kUnavailable);
}

}  // namespace

// Accepts "host", "host:port" and "[v6]:port". "[::1]:6380" gives host "::1" and port "6380", and
// "cache" alone gets port 6379. After a bracketed host the port is mandatory, and "cache:" fails
// because its port is empty. The port is not checked to be a number here.
Result<Endpoint> ParseAddress(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return Error(fmt::format("invalid redis address {}", address), code::kInvalidArgument);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      host = address;
      port = "6379";
    } else {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
  }
  if (host.empty() || port.empty())
    return Error(fmt::format("invalid redis address {}", address), code::kInvalidArgument);
  return Endpoint{std::string(host), std::string(port)};
}

Watchdog::Watchdog(asio::any_io_executor ex, std::chrono::milliseconds timeout, std::function<void()> on_fire)
    : state_(std::make_shared<State>()), timer_(ex) {
  state_->on_fire = std::move(on_fire);
  timer_.expires_after(timeout);
  // The handler shares ownership of the state, so it can run after the Watchdog object itself is
  // gone.
  timer_.async_wait([st = state_](const boost::system::error_code& ec) {
    if (ec || st->canceled) return;
    st->fired = true;
    if (st->on_fire) st->on_fire();
  });
}

void Watchdog::Cancel() {
  // The flag is needed besides the timer's cancel: a handler that has already expired and is
  // queued still runs with no error. Clearing on_fire also releases what it captured, such as a
  // shared Conn.
  state_->canceled = true;
  state_->on_fire = nullptr;
  timer_.cancel();
}

struct ConnOpener {
  static asio::awaitable<Result<std::shared_ptr<Conn>>> Open(Endpoint ep, ConnParams params) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Conn>(ex);
    asio::ip::tcp::resolver resolver(ex);
    bool timed_out = false;
    // One deadline covers resolving, connecting, the handshake, AUTH and SELECT together. On
    // expiry it makes the pending await fail, and timed_out lets the code after that await report
    // a time-out rather than an aborted operation.
    Watchdog dog(ex, params.dial_timeout, [&timed_out, &resolver, conn] {
      timed_out = true;
      resolver.cancel();
      conn->Close();
    });
    auto fail = [&](std::string_view what, const boost::system::error_code& ec) -> Error {
      if (timed_out) return Error(fmt::format("dial {}: i/o timeout", ep.str()), code::kDeadlineExceeded);
      return IOError(fmt::format("dial {}: {}", ep.str(), what), ec);
    };

    auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kAwait);
    if (rec) co_return fail("resolve", rec);
    // The stream has to exist before connecting, because the handshake later runs over the socket
    // inside it.
    if (params.tls) conn->tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(ex, *params.tls);
    // The deadline may pass when the resolver's result is already queued, and then cancelling it
    // changes nothing. Without this check async_connect would open a socket again after Close,
    // which acts only once.
    if (timed_out) co_return fail("connect", asio::error::timed_out);
    auto [cec, _] = co_await asio::async_connect(conn->tcp(), results, kAwait);
    if (cec) co_return fail("connect", cec);
    boost::system::error_code opt_ec;  // error-code overloads throughout: a throw would end the coroutine
    conn->tcp().set_option(asio::ip::tcp::no_delay(true), opt_ec);

    if (conn->tls_) {
      const std::string& name = params.server_name.empty() ? ep.host : params.server_name;
      if (!SSL_set_tlsext_host_name(conn->tls_->native_handle(), name.c_str()))
        co_return Error("tls: could not set server name", code::kInternal);
      // The certificate is checked against the same name that was sent as SNI: server_name if set,
      // otherwise the host being dialled.
      conn->tls_->set_verify_callback(asio::ssl::host_name_verification(name), opt_ec);
      if (opt_ec) co_return Error("tls: could not set host name verification", code::kInternal);
      auto [hec] = co_await conn->tls_->async_handshake(asio::ssl::stream_base::client, kAwait);
      if (hec) co_return fail("tls handshake", hec);
    }

    // A user name without a password sends no AUTH. A failed round trip means the connection
    // broke; an error reply is an ok() result holding the server's refusal, hence the two checks.
    if (!params.password.empty()) {
      std::vector<std::string> auth = {"AUTH"};
      if (!params.username.empty()) auth.push_back(params.username);
      auth.push_back(params.password);
      auto r = co_await conn->RoundTrip(auth);
      if (!r.ok()) co_return timed_out ? fail("auth", asio::error::timed_out) : r.error();
      if (r->IsError()) co_return Error(r->str, code::kUnauthenticated);
    }
    // A new Redis connection starts in database 0, so that one needs no SELECT.
    if (params.db != 0) {
      std::vector<std::string> select = {"SELECT", std::to_string(params.db)};
      auto r = co_await conn->RoundTrip(select);
      if (!r.ok()) co_return timed_out ? fail("select", asio::error::timed_out) : r.error();
      if (r->IsError()) co_return Error(r->str, code::kInvalidArgument);
    }
    // Must happen before returning: the callback refers to locals of this coroutine and would
    // close the connection now handed to the caller.
    dog.Cancel();
    co_return conn;
  }
};

asio::awaitable<Result<std::shared_ptr<Conn>>> Conn::Open(Endpoint endpoint, ConnParams params) {
  return ConnOpener::Open(std::move(endpoint), std::move(params));
}

// `resolve` is held by reference, so the caller keeps it alive until the dial ends.
asio::awaitable<Result<std::shared_ptr<Conn>>> Dial(const Resolver& resolve, ConnParams params) {
  Result<Endpoint> ep = co_await resolve();
  // Not a conditional expression: GCC 12 mishandles co_await inside one.
  if (!ep.ok()) co_return ep.error();
  co_return co_await Conn::Open(*ep, std::move(params));
}

// `data` is only a view, so its bytes must stay unchanged until the write completes. A failure
// does not close the connection, unlike in Read; that is left to the caller.
asio::awaitable<Status> Conn::Write(std::string_view data) {
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(data), kAwait);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(data), kAwait);
  }
  if (ec) co_return IOError("redis write", ec);
  co_return OK();
}

asio::awaitable<Result<Reply>> Conn::Read() {
  for (;;) {
    // One receive can bring several pipelined replies. With "+OK\r\n:1\r\n" buffered, the first
    // call returns OK and sets start_ to 5, and the second returns 1 without touching the socket
    // and empties the buffer.
    if (start_ < buf_.size()) {
      Reply reply;
      size_t used = 0;
      auto st = ParseReply(std::string_view(buf_).substr(start_), reply, used);
      if (st == ParseStatus::kOk) {
        start_ += used;
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = 0;
        }
        co_return reply;
      }
      if (st == ParseStatus::kProtocolError) {
        Close();
        co_return Error("redis protocol error", code::kDataLoss);
      }
    }
    // Consumed bytes are dropped only when more input is needed, so the remainder is not shifted
    // after each reply.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 16384);
    boost::system::error_code ec;
    size_t n = 0;
    auto buffer = asio::buffer(buf_.data() + old, 16384);
    if (tls_) {
      std::tie(ec, n) = co_await tls_->async_read_some(buffer, kAwait);
    } else {
      std::tie(ec, n) = co_await socket_.async_read_some(buffer, kAwait);
    }
    // Trims to what arrived, on failure too, so unused filler is never parsed as input.
    buf_.resize(old + n);
    if (ec) {
      Close();
      co_return IOError("redis read", ec);
    }
  }
}

asio::awaitable<Result<Reply>> Conn::RoundTrip(const std::vector<std::string>& args) {
  auto st = co_await Write(EncodeCommand(args));
  if (!st.ok()) co_return st.error();
  co_return co_await Read();
}

// Closing makes reads and writes in progress finish with an error, which is how the watchdogs and
// Pipeline::Close end a session. Later calls do nothing.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  tcp().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  tcp().close(ec);
}

// ---- Pipeline ----

struct Pipeline::Session {
  explicit Session(std::shared_ptr<Conn> c) : conn(std::move(c)), wake(conn->executor()) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::shared_ptr<Conn> conn;
  asio::steady_timer wake;  // cancelled to wake the writer
};

Pipeline::Pipeline(asio::any_io_executor ex, Resolver resolve, ConnParams params,
                   std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
    : ex_(ex),
      resolve_(std::move(resolve)),
      params_(std::move(params)),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout) {}

// Bytes in out_ and callbacks in waiting_ are appended in the same order, which is what pairs
// replies with commands. There is no lock, so call it on the executor's thread. Once closed, the
// callback runs inside this call.
void Pipeline::Submit(std::string encoded, ReplyCallback cb) {
  if (closed_) {
    cb(Error("redis: client is closed", code::kCanceled));
    return;
  }
  // Restarts the silence clock after an idle spell; otherwise a first command sent a minute after
  // the last reply could be taken as overdue at the next tick.
  if (waiting_.empty()) last_progress_ = std::chrono::steady_clock::now();
  out_ += encoded;
  waiting_.push_back(std::move(cb));
  if (session_) {
    // While a dial is in progress running_ is set but session_ is not: the command then just stays
    // queued until the writer starts.
    session_->wake.cancel();
  } else if (!running_) {
    running_ = true;
    asio::co_spawn(ex_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
  }
}

void Pipeline::Close() {
  closed_ = true;
  if (session_) session_->conn->Close();
}

// Unsent bytes go as well, or the next connection would send commands that no longer have a
// callback. The list is moved out first because a callback may Submit again. A failed command may
// still have been executed by the server.
void Pipeline::failAll(const Error& err) {
  out_.clear();
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& cb : waiting) cb(err);
}

asio::awaitable<void> Pipeline::run() {
  auto self = shared_from_this();
  try {
    co_await session();
  } catch (const std::exception& e) {
    // Nothing here should throw; if something does, fail what waits rather than hang.
    if (session_) session_->conn->Close();
    session_.reset();
    running_ = false;
    failAll(Error(fmt::format("redis: {}", e.what()), code::kInternal));
  }
}

asio::awaitable<void> Pipeline::session() {
  auto self = shared_from_this();
  Result<std::shared_ptr<Conn>> conn = co_await Dial(resolve_, params_);
  if (!conn.ok()) {
    // Cleared before the callbacks run, so that a command they submit starts a new dial.
    running_ = false;
    failAll(conn.error());
    co_return;
  }
  auto session = std::make_shared<Session>(*conn);
  session_ = session;
  // Pipeline::Close during the dial found no session to close, so it takes effect here.
  if (closed_) session->conn->Close();
  asio::co_spawn(ex_, writer(session), asio::detached);

  // Read watchdog: a command outstanding longer than the read time-out ends the session.
  asio::steady_timer tick(ex_);
  std::function<void()> arm;
  auto alive = std::make_shared<bool>(true);
  arm = [this, &tick, &arm, alive, session] {
    // With a read time-out of 3000 ms this checks every 1500 ms, so a stall is noticed 3 to 4.5 s
    // after the last progress. Any reply counts as progress.
    tick.expires_after(std::max(read_timeout_ / 2, std::chrono::milliseconds(50)));
    tick.async_wait([this, &arm, alive, session](const boost::system::error_code& ec) {
      // A tick already queued when the session ends arrives without an error; `alive` stops it
      // before it touches `arm`, a local of the finished coroutine.
      if (ec || !*alive) return;
      if (!waiting_.empty() && std::chrono::steady_clock::now() - last_progress_ > read_timeout_) {
        session->conn->Close();
        return;
      }
      arm();
    });
  };
  if (read_timeout_.count() > 0) arm();

  Error failure;
  for (;;) {
    auto reply = co_await session->conn->Read();
    if (!reply.ok()) {
      failure = reply.error();
      break;
    }
    last_progress_ = std::chrono::steady_clock::now();
    if (waiting_.empty()) {  // a reply nobody asked for: the stream is out of step
      failure = Error("redis: unexpected reply", code::kDataLoss);
      break;
    }
    auto cb = std::move(waiting_.front());
    waiting_.pop_front();
    // A master demoted to replica after a failover: reconnect, which asks the sentinels again.
    bool demoted = reply->IsError() && reply->str.rfind("READONLY", 0) == 0;
    // The caller still receives the READONLY reply itself; commands queued behind it fail with the
    // error set below.
    cb(std::move(*reply));
    if (demoted) {
      failure = Error("redis: server is read-only", code::kUnavailable);
      break;
    }
  }
  *alive = false;
  tick.cancel();
  session->conn->Close();
  // Wakes an idle writer, which then finds its connection closed and leaves out_ to the next
  // session.
  session->wake.cancel();
  session_.reset();
  running_ = false;
  failAll(failure);
  // Commands submitted by the callbacks above start a fresh session.
  if (!waiting_.empty() && !running_ && !closed_) {
    running_ = true;
    asio::co_spawn(ex_, [self]() { return self->run(); }, asio::detached);
  }
}

asio::awaitable<void> Pipeline::writer(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->conn->closed()) {
    if (out_.empty()) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(kAwait);
      continue;
    }
    // The chunk is moved out because Submit may append to out_ during the write. What gathers
    // meanwhile goes out as one chunk next time.
    std::string chunk = std::move(out_);
    out_.clear();
    // A write time-out of zero or less falls back to 30 s, whereas for reads it turns the check
    // off.
    Watchdog dog(ex_, write_timeout_.count() > 0 ? write_timeout_ : std::chrono::milliseconds(30000),
                 [s] { s->conn->Close(); });
    auto st = co_await s->conn->Write(chunk);
    if (!st.ok()) {
      // Closing makes the session's Read fail, and session() then fails the waiting commands.
      s->conn->Close();
      co_return;
    }
  }
}

}  // namespace tolvar::redis
