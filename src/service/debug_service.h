// The service's debug endpoints: "/gst_pipeline/<tolvar_id>" answers the job's pipeline drawing
// (DOT, with stream keys and credentials redacted), "/pprof/<name>" a profile of the service itself
// and "/pprof/<tolvar_id>/<name>" one of the job's handler, fetched over IPC. Query parameters
// "timeout" (seconds, for "cpu") and "debug" (rendering level) count 0 when missing or not numbers.
//
//   service::DebugService debug(pm);
//   TOLVAR_RETURN_IF_ERROR(debug.Start(conf.debug_handler_port));  // when the port is above 0
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/process_manager.h"
#include "http/endpoint.h"
#include "types/errors.h"

namespace tolvar::service {

class DebugService {
 public:
  explicit DebugService(std::shared_ptr<ProcessManager> pm) : pm_(std::move(pm)) {}
  virtual ~DebugService();

  // The job's pipeline graph in DOT, redacted; "tolvar not found" for an unknown job.
  Result<std::string> GetPipelineDot(const std::string& tolvarID);
  // A named profile of the job's handler; "handler not found" for an unknown job. The call is
  // cancelled when `canceled` turns true.
  Result<std::string> GetPProf(const std::string& tolvarID, const std::string& name, int timeout, int debug,
                               const std::function<bool()>& canceled = {});

  // The routes above; any other path is 404.
  http::HTTPResponse ServeHTTP(const http::HTTPRequest& req);

  // Serves the routes on <address>:<port> (0: a free port) until destroyed; a failure to listen is
  // returned. The default is loopback: the routes hand out profiles and pipeline graphs.
  Status Start(int port, const std::string& address = kDefaultDebugAddress);
  static constexpr const char* kDefaultDebugAddress = "127.0.0.1";
  int port() const { return endpoint_ ? endpoint_->port() : 0; }

 protected:
  std::shared_ptr<ProcessManager> pm_;

 private:
  std::unique_ptr<http::HTTPEndpoint> endpoint_;
};

}  // namespace tolvar::service
