// Our DevTools-protocol client: one WebSocket to the browser's debugging endpoint on loopback, with
// one attached page session (flat session mode). Commands wait for their answer with a time limit;
// events are delivered on the connection's reader thread, so an event handler must never call back
// into Call (it would wait for a reply that only its own thread can read).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "types/errors.h"
#include "types/latch.h"

namespace tolvar::source {

class DevToolsConnection {
 public:
  using EventHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;

  virtual ~DevToolsConnection() = default;

  // Sends a command on the page session (or the browser itself when `browser_level`) and waits for
  // its result object; a protocol error answer becomes an error with its message. Fails at once
  // when the connection is gone, when `cancel` is raised or when `timeout` passes.
  virtual Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                      std::chrono::milliseconds timeout, const std::shared_ptr<Latch>& cancel = {},
                                      bool browser_level = false) = 0;
  // Replaces the event handler (events of the page session only).
  virtual void SetEventHandler(EventHandler handler) = 0;
  // Raised when the connection ends (browser gone or Close).
  virtual const Latch& Closed() const = 0;
  // Ends the connection and joins the reader; idempotent.
  virtual void Close() = 0;
};

// Connects to ws://127.0.0.1:<port><path> (the browser endpoint) and attaches to its first page
// target. Bounded by `timeout` and `cancel`.
Result<std::unique_ptr<DevToolsConnection>> ConnectDevTools(int port, const std::string& path,
                                                             std::chrono::milliseconds timeout,
                                                             const std::shared_ptr<Latch>& cancel);

}  // namespace tolvar::source
