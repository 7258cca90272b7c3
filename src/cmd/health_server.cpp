// The health endpoint: every request is answered with the service status document. A status
// failure is logged as "failed to read status" and answered with an empty body.
#include "cmd/health_server.h"

#include "logging/logger.h"

namespace tolvar::cmd {

Result<std::unique_ptr<HealthServer>> HealthServer::Start(int port, StatusFn status) {
  auto serve = [status = std::move(status)](const http::HTTPRequest&) {
    http::HTTPResponse res{200, "application/json", ""};
    auto doc = status();
    if (doc.ok())
      res.body = std::move(doc).value();
    else
      logging::Errorw("failed to read status", doc.error());
    return res;
  };
  TOLVAR_ASSIGN_OR_RETURN(auto endpoint, http::HTTPEndpoint::Start(port, std::move(serve)));
  return std::unique_ptr<HealthServer>(new HealthServer(std::move(endpoint)));
}

int HealthServer::port() const { return endpoint_->port(); }

}  // namespace tolvar::cmd
