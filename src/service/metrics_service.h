// The service's metrics: its own registry plus the final metrics of handlers that ended and the
// current metrics of running ones, each sample labelled with its job's tolvar_id. This holds the
// pending final metrics (each exposed by one scrape, then forgotten); the exposition endpoint
// builds on Pending and the process manager's GatherMetrics.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/process_manager.h"
#include "types/errors.h"

namespace tolvar::service {

class MetricsService {
 public:
  explicit MetricsService(std::shared_ptr<ProcessManager> pm) : pm_(std::move(pm)) {}
  virtual ~MetricsService() = default;

  // Keeps a finished handler's final metrics text for the next scrape.
  virtual Status StoreProcessEndedMetrics(const std::string& tolvarID, const std::string& metrics);
  // The stored texts, taken out: a second call no longer returns them.
  std::vector<std::pair<std::string, std::string>> TakePending();

 protected:
  std::shared_ptr<ProcessManager> pm_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> pending_;
};

}  // namespace tolvar::service
