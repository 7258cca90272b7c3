// CPU sampler of the service: once a second it charges the CPU time used by each process of this
// process's own tree to its top-level ancestor below this process, so a handler is charged for its
// browser, display server and pipeline threads alike. Only that tree is read: while the kernel made
// no process since the last sample (its last process ID in our PID namespace) the tree's own processes
// are all there is to read; else a listing of "/proc" shows which IDs are new, a new one is read
// once to learn its parent, and one found outside the tree is not read again while it lives. The core count comes from the cgroup CPU
// limit (version 1 or 2) when the process runs in one, else from the logical processor count; when
// that is a share of the host, only the own tree is charged against it, and when it is the whole
// host, everything the host ran ("/proc/stat") is.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
    uint64_t startTime = 0;  // tells a reused process ID from the process that had it
  };

  CPUStats(PlatformCPU platform, ProcCallback callback, CPUStatsOptions options);
  void monitorProcesses();
  // One tick; false when the tick was skipped.
  bool sample(pid_t self, double hostCPU);

  PlatformCPU platform_;
  ProcCallback procCallback_;
  CPUStatsOptions options_;
  std::atomic<double> idleCPUs_{0};
  // Sampling thread only: the own tree's processes of the previous sample, the IDs seen outside it
  // (dropped once they leave the listing, so a reused ID is read again), and the host's busy and
  // total CPU time then.
  std::map<pid_t, ProcSample> prevTree_;
  std::set<pid_t> foreign_;
  double prevSystemTotal_ = 0;  // seconds
  double prevSystemBusy_ = 0;   // seconds
  pid_t prevLastPID_ = -1;      // the kernel's last process ID then; -1: unknown or not used
  int samplesSinceListing_ = 0;
  std::mutex mu_;
  std::condition_variable closeCv_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace tolvar::stats
