// Subscribed-mode connection. Confirmations of SUBSCRIBE and UNSUBSCRIBE arrive in command order,
// one per channel, so pending commands form a FIFO that each confirmation counts down.
#include "bus/redis/pubsub.h"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/tasks.h"

namespace tolvar::redis {
namespace {

// Keeps a subscribed-mode connection running on its own thread and offers blocking calls to other
// threads. A caller posts its encoded command to the io thread and waits on a future; a writer
// coroutine sends the bytes, while the read loop matches confirmations to the oldest sent command
// and passes messages to the handler. Connection, output buffer and queues are touched on the io
// thread alone, so they need no lock. When a read fails, sent commands fail with it and the loop
// dials again.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// 0, 100, 200, 400, 800, 1000, 1000 ... ms for the 1st, 2nd, ... consecutive failure.
std::chrono::milliseconds Backoff(int failures) {
  if (failures <= 1) return std::chrono::milliseconds(0);
  // The limit on the shift keeps a long run of failures from overflowing it: the 6th gives 100 <<
  // 4 = 1600, cut to 1000 below.
  int shift = std::min(failures - 2, 4);
  return std::min(std::chrono::milliseconds(100 << shift), std::chrono::milliseconds(1000));
}

}  // namespace

// Shared by the caller and the io thread, so it outlives a caller that times out. Whatever sets
// done also removes the op from sent_, because a second set_value would throw.
struct PubSub::Op {
  std::string encoded;
  size_t acks_left = 0;
  std::chrono::steady_clock::time_point deadline;
  std::promise<Result<uint64_t>> done;
};

PubSub::PubSub(Resolver resolve, ConnParams params, Handlers handlers, KeepAlive keepalive)
    : resolve_(std::move(resolve)),
      params_(std::move(params)),
      handlers_(std::move(handlers)),
      keepalive_(keepalive) {
  work_.emplace(io_.get_executor());
  asio::co_spawn(io_, run(), asio::detached);
  thread_ = std::thread([this] {
    SetThreadName("redis-pubsub");
    io_.run();
  });
}

PubSub::~PubSub() {
  asio::post(io_, [this] {
    stopping_ = true;
    if (conn_) conn_->Close();
  });
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Result<uint64_t> PubSub::Subscribe(const std::vector<std::string>& channels, std::chrono::milliseconds timeout) {
  return command("SUBSCRIBE", channels, timeout);
}

Result<uint64_t> PubSub::Unsubscribe(const std::vector<std::string>& channels, std::chrono::milliseconds timeout) {
  return command("UNSUBSCRIBE", channels, timeout);
}

void PubSub::DropConnection() {
  asio::post(io_, [this] {
    if (conn_) conn_->Close();
  });
}

Result<uint64_t> PubSub::command(const char* verb, const std::vector<std::string>& channels,
                                 std::chrono::milliseconds timeout) {
  // Without channels no confirmation is due, and decrementing an acks_left of 0 would wrap around.
  if (channels.empty()) return epoch_.load();
  auto op = std::make_shared<Op>();
  std::vector<std::string> args;
  args.reserve(channels.size() + 1);
  args.emplace_back(verb);
  args.insert(args.end(), channels.begin(), channels.end());
  op->encoded = EncodeCommand(args);
  op->acks_left = channels.size();
  op->deadline = std::chrono::steady_clock::now() + timeout;
  auto future = op->done.get_future();
  // The lambda needs the io thread, so calling this from a handler would block that thread until
  // the timeout.
  asio::post(io_, [this, op] {
    if (conn_ && !conn_->closed()) {
      out_ += op->encoded;
      sent_.push_back(op);
      wake_->cancel();
    } else {
      queued_.push_back(op);
    }
  });
  // A sent command that times out stays in sent_: its confirmations may still arrive and must
  // count against it, not its successor.
  if (future.wait_for(timeout) != std::future_status::ready)
    return Error(fmt::format("redis: {} timed out", verb), code::kDeadlineExceeded);
  return future.get();
}

void PubSub::failOps(const Error& err) {
  for (auto& op : sent_) op->done.set_value(err);
  sent_.clear();
}

void PubSub::handle(Reply reply) {
  if (reply.IsError()) {
    if (!sent_.empty()) {
      sent_.front()->done.set_value(Error(reply.str, code::kUnknown));
      sent_.pop_front();
    }
    return;
  }
  if (!reply.IsArray() || reply.elements.empty()) return;
  const std::string& kind = reply.elements[0].str;
  if (kind == "message" && reply.elements.size() == 3) {
    if (handlers_.on_message) handlers_.on_message(reply.elements[1].str, std::move(reply.elements[2].str));
  } else if (kind == "subscribe" || kind == "unsubscribe") {
    if (sent_.empty()) return;
    auto& op = sent_.front();
    // A SUBSCRIBE of 3 channels counts down 3, 2, 1, 0 over three replies, and only the last one
    // releases the caller.
    if (--op->acks_left == 0) {
      op->done.set_value(epoch_.load());
      sent_.pop_front();
    }
  }
}

asio::awaitable<void> PubSub::run() {
  auto ex = co_await asio::this_coro::executor;
  while (!stopping_) {
    bool threw = false;
    try {
      co_await connections();
    } catch (const std::exception& e) {
      // Nothing here should throw; if something does, start over rather than stop receiving.
      threw = true;
      if (conn_) conn_->Close();
      conn_.reset();
      out_.clear();
      failOps(Error(fmt::format("redis: {}", e.what()), code::kInternal));
    }
    if (threw) {
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await pause.async_wait(kAwait);
    }
  }
}

asio::awaitable<void> PubSub::connections() {
  auto ex = co_await asio::this_coro::executor;
  int failures = 0;
  while (!stopping_) {
    if (failures > 0) {
      asio::steady_timer sleep(ex, Backoff(failures));
      co_await sleep.async_wait(kAwait);
      if (stopping_) break;
    }
    Result<std::shared_ptr<Conn>> conn = co_await Dial(resolve_, params_);
    if (!conn.ok()) {
      ++failures;
      if (handlers_.on_receive_error) handlers_.on_receive_error(conn.error(), failures);
      continue;
    }
    conn_ = *conn;
    ++epoch_;
    wake_ = std::make_unique<asio::steady_timer>(ex);
    auto now = std::chrono::steady_clock::now();
    for (auto& op : queued_) {
      if (op->deadline < now) continue;  // its caller gave up and will ask again
      // out_ and sent_ must grow in the same order, since confirmations are matched by position.
      out_ += op->encoded;
      sent_.push_back(op);
    }
    queued_.clear();
    asio::co_spawn(ex, writer(conn_), asio::detached);
    // Set before keepAlive starts, or the time since the previous connection's last reply would
    // count as silence on this one.
    last_rx_ = std::chrono::steady_clock::now();
    asio::co_spawn(ex, keepAlive(conn_), asio::detached);
    if (handlers_.on_connected) handlers_.on_connected(epoch_.load());

    Error failure;
    for (;;) {
      auto reply = co_await conn_->Read();
      if (!reply.ok()) {
        failure = reply.error();
        break;
      }
      // Reset by a reply, not by connecting, so a server that accepts and then drops the
      // connection still meets growing pauses.
      failures = 0;
      handle(std::move(*reply));
      // After the hand-over, which may have blocked: time spent waiting on a subscriber is not
      // silence of the server.
      last_rx_ = std::chrono::steady_clock::now();
    }
    conn_->Close();
    wake_->cancel();
    conn_.reset();
    // Unsent commands fail on the next line; if their bytes went out later, the confirmations
    // would be counted against other commands.
    out_.clear();
    failOps(failure);
    if (stopping_) break;
    ++failures;
    if (handlers_.on_receive_error) handlers_.on_receive_error(failure, failures);
  }
}

asio::awaitable<void> PubSub::keepAlive(std::shared_ptr<Conn> conn) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  while (!conn->closed() && conn == conn_) {
    tick.expires_after(keepalive_.ping_interval);
    co_await tick.async_wait(kAwait);
    if (conn->closed() || conn != conn_) co_return;
    // Checked only at ticks: with 5 s pings and a 16 s limit, a connection silent from the start
    // passes at 5, 10 and 15 s and is closed at about 20 s.
    if (std::chrono::steady_clock::now() - last_rx_ > keepalive_.silence_limit) {
      conn->Close();  // a half-open connection: the read loop reconnects
      co_return;
    }
    out_ += EncodeCommand({"PING"});
    wake_->cancel();
  }
}

asio::awaitable<void> PubSub::writer(std::shared_ptr<Conn> conn) {
  auto ex = co_await asio::this_coro::executor;
  while (!conn->closed()) {
    if (out_.empty() || conn != conn_) {
      if (conn != conn_) co_return;
      // Nothing suspends between the check of out_ and this wait, so a cancel that follows new
      // output cannot be missed.
      wake_->expires_at(asio::steady_timer::time_point::max());
      co_await wake_->async_wait(kAwait);
      continue;
    }
    std::string chunk = std::move(out_);
    out_.clear();
    // Closing the connection makes a stuck Write fail; leaving the scope cancels the timer.
    Watchdog dog(ex, std::chrono::milliseconds(10000), [conn] { conn->Close(); });
    auto st = co_await conn->Write(chunk);
    if (!st.ok()) {
      // Makes the pending Read fail too, which leaves the cleanup and reconnecting to the read
      // loop.
      conn->Close();
      co_return;
    }
  }
}

}  // namespace tolvar::redis
