// Metrics of one handler process: upload counts and latencies, backup writes and the segment sink's
// queue lengths, all in the process registry with the job's node, cluster and tolvar ids as constant
// labels. It is the metrics hook the uploaders and the segment sink report to.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include "pipeline/sink/sink.h"
#include "stats/metrics.h"
#include "types/errors.h"
#include "types/thread_annotations.h"

namespace tolvar::stats {

class HandlerMonitor : public sink::SinkMonitor {
 public:
  // One per process: the names are registered once.
  static Result<std::unique_ptr<HandlerMonitor>> NewHandlerMonitor(const std::string& nodeID,
                                                                   const std::string& clusterID,
                                                                   const std::string& tolvarID);
  ~HandlerMonitor() override;

  void IncUploadCountSuccess(std::string_view uploadType, int64_t elapsed_ms) override;
  void IncUploadCountFailure(std::string_view uploadType, int64_t elapsed_ms) override;
  void IncBackupStorageWrites(std::string_view outputType) override;

  // The value function is called at every gathering, on the scraper's thread; it stays registered
  // as long as this monitor lives.
  void RegisterSegmentsChannelSizeGauge(const std::string& nodeID, const std::string& clusterID,
                                        const std::string& tolvarID, std::function<double()> value) override;
  void RegisterPlaylistChannelSizeGauge(const std::string& nodeID, const std::string& clusterID,
                                        const std::string& tolvarID, std::function<double()> value) override;

 private:
  HandlerMonitor() = default;
  void record(std::string_view uploadType, std::string_view status, int64_t elapsed_ms);

  prometheus::Family<prometheus::Counter>* uploadsCounter_ = nullptr;
  prometheus::Family<prometheus::Histogram>* uploadsResponseTime_ = nullptr;
  prometheus::Family<prometheus::Counter>* backupCounter_ = nullptr;
  std::mutex mu_;  // guards gauges_
  std::vector<std::unique_ptr<GaugeFunc>> gauges_ TOLVAR_GUARDED_BY(mu_);
};

// Upper bounds of the upload latency histogram, in milliseconds.
const prometheus::Histogram::BucketBoundaries& UploadResponseTimeBuckets();

}  // namespace tolvar::stats
