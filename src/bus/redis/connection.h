// One Redis connection (plain TCP or TLS) and the pipelined command channel built on it.
// A Pipeline writes commands in call order over one connection and completes their callbacks in the
// same order as replies arrive, so many callers share one socket without waiting for each other.
// Everything here runs on one io_context thread; nothing in this file blocks.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bus/redis/resp.h"
#include "types/errors.h"

namespace tolvar::redis {

namespace asio = boost::asio;

struct Endpoint {
  std::string host;
  std::string port;
  std::string str() const { return host + ":" + port; }
};

// "host:port" or "[v6addr]:port".
Result<Endpoint> ParseAddress(std::string_view address);

// How to open and authenticate a connection.
struct ConnParams {
  std::shared_ptr<asio::ssl::context> tls;  // null: plain TCP
  std::string server_name;                  // TLS name to send and verify; empty: the host
  std::string username;
  std::string password;
  int db = 0;
  std::chrono::milliseconds dial_timeout{5000};
};

// An established, authenticated connection with its read buffer.
class Conn {
 public:
  // Connects, performs the TLS handshake, AUTH and SELECT, all within params.dial_timeout.
  static asio::awaitable<Result<std::shared_ptr<Conn>>> Open(Endpoint endpoint, ConnParams params);

  explicit Conn(asio::any_io_executor ex) : socket_(ex) {}
  asio::awaitable<Status> Write(std::string_view data);
  // The next whole reply; an error reply from Redis is a Reply of type kError, not a failure.
  asio::awaitable<Result<Reply>> Read();
  asio::awaitable<Result<Reply>> RoundTrip(const std::vector<std::string>& args);
  // Cancels pending reads and writes; they fail.
  void Close();
  bool closed() const { return closed_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  asio::ip::tcp::socket& tcp() { return tls_ ? tls_->next_layer() : socket_; }
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
  std::string buf_;
  size_t start_ = 0;  // parsed bytes at the front of buf_
  bool closed_ = false;
  friend struct ConnOpener;
};

// Calls `on_fire` once `timeout` passes unless Cancel (or destruction) comes first. Safe to fire
// after the owner's coroutine frame is gone: the callback is held by shared state.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::chrono::milliseconds timeout, std::function<void()> on_fire);
  ~Watchdog() { Cancel(); }
  void Cancel();
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    bool canceled = false;
    std::function<void()> on_fire;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

using ReplyCallback = std::function<void(Result<Reply>)>;
// Finds the address to connect to (fixed, or asked of the sentinels).
using Resolver = std::function<asio::awaitable<Result<Endpoint>>()>;
// Asks `resolve` for the address and opens a connection to it (Conn::Open).
asio::awaitable<Result<std::shared_ptr<Conn>>> Dial(const Resolver& resolve, ConnParams params);

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  Pipeline(asio::any_io_executor ex, Resolver resolve, ConnParams params, std::chrono::milliseconds read_timeout,
           std::chrono::milliseconds write_timeout);
  // Io thread only. Connects on demand; a command whose connection fails gets the failure.
  void Submit(std::string encoded, ReplyCallback cb);
  void Close();

 private:
  struct Session;
  asio::awaitable<void> run();
  asio::awaitable<void> session();
  asio::awaitable<void> writer(std::shared_ptr<Session> s);
  void failAll(const Error& err);

  asio::any_io_executor ex_;
  Resolver resolve_;
  ConnParams params_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::string out_;                    // encoded commands not yet handed to the socket
  std::deque<ReplyCallback> waiting_;  // one per command, written ones first
  std::shared_ptr<Session> session_;   // null while disconnected
  bool running_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace tolvar::redis
