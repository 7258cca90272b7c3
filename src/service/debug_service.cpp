// Debug routes over the handlers' IPC. A profile request through IPC is cancelled when the HTTP
// client goes away (a watcher asks after the connection), so an abandoned CPU profile does not hold
// the handler's sampler for its whole duration.
#include "service/debug_service.h"

#include <charconv>
#include <vector>

#include "stats/profile.h"
#include "protocol/redact_dot.h"
#include "types/latch.h"
#include "types/tasks.h"

namespace tolvar::service {
namespace {

const Error kErrMalformedURL("malformed url", code::kNotFound);
const Error kErrHandlerNotFound("handler not found", code::kNotFound);
constexpr auto kIPCSlack = std::chrono::seconds(30);

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

int intParam(const http::HTTPRequest& req, const char* name) {
  auto it = req.query.find(name);
  if (it == req.query.end()) return 0;
  int v = 0;
  auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  return ec == std::errc() && ptr == it->second.data() + it->second.size() ? v : 0;
}

http::HTTPResponse errorResponse(const Error& err) {
  int status = err.code().empty() ? 500 : err.http_status();
  return {status, "text/plain; charset=utf-8", err.text() + "\n"};
}

// Runs `call` with `ctx`, cancelling it when `canceled` turns true. The HTTP layer offers the
// client's departure only as a question, so a named watcher asks it every 200 ms while the call
// runs; when no watcher can be started the call runs without one.
template <typename Call>
grpc::Status withCancel(grpc::ClientContext& ctx, const std::function<bool()>& canceled, Call call) {
  if (!canceled) return call();
  Latch done;
  TaskRunner watcher("pprof-watch", 1);
  watcher.Spawn("pprof-watch", [&] {
    while (!done.WaitFor(std::chrono::milliseconds(200))) {
      if (canceled()) {
        ctx.TryCancel();
        return;
      }
    }
  });
  auto st = call();
  done.Raise();
  watcher.Wait();
  return st;
}

}  // namespace

DebugService::~DebugService() { endpoint_.reset(); }

Result<std::string> DebugService::GetPipelineDot(const std::string& tolvarID) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, pm_->GetGRPCClient(tolvarID));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kIPCSlack);
  ::ipc::GstPipelineDebugDotRequest req;
  ::ipc::GstPipelineDebugDotResponse res;
  auto st = client->GetPipelineDot(&ctx, req, &res);
  if (!st.ok()) return ipc::FromGRPCStatus(st).error();
  // The handler may be of another build: never pass its drawing on unredacted.
  return protocol::RedactPipelineDot(res.dot_file());
}

Result<std::string> DebugService::GetPProf(const std::string& tolvarID, const std::string& name, int timeout,
                                           int debug, const std::function<bool()>& canceled) {
  auto client = pm_->GetGRPCClient(tolvarID);
  if (!client.ok()) return kErrHandlerNotFound;
  grpc::ClientContext ctx;
  // The cap is applied here too: a handler of another build may not cap the request itself.
  int seconds = name == "cpu" ? stats::CPUProfileSeconds(timeout) : 0;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds) + kIPCSlack);
  ::ipc::PProfRequest req;
  req.set_profile_name(name);
  req.set_timeout(name == "cpu" ? seconds : timeout);
  req.set_debug(debug);
  ::ipc::PProfResponse res;
  auto st = withCancel(ctx, canceled, [&] { return (*client)->GetPProf(&ctx, req, &res); });
  if (!st.ok()) return ipc::FromGRPCStatus(st).error();
  return res.pprof_file();
}

http::HTTPResponse DebugService::ServeHTTP(const http::HTTPRequest& req) {
  auto parts = splitPath(req.path);
  if (parts.size() >= 2 && parts[1] == "gst_pipeline") {
    if (parts.size() < 3) return errorResponse(kErrMalformedURL);
    auto dot = GetPipelineDot(parts[2]);
    if (!dot.ok()) return errorResponse(dot.error());
    return {200, "text/vnd.graphviz; charset=utf-8", std::move(dot).value()};
  }
  if (parts.size() >= 2 && parts[1] == "pprof") {
    const int timeout = intParam(req, "timeout");
    const int debug = intParam(req, "debug");
    Result<std::string> profile = Error("");
    if (parts.size() == 3) {
      profile = stats::Profile(parts[2], timeout, debug, req.canceled);
    } else if (parts.size() == 4) {
      profile = GetPProf(parts[2], parts[3], timeout, debug, req.canceled);
    } else {
      return errorResponse(kErrMalformedURL);
    }
    if (!profile.ok()) return errorResponse(profile.error());
    return {200, "application/octet-stream", std::move(profile).value()};
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

Status DebugService::Start(int port, const std::string& address) {
  TOLVAR_ASSIGN_OR_RETURN(endpoint_, http::HTTPEndpoint::StartAt(address, port, [this](const http::HTTPRequest& r) {
                            return ServeHTTP(r);
                          }));
  return OK();
}

}  // namespace tolvar::service
