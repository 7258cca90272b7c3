// The health endpoint of the service: an HTTP server on all interfaces that answers every request,
// whatever its method and path, with 200, "Content-Type: application/json" and the service status
// document. One thread serves all connections asynchronously; the destructor stops it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "types/errors.h"

namespace tolvar::cmd {

class HealthServer {
 public:
  using StatusFn = std::function<Result<std::string>()>;

  // Listens at ":<port>" (port 0: any free port). A failure to listen is returned; the service
  // ignores it and runs without the endpoint.
  static Result<std::unique_ptr<HealthServer>> Start(int port, StatusFn status);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  int port() const;

 private:
  struct Impl;
  explicit HealthServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::cmd
