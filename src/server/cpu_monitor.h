// What the server asks of the CPU monitor, as a small interface so that the admission policy can
// change (or be replaced in tests) without touching the server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "config/service_config.h"
#include "rpc/tolvar.pb.h"
#include "stats/monitor.h"
#include "types/errors.h"

namespace tolvar::server {

class CPUMonitor {
 public:
  virtual ~CPUMonitor() = default;
  virtual bool CanAcceptRequest(const rpc::StartTolvarRequest& req) = 0;
  // Reserves the request's cost; "not enough CPU" (unavailable) on refusal.
  virtual Status AcceptRequest(const rpc::StartTolvarRequest& req) = 0;
  virtual void TolvarStarted(const rpc::StartTolvarRequest& req) = 0;
  virtual void UpdatePID(const std::string& tolvarID, pid_t pid) = 0;
  virtual void TolvarAborted(const rpc::StartTolvarRequest& req) = 0;
  // (average, peak) cores used by the job.
  virtual std::pair<double, double> TolvarEnded(const rpc::StartTolvarRequest& req) = 0;
  virtual double GetAvailableCPU() = 0;
};

// The monitor of the stats library behind the interface.
Result<std::unique_ptr<CPUMonitor>> NewCPUMonitor(const config::ServiceConfig& conf, stats::Service* svc,
                                                   stats::MonitorOptions options = {});

}  // namespace tolvar::server
