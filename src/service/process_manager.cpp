// Launch, readiness, interrupts and the end of handler processes (see process_manager.h). The job
// thread waits for the exit with WNOWAIT first and marks the process exited before reaping it, so
// an interrupt racing with the exit can never reach a recycled pid.
#include "service/process_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "info/tolvar_info.h"
#include "ipc/handler_input.h"
#include "logging/logger.h"
#include "types/fd.h"
#include "service/status_json.h"
#include "types/tolvar_errors.h"

namespace tolvar::service {
namespace {

Status exitStatus(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OK();
  if (WIFEXITED(status)) return Errorf(code::kInternal, "handler exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf(code::kInternal, "handler killed by signal: {}", strsignal(WTERMSIG(status)));
  return Errorf(code::kInternal, "handler ended with wait status {}", status);
}

const Error kErrNoJobThread("could not start the job's thread", code::kUnavailable);

// The handler's start as the service prepared it. The child leads its own group; it does not die
// with the service: it holds the read end of `lifeline`, whose write end only this process holds,
// and ends its job in order once that reads end-of-file (process_manager.h). It also holds the
// job's id lock.
Result<ChildProcess> spawnHandler(const SpawnOptions& cmd, std::shared_ptr<const UniqueFd> lifeline,
                                  std::shared_ptr<const UniqueFd> jobLock) {
  SpawnOptions opts = cmd;
  opts.own_group = true;
  opts.die_with_parent = false;
  if (!opts.env) opts.env = CurrentEnvironment();
  if (lifeline) {
    opts.fds.push_back({ipc::kServiceLifelineFd, std::move(lifeline)});
    (*opts.env)[ipc::kEnvServiceLifelineFd] = std::to_string(ipc::kServiceLifelineFd);
  }
  if (jobLock) {
    opts.fds.push_back({ipc::kJobLockFd, std::move(jobLock)});
    (*opts.env)[ipc::kEnvJobLockFd] = std::to_string(ipc::kJobLockFd);
  }
  return ChildProcess::Spawn(opts);
}

// Lock files of job ids, one per id, in `root`/jobs: named after the id, with bytes outside
// [A-Za-z0-9_.-] escaped and long ids shortened with a hash.
std::string jobLockPath(const std::string& root, const std::string& id) {
  std::string name;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  if (name.size() > 180) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    name = fmt::format("{}-{:016x}", name.substr(0, 160), h);
  }
  return root + "/jobs/" + name + ".lock";
}

// Takes the id's lock, or returns null when another holder (a handler still running, even one whose
// service is gone) has it. The file found after locking must be the one at the path: a holder that
// unlinked it while we opened would otherwise leave two owners.
std::shared_ptr<const UniqueFd> takeJobLock(const std::string& path, Error& err) {
  auto slash = path.rfind('/');
  if (auto st = ipc::MakePrivateDir(path.substr(0, slash)); !st.ok()) {
    err = st.error();
    return nullptr;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      err = Errorf(code::kInternal, "open {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
    struct stat held {}, named {};
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return std::make_shared<const UniqueFd>(std::move(fd));
  }
  err = Errorf(code::kInternal, "lock {}: keeps changing", path);
  return nullptr;
}

bool jobLockHeld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

}  // namespace

// The job thread: starts the child, waits for its exit and reaps it. The exit goes to `onExit`
// only once Launch has decided so (a start that failed or timed out is answered by Launch itself).
void ProcessManager::runJob(const std::shared_ptr<Process>& p, const SpawnOptions& cmd, const ProcessManager::ExitFunc& onExit) {
  // The id lock goes once the child is gone (and with it the handler's copy); the file with it.
  // Released before `reaped` is raised: whoever then forgets the job (Launch for a failed start, the
  // exit callback otherwise) and reports the service idle must find the id free, not held until
  // this thread gets round to returning.
  struct ReleaseLock {
    Process& p;
    void Now() {
      std::scoped_lock lock(p.mu_);
      if (!p.jobLock_) return;
      unlink(p.jobLockPath_.c_str());
      p.jobLock_.reset();
    }
    ~ReleaseLock() { Now(); }
  } releaseLock{*p};
  // Open for as long as this thread waits on the child: the handler's end-of-file when we are gone.
  UniqueFd lifelineWrite;
  std::shared_ptr<const UniqueFd> lifelineRead;
  if (int ends[2]; pipe2(ends, O_CLOEXEC) == 0) {
    lifelineRead = std::make_shared<const UniqueFd>(ends[0]);
    lifelineWrite.reset(ends[1]);
  } else {
    logging::Warnw("no lifeline for the handler", Errorf(code::kInternal, "pipe: {}", std::strerror(errno)), "tolvarID",
                   p->req.tolvar_id());
  }
  std::shared_ptr<const UniqueFd> jobLock;
  {
    std::scoped_lock lock(p->mu_);
    jobLock = p->jobLock_;
  }
  auto child = spawnHandler(cmd, std::move(lifelineRead), std::move(jobLock));
  if (!child.ok()) {
    {
      std::scoped_lock lock(p->mu_);
      p->startError_ = child.error();
    }
    releaseLock.Now();
    p->reaped.Raise();
    p->spawned.Raise();
    return;
  }
  const pid_t pid = child->pid();
  {
    std::scoped_lock lock(p->mu_);
    p->pid_ = pid;
  }
  p->spawned.Raise();
  siginfo_t si{};
  while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::scoped_lock lock(p->mu_);
    p->exited_ = true;
  }
  int status = child->Wait().value_or(0);
  {
    std::scoped_lock lock(p->mu_);
    p->waitStatus_ = status;
  }
  // The group outlives its leader while members remain; its id cannot be reused until then.
  ::kill(-pid, SIGKILL);
  releaseLock.Now();
  p->reaped.Raise();
  p->decided.Wait();
  bool report;
  {
    std::scoped_lock lock(p->mu_);
    report = p->reportExit_;
  }
  if (report && onExit) onExit(exitStatus(status));
}

void ProcessManager::decide(Process& p, bool reportExit) {
  {
    std::scoped_lock lock(p.mu_);
    p.reportExit_ = reportExit;
  }
  p.decided.Raise();
}

orvanta::TolvarInfo Process::Info() const {
  std::scoped_lock lock(mu_);
  return info_;
}

void Process::SetInfo(orvanta::TolvarInfo info) {
  std::scoped_lock lock(mu_);
  info_ = std::move(info);
}

pid_t Process::pid() const {
  std::scoped_lock lock(mu_);
  return pid_;
}

void Process::Kill() {
  std::scoped_lock lock(mu_);
  if (closed_ || exited_ || pid_ <= 0) return;
  closed_ = true;
  // The handler alone: it ends its browser and display server itself once its outputs are done.
  if (::kill(pid_, SIGINT) != 0) {
    logging::Errorw("failed to kill Process", Errorf(code::kInternal, "kill: {}", std::strerror(errno)), "tolvarID",
                    req.tolvar_id());
  }
}

ProcessManager::~ProcessManager() { Close(); }

void ProcessManager::Close() {
  jobs_.Close();
  // Normally every job has ended by now; any child still registered would keep its job thread
  // waiting forever, so its whole group is killed.
  {
    std::unique_lock lock(mu_);
    for (const auto& [_, p] : processes_) {
      std::scoped_lock plock(p->mu_);
      p->closed_ = true;
      if (p->pid_ > 0 && !p->exited_) ::kill(-p->pid_, SIGKILL);
    }
  }
  jobs_.Wait();
}

// Removes job directories ("TVH_*") under `root` last changed before the retention, except those a
// running handler holds locked.
void ProcessManager::sweepJobDirs(const std::string& root) {
  {
    std::scoped_lock lock(sweepMu_);
    const auto now = std::chrono::steady_clock::now();
    if (lastSweep_ && now - *lastSweep_ < std::chrono::hours(1)) return;
    lastSweep_ = now;
  }
  namespace fs = std::filesystem;
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(opts_.job_dir_retention);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e;
    if (name.rfind("TVH_", 0) != 0 || !entry.is_directory(e) || entry.is_symlink(e)) continue;
    auto changed = fs::last_write_time(entry.path(), e);
    if (e || changed > cutoff) continue;
    UniqueFd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // gone, or in use
    fs::remove_all(entry.path(), e);
    if (e) {
      logging::Warnw("could not remove a kept job directory", Error(e.message()), "dir", entry.path().string());
    } else {
      logging::Infow("removed a kept job directory", "dir", entry.path().string());
    }
  }
}

Result<pid_t> ProcessManager::Launch(const std::string& handlerID, const rpc::StartTolvarRequest& req,
                                     const orvanta::TolvarInfo& info, const SpawnOptions& cmd,
                                     const std::string& tmpDir, ExitFunc onExit) {
  if (auto slash = tmpDir.rfind('/'); slash != std::string::npos && slash > 0) sweepJobDirs(tmpDir.substr(0, slash));
  TOLVAR_ASSIGN_OR_RETURN(auto stub, ipc::NewHandlerClient(tmpDir));
  auto p = std::make_shared<Process>();
  p->handlerID = handlerID;
  p->req = req;
  p->ipcClient = std::move(stub);
  p->info_ = info;
  const std::string id = info.tolvar_id();
  {
    std::unique_lock lock(mu_);
    if (processes_.count(id)) return Errorf(code::kAlreadyExists, "tolvar already exists: {}", id);
    // A handler of an earlier service on this machine may still run the job.
    if (auto slash = tmpDir.rfind('/'); slash != std::string::npos && slash > 0) {
      p->jobLockPath_ = jobLockPath(tmpDir.substr(0, slash), id);
      Error err;
      p->jobLock_ = takeJobLock(p->jobLockPath_, err);
      if (!p->jobLock_) {
        if (!err.text().empty()) {
          logging::Errorw("could not lock the job id", err, "tolvarID", id);
          return err;
        }
        return Errorf(code::kAlreadyExists, "tolvar already exists: {}", id);
      }
      locksRoot_ = tmpDir.substr(0, slash);
    }
    processes_[id] = p;
  }

  // The job thread takes its own reference to the entry and to the callback; both go with the
  // thread when it ends.
  if (!jobs_.Spawn(handlerID, [p, cmd, onExit = std::move(onExit)] { runJob(p, cmd, onExit); })) {
    logging::Errorw("could not launch process", kErrNoJobThread, "tolvarID", id);
    return kErrNoJobThread;
  }
  p->spawned.Wait();
  pid_t pid;
  {
    std::scoped_lock lock(p->mu_);
    pid = p->pid_;
    if (pid <= 0) {
      Error err = p->startError_;
      p->reportExit_ = false;
      p->decided.Raise();
      logging::Errorw("could not launch process", err, "tolvarID", id);
      return err;
    }
  }
  // A child that is gone before its ready report fails the start at once; ready wins when both came.
  const int woke = WaitAnyFor({&p->ready, &p->reaped}, opts_.ready_timeout);
  if (woke == 0) {
    decide(*p, true);
    return pid;
  }
  decide(*p, false);
  if (woke == 1) {
    int status;
    {
      std::scoped_lock lock(p->mu_);
      status = p->waitStatus_;
    }
    Status exit = exitStatus(status);
    Error err = Errorf(code::kInternal, "{} before it was ready", exit.ok() ? "handler exited" : exit.error().text());
    logging::Warnw("handler ended before it was ready", err, "tolvarID", id);
    return err;
  }
  logging::Warnw("no response from handler", nullptr, "tolvarID", id);
  {
    std::scoped_lock lock(p->mu_);
    p->closed_ = true;
    if (!p->exited_) ::kill(-pid, SIGKILL);
  }
  p->reaped.Wait();
  return ErrTolvarNotFound;
}

std::string ProcessManager::defaultJobsRoot() {
  const char* t = getenv("TMPDIR");
  std::string root = t && *t ? t : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool ProcessManager::Has(const std::string& tolvarID) const {
  std::shared_lock lock(mu_);
  if (processes_.count(tolvarID) > 0) return true;
  return !locksRoot_.empty() && jobLockHeld(jobLockPath(locksRoot_, tolvarID));
}

Status ProcessManager::HandlerStarted(const std::string& tolvarID) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(tolvarID);
  if (it == processes_.end()) return ErrTolvarNotFound;
  it->second->ready.Raise();
  return OK();
}

Result<std::shared_ptr<::ipc::TolvarHandler::Stub>> ProcessManager::GetGRPCClient(const std::string& tolvarID) const {
  std::shared_lock lock(mu_);
  auto it = processes_.find(tolvarID);
  if (it == processes_.end()) return ErrTolvarNotFound;
  return it->second->ipcClient;
}

std::vector<std::string> ProcessManager::GetActiveTolvarIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : processes_) ids.push_back(id);
  return ids;
}

Result<orvanta::TolvarInfo> ProcessManager::GetInfo(const std::string& tolvarID) const {
  std::shared_lock lock(mu_);
  auto it = processes_.find(tolvarID);
  if (it == processes_.end()) return ErrTolvarNotFound;
  return it->second->Info();
}

void ProcessManager::GetStatus(nlohmann::json& status) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : processes_) status[id] = RequestJSON(p->Info());
}

std::map<std::string, std::string> ProcessManager::GatherMetrics() const {
  std::vector<std::pair<std::string, std::shared_ptr<::ipc::TolvarHandler::Stub>>> clients;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : processes_) clients.emplace_back(id, p->ipcClient);
  }
  std::map<std::string, std::string> out;
  for (const auto& [id, client] : clients) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ::ipc::MetricsRequest req;
    ::ipc::MetricsResponse res;
    auto st = client->GetMetrics(&ctx, req, &res);
    if (!st.ok()) {
      logging::Warnw("failed to obtain ms from handler", ipc::FromGRPCStatus(st).error(), "tolvarID", id);
      continue;
    }
    out[id] = res.metrics();
  }
  return out;
}

orvanta::TolvarInfo ProcessManager::RecordReport(const orvanta::TolvarInfo& report, bool final) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(report.tolvar_id());
  if (it == processes_.end()) return report;
  Process& p = *it->second;
  std::scoped_lock plock(p.mu_);
  orvanta::TolvarInfo out = report;
  if (p.serviceFailed_) {
    const orvanta::TolvarInfo& held = p.info_;
    out.set_status(orvanta::TOLVAR_FAILED);
    out.set_error(held.error());
    out.set_error_code(held.error_code());
    if (out.ended_at() == 0) out.set_ended_at(held.ended_at());
    if (out.updated_at() < held.updated_at()) out.set_updated_at(held.updated_at());
  }
  p.info_ = out;
  // A handler whose job failed before its pipeline existed ends with a plain report of the final
  // status; that is its final record as much as HandlerFinished is.
  if (final || info::IsFinal(report.status())) p.finalReported_ = true;
  return out;
}

bool ProcessManager::FinalReported(const std::string& tolvarID) const {
  std::shared_lock lock(mu_);
  auto it = processes_.find(tolvarID);
  if (it == processes_.end()) return false;
  std::scoped_lock plock(it->second->mu_);
  return it->second->finalReported_;
}

void ProcessManager::KillAll() {
  std::shared_lock lock(mu_);
  for (const auto& [_, p] : processes_) p->Kill();
}

void ProcessManager::KillProcess(const std::string& tolvarID, double maxUsage) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(tolvarID);
  if (it == processes_.end()) return;
  Error err = ErrCPUExhausted(maxUsage);
  logging::Errorw("killing tolvar", err, "tolvarID", tolvarID);
  {
    std::scoped_lock plock(it->second->mu_);
    info::SetFailed(it->second->info_, err);
    it->second->serviceFailed_ = true;
  }
  it->second->Kill();
}

void ProcessManager::ProcessFinished(const std::string& tolvarID) {
  std::unique_lock lock(mu_);
  auto it = processes_.find(tolvarID);
  if (it == processes_.end()) return;
  {
    std::scoped_lock plock(it->second->mu_);
    it->second->closed_ = true;
  }
  processes_.erase(it);
}

}  // namespace tolvar::service
