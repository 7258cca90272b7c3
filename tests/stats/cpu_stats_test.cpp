// The CPU sampler against cgroup fixture files of both versions, a real cgroup (version 1) with a
// CPU limit where the machine lets us make one, and the real process table with child processes.
#include "stats/cpu_stats.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "cgroup_fixture.h"
#include "support/support.h"

namespace tolvar::stats {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFixture;

TEST(CgroupLimits, ParsedFromFixtureFiles) {
  const double logical = LogicalCPUCount();
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    PlatformKind kind;
    double cores;        // < 0: construction fails
    const char* error;   // fragment of the failure
    uint64_t totalNs;
  } cases[] = {
      {"v1 quota", {{"cpu,cpuacct/cpuacct.usage", "123456789\n"}, {"cpu/cpu.cfs_quota_us", "150000\n"},
                    {"cpu/cpu.cfs_period_us", "100000 \n"}}, PlatformKind::kCgroupV1, 1.5, "", 123456789},
      {"v1 unlimited", {{"cpu,cpuacct/cpuacct.usage", "42\n"}, {"cpu/cpu.cfs_quota_us", "-1\n"},
                        {"cpu/cpu.cfs_period_us", "100000\n"}}, PlatformKind::kCgroupV1, logical, "", 42},
      {"v1 no quota file", {{"cpu,cpuacct/cpuacct.usage", "42\n"}}, PlatformKind::kCgroupV1, logical, "", 42},
      {"v1 zero period", {{"cpu,cpuacct/cpuacct.usage", "7\n"}, {"cpu/cpu.cfs_quota_us", "50000\n"},
                          {"cpu/cpu.cfs_period_us", "0\n"}}, PlatformKind::kCgroupV1, logical, "", 7},
      {"v1 bad usage", {{"cpu,cpuacct/cpuacct.usage", "x1\n"}}, PlatformKind::kCgroupV1, -1, "invalid number", 0},
      {"v1 missing period", {{"cpu,cpuacct/cpuacct.usage", "7\n"}, {"cpu/cpu.cfs_quota_us", "50000\n"}},
       PlatformKind::kCgroupV1, -1, "cpu.cfs_period_us", 0},
      {"v2 limit", {{"cpu.stat", "usage_usec 5000\nuser_usec 1\n"}, {"cpu.max", "250000 100000\n"}},
       PlatformKind::kCgroupV2, 2.5, "", 5000000},
      {"v2 max", {{"cpu.stat", "usage_usec 5000\n"}, {"cpu.max", "max 100000\n"}}, PlatformKind::kCgroupV2, logical,
       "", 5000000},
      {"v2 no cpu.max", {{"cpu.stat", "usage_usec 1\n"}}, PlatformKind::kCgroupV2, logical, "", 1000},
      {"v2 one field", {{"cpu.stat", "usage_usec 1\n"}, {"cpu.max", "garbage\n"}}, PlatformKind::kCgroupV2, -1,
       "could not parse cpu stats", 0},
      {"v2 no usage", {{"cpu.stat", "user_usec 1\n"}, {"cpu.max", "max 100000\n"}}, PlatformKind::kCgroupV2, -1,
       "could not parse cpu stats", 0},
      {"neither", {}, PlatformKind::kSystem, logical, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [file, content] : c.files) WriteFixture(root.path() / file, content);
    CPUStatsOptions options;
    options.cgroup_root = root.str();
    auto p = NewPlatformCPU(options);
    if (c.cores < 0) {
      ASSERT_FALSE(p.ok());
      EXPECT_NE(p.error().text().find(c.error), std::string::npos) << p.error().text();
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_DOUBLE_EQ(p->nCPU, c.cores);
    EXPECT_EQ(p->lastTotalCPUTime, c.totalNs);
  }
}

// A real version 1 cgroup with a CPU quota, presented to the reader at the paths it expects.
TEST(CgroupLimits, RealCgroupV1Quota) {
  const fs::path cpuRoot = "/sys/fs/cgroup/cpu", acctRoot = "/sys/fs/cgroup/cpuacct";
  if (!fs::exists(cpuRoot / "cpu.cfs_quota_us") || !fs::exists(acctRoot / "cpuacct.usage") ||
      access(cpuRoot.c_str(), W_OK) != 0)
    GTEST_SKIP() << "no writable cgroup v1 cpu hierarchy";
  const std::string name = "tolvar-stats-test-" + std::to_string(getpid());
  std::error_code ec;
  if (!fs::create_directory(cpuRoot / name, ec) || !fs::create_directory(acctRoot / name, ec)) {
    fs::remove(cpuRoot / name, ec);
    GTEST_SKIP() << "cannot create a cgroup: " << ec.message();
  }
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code e;
      fs::remove(a, e);
      fs::remove(b, e);
    }
  } cleanup{cpuRoot / name, acctRoot / name};
  std::ofstream(cpuRoot / name / "cpu.cfs_period_us") << "100000\n";
  { std::ofstream(cpuRoot / name / "cpu.cfs_quota_us") << "150000\n"; }
  std::ifstream check(cpuRoot / name / "cpu.cfs_quota_us");
  long quota = 0;
  check >> quota;
  if (quota != 150000) GTEST_SKIP() << "the kernel did not take the quota";

  TempDir view;
  fs::create_directories(view.path() / "cpu,cpuacct");
  fs::create_symlink(acctRoot / name / "cpuacct.usage", view.path() / "cpu,cpuacct/cpuacct.usage");
  fs::create_directory_symlink(cpuRoot / name, view.path() / "cpu");
  CPUStatsOptions options;
  options.cgroup_root = view.str();
  auto p = NewPlatformCPU(options);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->kind, PlatformKind::kCgroupV1);
  EXPECT_DOUBLE_EQ(p->nCPU, 1.5);
}

// A process table in fixture files, changed by the sampler's own callback between samples: this
// process (100) with a child (101) and a grandchild (102), and a process outside the tree (200).
// Each sample every process used 0.1 core and the host one core. Whole host (4 of 4 cores): idle is
// what the host left; a share (4 of 8): what the own tree left. Only the tree is in the usage map,
// a process found outside it is not read again while it lives (its parent, rewritten to this
// process, goes unseen), and an ID that ended and was handed out again is read again: seen gone
// from the listing, or, with the kernel's last process ID at hand, made since the last sample.
TEST(CPUStatsSampler, ReadsOnlyItsOwnTree) {
  struct Case {
    int hostCPUs;
    double idle;
    bool lastPID;  // a sys/kernel/ns_last_pid file
  } cases[] = {{4, 3.0, false}, {8, 3.7, false}, {4, 3.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} host cores{}", c.hostCPUs, c.lastPID ? ", last process ID" : ""));
    TempDir proc, cgroup;
    testing::MakeCgroupV2(cgroup.path(), "400000 100000\n");
    std::string cpuinfo;
    for (int i = 0; i < c.hostCPUs; i++) cpuinfo += fmt::format("processor\t: {}\nmodel name\t: fixture\n\n", i);
    WriteFixture(proc.path() / "cpuinfo", cpuinfo);
    fs::create_symlink("100", proc.path() / "self");
    std::map<pid_t, pid_t> parents = {{1, 0}, {100, 50}, {101, 100}, {102, 101}, {200, 1}};
    uint64_t ticks = 0, busy = 0, total = 0;
    int lastPID = 150;
    auto write = [&] {
      if (c.lastPID) WriteFixture(proc.path() / "sys/kernel/ns_last_pid", fmt::format("{}\n", lastPID));
      for (const auto& [pid, ppid] : parents)
        WriteFixture(proc.path() / std::to_string(pid) / "stat",
                     fmt::format("{} (p {}) S {} 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 {} 0 0\n", pid, pid, ppid, ticks,
                                 pid));
      WriteFixture(proc.path() / "stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 0 0 0 0\n", busy, total - busy));
    };
    write();
    std::vector<std::map<pid_t, double>> usages;
    std::vector<double> idles;
    CPUStatsOptions options;
    options.proc_root = proc.str();
    options.cgroup_root = cgroup.str();
    options.interval = std::chrono::milliseconds(20);
    std::mutex mu;
    auto stats = CPUStats::NewProcCPUStats(
        [&](double idle, const std::map<pid_t, double>& usage) {
          std::scoped_lock lock(mu);
          const size_t n = usages.size();
          usages.push_back(usage);
          idles.push_back(idle);
          if (n >= 4) return;
          if (n == 0) parents[200] = 100;  // unseen: 200 is known to be outside
          if (n == 2) {
            parents.erase(200);
            fs::remove_all(proc.path() / "200");
          }
          if (n == 3) {
            parents[200] = 100;  // a new process under the old ID, in the tree
            lastPID = 200;
          }
          ticks += 10;
          busy += 100;
          total += 100 * static_cast<uint64_t>(c.hostCPUs);
          write();
        },
        options);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::scoped_lock lock(mu);
      return usages.size() >= 5;
    }, std::chrono::seconds(30)));
    stats->reset();
    for (size_t i = 1; i <= 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(usages[i].size(), 2u);
      EXPECT_NEAR(usages[i][100], 0.1, 1e-9);
      EXPECT_NEAR(usages[i][101], 0.2, 1e-9);  // the grandchild is charged to its top-level child
      EXPECT_NEAR(idles[i], c.idle, 1e-9);
    }
    EXPECT_EQ(usages[4].count(200), 1u);
  }
}

// A child that keeps a grandchild busy: all of it is charged to the child, none to the idle one.
TEST(CPUStatsSampler, ChargesProcessTreesToTheirTopLevelChild) {
  std::mutex mu;
  std::map<pid_t, double> last;
  int samples = 0;
  CPUStatsOptions options;
  options.interval = std::chrono::milliseconds(500);
  auto stats = CPUStats::NewProcCPUStats(
      [&](double, const std::map<pid_t, double>& usage) {
        std::scoped_lock lock(mu);
        last = usage;
        samples++;
      },
      options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  auto busy = ChildProcess::Spawn({{"sh", "-c", "sh -c 'while :; do :; done' & wait"}, {}, "", "", "", true});
  ASSERT_TRUE(busy.ok()) << busy.error().text();
  auto idle = ChildProcess::Spawn({{"sleep", "30"}});
  ASSERT_TRUE(idle.ok());
  const pid_t busyPid = busy->pid(), idlePid = idle->pid();
  bool charged = testing::WaitUntil(
      [&] {
        std::scoped_lock lock(mu);
        auto it = last.find(busyPid);
        // How much of a core the loop gets depends on the machine's other work; any share of it
        // charged to the child shows the tree was followed.
        return samples >= 3 && it != last.end() && it->second > 0.05;
      },
      std::chrono::seconds(30));
  std::scoped_lock lock(mu);
  EXPECT_TRUE(charged) << "busy tree charged " << (last.count(busyPid) ? last[busyPid] : 0.0);
  EXPECT_LT(last.count(idlePid) ? last[idlePid] : 0.0, 0.1);
  EXPECT_LT((*stats)->GetCPUIdle(), (*stats)->NumCPU());
  busy->Signal(SIGKILL);
}

// Pinned to one core of a larger host, the sampler's core count is 1; a busy process elsewhere on the
// host (an orphan on another core, outside our tree) uses that core's worth but is not charged
// against ours, which would read as more than all of our core in use.
TEST(CPUStatsSampler, ShareOfTheHostCountsOnlyItsOwnTree) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; i++)
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two cores";

  // Threads inherit the mask of the thread that makes them: the sampler's thread and children too.
  struct Pin {
    cpu_set_t saved;
    ~Pin() { sched_setaffinity(0, sizeof saved, &saved); }
  } pin{all};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[0], &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

  TempDir dir;
  const std::string pidFile = dir.str() + "/orphan.pid";
  struct Orphan {
    std::string pidFile;
    ~Orphan() {
      std::ifstream in(pidFile);
      pid_t pid = 0;
      if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
    }
  } orphan{pidFile};
  auto spawn = ChildProcess::Spawn({{"sh", "-c",
                                     fmt::format("taskset -c {} sh -c 'echo $$ > {}; while :; do :; done' &", cpus[1],
                                                 pidFile)}});
  ASSERT_TRUE(spawn.ok()) << spawn.error().text();
  ASSERT_TRUE(spawn->Wait(std::chrono::seconds(5)));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, std::chrono::seconds(5)));

  pid_t orphanPid = 0;
  {
    std::ifstream in(pidFile);
    ASSERT_TRUE(in >> orphanPid);
  }
  // The orphan's own CPU time in clock ticks, read as the kernel keeps it.
  auto orphanTicks = [orphanPid] {
    std::ifstream in("/proc/" + std::to_string(orphanPid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
      if (i >= 14) ticks += std::stoull(field);
    return ticks;
  };

  std::mutex mu;
  std::vector<std::pair<double, bool>> samples;  // (idle, the orphan in the usage map)
  std::vector<uint64_t> ticks;                   // the orphan's CPU time at each sample
  CPUStatsOptions options;
  options.interval = std::chrono::milliseconds(400);
  auto stats = CPUStats::NewProcCPUStats(
      [&](double idle, const std::map<pid_t, double>& usage) {
        std::scoped_lock lock(mu);
        samples.emplace_back(idle, usage.count(orphanPid) > 0);
        ticks.push_back(orphanTicks());
      },
      options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  ASSERT_EQ((*stats)->NumCPU(), 1);
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::scoped_lock lock(mu);
    return samples.size() >= 5;
  }, std::chrono::seconds(30)));
  std::scoped_lock lock(mu);
  // The first sample has no previous one to measure against. The orphan may share its core with
  // other work; it ran meanwhile, and none of it is charged against our core.
  EXPECT_GT(ticks.back(), ticks.front()) << "the orphan did not run";
  for (size_t i = 1; i < samples.size(); i++) {
    EXPECT_FALSE(samples[i].second) << "sample " << i;
    EXPECT_GT(samples[i].first, 0.8) << "sample " << i;
  }
}

}  // namespace
}  // namespace tolvar::stats
