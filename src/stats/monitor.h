// CPU admission control: a ledger of the cores each accepted job reserved and of what its handler
// process tree really uses, sampled once a second by CPUStats. A request is taken when its cost fits
// under max_cpu_utilization x cores minus what the running jobs are charged (the larger of the
// reservation, held for 30 s after acceptance, and the measured use); an idle node always offers
// all its cores. Under sustained overload with two or more jobs, the job furthest beyond its
// reservation is killed through the service.
//
// With learned costs on (`cpu_cost.learned`), a kind's cost becomes the highest peak its latest
// finished jobs used past their start-up, once enough of them were measured; a job admitted at a
// learned cost keeps that reservation for its whole life, since it is a peak the job will reach
// again, not a start-up allowance.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "config/service_config.h"
#include "rpc/tolvar.pb.h"
#include "stats/cpu_stats.h"
#include "stats/learned_cost.h"
#include "stats/metrics.h"
#include "types/errors.h"
#include "types/thread_annotations.h"

namespace tolvar::stats {

// What the monitor asks of the service.
class Service {
 public:
  virtual ~Service() = default;
  virtual bool IsDisabled() const = 0;
  // Called with the monitor's lock held: must not call back into the monitor.
  virtual void KillProcess(const std::string& tolvarID, double maxUsage) = 0;
};

struct MonitorOptions {
  CPUStatsOptions cpu;
  std::chrono::milliseconds cpuHoldDuration{30000};
};

inline constexpr int kMinKillDuration = 10;
// Samples past its start-up a job needs for its peak to count towards its kind's learned cost.
inline constexpr int kLearnedCostMinSamples = 3;

class Monitor {
 public:
  // `svc` must outlive the monitor. Fails with "not enough cpu" when even the cheapest request kind
  // costs more than the node's cores, or when the sampler cannot be set up.
  static Result<std::unique_ptr<Monitor>> New(const config::ServiceConfig& conf, Service* svc,
                                              MonitorOptions options = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  bool CanAcceptRequest(const rpc::StartTolvarRequest& req);
  // ErrNotEnoughCPU ("not enough CPU", unavailable) when the cost does not fit; else reserves it.
  Status AcceptRequest(const rpc::StartTolvarRequest& req);
  void TolvarStarted(const rpc::StartTolvarRequest& req);
  void UpdatePID(const std::string& tolvarID, pid_t pid);
  void TolvarAborted(const rpc::StartTolvarRequest& req);
  // (average, peak) cores of the job's handler process tree; (0, 0) without a process.
  std::pair<double, double> TolvarEnded(const rpc::StartTolvarRequest& req);
  double GetAvailableCPU();

  // The cost of a request in cores (its kind's learned cost when that is in use, else the static
  // one), and its "type" label ("" for a request of no kind).
  double Cost(const rpc::StartTolvarRequest& req);
  static std::string TypeLabel(const rpc::StartTolvarRequest& req);
  // The request's cost kind, named as the cost keys without "_cpu_cost" ("audio_web", "track", ...;
  // "" for a request of no kind).
  static std::string CostKind(const rpc::StartTolvarRequest& req);
  double NumCPU() const { return numCPU_; }

  // The sample handler, public so tests can drive the overload rule and the learned costs with
  // chosen figures. Samples come once a second: a job's start-up (`cpu_cost.learned.warmup`) is
  // counted in samples.
  void HandleSample(double idle, const std::map<pid_t, double>& usage);

 private:
  struct processStats {
    std::string tolvarID;
    std::string kind;
    double pendingUsage = 0;
    double allowedUsage = 0;
    double lastUsage = 0;
    double totalCPU = 0;
    int cpuCounter = 0;
    double maxCPU = 0;
    double steadyPeak = 0;  // largest sample past the start-up
    int steadySamples = 0;
    std::chrono::steady_clock::time_point holdUntil;
    double charge() const { return std::max(pendingUsage, lastUsage); }
  };

  // `costs` with their defaults applied.
  Monitor(const config::CPUCostConfig& costs, Service* svc, MonitorOptions options);
  Status validateCPUConfig() const;
  void registerMetrics(const config::ServiceConfig& conf);
  // With mu_ held: drops reservations whose hold ran out, then computes the ledger.
  double availableLocked(double* pending, double* used) TOLVAR_REQUIRES(mu_);
  bool canAcceptLocked(double cost) TOLVAR_REQUIRES(mu_);
  void setCostGaugesLocked() TOLVAR_REQUIRES(mu_);

  config::CPUCostConfig cpuCostConfig_;
  Service* svc_;
  MonitorOptions options_;
  double numCPU_ = 1;
  std::atomic<int32_t> requests_{0};
  std::mutex mu_;  // guards pending_, procStats_, highCPUDuration_, learned_
  int highCPUDuration_ TOLVAR_GUARDED_BY(mu_) = 0;
  LearnedCosts learned_ TOLVAR_GUARDED_BY(mu_);
  int warmupSamples_ = 0;
  std::map<std::string, processStats> pending_ TOLVAR_GUARDED_BY(mu_);
  std::map<pid_t, processStats> procStats_ TOLVAR_GUARDED_BY(mu_);

  prometheus::Family<prometheus::Gauge>* cpuLoadFamily_ = nullptr;
  prometheus::Gauge* promCPULoad_ = nullptr;
  prometheus::Family<prometheus::Gauge>* requestGauge_ = nullptr;
  prometheus::Family<prometheus::Gauge>* costGauge_ = nullptr;
  std::unique_ptr<GaugeFunc> available_, canAccept_, isDisabled_;
  std::unique_ptr<CPUStats> cpuStats_;  // last: its thread calls HandleSample
};

}  // namespace tolvar::stats
