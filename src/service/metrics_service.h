// The service's metrics endpoint: its own registry (monitor, endpoint instrumentation), the final
// metrics of handlers that ended (each exposed by exactly one scrape, then forgotten; at most
// `max_pending` wait for a scrape, the oldest dropped beyond that and counted in
// "tolvar_finished_metrics_dropped_total") and the
// current metrics of running handlers over IPC, merged into one exposition in which every handler
// sample carries its job's "tolvar_id" and every family name appears once.
//
//   service::MetricsService metrics(pm);
//   TOLVAR_RETURN_IF_ERROR(metrics.Start(conf.prometheus_port));  // when the port is above 0
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>

#include "service/process_manager.h"
#include "http/endpoint.h"
#include "types/errors.h"

namespace tolvar::service {

// Finished jobs whose final metrics wait for a scrape, by default.
inline constexpr size_t kMaxPendingFinished = 100;

class MetricsService {
 public:
  explicit MetricsService(std::shared_ptr<ProcessManager> pm, size_t max_pending = kMaxPendingFinished);
  virtual ~MetricsService();

  // Keeps a finished handler's final metrics text for the next scrape; when `max_pending` already
  // wait, the oldest is dropped (logged "dropped final metrics of a finished job", counted).
  virtual Status StoreProcessEndedMetrics(const std::string& tolvarID, const std::string& metrics);
  // The stored texts, taken out: a second call no longer returns them.
  std::vector<std::pair<std::string, std::string>> TakePending();

  // One gathering: service registry, then pending finished handlers, then live handlers.
  std::vector<prometheus::MetricFamily> Gather();
  // Gather() in the text exposition format.
  std::string GatherText();

  // Serves the exposition for every path on ":<port>" (0: a free port) until destroyed. A failure
  // to listen is returned.
  Status Start(int port);
  int port() const { return endpoint_ ? endpoint_->port() : 0; }

 protected:
  std::shared_ptr<ProcessManager> pm_;
  const size_t maxPending_;
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> pending_;

 private:
  http::HTTPResponse serveHTTP(const http::HTTPRequest& req);
  std::unique_ptr<http::HTTPEndpoint> endpoint_;
};

// A handler's metrics text as families labelled with its tolvar_id; a text that does not parse is
// logged ("failed to parse ms from handler") and contributes nothing.
std::vector<prometheus::MetricFamily> HandlerFamilies(const std::string& tolvarID, const std::string& metrics);

}  // namespace tolvar::service
