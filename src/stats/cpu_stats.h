// CPU sampler of the service: once a second it reads every process of "/proc" and charges the CPU
// time each one used to its top-level ancestor below this process, so a handler is charged for its
// browser, display server and pipeline threads alike. The core count comes from the cgroup CPU
// limit (version 1 or 2) when the process runs in one, else from the logical processor count; when
// that is a share of the host, only this process's own tree is charged against it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "types/errors.h"

namespace tolvar::stats {

// Where the sampler reads. Tests point the roots at fixture trees.
struct CPUStatsOptions {
  std::string proc_root = "/proc";
  std::string cgroup_root = "/sys/fs/cgroup";
  std::chrono::milliseconds interval{1000};
};

enum class PlatformKind { kCgroupV1, kCgroupV2, kSystem };

// The platform CPU monitor; only its core count is used after construction.
struct PlatformCPU {
  PlatformKind kind = PlatformKind::kSystem;
  double nCPU = 1;
  int64_t lastSampleTime = 0;    // Unix ns, cgroup kinds only
  uint64_t lastTotalCPUTime = 0;  // ns, cgroup kinds only
};

// Picks the cgroup reader whose file exists under `cgroup_root` (falling back to the system-wide
// count with neither) and reads the total CPU time and the core count once.
Result<PlatformCPU> NewPlatformCPU(const CPUStatsOptions& options);

// The cgroup readers on their own, for the fixtures of both versions.
Result<uint64_t> CgroupV1TotalCPUTime(const std::string& cgroup_root);
Result<uint64_t> CgroupV2TotalCPUTime(const std::string& cgroup_root);
Result<double> CgroupV1CPUCount(const std::string& cgroup_root);
Result<double> CgroupV2CPUCount(const std::string& cgroup_root);

// Logical processors this process may run on.
double LogicalCPUCount();

class CPUStats {
 public:
  // (idle cores, cores used per top-level process) after every sample, on the sampling thread.
  using ProcCallback = std::function<void(double idle, const std::map<pid_t, double>& usage)>;

  static Result<std::unique_ptr<CPUStats>> NewProcCPUStats(ProcCallback callback, CPUStatsOptions options = {});
  ~CPUStats();
  CPUStats(const CPUStats&) = delete;
  CPUStats& operator=(const CPUStats&) = delete;

  double NumCPU() const { return platform_.nCPU; }
  double GetCPUIdle() const { return idleCPUs_.load(); }

 private:
  struct ProcSample {
    uint64_t ticks = 0;
    pid_t ppid = 0;
  };

  CPUStats(PlatformCPU platform, ProcCallback callback, CPUStatsOptions options);
  void monitorProcesses();
  // One tick; false when the tick was skipped.
  bool sample(pid_t self, double hostCPU);

  PlatformCPU platform_;
  ProcCallback procCallback_;
  CPUStatsOptions options_;
  std::atomic<double> idleCPUs_{0};
  std::map<pid_t, uint64_t> prevTicks_;  // sampling thread only
  double prevSystemTotal_ = 0;           // seconds, sampling thread only
  std::mutex mu_;
  std::condition_variable closeCv_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace tolvar::stats
