// CPU cost of the monitor's sampling with 20 running child processes bound to jobs, as a share of
// one core at the real rate of one sample per second. A sampler at a fast interval feeds the
// monitor's own sample handler (the monitor's sampler is parked) so the samples can be counted;
// the same process idle for the same wall time is the baseline subtracted. Goal: under 1 % of a core.
// Next to it, in the same run, a scan in the style of a sampler that reads every process of
// "/proc" each second (the listing plus every /proc/<pid>/stat, parsed into a table), per sample.
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// One sample of the whole process table: every /proc/<pid>/stat read and its parent and CPU times
// kept, as a sampler that charges all of the host's processes must.
size_t scanAllProcesses(std::map<pid_t, std::pair<pid_t, uint64_t>>& table) {
  table.clear();
  char buf[4096];
  std::string path;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    path.assign("/proc/").append(e->d_name).append("/stat");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = strrchr(buf, ')');
    if (!close) continue;
    long ppid = 0;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(close + 2, "%*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid, &utime, &stime) != 3) continue;
    table[static_cast<pid_t>(atol(e->d_name))] = {static_cast<pid_t>(ppid), utime + stime};
  }
  closedir(d);
  return table.size();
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
  const double idleStart = cpuSeconds();
  std::this_thread::sleep_for(kRun);
  const double baseline = cpuSeconds() - idleStart;

  config::ServiceConfig conf;
  conf.nodeid = "NE_bench";
  conf.cpu_cost.track_cpu_cost = 0.01;
  NoService svc;
  stats::MonitorOptions options;
  options.cpu.interval = std::chrono::hours(1);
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
  stats::Monitor* monitor = m->get();
  // Per-sample cost of the real sampler feeding the monitor for kRun at kInterval.
  auto measure = [&](int& count) {
    stats::CPUStatsOptions fast;
    fast.interval = kInterval;
    std::atomic<int> n{0};
    const double t0 = cpuSeconds();
    auto sampler = stats::CPUStats::NewProcCPUStats(
        [&](double idle, const std::map<pid_t, double>& usage) {
          monitor->HandleSample(idle, usage);
          n++;
        },
        fast);
    if (!sampler.ok()) return -1.0;
    std::this_thread::sleep_for(kRun);
    sampler->reset();
    count = n.load();
    return std::max(0.0, cpuSeconds() - t0 - baseline) / std::max(1, count);
  };
  int quietSamples = 0, churnSamples = 0;
  const double perSample = measure(quietSamples);
  // Then with processes made all the time elsewhere on the host (an orphan outside our tree starting
  // one every few milliseconds), so that every sample must list "/proc" for new ones.
  const std::string pidFile = fmt::format("/tmp/stats_monitor_bench_{}.pid", getpid());
  auto churn = ChildProcess::Spawn(
      {{"sh", "-c", fmt::format("(while :; do /bin/true; sleep 0.005; done) & echo $! > {}", pidFile)}});
  double perChurnSample = -1;
  if (churn.ok() && churn->Wait(5s)) {
    perChurnSample = measure(churnSamples);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
    std::remove(pidFile.c_str());
  }
  m->reset();

  fmt::print("processes in /proc: {}, children bound to jobs: {}\n", processCount(), kChildren);
  fmt::print("baseline (idle) CPU over {:.1f} s: {:.4f} s; {} samples every {} ms\n", std::chrono::duration<double>(kRun).count(),
             baseline, quietSamples, kInterval.count());
  fmt::print("cost per sample: {:.1f} us; at one sample per second: {:.3f} % of a core (goal < 1 %): {}\n",
             perSample * 1e6, perSample * 100, perSample * 100 < 1 ? "met" : "NOT met");
  fmt::print("cost per sample while processes are made elsewhere ({} samples): {:.1f} us\n", churnSamples,
             perChurnSample * 1e6);

  // As many samples in the style of a scan of every process, right after.
  std::map<pid_t, std::pair<pid_t, uint64_t>> table;
  const int scans = std::max(1, quietSamples);
  size_t scanned = 0;
  double before = cpuSeconds();
  for (int i = 0; i < scans; i++) scanned = scanAllProcesses(table);
  const double perScan = (cpuSeconds() - before) / scans;
  fmt::print("/proc scan per sample: before-style (all of /proc, {} processes) {:.1f} us; now (own tree) {:.1f} us, "
             "{:.1f} us while processes are made; now/before {:.3f} and {:.3f}\n",
             scanned, perScan * 1e6, perSample * 1e6, perChurnSample * 1e6, perScan > 0 ? perSample / perScan : 0.0,
             perScan > 0 ? perChurnSample / perScan : 0.0);
  return 0;
}
