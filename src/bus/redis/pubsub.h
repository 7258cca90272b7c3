// The publish/subscribe connection: one socket in subscribed mode, its own io thread, and a read loop
// that reconnects by itself (sleeping 0, 100, 200, ... 1000 ms between consecutive failures).
// Messages are handed to on_message on that thread, which may block: that holds up reading, which
// is the intended back-pressure. After every (re)connection on_connected reports a new epoch; the
// owner must subscribe again, since a new connection starts with no subscriptions. A PING every
// 5 s detects half-open connections (16 s of silence ends the connection).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bus/redis/client.h"
#include "bus/redis/connection.h"

namespace tolvar::redis {

// A PING every ping_interval; a connection silent for silence_limit is taken as dead.
struct PubSubKeepAlive {
  std::chrono::milliseconds ping_interval{5000};
  std::chrono::milliseconds silence_limit{16000};
};

class PubSub {
 public:
  struct Handlers {
    std::function<void(const std::string& channel, std::string payload)> on_message;
    std::function<void(uint64_t epoch)> on_connected;
    // With the number of consecutive failures so far (1 for the first of a run).
    std::function<void(const Error&, int consecutive)> on_receive_error;
  };

  using KeepAlive = PubSubKeepAlive;

  // Finds and authenticates the node as the client does.
  PubSub(const Client& client, Handlers handlers, KeepAlive keepalive = {})
      : PubSub(client.PubSubResolver(), client.Params(), std::move(handlers), keepalive) {}
  PubSub(Resolver resolve, ConnParams params, Handlers handlers, KeepAlive keepalive = {});
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // One SUBSCRIBE (or UNSUBSCRIBE) naming every channel; waits for every confirmation and returns
  // the epoch of the connection that confirmed them. While disconnected the command waits for the
  // next connection, within `timeout`.
  Result<uint64_t> Subscribe(const std::vector<std::string>& channels, std::chrono::milliseconds timeout);
  Result<uint64_t> Unsubscribe(const std::vector<std::string>& channels, std::chrono::milliseconds timeout);

  // Drops the current connection (the read loop reconnects). For tests of recovery.
  void DropConnection();

 private:
  struct Op;
  Result<uint64_t> command(const char* verb, const std::vector<std::string>& channels,
                           std::chrono::milliseconds timeout);
  asio::awaitable<void> run();
  asio::awaitable<void> connections();
  asio::awaitable<void> writer(std::shared_ptr<Conn> conn);
  asio::awaitable<void> keepAlive(std::shared_ptr<Conn> conn);
  void handle(Reply reply);
  void failOps(const Error& err);

  Resolver resolve_;
  ConnParams params_;
  Handlers handlers_;
  KeepAlive keepalive_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  // Io thread only.
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<asio::steady_timer> wake_;
  std::string out_;
  std::deque<std::shared_ptr<Op>> queued_;  // waiting for a connection
  std::deque<std::shared_ptr<Op>> sent_;    // waiting for confirmations, in order
  std::atomic<uint64_t> epoch_{0};
  std::chrono::steady_clock::time_point last_rx_;
  bool stopping_ = false;
};

}  // namespace tolvar::redis
