// Ledger and sampler of the CPU monitor. Usage of a job is the CPU time of every process in its
// handler's process group (the handler leads its own group, so its browser, display server and
// pipeline threads are all counted), per wall-clock second of the sampling interval.
#include "stats/monitor.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "logging/logger.h"
#include "types/tolvar_errors.h"

namespace tolvar::stats {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCPUHoldDuration = std::chrono::seconds(30);

struct ProcStat {
  pid_t pgrp = 0;
  uint64_t ticks = 0;
};

bool readProcStat(pid_t pid, ProcStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned long flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags >> minflt >> cminflt >> majflt >> cmajflt >> utime >>
      stime;
  if (!rest) return false;
  out.pgrp = static_cast<pid_t>(pgrp);
  out.ticks = utime + stime;
  return true;
}

}  // namespace

double Monitor::ProcessStats::charge(Clock::time_point now) const {
  double pending = now - acceptedAt < kCPUHoldDuration ? pendingUsage : 0;
  return std::max(pending, lastUsage);
}

Result<std::unique_ptr<Monitor>> Monitor::New(const config::ServiceConfig& conf, Service* svc) {
  return std::unique_ptr<Monitor>(new Monitor(conf, svc));
}

Monitor::Monitor(const config::ServiceConfig& conf, Service* svc) : costs_(conf.cpu_cost), svc_(svc) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  numCPU_ = n > 0 ? static_cast<double>(n) : 1;
  lastSample_ = Clock::now();
  sampler_ = std::thread([this] { sampleLoop(); });
}

Monitor::~Monitor() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
}

double Monitor::Cost(const rpc::StartTolvarRequest& req) const {
  auto pick = [](double v, double def) { return v > 0 ? v : def; };
  switch (req.request_case()) {
    case rpc::StartTolvarRequest::kRoomComposite:
      return req.room_composite().audio_only() ? pick(costs_.audio_room_composite_cpu_cost, config::kDefaultAudioRoomCompositeCPUCost)
                                               : pick(costs_.room_composite_cpu_cost, config::kDefaultRoomCompositeCPUCost);
    case rpc::StartTolvarRequest::kWeb:
      return req.web().audio_only() ? pick(costs_.audio_web_cpu_cost, config::kDefaultAudioWebCPUCost)
                                    : pick(costs_.web_cpu_cost, config::kDefaultWebCPUCost);
    case rpc::StartTolvarRequest::kParticipant:
      return pick(costs_.participant_cpu_cost, config::kDefaultParticipantCPUCost);
    case rpc::StartTolvarRequest::kTrackComposite:
      return pick(costs_.track_composite_cpu_cost, config::kDefaultTrackCompositeCPUCost);
    case rpc::StartTolvarRequest::kTrack:
      return pick(costs_.track_cpu_cost, config::kDefaultTrackCPUCost);
    default:
      return 0;
  }
}

bool Monitor::canAccept(double cost, Clock::time_point now) {
  double available = numCPU_;
  if (requests_.load() > 0) {
    double maxUtil = costs_.max_cpu_utilization > 0 && costs_.max_cpu_utilization <= 1 ? costs_.max_cpu_utilization
                                                                                      : config::kDefaultMaxCPUUtilization;
    double used = 0;
    for (const auto& [_, p] : pending_) used += p.charge(now);
    for (const auto& [_, p] : procStats_) used += p.charge(now);
    available = maxUtil * numCPU_ - used;
  }
  bool ok = available >= cost;
  logging::Debugw("cpu check", "total", numCPU_, "required", cost, "available", available, "activeRequests",
                  requests_.load(), "canAccept", ok);
  return ok;
}

bool Monitor::CanAcceptRequest(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  return canAccept(Cost(req), Clock::now());
}

Status Monitor::AcceptRequest(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  auto now = Clock::now();
  double cost = Cost(req);
  if (!canAccept(cost, now)) return ErrNotEnoughCPU;
  requests_++;
  ProcessStats p;
  p.tolvarID = req.tolvar_id();
  p.acceptedAt = now;
  p.pendingUsage = cost;
  p.allowedUsage = cost;
  pending_[req.tolvar_id()] = p;
  return OK();
}

void Monitor::TolvarStarted(const rpc::StartTolvarRequest&) {}

void Monitor::UpdatePID(const std::string& tolvarID, pid_t pid) {
  std::scoped_lock lock(mu_);
  auto it = pending_.find(tolvarID);
  if (it == pending_.end()) return;
  procStats_[pid] = it->second;
  pending_.erase(it);
}

void Monitor::TolvarAborted(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  if (pending_.erase(req.tolvar_id()) > 0) requests_--;
}

std::pair<double, double> Monitor::TolvarEnded(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  pending_.erase(req.tolvar_id());
  requests_--;
  for (auto it = procStats_.begin(); it != procStats_.end(); ++it) {
    if (it->second.tolvarID != req.tolvar_id()) continue;
    ProcessStats p = it->second;
    procStats_.erase(it);
    double avg = p.cpuCounter > 0 ? p.totalCPU / p.cpuCounter : 0;
    return {avg, p.maxCPU};
  }
  return {0, 0};
}

double Monitor::GetAvailableCPU() {
  std::scoped_lock lock(mu_);
  if (requests_.load() == 0) return numCPU_;
  double maxUtil = costs_.max_cpu_utilization > 0 && costs_.max_cpu_utilization <= 1 ? costs_.max_cpu_utilization
                                                                                    : config::kDefaultMaxCPUUtilization;
  auto now = Clock::now();
  double used = 0;
  for (const auto& [_, p] : pending_) used += p.charge(now);
  for (const auto& [_, p] : procStats_) used += p.charge(now);
  return maxUtil * numCPU_ - used;
}

void Monitor::sampleLoop() {
  std::unique_lock lock(mu_);
  while (!stop_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; })) {
    lock.unlock();
    sample();
    lock.lock();
  }
}

void Monitor::sample() {
  // Read /proc without the lock; only groups of known handlers are kept.
  std::map<pid_t, ProcStat> procs;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      ProcStat st;
      if (readProcStat(static_cast<pid_t>(pid), st)) procs[static_cast<pid_t>(pid)] = st;
    }
    closedir(d);
  } else {
    return;
  }
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::scoped_lock lock(mu_);
  auto now = Clock::now();
  double seconds = std::chrono::duration<double>(now - lastSample_).count();
  lastSample_ = now;
  std::map<pid_t, double> groupCores;
  std::map<pid_t, uint64_t> ticks;
  for (const auto& [pid, st] : procs) {
    if (!procStats_.count(st.pgrp)) continue;
    ticks[pid] = st.ticks;
    auto prev = lastTicks_.find(pid);
    uint64_t delta = prev == lastTicks_.end() || prev->second > st.ticks ? 0 : st.ticks - prev->second;
    if (seconds > 0) groupCores[st.pgrp] += static_cast<double>(delta) / hz / seconds;
  }
  lastTicks_ = std::move(ticks);
  for (auto& [pid, p] : procStats_) {
    double cores = groupCores[pid];
    p.lastUsage = cores;
    p.totalCPU += cores;
    p.cpuCounter++;
    p.maxCPU = std::max(p.maxCPU, cores);
  }
}

}  // namespace tolvar::stats
