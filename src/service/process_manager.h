// The service's registry of handler processes, one per job, keyed by tolvar_id. Each child is
// started and reaped by a job thread of its own that lives exactly as long as the child (the child
// dies with that thread's process, and the kernel ties that to the spawning thread); the thread is
// joined as soon as its job has ended, so a finished job holds no thread, stack or descriptor, and
// its entry is gone once the server called ProcessFinished. Children lead
// their own process group: a terminal's interrupt does not reach them, and whatever a handler leaves
// behind when it exits (browser, display server) is killed with the group. Interrupts go to the
// handler alone, so it can end its job in order; a signal is never sent once the child is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc.h"
#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"
#include "types/errors.h"
#include "types/latch.h"
#include "types/process.h"
#include "types/tasks.h"

namespace tolvar::service {

inline constexpr std::chrono::seconds kReadyTimeout{10};

struct Process {
  std::string handlerID;
  rpc::StartTolvarRequest req;
  std::shared_ptr<::ipc::TolvarHandler::Stub> ipcClient;
  Latch ready;
  Latch reaped;
  Latch spawned;  // the start was tried: pid_ is set, or startError_ holds why it failed
  Latch decided;  // Launch has settled whether the exit goes to the exit callback (reportExit_)

  // The service's record of the job: the latest report of its handler, failed with the service's
  // reason once KillProcess stopped it.
  orvanta::TolvarInfo Info() const;
  void SetInfo(orvanta::TolvarInfo info);
  pid_t pid() const;

  // SIGINT to the handler, at most once and never after it ended (see Close).
  void Kill();

 private:
  friend class ProcessManager;
  mutable std::mutex mu_;
  orvanta::TolvarInfo info_;
  pid_t pid_ = -1;
  bool exited_ = false;  // the child is gone (or about to be reaped): its pid may be reused
  bool closed_ = false;  // an interrupt was sent, or the entry was finished
  bool reportExit_ = false;
  int waitStatus_ = 0;  // the child's wait status, once reaped
  bool serviceFailed_ = false;  // KillProcess set the verdict held in info_
  bool finalReported_ = false;  // the handler's final record was relayed
  Error startError_;
  std::shared_ptr<const UniqueFd> jobLock_;  // the id lock, shared with the child until it is gone
  std::string jobLockPath_;
};

class ProcessManager {
 public:
  // Called on the job thread with the child's exit: OK for status 0, else "handler exited with
  // status N" or "handler killed by signal: <name>". Only for launches that succeeded.
  using ExitFunc = std::function<void(const Status& exit)>;

  struct Options {
    std::chrono::milliseconds ready_timeout = kReadyTimeout;
    // Kept job directories (those of failed jobs; a handler removes its own otherwise) older than
    // this are removed from the jobs' parent directory, checked at most hourly, on a launch.
    std::chrono::nanoseconds job_dir_retention = std::chrono::hours(24 * 7);
  };

  ProcessManager() = default;
  explicit ProcessManager(Options opts) : opts_(opts) {}
  ~ProcessManager();  // Close()
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Registers the job under info.tolvar_id(), starts `cmd` and waits for the handler's ready report.
  // Returns the child's pid. A job id that is already registered is refused ("tolvar already
  // exists", already_exists) without touching the running job. A start failure is returned with
  // the entry left registered (ProcessFinished removes it); a child that exits before its ready
  // report fails the start at once ("handler exited with status 1 before it was ready"); a child
  // not ready within the time-out is killed with its group and "tolvar not found" is returned. When no thread can be started for
  // the job (the process is out of threads or memory) nothing is spawned and "could not start the
  // job's thread" (unavailable) is returned, the entry left registered as for any start failure.
  Result<pid_t> Launch(const std::string& handlerID, const rpc::StartTolvarRequest& req,
                       const orvanta::TolvarInfo& info, const SpawnOptions& cmd, const std::string& tmpDir,
                       ExitFunc onExit);

  bool Has(const std::string& tolvarID) const;
  Status HandlerStarted(const std::string& tolvarID);
  Result<std::shared_ptr<::ipc::TolvarHandler::Stub>> GetGRPCClient(const std::string& tolvarID) const;
  std::vector<std::string> GetActiveTolvarIDs() const;
  Result<orvanta::TolvarInfo> GetInfo(const std::string& tolvarID) const;
  // status[tolvar_id] = the request record of each job (redacted, generic JSON form).
  void GetStatus(nlohmann::json& status) const;
  // Each handler's metrics text over IPC; unreachable handlers are logged and left out.
  std::map<std::string, std::string> GatherMetrics() const;

  // Refuses further launches, kills the group of every child still registered and waits until every
  // job thread has ended (their exit callbacks included). Idempotent; never from an exit callback.
  void Close();
  // Job threads running (one per child, or per launch in progress).
  size_t RunningJobs() const { return jobs_.Running(); }

  // Takes a handler's report of its job as the service's record and returns the record to relay:
  // a job the service stopped stays failed with the service's reason, whatever the handler says of
  // its end. `final`, or a report of a final status, marks the handler's final record. An unknown
  // job's report is returned as is.
  orvanta::TolvarInfo RecordReport(const orvanta::TolvarInfo& report, bool final);
  // Whether the job's handler has sent its final record (false for unknown jobs).
  bool FinalReported(const std::string& tolvarID) const;

  void KillAll();
  void KillProcess(const std::string& tolvarID, double maxUsage);
  void ProcessFinished(const std::string& tolvarID);

 private:
  static void runJob(const std::shared_ptr<Process>& p, const SpawnOptions& cmd, const ExitFunc& onExit);
  static void decide(Process& p, bool reportExit);

  void sweepJobDirs(const std::string& root);

  Options opts_;
  std::mutex sweepMu_;
  // Where job id locks live: the jobs' parent directory ($TMPDIR, or /tmp, as for handler dirs).
  std::string locksRoot_ = defaultJobsRoot();
  static std::string defaultJobsRoot();
  std::optional<std::chrono::steady_clock::time_point> lastSweep_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Process>> processes_;
  // Last: destroyed first, after Close() has ended its tasks.
  TaskRunner jobs_{"pm-job"};
};

}  // namespace tolvar::service
