// Request interception of the web source's browser (see request_guard.h).
#include "pipeline/source/request_guard.h"

#include "config/address_guard.h"
#include "logging/logger.h"
#include "protocol/redact.h"

namespace tolvar::source {

namespace {

// Resolution is the slow part; two workers keep a page's parallel requests moving, and the queue
// is long enough for any page (a refused hand-over leaves that request to the page-load limit).
constexpr size_t kGuardThreads = 2;
constexpr size_t kGuardQueue = 4096;
constexpr std::chrono::milliseconds kReplyTimeout{5000};

}  // namespace

RequestGuard::RequestGuard(DevToolsConnection& tab) : tab_(tab), pool_("fetch-guard", kGuardThreads, kGuardQueue) {}

RequestGuard::~RequestGuard() { pool_.Close(); }

Status RequestGuard::Enable(std::chrono::milliseconds timeout, const std::shared_ptr<Latch>& cancel) {
  nlohmann::json patterns = nlohmann::json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}});
  auto enabled = tab_.Call("Fetch.enable", {{"patterns", patterns}}, timeout, cancel);
  if (!enabled.ok()) return enabled.error();
  return OK();
}

bool RequestGuard::Allowed(const std::string& url) {
  return !config::ResolvesToRefusedAddress(config::URLHost(url));
}

bool RequestGuard::OnEvent(const std::string& method, const nlohmann::json& params) {
  if (method != "Fetch.requestPaused") return false;
  std::string id = params.value("requestId", std::string());
  std::string url = params.contains("request") ? params["request"].value("url", std::string()) : std::string();
  if (!pool_.TrySubmit([this, id = std::move(id), url = std::move(url)] { check(id, url); })) {
    logging::Warnw("request check refused", Error("request guard queue is full"), "url", protocol::RedactUrl(url));
  }
  return true;
}

// Worker thread: resolves, then answers the paused request.
void RequestGuard::check(const std::string& request_id, const std::string& url) {
  if (Allowed(url)) {
    (void)tab_.Call("Fetch.continueRequest", {{"requestId", request_id}}, kReplyTimeout);
    return;
  }
  logging::Infow("request to a link-local or metadata address refused", "url", protocol::RedactUrl(url));
  (void)tab_.Call("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "AddressUnreachable"}},
                  kReplyTimeout);
}

}  // namespace tolvar::source
