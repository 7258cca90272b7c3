// A small blocking WebSocket and HTTP client interface. The Boost.Beast code lives in websocket.cpp
// only (it compiles slowly); everything else sees this header. Each connection runs its own I/O
// thread: Send and Read may be called from different threads at the same time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "types/errors.h"
#include "types/latch.h"

namespace tolvar::roomclient {

struct WSMessage {
  bool binary = true;
  std::string data;
};

// A message-oriented connection (client or server side).
class WSConnection {
 public:
  virtual ~WSConnection() = default;
  virtual Status Send(const std::string& data, bool binary) = 0;
  // Blocks until a message arrives or the connection ends; the error of a closed connection has the
  // code kUnavailable and a text naming why (see IsClosedConnectionError).
  virtual Result<WSMessage> Read() = 0;
  // As Read, but gives up at `deadline` or as soon as `stop` or `cancel` (either may be null) is
  // raised. Giving up breaks the connection (a half-read message cannot be resumed): the error is an
  // i/o time-out (kDeadlineExceeded) or "canceled" (kCanceled).
  virtual Result<WSMessage> ReadUntil(std::chrono::steady_clock::time_point deadline, const Latch* stop,
                                      const Latch* cancel) = 0;
  // Sends a close frame (normal closure) and ends the connection. Safe to call twice and while a
  // Read is blocked (which then returns an error).
  virtual void Close() = 0;
  // Ends the TCP connection without a close frame (tests use it to simulate a dropped link).
  virtual void Abort() = 0;
};

using Headers = std::map<std::string, std::string>;

struct DialFailure {
  std::string text;
  int http_status = 0;  // the HTTP status of a declined upgrade, 0 when there was no response
};

// Opens a ws:// or wss:// connection. On failure returns the error and fills *failure.
Result<std::unique_ptr<WSConnection>> DialWebSocket(const std::string& url, const Headers& headers,
                                                    std::chrono::milliseconds timeout, DialFailure* failure);

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// A GET on an http:// or https:// URL.
Result<HTTPResponse> HTTPGet(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout);

// True for errors that only mean the peer closed or dropped the connection.
bool IsClosedConnectionError(const Error& err);

}  // namespace tolvar::roomclient
