// prometheus-cpp throws on registration conflicts; the constructor catches that and returns it as
// an error. Updates afterwards cannot throw (label names are fixed here).
#include "stats/handler_monitor.h"

namespace tolvar::stats {
namespace {

constexpr char kUploadsName[] = "orvanta_tolvar_pipeline_uploads";
constexpr char kUploadsHelp[] = "Number of uploads per pipeline with type and status labels";
// The misspelt name is what dashboards already query.
constexpr char kResponseTimeName[] = "orvanta_tolvar_pipline_upload_response_time_ms";
constexpr char kResponseTimeHelp[] = "A histogram of latencies for upload requests in milliseconds.";
constexpr char kBackupName[] = "orvanta_tolvar_backup_storage_writes";
constexpr char kBackupHelp[] = "number of writes to backup storage location by output type";
constexpr char kSegmentsQueueName[] = "orvanta_tolvar_segments_uploads_channel_size";
constexpr char kSegmentsQueueHelp[] = "number of segment uploads pending in channel";
constexpr char kPlaylistQueueName[] = "orvanta_tolvar_playlist_uploads_channel_size";
constexpr char kPlaylistQueueHelp[] = "number of playlist updates pending in channel";

// One helper for every metric here, so the counters, the histogram and the gauges carry identical
// label names and can be joined on them in queries.
prometheus::Labels idLabels(const std::string& nodeID, const std::string& clusterID, const std::string& tolvarID) {
  return {{"node_id", nodeID}, {"cluster_id", clusterID}, {"tolvar_id", tolvarID}};
}

}  // namespace

// Bounds are inclusive upper limits and the histogram adds +Inf itself: 120 ms first counts in the
// 200 bucket, 45000 ms only in +Inf. The static is built once, so the reference stays valid for
// later callers.
const prometheus::Histogram::BucketBoundaries& UploadResponseTimeBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{10, 20, 50, 100, 200, 500, 1000,
                                                          2000, 5000, 10000, 15000, 20000, 30000};
  return b;
}

Result<std::unique_ptr<HandlerMonitor>> HandlerMonitor::NewHandlerMonitor(const std::string& nodeID,
                                                                          const std::string& clusterID,
                                                                          const std::string& tolvarID) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<HandlerMonitor> m(new HandlerMonitor());
  auto labels = idLabels(nodeID, clusterID, tolvarID);
  auto& reg = DefaultRegistry();
  try {
    m->uploadsCounter_ = &prometheus::BuildCounter().Name(kUploadsName).Help(kUploadsHelp).Labels(labels).Register(reg);
    m->uploadsResponseTime_ =
        &prometheus::BuildHistogram().Name(kResponseTimeName).Help(kResponseTimeHelp).Labels(labels).Register(reg);
    m->backupCounter_ = &prometheus::BuildCounter().Name(kBackupName).Help(kBackupHelp).Labels(labels).Register(reg);
  } catch (const std::exception& e) {
    // Returning here destroys m, whose destructor removes the families registered before the throw
    // and skips the null ones. If the histogram throws, only the uploads counter is there to
    // remove.
    return Error(std::string("could not register handler metrics: ") + e.what(), code::kInternal);
  }
  return m;
}

HandlerMonitor::~HandlerMonitor() {
  {
    std::scoped_lock lock(mu_);
    // Destroying a handle waits for its value function if that is running, so no scrape calls
    // these functions afterwards. mu_ is held meanwhile, so a value function must not register
    // gauges on this same monitor.
    gauges_.clear();
  }
  auto& reg = DefaultRegistry();
  // Removing a family destroys its series, so uploaders must have stopped reporting before the
  // monitor goes.
  if (uploadsCounter_) reg.Remove(*uploadsCounter_);
  if (uploadsResponseTime_) reg.Remove(*uploadsResponseTime_);
  if (backupCounter_) reg.Remove(*backupCounter_);
}

void HandlerMonitor::record(std::string_view uploadType, std::string_view status, int64_t elapsed_ms) {
  prometheus::Labels l{{"type", std::string(uploadType)}, {"status", std::string(status)}};
  // Add returns the existing series for labels seen before and creates one otherwise. Every
  // distinct uploadType can add a success and a failure series, so the set of types should stay
  // small.
  uploadsCounter_->Add(l).Increment();
  uploadsResponseTime_->Add(l, UploadResponseTimeBuckets()).Observe(static_cast<double>(elapsed_ms));
}

void HandlerMonitor::IncUploadCountSuccess(std::string_view uploadType, int64_t elapsed_ms) {
  record(uploadType, "success", elapsed_ms);
}

void HandlerMonitor::IncUploadCountFailure(std::string_view uploadType, int64_t elapsed_ms) {
  record(uploadType, "failure", elapsed_ms);
}

void HandlerMonitor::IncBackupStorageWrites(std::string_view outputType) {
  backupCounter_->Add({{"output_type", std::string(outputType)}}).Increment();
}

void HandlerMonitor::RegisterSegmentsChannelSizeGauge(const std::string& nodeID, const std::string& clusterID,
                                                      const std::string& tolvarID, std::function<double()> value) {
  // The gauge can be scraped as soon as this returns, before the handle is stored, so value must
  // already be callable. A further call adds another gauge and replaces none.
  auto g = NewGaugeFunc(kSegmentsQueueName, kSegmentsQueueHelp, idLabels(nodeID, clusterID, tolvarID), std::move(value));
  std::scoped_lock lock(mu_);
  gauges_.push_back(std::move(g));
}

void HandlerMonitor::RegisterPlaylistChannelSizeGauge(const std::string& nodeID, const std::string& clusterID,
                                                      const std::string& tolvarID, std::function<double()> value) {
  auto g = NewGaugeFunc(kPlaylistQueueName, kPlaylistQueueHelp, idLabels(nodeID, clusterID, tolvarID), std::move(value));
  std::scoped_lock lock(mu_);
  gauges_.push_back(std::move(g));
}

}  // namespace tolvar::stats
