// Keeps a web job's browser off link-local and metadata addresses, redirects included: with the
// DevTools Fetch domain enabled every request the page makes (each redirect hop is paused again as
// a request of its own) waits until its host has been resolved here; it then continues, or fails
// with "AddressUnreachable" when the host resolves to a refused address. The checks run on a small
// worker pool: events arrive on the connection's reader thread, which must never wait for a reply.
// Limit: the browser resolves the name again itself, so a DNS answer that changes between the two
// look-ups (rebinding) is not caught; literal addresses and stable names are.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/source/devtools.h"
#include "types/errors.h"
#include "types/tasks.h"

namespace tolvar::source {

class RequestGuard {
 public:
  // `tab` must outlive the guard's last check (the browser closes the connection first, then
  // destroys the guard). Route the tab's events to OnEvent before calling Enable.
  explicit RequestGuard(DevToolsConnection& tab);
  ~RequestGuard();

  // Turns request interception on.
  Status Enable(std::chrono::milliseconds timeout, const std::shared_ptr<Latch>& cancel);

  // Reader thread: takes "Fetch.requestPaused" events (true) and hands them to the pool.
  bool OnEvent(const std::string& method, const nlohmann::json& params);

  // The decision for one URL: true when the browser may fetch it.
  static bool Allowed(const std::string& url);

 private:
  void check(const std::string& request_id, const std::string& url);

  DevToolsConnection& tab_;
  WorkerPool pool_;
};

}  // namespace tolvar::source
