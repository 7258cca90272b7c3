// The health endpoint of the service: an HTTP server on all interfaces that answers every request,
// whatever its method and path, with 200, "Content-Type: application/json" and the service status
// document. Served by the shared HTTP endpoint; the destructor stops it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/endpoint.h"
#include "types/errors.h"

namespace tolvar::cmd {

class HealthServer {
 public:
  using StatusFn = std::function<Result<std::string>()>;

  // Listens at ":<port>" (port 0: any free port). A failure to listen is returned; the service
  // ignores it and runs without the endpoint.
  static Result<std::unique_ptr<HealthServer>> Start(int port, StatusFn status);
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  int port() const;

 private:
  explicit HealthServer(std::unique_ptr<http::HTTPEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::unique_ptr<http::HTTPEndpoint> endpoint_;
};

}  // namespace tolvar::cmd
