// The context of a call: an optional deadline, request metadata and cancellation. Bus requests carry
// it (bus::Context); on the server side it also tells who sent the request, and its deadline is
// then the request's expiry. Below the bus (sources, the controller) it is the cancellation and
// deadline token of a job's set-up and live changes.
//
//   auto ctx = Context::WithTimeout(std::chrono::seconds(2));
//   ctx.metadata["traceparent"] = "...";
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "types/latch.h"

namespace tolvar {

struct Context {
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Sent with every request made with this context.
  std::map<std::string, std::string> metadata;
  // Set on requests being handled: the metadata the sender attached. Not forwarded when the handler
  // passes its context on to requests of its own.
  std::map<std::string, std::string> incoming_metadata;
  // Raised when the caller gives up; null: never canceled.
  std::shared_ptr<Latch> cancel;
  // Set on requests being handled: the sending client's id and the send time (Unix ns).
  std::string client_id;
  int64_t sent_at = 0;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::nanoseconds timeout) {
    Context c;
    c.deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
    return c;
  }
  // A cancelable copy; Cancel() on it (or on any copy of it) raises the shared latch.
  Context WithCancel() const {
    Context c = *this;
    c.cancel = std::make_shared<Latch>();
    return c;
  }
  void Cancel() const {
    if (cancel) cancel->Raise();
  }
  bool Canceled() const { return cancel && cancel->IsRaised(); }
  // Time left before the deadline (negative once passed); nothing without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const {
    if (!deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::system_clock::now());
  }
};

}  // namespace tolvar
