// Adapter from the stats library's Monitor to the server's CPUMonitor interface.
#include "server/cpu_monitor.h"

namespace tolvar::server {
namespace {

// Forwards every CPUMonitor call unchanged to the stats::Monitor it owns. NewCPUMonitor builds
// that monitor first and wraps it only on success, so an adapter made there holds a built monitor.
// The adapter adds no state and no locking; accounting and thread safety rest with the wrapped
// monitor.
class StatsMonitor : public CPUMonitor {
 public:
  explicit StatsMonitor(std::unique_ptr<stats::Monitor> m) : m_(std::move(m)) {}
  bool CanAcceptRequest(const rpc::StartTolvarRequest& req) override { return m_->CanAcceptRequest(req); }
  Status AcceptRequest(const rpc::StartTolvarRequest& req) override { return m_->AcceptRequest(req); }
  void TolvarStarted(const rpc::StartTolvarRequest& req) override { m_->TolvarStarted(req); }
  void UpdatePID(const std::string& tolvarID, pid_t pid) override { m_->UpdatePID(tolvarID, pid); }
  void TolvarAborted(const rpc::StartTolvarRequest& req) override { m_->TolvarAborted(req); }
  std::pair<double, double> TolvarEnded(const rpc::StartTolvarRequest& req) override { return m_->TolvarEnded(req); }
  double GetAvailableCPU() override { return m_->GetAvailableCPU(); }

 private:
  std::unique_ptr<stats::Monitor> m_;
};

}  // namespace

Result<std::unique_ptr<CPUMonitor>> NewCPUMonitor(const config::ServiceConfig& conf, stats::Service* svc,
                                                   stats::MonitorOptions options) {
  TOLVAR_ASSIGN_OR_RETURN(auto m, stats::Monitor::New(conf, svc, std::move(options)));
  // The upcast to the interface type happens before the value enters the Result; CPUMonitor's
  // virtual destructor lets callers delete through it.
  return std::unique_ptr<CPUMonitor>(std::make_unique<StatsMonitor>(std::move(m)));
}

}  // namespace tolvar::server
