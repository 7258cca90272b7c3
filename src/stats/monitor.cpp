// Ledger, overload rule and metrics of the CPU monitor. The 30 s reservation hold is applied lazily:
// every ledger computation first zeroes the reservations whose hold has run out, which gives the
// same figures as a timer per job without a thread per job.
#include "stats/monitor.h"

#include <algorithm>
#include <array>

#include "logging/logger.h"
#include "types/tolvar_errors.h"

namespace tolvar::stats {
namespace {

using Clock = std::chrono::steady_clock;

// The configuration's costs with their defaults (a record built without NewServiceConfig has none).
Result<config::CPUCostConfig> withDefaults(config::CPUCostConfig c) {
  // Works on the by-value copy, so the caller's configuration keeps its own figures.
  TOLVAR_RETURN_IF_ERROR(config::ApplyCPUCostDefaults(c));
  return c;
}

}  // namespace

// Builds the monitor in dependency order: costs, core count, cost check, metrics, then the
// sampler, whose callback uses all of these. A failure on the way returns an error and destroys
// the half-built monitor, which takes back whatever was registered.
Result<std::unique_ptr<Monitor>> Monitor::New(const config::ServiceConfig& conf, Service* svc, MonitorOptions options) {
  TOLVAR_ASSIGN_OR_RETURN(auto costs, withDefaults(conf.cpu_cost));
  auto platform = NewPlatformCPU(options.cpu);
  if (!platform.ok()) return platform.error();
  std::unique_ptr<Monitor> m(new Monitor(costs, svc, options));
  m->numCPU_ = platform->nCPU;
  TOLVAR_RETURN_IF_ERROR(m->validateCPUConfig());
  // prometheus-cpp reports registration errors by throwing; they become a Result error here.
  try {
    m->registerMetrics(conf);
  } catch (const std::exception& e) {
    return Error(std::string("could not register cpu metrics: ") + e.what(), code::kInternal);
  }
  // The sampler keeps a raw pointer. It stays valid when the unique_ptr is handed to the caller,
  // and the destructor stops the sampler before anything else goes.
  Monitor* self = m.get();
  auto stats = CPUStats::NewProcCPUStats(
      [self](double idle, const std::map<pid_t, double>& usage) { self->HandleSample(idle, usage); }, options.cpu);
  if (!stats.ok()) return stats.error();
  m->cpuStats_ = std::move(stats).value();
  return m;
}

Monitor::Monitor(const config::CPUCostConfig& costs, Service* svc, MonitorOptions options)
    : cpuCostConfig_(costs),
      svc_(svc),
      options_(std::move(options)),
      learned_(costs),
      // One sample a second: the start-up left out of a job's peak, in samples.
      warmupSamples_(static_cast<int>(
          std::chrono::ceil<std::chrono::seconds>(costs.learned.warmup).count())) {}

// Must not run with mu_ held: resetting a gauge function waits for a call in progress, and the
// can-accept one takes mu_. The null checks cover a monitor that failed before its metrics were
// registered. Removing a family destroys its gauges, so the sampler, which writes promCPULoad_,
// has to be gone by then.
Monitor::~Monitor() {
  cpuStats_.reset();  // no sample runs past this point
  available_.reset();
  canAccept_.reset();
  isDisabled_.reset();
  if (cpuLoadFamily_) DefaultRegistry().Remove(*cpuLoadFamily_);
  if (requestGauge_) DefaultRegistry().Remove(*requestGauge_);
  if (costGauge_) DefaultRegistry().Remove(*costGauge_);
}

// Compares the static costs with the node's cores. With costs from 0.5 to 4, a node of 0.25 cores
// is refused, while one of 2 cores starts with a warning.
Status Monitor::validateCPUConfig() const {
  const auto& c = cpuCostConfig_;
  std::array<double, 7> costs{c.room_composite_cpu_cost, c.audio_room_composite_cpu_cost, c.web_cpu_cost,
                              c.audio_web_cpu_cost,      c.participant_cpu_cost,          c.track_composite_cpu_cost,
                              c.track_cpu_cost};
  std::sort(costs.begin(), costs.end());
  double min = costs.front(), max = costs.back();
  // Recommends the dearest kind's cost, but never less than 3 cores.
  double recommended = std::max(max, 3.0);
  if (numCPU_ < min) {
    logging::Errorw("not enough cpu", Error("not enough cpu"), "minimumCpu", min, "recommended", recommended,
                    "available", numCPU_);
    return Error("not enough cpu", code::kUnavailable);
  }
  // Only a warning: the cheaper kinds can still run here.
  if (max > numCPU_) {
    logging::Errorw("not enough cpu for some tolvar types", Error("not enough cpu"), "minimumCpu", max,
                    "recommended", recommended, "available", numCPU_);
  }
  logging::Infow(fmt::format("cpu available: {:f} max cost: {:f}", numCPU_, max));
  return OK();
}

void Monitor::registerMetrics(const config::ServiceConfig& conf) {
  prometheus::Labels constLabels{{"node_id", conf.nodeid}, {"cluster_id", conf.cluster_id}};
  auto& reg = DefaultRegistry();
  prometheus::Labels loadLabels = constLabels;
  loadLabels["node_type"] = "TOLVAR";
  cpuLoadFamily_ = &prometheus::BuildGauge().Name("orvanta_node_cpu_load").Labels(loadLabels).Register(reg);
  promCPULoad_ = &cpuLoadFamily_->Add({});
  requestGauge_ = &prometheus::BuildGauge().Name("orvanta_tolvar_requests").Labels(constLabels).Register(reg);
  costGauge_ = &prometheus::BuildGauge().Name("orvanta_tolvar_cpu_cost").Labels(constLabels).Register(reg);
  {
    // Publishes the starting costs, which are the static ones as no job has been measured yet.
    std::scoped_lock lock(mu_);
    setCostGaugesLocked();
  }

  // 1 only on an enabled node with no accepted job. It reads the atomic counter, so a gathering
  // does not need mu_ for it.
  available_ = NewGaugeFunc("orvanta_tolvar_available", "", constLabels, [this] {
    return !svc_->IsDisabled() && requests_.load() == 0 ? 1.0 : 0.0;
  });
  // Probes with a room composite that has video; other kinds may still fit when this shows 0. It
  // runs on the gathering thread and takes mu_ through CanAcceptRequest.
  canAccept_ = NewGaugeFunc("orvanta_tolvar_can_accept_request", "", constLabels, [this] {
    if (svc_->IsDisabled()) return 0.0;
    rpc::StartTolvarRequest req;
    // Touching the field selects the request case, which CostKind switches on.
    req.mutable_room_composite();
    return CanAcceptRequest(req) ? 1.0 : 0.0;
  });
  isDisabled_ = NewGaugeFunc("orvanta_tolvar_is_disabled", "", constLabels,
                             [this] { return svc_->IsDisabled() ? 1.0 : 0.0; });
}

// Audio-only room composite and web requests are kinds of their own, with separate costs and peak
// histories. The empty kind is unknown to the cost table and so costs 0.
std::string Monitor::CostKind(const rpc::StartTolvarRequest& req) {
  switch (req.request_case()) {
    case rpc::StartTolvarRequest::kRoomComposite:
      return req.room_composite().audio_only() ? "audio_room_composite" : "room_composite";
    case rpc::StartTolvarRequest::kWeb: return req.web().audio_only() ? "audio_web" : "web";
    case rpc::StartTolvarRequest::kParticipant: return "participant";
    case rpc::StartTolvarRequest::kTrackComposite: return "track_composite";
    case rpc::StartTolvarRequest::kTrack: return "track";
    default: return "";
  }
}

double Monitor::Cost(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  return learned_.Cost(CostKind(req));
}

// Add returns the existing gauge when the labels are already known, so repeated calls update one
// gauge per kind.
void Monitor::setCostGaugesLocked() {
  if (!costGauge_) return;
  for (auto kind : config::kCPUCostKinds) costGauge_->Add({{"kind", std::string(kind)}}).Set(learned_.Cost(kind));
}

// Unlike CostKind, this puts audio-only requests under the same label as those with video.
std::string Monitor::TypeLabel(const rpc::StartTolvarRequest& req) {
  switch (req.request_case()) {
    case rpc::StartTolvarRequest::kRoomComposite: return "room_composite";
    case rpc::StartTolvarRequest::kWeb: return "web";
    case rpc::StartTolvarRequest::kParticipant: return "participant";
    case rpc::StartTolvarRequest::kTrackComposite: return "track_composite";
    case rpc::StartTolvarRequest::kTrack: return "track";
    default: return "";
  }
}

// With 8 cores, a utilization limit of 0.8, a pending job reserving 2 and a running one that
// reserved 1 but uses 1.5, the result is 6.4 - 2 - 1.5 = 2.9. It can be negative when jobs use
// more than they reserved.
double Monitor::availableLocked(double* pending, double* used) {
  auto now = Clock::now();
  *pending = 0;
  *used = 0;
  for (auto& [_, p] : pending_) {
    if (p.pendingUsage > 0 && now >= p.holdUntil) p.pendingUsage = 0;
  }
  for (auto& [_, p] : procStats_) {
    if (p.pendingUsage > 0 && now >= p.holdUntil) p.pendingUsage = 0;
  }
  // An idle node offers all its cores, without the utilization limit, so a job costing 7 still
  // fits on 8 cores at 0.8, where the limit alone would leave 6.4.
  if (requests_.load() == 0) return numCPU_;
  for (const auto& [_, p] : pending_) *pending += p.charge();
  for (const auto& [_, p] : procStats_) *used += p.charge();
  return cpuCostConfig_.max_cpu_utilization * numCPU_ - *pending - *used;
}

// A cost equal to what is available still fits.
bool Monitor::canAcceptLocked(double cost) {
  double pending = 0, used = 0;
  double available = availableLocked(&pending, &used);
  bool ok = available >= cost;
  logging::Debugw("cpu check", "total", numCPU_, "pending", pending, "used", used, "required", cost, "available",
                  available, "activeRequests", requests_.load(), "canAccept", ok);
  return ok;
}

// Reserves nothing, so the answer may be outdated by the time the request is accepted;
// AcceptRequest checks again.
bool Monitor::CanAcceptRequest(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  return canAcceptLocked(learned_.Cost(CostKind(req)));
}

// Check and reservation happen under one lock, so two concurrent requests cannot both be given the
// same cores.
Status Monitor::AcceptRequest(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  bool learned = false;
  const std::string kind = CostKind(req);
  double cost = learned_.Cost(kind, &learned);
  if (!canAcceptLocked(cost)) return ErrNotEnoughCPU;
  requests_++;
  processStats p;
  p.tolvarID = req.tolvar_id();
  p.kind = kind;
  // Both start at the cost, but only pendingUsage is zeroed when the hold ends; allowedUsage stays
  // as the yardstick of the overload rule.
  p.pendingUsage = cost;
  p.allowedUsage = cost;
  // A learned cost is the peak the job will reach again: it is held for the job's life.
  p.holdUntil = learned ? Clock::time_point::max() : Clock::now() + options_.cpuHoldDuration;
  // The entry is keyed by job id until UpdatePID supplies the process.
  pending_[req.tolvar_id()] = p;
  return OK();
}

// Moves only the exported gauge; the job was already counted in requests_ when it was accepted.
// TolvarEnded lowers the gauge again, TolvarAborted does not touch it.
void Monitor::TolvarStarted(const rpc::StartTolvarRequest& req) {
  auto type = TypeLabel(req);
  if (!type.empty() && requestGauge_) requestGauge_->Add({{"type", type}}).Increment();
}

// Moves the job from the pending to the running ledger, where samples can find it by pid. Its
// reservation and hold time go along, and requests_ does not change. An id that is not pending is
// ignored.
void Monitor::UpdatePID(const std::string& tolvarID, pid_t pid) {
  std::scoped_lock lock(mu_);
  auto it = pending_.find(tolvarID);
  if (it == pending_.end()) return;
  processStats p = std::move(it->second);
  pending_.erase(it);
  // When the pid already has an entry, its totals carry over, so average and peak go on from the
  // earlier samples.
  if (auto prev = procStats_.find(pid); prev != procStats_.end()) {
    p.totalCPU = prev->second.totalCPU;
    p.cpuCounter = prev->second.cpuCounter;
    p.maxCPU = prev->second.maxCPU;
  }
  procStats_[pid] = std::move(p);
}

// Gives up a job that never got a process. The count drops only if an entry was really erased, so
// a repeated call changes nothing.
void Monitor::TolvarAborted(const rpc::StartTolvarRequest& req) {
  std::scoped_lock lock(mu_);
  if (pending_.erase(req.tolvar_id()) > 0) requests_--;
}

std::pair<double, double> Monitor::TolvarEnded(const rpc::StartTolvarRequest& req) {
  auto type = TypeLabel(req);
  if (!type.empty() && requestGauge_) requestGauge_->Add({{"type", type}}).Decrement();
  std::scoped_lock lock(mu_);
  pending_.erase(req.tolvar_id());
  requests_--;
  // Running jobs are keyed by pid, so the job's id has to be searched for.
  for (auto it = procStats_.begin(); it != procStats_.end(); ++it) {
    if (it->second.tolvarID != req.tolvar_id()) continue;
    processStats p = it->second;
    procStats_.erase(it);
    // Short jobs teach nothing: with a start-up of 10 samples, a job seen 12 times has 2 steady
    // samples and is skipped, one seen 13 times has 3 and is recorded.
    if (learned_.Enabled() && p.steadySamples >= kLearnedCostMinSamples) {
      learned_.Record(p.kind, p.steadyPeak);
      logging::Infow("learned cpu cost", "kind", p.kind, "peak", p.steadyPeak, "cost", learned_.Cost(p.kind), "jobs",
                     learned_.Jobs(p.kind));
      setCostGaugesLocked();
    }
    // The average includes start-up and idle samples; a job that ended before its first sample
    // gets 0.
    double avg = p.cpuCounter > 0 ? p.totalCPU / p.cpuCounter : 0;
    return {avg, p.maxCPU};
  }
  return {0, 0};
}

// Needs the lock even to read, since computing the ledger also drops expired reservations.
double Monitor::GetAvailableCPU() {
  std::scoped_lock lock(mu_);
  double pending = 0, used = 0;
  return availableLocked(&pending, &used);
}

// Books one sample on the running jobs, picks the one furthest beyond its reservation, then
// applies the overload rule. Pids without a ledger entry are skipped.
void Monitor::HandleSample(double idle, const std::map<pid_t, double>& usage) {
  // `idle` is in cores: 2 idle of 8 gives a load of 0.75.
  const double load = numCPU_ > 0 ? 1 - idle / numCPU_ : 0;
  if (promCPULoad_) promCPULoad_->Set(load);

  std::scoped_lock lock(mu_);
  std::string maxID;
  double maxUsage = 0, maxExcess = 0;
  for (const auto& [pid, cores] : usage) {
    auto it = procStats_.find(pid);
    if (it == procStats_.end()) continue;
    processStats& p = it->second;
    p.lastUsage = cores;
    p.totalCPU += cores;
    p.cpuCounter++;
    p.maxCPU = std::max(p.maxCPU, cores);
    // The counter already includes this sample, so a start-up of 10 leaves out samples 1 to 10 and
    // the 11th is the first steady one.
    if (p.cpuCounter > warmupSamples_) {
      p.steadyPeak = std::max(p.steadyPeak, cores);
      p.steadySamples++;
    }
    // The excess counts, not the usage: a job using 3 of its 2 cores is picked before one using 5
    // of 4.5.
    if (cores > p.allowedUsage && cores - p.allowedUsage > maxExcess) {
      maxExcess = cores - p.allowedUsage;
      maxID = p.tolvarID;
      maxUsage = cores;
    }
  }
  // A process that used nothing this second is missing from `usage`: its last use is 0 now.
  for (auto& [pid, p] : procStats_) {
    // The zero still counts as a sample, which lowers the average; the peaks cannot change.
    if (!usage.count(pid)) {
      p.lastUsage = 0;
      p.cpuCounter++;
      if (p.cpuCounter > warmupSamples_) p.steadySamples++;
    }
  }

  const double maxUtil = cpuCostConfig_.max_cpu_utilization;
  // Keeps the threshold above the utilization the node may be filled to: a limit of 0.8 gives
  // 0.95, a limit of 0.96 gives 0.98.
  const double threshold = maxUtil >= 0.95 ? (1 + maxUtil) / 2 : 0.95;
  if (load > threshold) {
    logging::Warnw("high cpu usage", nullptr, "load", load, "requests", requests_.load());
    // A single job is never killed for load, and its overloaded samples do not count towards the
    // duration.
    if (requests_.load() > 1) {
      highCPUDuration_++;
      // Returning here skips the reset below, so the count grows over consecutive samples. Nine
      // return, the tenth kills the job that is worst in that very sample.
      if (highCPUDuration_ < kMinKillDuration) return;
      // Without a job beyond its reservation there is nobody to blame.
      if (!maxID.empty()) svc_->KillProcess(maxID, maxUsage);
    }
  }
  // Reached after a calm sample, with fewer than two jobs, or after the tenth overloaded one, so
  // another kill takes ten new samples in a row.
  highCPUDuration_ = 0;
}

}  // namespace tolvar::stats
