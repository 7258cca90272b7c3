// CPU admission control: a ledger of the cores each accepted job reserved and of what its handler's
// process group really uses, sampled once a second from /proc. A request is taken when its cost
// fits under max_cpu_utilization x cores minus what the running jobs are charged (the larger of
// reservation, for 30 s after acceptance, and real use). An idle node always has all its cores.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "config/service_config.h"
#include "rpc/tolvar.pb.h"
#include "types/errors.h"

namespace tolvar::stats {

// What the monitor asks of the service.
class Service {
 public:
  virtual ~Service() = default;
  virtual bool IsDisabled() const = 0;
  virtual void KillProcess(const std::string& tolvarID, double maxUsage) = 0;
};

class Monitor {
 public:
  // `svc` must outlive the monitor.
  static Result<std::unique_ptr<Monitor>> New(const config::ServiceConfig& conf, Service* svc);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  bool CanAcceptRequest(const rpc::StartTolvarRequest& req);
  // "not enough CPU" (unavailable) when the cost does not fit; otherwise reserves it.
  Status AcceptRequest(const rpc::StartTolvarRequest& req);
  void TolvarStarted(const rpc::StartTolvarRequest& req);
  void UpdatePID(const std::string& tolvarID, pid_t pid);
  void TolvarAborted(const rpc::StartTolvarRequest& req);
  // (average, peak) cores of the job's handler process group.
  std::pair<double, double> TolvarEnded(const rpc::StartTolvarRequest& req);
  double GetAvailableCPU();

  // The cost of a request in cores.
  double Cost(const rpc::StartTolvarRequest& req) const;

 private:
  struct ProcessStats {
    std::string tolvarID;
    std::chrono::steady_clock::time_point acceptedAt;
    double pendingUsage = 0;
    double allowedUsage = 0;
    double lastUsage = 0;
    double totalCPU = 0;
    int cpuCounter = 0;
    double maxCPU = 0;
    double charge(std::chrono::steady_clock::time_point now) const;
  };

  Monitor(const config::ServiceConfig& conf, Service* svc);
  bool canAccept(double cost, std::chrono::steady_clock::time_point now);
  void sampleLoop();
  void sample();

  config::CPUCostConfig costs_;
  Service* svc_;
  double numCPU_ = 1;
  std::atomic<int32_t> requests_{0};
  std::mutex mu_;  // guards the tables and the sampler's previous readings
  std::map<std::string, ProcessStats> pending_;
  std::map<pid_t, ProcessStats> procStats_;
  std::map<pid_t, uint64_t> lastTicks_;  // per process, utime + stime
  std::chrono::steady_clock::time_point lastSample_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread sampler_;
};

}  // namespace tolvar::stats
