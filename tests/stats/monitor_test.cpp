// The CPU monitor: admission and reservations against the real process table with real child
// processes, the overload rule killing a real CPU burner, the rule's counting on chosen samples,
// the cgroup limit as the node's total, and the monitor's metrics.
#include "stats/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "cgroup_fixture.h"
#include "promtool.h"
#include "support/support.h"
#include "types/tolvar_errors.h"

namespace tolvar::stats {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class TestService : public Service {
 public:
  bool IsDisabled() const override { return disabled.load(); }
  void KillProcess(const std::string& tolvarID, double maxUsage) override {
    std::scoped_lock lock(mu);
    kills.emplace_back(tolvarID, ErrCPUExhausted(maxUsage).text());
    if (onKill) onKill(tolvarID);
  }
  std::vector<std::pair<std::string, std::string>> Kills() {
    std::scoped_lock lock(mu);
    return kills;
  }
  std::atomic<bool> disabled{false};
  std::function<void(const std::string&)> onKill;

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> kills;
};

rpc::StartTolvarRequest trackComposite(const std::string& id) {
  rpc::StartTolvarRequest r;
  r.set_tolvar_id(id);
  r.mutable_track_composite()->set_room_name("room");
  return r;
}

ChildProcess spawn(const std::string& script) {
  auto c = ChildProcess::Spawn({{"sh", "-c", script}, {}, "", "", "", true});
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

constexpr char kBurn[] = "while :; do :; done";

TEST(Monitor, TwoJobsFitAThirdDoesNotAndEndsReleaseReservations) {
  TestService svc;
  config::ServiceConfig conf;
  conf.nodeid = "NE_admission";
  conf.cluster_id = "c1";
  conf.cpu_cost.max_cpu_utilization = 0.8;
  const double cores = LogicalCPUCount();
  // Idle node: all cores; then 0.8 x cores - 0.35 x cores >= 0.35 x cores; a third: 0.1 x cores left.
  conf.cpu_cost.track_composite_cpu_cost = 0.35 * cores;
  auto m = Monitor::New(conf, &svc);
  ASSERT_TRUE(m.ok()) << m.error().text();
  Monitor& mon = **m;

  ChildProcess a = spawn("sleep 60"), b = spawn("sleep 60");
  auto ra = trackComposite("TV_a"), rb = trackComposite("TV_b"), rc = trackComposite("TV_c");
  ASSERT_TRUE(mon.CanAcceptRequest(ra));
  ASSERT_TRUE(mon.AcceptRequest(ra).ok());
  mon.TolvarStarted(ra);
  mon.UpdatePID("TV_a", a.pid());
  ASSERT_TRUE(mon.CanAcceptRequest(rb));
  ASSERT_TRUE(mon.AcceptRequest(rb).ok());
  mon.TolvarStarted(rb);
  mon.UpdatePID("TV_b", b.pid());
  std::this_thread::sleep_for(1500ms);  // real samples of the two sleeping handlers
  EXPECT_FALSE(mon.CanAcceptRequest(rc));
  auto refused = mon.AcceptRequest(rc);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNotEnoughCPU));
  EXPECT_EQ(refused.error().code(), code::kUnavailable);

  // The end of one job frees its reservation.
  a.Stop();
  auto [avg, peak] = mon.TolvarEnded(ra);
  EXPECT_GE(avg, 0);
  EXPECT_GE(peak, 0);
  ASSERT_TRUE(mon.AcceptRequest(rc).ok());
  EXPECT_FALSE(mon.CanAcceptRequest(trackComposite("TV_d")));
  // So does an abort before the process ran.
  mon.TolvarAborted(rc);
  EXPECT_TRUE(mon.CanAcceptRequest(trackComposite("TV_d")));
  mon.TolvarEnded(rb);
  EXPECT_DOUBLE_EQ(mon.GetAvailableCPU(), cores);
}

TEST(Monitor, EndedJobReportsAverageAndPeakOfItsProcess) {
  TestService svc;
  config::ServiceConfig conf;
  conf.nodeid = "NE_ended";
  auto m = Monitor::New(conf, &svc);
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto req = trackComposite("TV_burn");
  ASSERT_TRUE((*m)->AcceptRequest(req).ok());
  // The busy shell is a child of `timeout`: the job's figures are those of the whole tree.
  ChildProcess burner = spawn("exec timeout 3 sh -c 'while :; do :; done'");
  (*m)->UpdatePID("TV_burn", burner.pid());
  ASSERT_TRUE(burner.Wait(testing::ScaledTimeout(60s)).has_value());
  auto [avg, peak] = (*m)->TolvarEnded(req);
  // How much of a core the burner got depends on the machine's other work; that it was charged at
  // all shows the grandchild counted.
  EXPECT_GT(avg, 0);
  EXPECT_GT(peak, 0);
  EXPECT_GE(peak, avg);
  // A job that never had a process has no figures.
  auto none = trackComposite("TV_none");
  ASSERT_TRUE((*m)->AcceptRequest(none).ok());
  EXPECT_EQ((*m)->TolvarEnded(none), std::make_pair(0.0, 0.0));
}

// A node limited by its cgroup to a twentieth of a core: a burner beyond its reservation, next to a
// second job, is killed after the overload rule; the monitor goes on and kills the next offender
// too. The quota is that small so the burner overloads it even when other work on a busy machine
// leaves it a small share of a core: only the test's own process tree is measured against it.
TEST(Monitor, OverloadKillsTheJobFurthestBeyondItsReservation) {
  TempDir cgroup;
  testing::MakeCgroupV2(cgroup.path(), "5000 100000\n");
  TestService svc;
  config::ServiceConfig conf;
  conf.nodeid = "NE_overload";
  conf.cpu_cost.track_composite_cpu_cost = 0.01;
  MonitorOptions options;
  options.cpu.cgroup_root = cgroup.str();
  auto m = Monitor::New(conf, &svc, options);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_DOUBLE_EQ((*m)->NumCPU(), 0.05);

  std::map<std::string, ChildProcess> procs;
  std::mutex procsMu;
  svc.onKill = [&](const std::string& id) {
    std::scoped_lock lock(procsMu);
    if (auto it = procs.find(id); it != procs.end()) it->second.Signal(SIGKILL);
  };
  auto start = [&](const std::string& id, const std::string& script) {
    auto req = trackComposite(id);
    // The first job is taken on the idle node; the others are bound directly: admission is not
    // what this test is about.
    (void)(*m)->AcceptRequest(req);
    std::scoped_lock lock(procsMu);
    auto [it, _] = procs.emplace(id, spawn(script));
    (*m)->UpdatePID(id, it->second.pid());
  };
  start("TV_burner", kBurn);
  start("TV_quiet", "sleep 120");
  ASSERT_TRUE(testing::WaitUntil([&] { return !svc.Kills().empty(); }, 60s));
  auto kills = svc.Kills();
  EXPECT_EQ(kills[0].first, "TV_burner");
  EXPECT_EQ(kills[0].second.rfind("CPU exhausted: ", 0), 0u) << kills[0].second;
  EXPECT_NE(kills[0].second.find(" cores used"), std::string::npos);
  (*m)->TolvarEnded(trackComposite("TV_burner"));

  start("TV_burner2", kBurn);
  ASSERT_TRUE(testing::WaitUntil([&] { return svc.Kills().size() >= 2; }, 60s));
  EXPECT_EQ(svc.Kills()[1].first, "TV_burner2");
  std::scoped_lock lock(procsMu);
  for (auto& [_, p] : procs) p.Signal(SIGKILL);
}

// The rule itself on chosen samples (the real sampler is parked with a long interval).
TEST(Monitor, OverloadRuleCountsConsecutiveSamples) {
  struct Case {
    const char* name;
    double maxUtil;
    int jobs;
    std::vector<std::pair<int, double>> runs;  // (samples, load)
    bool kill;
  } cases[] = {
      {"ten overloaded samples with two jobs", 0.8, 2, {{10, 1.0}}, true},
      {"nine, a normal one, nine", 0.8, 2, {{9, 1.0}, {1, 0.5}, {9, 1.0}}, false},
      {"one job is never killed", 0.8, 1, {{15, 1.0}}, false},
      {"0.98 gives the threshold 0.99: below", 0.98, 2, {{12, 0.985}}, false},
      {"0.98 gives the threshold 0.99: above", 0.98, 2, {{10, 0.995}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cgroup;
    testing::MakeCgroupV2(cgroup.path(), "400000 100000\n");
    TestService svc;
    config::ServiceConfig conf;
    conf.nodeid = "NE_rule";
    conf.cpu_cost.max_cpu_utilization = c.maxUtil;
    conf.cpu_cost.track_composite_cpu_cost = 0.5;
    MonitorOptions options;
    options.cpu.cgroup_root = cgroup.str();
    options.cpu.interval = std::chrono::hours(1);
    auto m = Monitor::New(conf, &svc, options);
    ASSERT_TRUE(m.ok()) << m.error().text();
    std::map<pid_t, double> usage;
    for (int j = 0; j < c.jobs; j++) {
      std::string id = "TV_" + std::to_string(j);
      ASSERT_TRUE((*m)->AcceptRequest(trackComposite(id)).ok());
      (*m)->UpdatePID(id, 4000000 + j);
      usage[4000000 + j] = j == 0 ? 0.4 : 1.25;  // job 1 is 0.75 beyond its 0.5
    }
    for (const auto& [n, load] : c.runs)
      for (int i = 0; i < n; i++) (*m)->HandleSample(4 * (1 - load), usage);
    auto kills = svc.Kills();
    if (!c.kill) {
      EXPECT_TRUE(kills.empty());
      continue;
    }
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].first, "TV_1");
    EXPECT_EQ(kills[0].second, "CPU exhausted: 1.25 cores used");
  }
}

TEST(Monitor, ReservationHoldAndMeasuredUseAndCgroupTotal) {
  TempDir cgroup;
  testing::MakeCgroupV2(cgroup.path(), "400000 100000\n");
  TestService svc;
  config::ServiceConfig conf;
  conf.nodeid = "NE_hold";
  conf.cpu_cost.track_composite_cpu_cost = 1;
  MonitorOptions options;
  options.cpu.cgroup_root = cgroup.str();
  options.cpu.interval = std::chrono::hours(1);
  options.cpuHoldDuration = 300ms;
  auto m = Monitor::New(conf, &svc, options);
  ASSERT_TRUE(m.ok()) << m.error().text();
  Monitor& mon = **m;
  EXPECT_DOUBLE_EQ(mon.NumCPU(), 4);  // the cgroup limit, not the machine
  EXPECT_DOUBLE_EQ(mon.GetAvailableCPU(), 4);
  ASSERT_TRUE(mon.AcceptRequest(trackComposite("TV_a")).ok());
  EXPECT_DOUBLE_EQ(mon.GetAvailableCPU(), 0.8 * 4 - 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_DOUBLE_EQ(mon.GetAvailableCPU(), 0.8 * 4);  // never measured: the hold ran out
  mon.UpdatePID("TV_a", 4100000);
  mon.HandleSample(1, {{4100000, 3.0}});  // beyond its cost: charged what it uses
  EXPECT_DOUBLE_EQ(mon.GetAvailableCPU(), 0.8 * 4 - 3);
  mon.HandleSample(4, {});  // idle for a second
  EXPECT_DOUBLE_EQ(mon.GetAvailableCPU(), 0.8 * 4);
  auto [avg, peak] = mon.TolvarEnded(trackComposite("TV_a"));
  EXPECT_DOUBLE_EQ(avg, 1.5);
  EXPECT_DOUBLE_EQ(peak, 3);
}

// Learned costs on chosen samples (the real sampler is parked): a kind costs its static figure
// until enough jobs were measured past their start-up, then the highest peak of its latest jobs
// within its bounds, held for each job's life; admission fills the node by it.
TEST(Monitor, LearnedCostReplacesTheStaticOneAfterEnoughJobs) {
  struct Case {
    const char* name;
    bool enabled;
    // Per finished job, its samples in order (the first two are its start-up).
    std::vector<std::vector<double>> jobs;
    double cost;   // track-composite cost after them
    int admitted;  // with a learned cost: track-composite jobs the 4-core node then takes at once
  } cases[] = {
      {"no job yet: the static cost", true, {}, 1, 0},
      {"one job is not enough", true, {{3, 2.5, 0.4, 0.5, 0.45}}, 1, 0},
      {"start-up peaks left out, highest later peak", true, {{3, 2.5, 0.4, 0.5, 0.45}, {2, 2, 0.3, 0.35, 0.3}}, 0.5, 6},
      {"a job too short to count", true, {{3, 2.5, 0.4, 0.5, 0.45}, {0.1, 0.1, 0.7, 0.7}}, 1, 0},
      {"the window forgets older jobs", true,
       {{3, 2.5, 0.8, 0.8, 0.8}, {1, 1, 0.3, 0.3, 0.3}, {1, 1, 0.3, 0.45, 0.3}, {1, 1, 0.2, 0.3, 0.3}}, 0.45, 7},
      {"below the lower bound", true, {{1, 1, 0.05, 0.05, 0.05}, {1, 1, 0.05, 0.1, 0.05}}, 0.3, 10},
      {"above the upper bound", true, {{1, 1, 3, 3, 3}, {1, 1, 2.5, 2.5, 2.5}}, 0.9, 3},
      {"learning off", false, {{3, 2.5, 0.4, 0.5, 0.45}, {2, 2, 0.3, 0.35, 0.3}}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cgroup;
    testing::MakeCgroupV2(cgroup.path(), "400000 100000\n");
    TestService svc;
    config::ServiceConfig conf;
    conf.nodeid = "NE_learned";
    conf.cluster_id = "cl";
    auto& cost = conf.cpu_cost;
    cost.track_composite_cpu_cost = 1;
    cost.learned.enabled = c.enabled;
    cost.learned.jobs = 2;
    cost.learned.window = 3;
    cost.learned.warmup = 2s;  // two samples
    cost.learned.min = {{"track_composite", 0.3}};
    cost.learned.max = {{"track_composite", 0.9}};
    MonitorOptions options;
    options.cpu.cgroup_root = cgroup.str();
    options.cpu.interval = std::chrono::hours(1);
    options.cpuHoldDuration = 1ms;
    auto m = Monitor::New(conf, &svc, options);
    ASSERT_TRUE(m.ok()) << m.error().text();
    Monitor& mon = **m;

    pid_t pid = 4200000;
    for (const auto& samples : c.jobs) {
      const std::string id = "TV_" + std::to_string(pid);
      ASSERT_TRUE(mon.AcceptRequest(trackComposite(id)).ok());
      mon.UpdatePID(id, pid);
      for (double v : samples) mon.HandleSample(4 - v, {{pid, v}});
      mon.TolvarEnded(trackComposite(id));
      pid++;
    }
    EXPECT_DOUBLE_EQ(mon.Cost(trackComposite("TV_next")), c.cost);
    // A kind never seen keeps its static cost.
    rpc::StartTolvarRequest track;
    track.set_tolvar_id("TV_track");
    track.mutable_track();
    EXPECT_DOUBLE_EQ(mon.Cost(track), 0.5);
    EXPECT_NE(GatherText().find(fmt::format(
                  "orvanta_tolvar_cpu_cost{{cluster_id=\"cl\",kind=\"track_composite\",node_id=\"NE_learned\"}} {}\n",
                  c.cost)),
              std::string::npos)
        << GatherText();

    // Jobs that each use a tenth of a core once running. A learned reservation is held for the
    // job's life: the node fills to its cost, whatever the jobs use. A static one is held for its
    // hold only (1 ms here), then the job is charged what it uses.
    std::map<pid_t, double> usage;
    if (c.admitted == 0) {
      ASSERT_TRUE(mon.AcceptRequest(trackComposite("TV_static")).ok());
      mon.UpdatePID("TV_static", pid);
      std::this_thread::sleep_for(2ms);
      mon.HandleSample(4 - 0.1, {{pid, 0.1}});
      EXPECT_NEAR(mon.GetAvailableCPU(), 0.8 * 4 - 0.1, 1e-9);
      continue;
    }
    int admitted = 0;
    for (int i = 0; i < 40; i++) {
      const std::string id = "TV_fill" + std::to_string(i);
      if (!mon.AcceptRequest(trackComposite(id)).ok()) break;
      mon.UpdatePID(id, pid + i);
      usage[pid + i] = 0.1;
      admitted++;
      std::this_thread::sleep_for(2ms);
      mon.HandleSample(4 - 0.1 * admitted, usage);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_FALSE(mon.CanAcceptRequest(trackComposite("TV_more")));
    EXPECT_NEAR(mon.GetAvailableCPU(), 0.8 * 4 - admitted * c.cost, 1e-9);
  }
}

TEST(Monitor, CheapestCostAboveTheCoresFailsConstruction) {
  TempDir cgroup;
  testing::MakeCgroupV2(cgroup.path(), "100000 100000\n");
  TestService svc;
  config::ServiceConfig conf;
  auto& c = conf.cpu_cost;
  c.room_composite_cpu_cost = c.audio_room_composite_cpu_cost = c.web_cpu_cost = c.audio_web_cpu_cost =
      c.participant_cpu_cost = c.track_composite_cpu_cost = c.track_cpu_cost = 2;
  MonitorOptions options;
  options.cpu.cgroup_root = cgroup.str();
  auto m = Monitor::New(conf, &svc, options);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "not enough cpu");
}

TEST(Monitor, MetricsOfTheNode) {
  TempDir cgroup;
  testing::MakeCgroupV2(cgroup.path(), "400000 100000\n");
  TestService svc;
  config::ServiceConfig conf;
  conf.nodeid = "NE_metrics";
  conf.cluster_id = "cl";
  MonitorOptions options;
  options.cpu.cgroup_root = cgroup.str();
  options.cpu.interval = std::chrono::hours(1);
  auto m = Monitor::New(conf, &svc, options);
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto req = trackComposite("TV_m");
  ASSERT_TRUE((*m)->AcceptRequest(req).ok());
  (*m)->TolvarStarted(req);
  (*m)->HandleSample(1, {});
  std::string text = GatherText();
  const std::string labels = "cluster_id=\"cl\",node_id=\"NE_metrics\"";
  for (const std::string& line :
       {"orvanta_tolvar_available{" + labels + "} 0", "orvanta_tolvar_can_accept_request{" + labels + "} 0",
        "orvanta_tolvar_is_disabled{" + labels + "} 0", "orvanta_node_cpu_load{" + labels + ",node_type=\"TOLVAR\"} 0.75",
        "orvanta_tolvar_requests{" + labels + ",type=\"track_composite\"} 1"}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(testing::PromtoolProblems(text), "") << text;
  svc.disabled = true;
  (*m)->TolvarEnded(req);
  text = GatherText();
  EXPECT_NE(text.find("orvanta_tolvar_is_disabled{" + labels + "} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("orvanta_tolvar_available{" + labels + "} 0"), std::string::npos);
  EXPECT_NE(text.find("orvanta_tolvar_requests{" + labels + ",type=\"track_composite\"} 0"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::stats
