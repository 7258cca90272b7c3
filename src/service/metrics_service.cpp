// Pending final metrics of ended handlers (see metrics_service.h).
#include "service/metrics_service.h"

namespace tolvar::service {

Status MetricsService::StoreProcessEndedMetrics(const std::string& tolvarID, const std::string& metrics) {
  if (metrics.empty()) return OK();
  std::scoped_lock lock(mu_);
  pending_.emplace_back(tolvarID, metrics);
  return OK();
}

std::vector<std::pair<std::string, std::string>> MetricsService::TakePending() {
  std::scoped_lock lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  out.swap(pending_);
  return out;
}

}  // namespace tolvar::service
