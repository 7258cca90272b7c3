// The claim path at fleet scale: for each fleet size, N real tolvar service processes of one cluster
// on a fresh redis-server, and a stand-in media server sending StartTolvar requests at a fixed rate
// (open loop: request i goes out at i / rate whatever the earlier ones do). Every row runs in the
// same process, so the table shows how the cost grows with the fleet.
//
// What is measured: the stand-in's IOInfo refuses each job's registration (CreateTolvar), so the
// chosen node answers its start with that refusal before any handler is launched. Each request
// thus takes the whole claim path as a real start does (affinity and CPU admission on every node,
// one claim per node that can take it, the client's selection window, the choice, AcceptRequest,
// validation, the registration round trip, the release of the reservation, the answer) and nothing
// of media. The node stays idle, so every node claims every request: the largest claim traffic.
//
// Printed per size: median and p99 time from request to answer; claims per request; duplicates (a
// second answer, a second choice, a second registration of one job, or an answer by a node other
// than the chosen one) and lost requests (no answer from the chosen node) - goal 0 for both;
// PUBLISH commands per request and Redis CPU per request from /proc of the redis-server (idle
// rate measured before and taken off), and the fleet's own CPU per request the same way.
//
//   fleet_claim_bench [--nodes 5,50] [--requests 2000] [--rate 50] [--check]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/redis_connect.h"
#include "config/service_config.h"
#include "fleet.h"
#include "types/tasks.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;
using namespace tolvar::fleetbench;

constexpr char kClusterID[] = "fleet";
// Starts in flight at once; beyond it the schedule slips (reported as the achieved rate).
constexpr size_t kSenders = 128;
// Late claims and answers still arriving after the last call returned.
constexpr auto kSettle = 1500ms;

struct Flags {
  std::vector<int> nodes{5, 50};
  int requests = 2000;
  double rate = 50;
  int timeoutMs = 10000;
  int windowMs = 1000;
  int startMs = 0;
  double cpuCost = 0;  // 0: the default costs
  int clusterMasters = 0;
  double idleSeconds = 3;
  std::string tolvar = TOLVAR_EXECUTABLE;
  bool check = false;
};

struct Row {
  int nodes = 0;
  int requests = 0;
  double achievedRate = 0;
  double medianMs = 0, p99Ms = 0, maxMs = 0;
  double claimsPerRequest = 0;
  double lateClaimsPerRequest = 0;
  int duplicates = 0;
  int lost = 0;
  int answeringNodes = 0;
  double topNodeShare = 0;
  double publishesPerRequest = 0;
  double redisUsPerRequest = 0;
  double redisBusy = 0;    // share of one core during the run, all servers
  double busiestBusy = 0;  // the same for the busiest server (a cluster's)
  double fleetUsPerRequest = 0;
  double fleetIdleCores = 0;
  std::map<std::string, int> errors;  // what lost requests got instead, by text
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Sends every request on its schedule; `rate` is the rate at which the calls really began (lower
// than asked only when every sender was busy).
std::vector<StartOutcome> sendAll(StandIn& standIn, const Flags& flags, int fleetSize, double& rate) {
  std::vector<StartOutcome> outcomes(static_cast<size_t>(flags.requests));
  std::vector<Clock::time_point> began(static_cast<size_t>(flags.requests));
  WorkerPool senders("claim-senders", kSenders, static_cast<size_t>(flags.requests));
  const auto t0 = Clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / flags.rate);
  for (int i = 0; i < flags.requests; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(interval * i));
    senders.Submit([&, i] {
      began[static_cast<size_t>(i)] = Clock::now();
      outcomes[static_cast<size_t>(i)] = standIn.Start(fmt::format("TV_claim{}_{}", fleetSize, i),
                                                       std::chrono::milliseconds(flags.timeoutMs));
    });
  }
  senders.Drain();
  senders.Close();
  const auto [first, last] = std::minmax_element(began.begin(), began.end());
  const double span = std::chrono::duration<double>(*last - *first).count();
  rate = flags.requests > 1 && span > 0 ? (flags.requests - 1) / span : flags.rate;
  return outcomes;
}

// Duplicates and lost requests, claims per request and the answering nodes, from what the
// stand-in saw and what each call returned.
void tally(Row& row, StandIn& standIn, const std::vector<StartOutcome>& outcomes) {
  std::vector<double> ms;
  for (const auto& o : outcomes) {
    ms.push_back(o.ms);
    if (!o.answered) {
      row.lost++;
      row.errors[o.error]++;
    }
  }
  row.medianMs = percentile(ms, 0.5);
  row.p99Ms = percentile(ms, 0.99);
  row.maxMs = percentile(ms, 1);
  long claims = 0, late = 0;
  std::map<std::string, int> answersBy;
  for (const auto& [id, t] : standIn.Traces()) {
    claims += t.claims;
    late += t.claimsAfterChoice;
    if (t.answers > 1 || t.choices > 1 || t.claims > static_cast<int>(t.claimants.size()) ||
        (t.answers == 1 && t.answeredBy != t.chosen))
      row.duplicates++;
    if (t.answers > 0) answersBy[t.answeredBy]++;
  }
  for (const auto& [id, n] : standIn.Registrations())
    if (n > 1) row.duplicates++;
  row.claimsPerRequest = static_cast<double>(claims) / row.requests;
  row.lateClaimsPerRequest = static_cast<double>(late) / row.requests;
  row.answeringNodes = static_cast<int>(answersBy.size());
  int top = 0;
  for (const auto& [_, n] : answersBy) top = std::max(top, n);
  row.topNodeShare = static_cast<double>(top) / row.requests;
}

Result<Row> runFleet(int nodes, const Flags& flags) {
  TOLVAR_ASSIGN_OR_RETURN(auto redisPeer, RedisPeer::Start(flags.clusterMasters));
  TOLVAR_ASSIGN_OR_RETURN(auto redis, bus::NewRedisClient(redisPeer->Config()));
  auto bus = bus::MessageBus::New(redis);
  struct CloseBus {
    std::shared_ptr<bus::MessageBus>& bus;
    ~CloseBus() { bus->Close(); }
  } closeBus{bus};
  TOLVAR_ASSIGN_OR_RETURN(auto standIn, StandIn::New(bus, kClusterID, std::chrono::milliseconds(flags.windowMs),
                                                      std::chrono::milliseconds(flags.startMs)));
  std::string costs;
  if (flags.cpuCost > 0) {
    const std::string c = std::to_string(flags.cpuCost);
    costs = "cpu_cost:\n  max_cpu_utilization: 1\n";
    for (const char* kind : {"web", "audio_web", "room_composite", "audio_room_composite", "participant",
                             "track_composite", "track"})
      costs += std::string("  ") + kind + "_cpu_cost: " + c + "\n";
  }
  Fleet fleet(nodes, redisPeer->NodeYAML() + costs, kClusterID, flags.tolvar);
  TOLVAR_RETURN_IF_ERROR(fleet.WaitReady(60s));

  // Warm-up, not counted: connections and first-use paths of every node.
  for (int i = 0; i < 3; ++i) (void)standIn->Start(fmt::format("TV_warm{}_{}", nodes, i), 10s);
  std::this_thread::sleep_for(kSettle);

  Row row;
  row.nodes = nodes;
  row.requests = flags.requests;
  const double idleRedis0 = redisPeer->CPUSeconds(), idleFleet0 = fleet.CPUSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(flags.idleSeconds));
  const double idleRedisRate = (redisPeer->CPUSeconds() - idleRedis0) / flags.idleSeconds;
  const double idleFleetRate = (fleet.CPUSeconds() - idleFleet0) / flags.idleSeconds;
  row.fleetIdleCores = idleFleetRate;

  standIn->Reset();
  const long publishes0 = redisPeer->Publishes();
  const std::vector<double> each0 = redisPeer->CPUSecondsEach();
  const double redis0 = redisPeer->CPUSeconds(), fleet0 = fleet.CPUSeconds();
  const auto start = Clock::now();
  auto outcomes = sendAll(*standIn, flags, nodes, row.achievedRate);
  std::this_thread::sleep_for(kSettle);
  const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double redisCPU = redisPeer->CPUSeconds() - redis0 - idleRedisRate * runSeconds;
  const double fleetCPU = fleet.CPUSeconds() - fleet0 - idleFleetRate * runSeconds;
  const long publishes = redisPeer->Publishes() - publishes0;

  row.redisUsPerRequest = std::max(0.0, redisCPU) * 1e6 / flags.requests;
  row.redisBusy = (redisPeer->CPUSeconds() - redis0) / runSeconds;
  const std::vector<double> each1 = redisPeer->CPUSecondsEach();
  for (size_t i = 0; i < each0.size() && i < each1.size(); ++i)
    row.busiestBusy = std::max(row.busiestBusy, (each1[i] - each0[i]) / runSeconds);
  row.fleetUsPerRequest = std::max(0.0, fleetCPU) * 1e6 / flags.requests;
  row.publishesPerRequest = static_cast<double>(publishes) / flags.requests;
  tally(row, *standIn, outcomes);
  return row;
}

void printRows(const std::vector<Row>& rows) {
  std::printf(
      "\n%5s %8s %7s %9s %9s %9s %8s %8s %6s %5s %10s %9s %10s %7s %8s %11s %9s\n", "nodes", "requests", "rate/s",
      "median ms", "p99 ms", "max ms", "claims/r", "late/r", "dup", "lost", "answering", "top node", "publish/r",
      "redis", "busiest", "redis us/r", "fleet us/r");
  for (const auto& r : rows)
    std::printf("%5d %8d %7.1f %9.1f %9.1f %9.1f %8.2f %8.2f %6d %5d %10d %8.0f%% %10.1f %6.1f%% %7.1f%% %11.1f %10.0f\n",
                r.nodes, r.requests, r.achievedRate, r.medianMs, r.p99Ms, r.maxMs, r.claimsPerRequest,
                r.lateClaimsPerRequest, r.duplicates, r.lost, r.answeringNodes, r.topNodeShare * 100,
                r.publishesPerRequest, r.redisBusy * 100, r.busiestBusy * 100, r.redisUsPerRequest,
                r.fleetUsPerRequest);
  for (const auto& r : rows) {
    std::printf("%d nodes: fleet idle %.2f cores (CPU samplers), taken off the fleet's figure\n", r.nodes,
                r.fleetIdleCores);
    for (const auto& [text, n] : r.errors) std::printf("  %d lost: %s\n", n, text.c_str());
  }
  if (rows.size() >= 2) {
    const Row& a = rows.front();
    const Row& b = rows.back();
    const double scale = static_cast<double>(b.nodes) / a.nodes;
    std::printf("%d nodes against %d (x%.0f): claims/request x%.2f, Redis CPU/request x%.2f, median x%.2f, p99 x%.2f\n",
                b.nodes, a.nodes, scale, b.claimsPerRequest / std::max(a.claimsPerRequest, 1e-9),
                b.redisUsPerRequest / std::max(a.redisUsPerRequest, 1e-9), b.medianMs / std::max(a.medianMs, 1e-9),
                b.p99Ms / std::max(a.p99Ms, 1e-9));
  }
  std::printf(
      "claims/r: claims per request; late/r: claims that reached Redis after the choice; dup and lost: goal 0;\n"
      "answering: nodes that answered any request; top node: share of the busiest one; redis: CPU of all Redis servers\n"
      "during the run (share of one core), busiest: of the busiest one; us/r: CPU microseconds per request, idle rate\n"
      "taken off.\n");
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app{"Claim path of a fleet of tolvar services on one Redis", "fleet_claim_bench"};
  app.add_option("--nodes", flags.nodes, "fleet sizes, one row each")->delimiter(',');
  app.add_option("--requests", flags.requests, "start requests per fleet size")->check(CLI::PositiveNumber);
  app.add_option("--rate", flags.rate, "start requests per second")->check(CLI::PositiveNumber);
  app.add_option("--timeout-ms", flags.timeoutMs, "each start's time-out")->check(CLI::PositiveNumber);
  app.add_option("--selection-window-ms", flags.windowMs, "the stand-in's selection window")
      ->check(CLI::PositiveNumber);
  app.add_option("--start-ms", flags.startMs,
                 "how long the chosen node's start takes (its registration is answered that late), as a launch would");
  app.add_option("--cpu-cost", flags.cpuCost,
                 "every job kind costs this much CPU, at a utilization limit of 1 (default: the service's costs); "
                 "on a busy machine the default costs make admission refuse starts")
      ->check(CLI::PositiveNumber);
  app.add_option("--cluster-masters", flags.clusterMasters,
                 "run each fleet on a Redis Cluster of this many masters instead of one redis-server");
  app.add_option("--idle-seconds", flags.idleSeconds, "idle CPU measured before each run")->check(CLI::PositiveNumber);
  app.add_option("--tolvar", flags.tolvar, "the tolvar executable");
  app.add_flag("--check", flags.check, "exit 1 when any request was lost or handled twice");
  CLI11_PARSE(app, argc, argv);

  std::vector<Row> rows;
  for (int n : flags.nodes) {
    if (n <= 0) continue;
    std::printf("fleet of %d nodes: %d start requests at %.0f/s ...\n", n, flags.requests, flags.rate);
    std::fflush(stdout);
    auto row = runFleet(n, flags);
    if (!row.ok()) {
      std::fprintf(stderr, "fleet of %d nodes: %s\n", n, row.error().text().c_str());
      return 1;
    }
    rows.push_back(std::move(row).value());
  }
  printRows(rows);
  if (flags.check)
    for (const auto& r : rows)
      if (r.duplicates > 0 || r.lost > 0) return 1;
  return 0;
}
