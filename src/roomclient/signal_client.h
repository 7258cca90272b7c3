// The signalling connection to the media server: the "/rtc" address with its query, the bearer
// header, the "/rtc/validate" fallback that turns a refused dial into a readable error, binary and
// JSON framing, and a reader task. Each Connect replaces the previous connection; a reader only
// reports its end when its connection is still the current one and the client is not closing.
// Reader tasks are joinable: Close waits for every reader but the caller's own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvanta/rtc.pb.h"
#include "roomclient/websocket.h"
#include "types/errors.h"
#include "types/latch.h"
#include "types/tasks.h"

namespace tolvar::roomclient {

inline constexpr int kProtocolVersion = 12;
inline constexpr std::string_view kClientVersion = "2.1.1";
inline constexpr std::string_view kSDKName = "tolvar-cpp";

// The dial address: URL + "/rtc?protocol=12&version=2.1.1&auto_subscribe=0|1[&reconnect=1]&sdk=..&os=linux",
// with a leading "http" turned into "ws". An empty URL fails with "URL was not provided".
Result<std::string> BuildRTCURL(const std::string& url, bool auto_subscribe, bool reconnect);
// The validation address of a dial address: "ws" back to "http" and "/rtc" replaced by "/rtc/validate".
std::string ValidationURL(const std::string& rtc_url);
// The join error for a validation answer: 200 "could not establish signal connection", 401
// "unauthorized: body", 404 "not found: body", 503 "unavailable: body", else the body alone.
Error ValidationError(int status, const std::string& body);

// Decodes one WebSocket message; false for message kinds that carry no response.
Result<bool> DecodeSignalResponse(const WSMessage& msg, orvanta::SignalResponse* out);

class SignalClient {
 public:
  using MessageHandler = std::function<void(const orvanta::SignalResponse&)>;
  using EndHandler = std::function<void()>;

  SignalClient();
  ~SignalClient();

  // Dials (with the validation fallback on failure), closes any previous connection and returns
  // the first response. A server that accepts and then says nothing fails the call after
  // `first_response_timeout`; `stop` or `cancel` (either may be null) cut the wait short.
  Result<orvanta::SignalResponse> Connect(const std::string& url, const std::string& token, bool auto_subscribe,
                                          bool reconnect, std::chrono::milliseconds first_response_timeout,
                                          const Latch* stop = nullptr, const Latch* cancel = nullptr);
  Status Send(const orvanta::SignalRequest& request);

  // Starts the reader task on the current connection. `on_end` runs once when that reader stops
  // while its connection is current and the client is not closing.
  void StartReader(MessageHandler on_message, EndHandler on_end);
  bool IsStarted() const;

  // Closes the current connection (sending a close frame) and waits for the readers (but the
  // caller's own); later sends fail.
  void Close();
  // Drops the current connection without ending the client (the reader then reports its end).
  void closeConnection();
  void SetClosing(bool closing);
  // Breaks the current connection as a network failure would: its reader reports the end.
  void Abort();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  TaskRunner readers_{"signal-read"};
};

}  // namespace tolvar::roomclient
