// Internal to the Beast translation units (the room client's dialler and the room simulator's
// server): a WebSocket stream owned together with its io_context and one I/O thread. Blocking Send
// and Read post the asynchronous operation to that thread and wait for it, so one read and one
// write may be in flight at once, as Beast allows.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "roomclient/websocket.h"
#include "types/latch.h"

namespace tolvar::roomclient::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline Error netError(const beast::error_code& ec, std::string_view what) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error("EOF", code::kUnavailable);
  if (ec == asio::error::connection_reset) return Error(fmt::format("{}: connection reset by peer", what), code::kUnavailable);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_connected)
    return Error(fmt::format("{}: use of closed network connection", what), code::kUnavailable);
  if (ec == beast::error::timeout) return Error(fmt::format("{}: i/o timeout", what), code::kDeadlineExceeded);
  return Error(fmt::format("{}: {}", what, ec.message()), code::kUnavailable);
}

template <typename NextLayer>
class BeastConnection final : public WSConnection {
 public:
  template <typename... Args>
  explicit BeastConnection(std::unique_ptr<asio::io_context> ioc, Args&&... args)
      : ioc_(std::move(ioc)), ws_(std::forward<Args>(args)...) {}

  ~BeastConnection() override {
    Abort();
    work_.reset();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  void start() {
    ioc_->restart();
    work_.emplace(asio::make_work_guard(*ioc_));
    thread_ = std::thread([this] { ioc_->run(); });
  }

  Status Send(const std::string& data, bool binary) override {
    std::scoped_lock lock(send_mu_);
    if (closed_.load()) return Error("client is not connected", code::kUnavailable);
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    asio::post(ws_.get_executor(), [&] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data), [&](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    auto ec = fut.get();
    if (ec) return netError(ec, "write");
    return OK();
  }

  Result<WSMessage> Read() override {
    return ReadUntil(std::chrono::steady_clock::time_point::max(), nullptr, nullptr);
  }

  Result<WSMessage> ReadUntil(std::chrono::steady_clock::time_point deadline, const Latch* stop,
                              const Latch* cancel) override {
    // The completion handler writes into this frame: every exit waits for it to have run.
    Latch done;
    beast::error_code ec;
    bool binary = false;
    beast::flat_buffer buffer;
    asio::post(ws_.get_executor(), [&] {
      ws_.async_read(buffer, [&](beast::error_code e, size_t) {
        ec = e;
        binary = ws_.got_binary();
        done.Raise();
      });
    });
    int which = WaitAnyUntil({&done, stop, cancel}, deadline);
    if (which != 0) {
      Abort();  // the pending read then completes with an error
      done.Wait();
      closed_ = true;
      if (which == -1) return Error("read: i/o timeout", code::kDeadlineExceeded);
      return Error("canceled", code::kCanceled);
    }
    if (ec) {
      closed_ = true;
      if (ec == websocket::error::closed) {
        int code = ws_.reason().code ? static_cast<int>(ws_.reason().code) : 1005;
        return Errorf(code::kUnavailable, "websocket: close {}", code);
      }
      if (ec == asio::error::eof || ec == beast::error::timeout) return Error("websocket: close 1006 (abnormal closure): unexpected EOF", code::kUnavailable);
      return netError(ec, "read");
    }
    return WSMessage{binary, beast::buffers_to_string(buffer.data())};
  }

  // Both post their work to the I/O thread and wait a bounded time; what they post holds its own
  // state, so a wait that gives up leaves nothing dangling.
  void Close() override {
    if (closed_.exchange(true)) return;
    auto done = std::make_shared<Latch>();
    asio::post(ws_.get_executor(), [this, done] {
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
      ws_.async_close(websocket::close_code::normal, [this, done](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        done->Raise();
      });
    });
    if (!done->WaitFor(std::chrono::seconds(3))) Abort();
  }

  void Abort() override {
    closed_ = true;
    if (!thread_.joinable()) return;
    auto done = std::make_shared<Latch>();
    asio::post(ws_.get_executor(), [this, done] {
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      done->Raise();
    });
    done->WaitFor(std::chrono::seconds(2));
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  websocket::stream<NextLayer> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex send_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace tolvar::roomclient::detail
