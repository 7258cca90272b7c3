// The DevTools WebSocket, on Boost.Beast. The only translation unit that includes Beast (it compiles
// slowly). One io_context thread owns the stream: reads loop there, and writes are queued to it so
// that at most one read and one write are ever outstanding, as Beast requires. Callers wait for
// their reply on a latch with a time limit.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "pipeline/source/devtools.h"

namespace tolvar::source {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// One command in flight, shared by the waiting caller and the io thread. Shared ownership lets
// either side let go first: a caller that times out can leave while dispatch still holds the
// entry. The reply is written before the latch is raised and read only after it, so it needs no
// lock of its own.
struct PendingCall {
  Latch done;
  json reply;
};

class BeastDevTools : public DevToolsConnection {
 public:
  BeastDevTools() : ws_(io_) {}
  ~BeastDevTools() override { Close(); }

  Status Open(int port, const std::string& path) {
    try {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
      beast::get_lowest_layer(ws_).connect(ep);
      // A message above 64 * 1024 * 1024 = 67,108,864 bytes makes the read fail, and a failed read
      // ends the whole connection.
      ws_.read_message_max(64 * 1024 * 1024);
      ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    } catch (const std::exception& e) {
      return Errorf(code::kUnavailable, "devtools connect: {}", e.what());
    }
    // The first read has to be queued before the thread starts, because io_.run() returns as soon
    // as it has no work. The read re-arms itself after each message, which keeps the loop alive
    // until a read fails.
    startRead();
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        logging::Warnw("devtools connection ended", Error(e.what()));
      }
      // Reached when the loop runs dry, is stopped or throws, for instance out of an event
      // handler, so callers are released in each of these cases.
      closed_.Raise();
      failAll();
    });
    return OK();
  }

  void SetSession(std::string session) {
    std::scoped_lock lock(mu_);
    session_ = std::move(session);
  }

  // Registers a pending entry, queues the text for the io thread, then waits in 50 ms slices.
  // Cancellation, closure and the deadline are looked at only between slices: a 120 ms timeout is
  // noticed after the third slice, at about 150 ms.
  Result<json> Call(const std::string& method, const json& params, std::chrono::milliseconds timeout,
                    const std::shared_ptr<Latch>& cancel, bool browser_level) override {
    if (closed_.IsRaised()) return Errorf(code::kUnavailable, "devtools connection closed");
    auto call = std::make_shared<PendingCall>();
    json msg = {{"method", method}, {"params", params.is_null() ? json::object() : params}};
    int id;
    {
      std::scoped_lock lock(mu_);
      id = next_id_++;
      msg["id"] = id;
      if (!browser_level && !session_.empty()) msg["sessionId"] = session_;
      // Registered before the send is queued, so that even the fastest reply finds its entry.
      pending_[id] = call;
    }
    auto text = std::make_shared<std::string>(msg.dump());
    asio::post(io_, [this, text] {
      writes_.push_back(text);
      // The message being written stays at the front until its write completes, so a size of 1
      // means nothing is in flight. A second message makes the size 2 and merely waits; the first
      // one's completion handler starts it.
      if (writes_.size() == 1) writeNext();
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Status failure = OK();
    while (!call->done.WaitFor(std::chrono::milliseconds(50))) {
      if (cancel && cancel->IsRaised()) {
        failure = Error(fmt::format("{} canceled", method), code::kCanceled);
        break;
      }
      if (closed_.IsRaised()) {
        failure = Error("devtools connection closed", code::kUnavailable);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        failure = Errorf(code::kDeadlineExceeded, "{} timed out", method);
        break;
      }
    }
    {
      std::scoped_lock lock(mu_);
      // Needed on the failure paths, where nobody else removes the entry; a late reply then finds
      // no id and is dropped.
      pending_.erase(id);
    }
    if (!failure.ok()) return failure.error();
    if (call->reply.contains("error")) {
      const auto& err = call->reply["error"];
      std::string text_err = err.value("message", std::string("unknown error"));
      return Errorf(code::kInternal, "{}: {}", method, text_err);
    }
    // failAll raises the latch without filling the reply, which stays null and holds neither key.
    if (!call->reply.contains("result")) return Errorf(code::kUnavailable, "devtools connection closed");
    return call->reply["result"];
  }

  void SetEventHandler(EventHandler handler) override {
    std::scoped_lock lock(mu_);
    handler_ = std::move(handler);
  }

  const Latch& Closed() const override { return closed_; }

  void Close() override {
    // Only the first call shuts the connection down. Later ones, such as the destructor's after an
    // explicit Close, just join if needed, and never from the io thread itself, which cannot join
    // itself.
    if (closing_.exchange(true)) {
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
      return;
    }
    // Posted because the stream belongs to the io thread. Closing the socket makes the outstanding
    // read fail, which lets the loop run out of work.
    asio::post(io_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
    });
    if (thread_.joinable()) {
      // The reader fails as soon as the socket closes; stop the loop should anything linger.
      std::thread stopper([this] {
        if (!closed_.WaitFor(std::chrono::seconds(2))) io_.stop();
      });
      thread_.join();
      stopper.join();
    }
    closed_.Raise();
    failAll();
  }

 private:
  // io thread only.
  void startRead() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed_.Raise();
        failAll();
        return;
      }
      std::string text = beast::buffers_to_string(buffer_.data());
      // Beast appends each message to the buffer, so the old one must be consumed before the next
      // read.
      buffer_.consume(buffer_.size());
      dispatch(text);
      startRead();
    });
  }

  // io thread only.
  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*writes_.front()), [this](beast::error_code ec, std::size_t) {
      writes_.pop_front();
      if (ec) {
        writes_.clear();
        return;
      }
      if (!writes_.empty()) writeNext();
    });
  }

  // io thread: replies release their caller, page-session events go to the handler.
  void dispatch(const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return;
    if (msg.contains("id")) {
      std::shared_ptr<PendingCall> call;
      {
        std::scoped_lock lock(mu_);
        auto it = pending_.find(msg["id"].get<int>());
        if (it == pending_.end()) return;
        call = it->second;
      }
      call->reply = std::move(msg);
      call->done.Raise();
      return;
    }
    if (!msg.contains("method")) return;
    EventHandler handler;
    {
      std::scoped_lock lock(mu_);
      // Drops browser-level events, and every event that arrives before SetSession has stored an
      // id.
      if (msg.value("sessionId", std::string()) != session_ || session_.empty()) return;
      // Copied so that it runs without the lock: a handler may replace itself, but the old one can
      // still be running when SetEventHandler returns.
      handler = handler_;
    }
    if (handler) handler(msg["method"].get<std::string>(), msg.value("params", json::object()));
  }

  void failAll() {
    std::map<int, std::shared_ptr<PendingCall>> pending;
    {
      std::scoped_lock lock(mu_);
      // Taken out under the lock and raised outside it; a second failAll finds an empty map and
      // does nothing.
      pending.swap(pending_);
    }
    for (auto& [id, call] : pending) call->done.Raise();
  }

  asio::io_context io_;
  // Declared after io_, which it is built on, and therefore destroyed before it.
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<std::string>> writes_;  // io thread only
  std::thread thread_;
  std::atomic<bool> closing_{false};
  Latch closed_;

  // Guards the four members below, which callers and the io thread share.
  std::mutex mu_;
  int next_id_ = 1;
  std::map<int, std::shared_ptr<PendingCall>> pending_;
  std::string session_;
  EventHandler handler_;
};

}  // namespace

Result<std::unique_ptr<DevToolsConnection>> ConnectDevTools(int port, const std::string& path,
                                                             std::chrono::milliseconds timeout,
                                                             const std::shared_ptr<Latch>& cancel) {
  auto conn = std::make_unique<BeastDevTools>();
  TOLVAR_RETURN_IF_ERROR(conn->Open(port, path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // Never below 1 ms, so a step begun past the deadline still gets a positive timeout.
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // The kiosk window's tab may appear a moment after the endpoint does.
  std::string target_id;
  while (target_id.empty()) {
    auto targets = conn->Call("Target.getTargets", json::object(), left(), cancel, true);
    if (!targets.ok()) return targets.error();
    for (const auto& t : targets->value("targetInfos", json::array()))
      if (t.value("type", std::string()) == "page") {
        target_id = t.value("targetId", std::string());
        break;
      }
    if (!target_id.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) return Errorf(code::kDeadlineExceeded, "no browser tab");
    if (cancel && cancel->WaitFor(std::chrono::milliseconds(50))) return Error("canceled", code::kCanceled);
  }
  // With "flatten", the page session shares this socket and is told apart by its sessionId. No
  // session is set yet, hence the browser-level call.
  auto attached = conn->Call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, left(), cancel, true);
  if (!attached.ok()) return attached.error();
  conn->SetSession(attached->value("sessionId", std::string()));
  return std::unique_ptr<DevToolsConnection>(std::move(conn));
}

}  // namespace tolvar::source
