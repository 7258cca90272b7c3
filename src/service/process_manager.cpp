// Launch, readiness, interrupts and the end of handler processes (see process_manager.h). The job
// thread waits for the exit with WNOWAIT first and marks the process exited before reaping it, so
// an interrupt racing with the exit can never reach a recycled pid.
#include "service/process_manager.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "service/status_json.h"
#include "types/tolvar_errors.h"

namespace tolvar::service {
namespace {

Status exitStatus(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OK();
  if (WIFEXITED(status)) return Errorf(code::kInternal, "exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf(code::kInternal, "signal: {}", strsignal(WTERMSIG(status)));
  return Errorf(code::kInternal, "wait status {}", status);
}

}  // namespace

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

ProcessManager::~ProcessManager() {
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
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

Result<pid_t> ProcessManager::Launch(const std::string& handlerID, const rpc::StartTolvarRequest& req,
                                     const orvanta::TolvarInfo& info, const SpawnOptions& cmd,
                                     const std::string& tmpDir, ExitFunc onExit) {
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
    processes_[id] = p;
  }

  std::promise<Result<pid_t>> spawned;
  auto spawnedFuture = spawned.get_future();
  std::promise<bool> notify;  // whether the exit goes to onExit
  std::shared_future<bool> notifyFuture = notify.get_future().share();
  std::thread job([p, cmd, spawned = std::move(spawned), notifyFuture, onExit = std::move(onExit)]() mutable {
    SpawnOptions opts = cmd;
    opts.own_group = true;
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    if (!child.ok()) {
      p->reaped.Raise();
      spawned.set_value(child.error());
      return;
    }
    const pid_t pid = child->pid();
    {
      std::scoped_lock lock(p->mu_);
      p->pid_ = pid;
    }
    spawned.set_value(pid);
    siginfo_t si{};
    while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::scoped_lock lock(p->mu_);
      p->exited_ = true;
    }
    int status = child->Wait().value_or(0);
    // The group outlives its leader while members remain; its id cannot be reused until then.
    ::kill(-pid, SIGKILL);
    p->reaped.Raise();
    if (notifyFuture.get() && onExit) onExit(exitStatus(status));
  });
  {
    std::scoped_lock lock(threadsMu_);
    threads_.push_back(std::move(job));
  }

  Result<pid_t> pid = spawnedFuture.get();
  if (!pid.ok()) {
    notify.set_value(false);
    logging::Errorw("could not launch process", pid.error(), "tolvarID", id);
    return pid.error();
  }
  if (p->ready.WaitFor(opts_.ready_timeout)) {
    notify.set_value(true);
    return pid;
  }
  notify.set_value(false);
  logging::Warnw("no response from handler", nullptr, "tolvarID", id);
  {
    std::scoped_lock lock(p->mu_);
    p->closed_ = true;
    if (!p->exited_) ::kill(-*pid, SIGKILL);
  }
  p->reaped.Wait();
  return ErrTolvarNotFound;
}

bool ProcessManager::Has(const std::string& tolvarID) const {
  std::shared_lock lock(mu_);
  return processes_.count(tolvarID) > 0;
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
