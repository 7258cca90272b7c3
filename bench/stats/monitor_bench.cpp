// CPU cost of the monitor's sampling with 20 running child processes bound to jobs, as a share of
// one core at the real rate of one sample per second. A sampler at a fast interval feeds the
// monitor's own sample handler (the monitor's sampler is parked) so the samples can be counted;
// the same process idle for the same wall time is the baseline subtracted. Goal: under 1 % of a core.
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stats/monitor.h"
#include "types/process.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int processCount() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    closedir(d);
  }
  return n;
}

class NoService : public stats::Service {
 public:
  bool IsDisabled() const override { return false; }
  void KillProcess(const std::string&, double) override {}
};

}  // namespace

int main() {
  constexpr int kChildren = 20;
  constexpr auto kInterval = 10ms;
  constexpr auto kRun = 4s;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; i++) {
    auto c = ChildProcess::Spawn({{"sleep", "600"}, {}, "", "", "", true});
    if (!c.ok()) {
      fmt::print(stderr, "spawn: {}\n", c.error().text());
      return 1;
    }
    children.push_back(std::move(c).value());
  }

  // Baseline: this process doing nothing for the same time.
  double before = cpuSeconds();
  std::this_thread::sleep_for(kRun);
  const double baseline = cpuSeconds() - before;

  config::ServiceConfig conf;
  conf.nodeid = "NE_bench";
  conf.cpu_cost.track_cpu_cost = 0.01;
  NoService svc;
  stats::MonitorOptions options;
  options.cpu.interval = std::chrono::hours(1);
  std::atomic<int> samples{0};
  auto m = stats::Monitor::New(conf, &svc, options);
  if (!m.ok()) {
    fmt::print(stderr, "monitor: {}\n", m.error().text());
    return 1;
  }
  for (int i = 0; i < kChildren; i++) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id("TV_" + std::to_string(i));
    req.mutable_track();
    (void)(*m)->AcceptRequest(req);
    (*m)->UpdatePID(req.tolvar_id(), children[i].pid());
  }
  stats::CPUStatsOptions fast;
  fast.interval = kInterval;
  stats::Monitor* monitor = m->get();
  before = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto sampler = stats::CPUStats::NewProcCPUStats(
      [&](double idle, const std::map<pid_t, double>& usage) {
        monitor->HandleSample(idle, usage);
        samples++;
      },
      fast);
  if (!sampler.ok()) return 1;
  std::this_thread::sleep_for(kRun);
  sampler->reset();
  const double used = cpuSeconds() - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m->reset();
  const double perSample = std::max(0.0, used - baseline) / std::max(1, samples.load());

  fmt::print("processes in /proc: {}, children bound to jobs: {}\n", processCount(), kChildren);
  fmt::print("baseline (idle) CPU over {:.1f} s: {:.4f} s; {} samples (every {} ms): {:.4f} s\n", wall, baseline,
             samples.load(), kInterval.count(), used);
  fmt::print("cost per sample: {:.1f} us; at one sample per second: {:.3f} % of a core (goal < 1 %): {}\n",
             perSample * 1e6, perSample * 100, perSample * 100 < 1 ? "met" : "NOT met");
  return 0;
}
