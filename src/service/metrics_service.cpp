// Gathering and serving of the merged metrics. The endpoint's own instrumentation (requests by
// status code, requests in flight) lives in the service's registry, so a scrape reports the scrapes
// before it.
#include "service/metrics_service.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "logging/logger.h"
#include "stats/metrics.h"
#include "stats/prom_text.h"
#include "types/tracing.h"

namespace tolvar::service {
namespace {

// Turns a scrape into one text page. serveHTTP calls GatherText, which renders what Gather merges:
// the service registry, the queue filled by StoreProcessEndedMetrics and the texts the process
// manager fetches from live handlers. Stored and live texts both pass through HandlerFamilies for
// parsing and labelling. The mutex covers the queue alone, so parsing and IPC never hold up a job
// that is storing its last metrics.
constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct Instrumentation {
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Gauge& inFlight;
  prometheus::Counter& droppedFinished;
};

Instrumentation& instrumentation() {
  // Built once, on first use, even with concurrent callers, and never deleted, so the references
  // stay usable during shutdown. They point into the families that the default registry owns.
  static Instrumentation* i = [] {
    auto& reg = stats::DefaultRegistry();
    auto& requests = prometheus::BuildCounter()
                         .Name("promhttp_metric_handler_requests_total")
                         .Help("Total number of scrapes by HTTP status code.")
                         .Register(reg);
    auto& inFlight = prometheus::BuildGauge()
                         .Name("promhttp_metric_handler_requests_in_flight")
                         .Help("Current number of scrapes being served.")
                         .Register(reg)
                         .Add({});
    auto& dropped = prometheus::BuildCounter()
                        .Name("tolvar_finished_metrics_dropped_total")
                        .Help("Final metrics of finished jobs dropped unscraped (oldest first, beyond the cap).")
                        .Register(reg)
                        .Add({});
    return new Instrumentation{requests, inFlight, dropped};
  }();
  return *i;
}

}  // namespace

std::vector<prometheus::MetricFamily> HandlerFamilies(const std::string& tolvarID, const std::string& metrics) {
  auto parsed = stats::ParseText(metrics);
  if (!parsed.ok()) {
    logging::Warnw("failed to parse ms from handler", parsed.error(), "tolvar_id", tolvarID);
    return {};
  }
  auto families = std::move(parsed).value();
  stats::AddLabel(families, "tolvar_id", tolvarID);
  return families;
}

MetricsService::MetricsService(std::shared_ptr<ProcessManager> pm, size_t max_pending)
    : pm_(std::move(pm)), maxPending_(max_pending) {
  instrumentation();  // the drop counter is exposed from the start
}

// The endpoint goes first because its handler captured `this` and uses the queue and the mutex.
MetricsService::~MetricsService() { endpoint_.reset(); }

Status MetricsService::StoreProcessEndedMetrics(const std::string& tolvarID, const std::string& metrics) {
  if (metrics.empty()) return OK();
  std::vector<std::string> dropped;
  {
    std::scoped_lock lock(mu_);
    // Makes room before adding: with a cap of 2 and A, B waiting, storing C drops A and leaves B,
    // C. With a cap of 0 the queue stays empty and this loop does nothing.
    while (!pending_.empty() && pending_.size() >= maxPending_) {
      dropped.push_back(std::move(pending_.front().first));
      pending_.pop_front();
    }
    if (maxPending_ > 0) pending_.emplace_back(tolvarID, metrics);
  }
  // With a cap of 0 the new text was never queued, so it counts as dropped itself.
  if (maxPending_ == 0) dropped.push_back(tolvarID);
  for (const auto& id : dropped) {
    instrumentation().droppedFinished.Increment();
    logging::Warnw("dropped final metrics of a finished job", nullptr, "tolvarID", id);
  }
  return OK();
}

std::vector<std::pair<std::string, std::string>> MetricsService::TakePending() {
  std::scoped_lock lock(mu_);
  std::vector<std::pair<std::string, std::string>> out(std::make_move_iterator(pending_.begin()),
                                                       std::make_move_iterator(pending_.end()));
  // Moving the elements out leaves empty shells in the deque; without this they would be returned
  // again by the next call.
  pending_.clear();
  return out;
}

std::vector<prometheus::MetricFamily> MetricsService::Gather() {
  tracing::Span span("Service.GathererOfHandlerMetrics");
  std::vector<std::vector<prometheus::MetricFamily>> sources;
  sources.push_back(stats::Gather());
  // Taking empties the queue before parsing, so a text that fails to parse is not retried by a
  // later scrape.
  for (const auto& [id, text] : TakePending()) sources.push_back(HandlerFamilies(id, text));
  // Without a process manager the result holds just the registry and the finished jobs.
  if (pm_) {
    for (const auto& [id, text] : pm_->GatherMetrics()) sources.push_back(HandlerFamilies(id, text));
  }
  return stats::MergeFamilies(std::move(sources));
}

std::string MetricsService::GatherText() { return stats::WriteText(Gather()); }

http::HTTPResponse MetricsService::serveHTTP(const http::HTTPRequest&) {
  auto& inst = instrumentation();
  // Raised before gathering, so the page counts its own scrape: a lone one reads 1 in flight.
  inst.inFlight.Increment();
  http::HTTPResponse res;
  res.contentType = kExpositionContentType;
  res.body = GatherText();
  inst.inFlight.Decrement();
  inst.requests.Add({{"code", std::to_string(res.status)}}).Increment();
  return res;
}

Status MetricsService::Start(int port) {
  instrumentation();
  TOLVAR_ASSIGN_OR_RETURN(endpoint_, http::HTTPEndpoint::Start(port, [this](const http::HTTPRequest& r) {
                            return serveHTTP(r);
                          }));
  return OK();
}

}  // namespace tolvar::service
