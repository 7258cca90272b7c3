// A fleet on one machine: three tolvar service nodes, each in its own network namespace on a
// bridge of the test's own, with different CPU budgets, sharing one Redis deployment (a cluster of
// three masters with a replica each, or a sentinel-managed master with two replicas). The test
// plays the media server: a stream of short room and web jobs arrives over a minute, each started
// over the bus and stopped after a while, with the room simulator as the room.
//
// What must hold: every job is claimed by exactly one node; no node runs more than its budget and
// no start request is refused while a node has room; every final record arrives. When the Redis
// master serving the bus's subscribers is killed, running jobs complete and report, and start
// requests are claimed again within 5 s of the replica's promotion. When a node is cut off the
// network, the other nodes' jobs go on untouched, the listing is answered by the rest, and the lost
// node's jobs end by themselves and report once the node is back: a status record that cannot be
// sent is kept and retried (status_retry_timeout). Here a session limit of 20 s ends them; without
// one a room job ends when its room client, finding its signalling silent, gives up reconnecting
// (a couple of minutes, which the room client's own tests cover with shorter settings).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "cmd/service_fixture.h"
#include "sim_room.h"
#include "support/redis_peers.h"
#include "support/test_network.h"

namespace tolvar::fleet {
namespace {

using namespace std::chrono_literals;
using namespace tolvar::testing;
using cmdtest::MediaServer;
using Clock = std::chrono::steady_clock;

// The whole test process lives in a network namespace of its own (made before any thread starts),
// where the bridge and every peer's address are private to this run.
const std::string kNoNetwork = EnterPrivateNetwork();

const std::string kClusterID = "fleet";
const std::string kPages = TOLVAR_SOURCE_DIR "/tests/pipeline/source/pages";
// Cores each node sees: every node is pinned to two CPUs, so budgets are the same on any machine.
constexpr double kNodeCores = 2;

bool isFinal(orvanta::TolvarStatus s) {
  return s == orvanta::TOLVAR_COMPLETE || s == orvanta::TOLVAR_FAILED || s == orvanta::TOLVAR_ABORTED ||
         s == orvanta::TOLVAR_LIMIT_REACHED;
}

// Two CPUs of this process's own set for each node: distinct pairs when there are enough.
std::vector<std::string> cpuPairs(int nodes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::vector<std::string> out;
  const bool distinct = cpus.size() >= static_cast<size_t>(2 * nodes);
  for (int n = 0; n < nodes; ++n) {
    size_t a = distinct ? 2 * n : 0;
    out.push_back(fmt::format("{},{}", cpus.at(a), cpus.at(std::min(a + 1, cpus.size() - 1))));
  }
  return out;
}

// One service node: a tolvar service in host `host` of the network, pinned to two CPUs, with a
// budget of `slots` jobs (every job kind costs one slot), and a page server of its own on loopback.
class FleetNode {
 public:
  FleetNode(TestNetwork& net, int host, int slots, const std::string& cpus, const std::string& redisYAML,
            const std::string& roomURL, int pagePort)
      : host_(host), slots_(slots) {
    const double cost = kNodeCores / (slots + 0.5);
    std::string costs;
    for (const char* kind : {"room_composite", "audio_room_composite", "web", "audio_web", "participant",
                             "track_composite", "track"})
      costs += fmt::format("  {}_cpu_cost: {:.4f}\n", kind, cost);
    std::ofstream(dir_.str() + "/config.yaml")
        << redisYAML << "cluster_id: " << kClusterID << "\nhealth_port: 0\ntemplate_port: 0\n"
        << "logging:\n  level: debug\n"
        << "api_key: fleet-key\napi_secret: fleet-secret-for-the-simulated-room\nws_url: " << roomURL << "\n"
        << "session_limits:\n  file_output_max_duration: 20s\n"
        << "cpu_cost:\n  max_cpu_utilization: 1\n" << costs;
    std::filesystem::create_directories(dir_.path() / "tmp");
    auto env = CurrentEnvironment();
    for (const char* name : {"TOLVAR_CONFIG_FILE", "TOLVAR_CONFIG_BODY", "TOLVAR_HANDLER_CONFIG",
                             "TOLVAR_HANDLER_REQUEST"})
      env.erase(name);
    env["TMPDIR"] = (dir_.path() / "tmp").string();

    SpawnOptions pages;
    pages.argv = net.InHost(host, {"python3", "-m", "http.server", std::to_string(pagePort), "--bind", "127.0.0.1",
                                   "--directory", kPages});
    pages.stdout_path = pages.stderr_path = "/dev/null";
    pages.die_with_parent = true;
    if (auto p = ChildProcess::Spawn(pages); p.ok()) pages_ = std::move(p).value();

    SpawnOptions opts;
    opts.argv = net.InHost(host, {"taskset", "-c", cpus, cmdtest::kTolvar, "--config", dir_.str() + "/config.yaml"});
    opts.env = env;
    opts.stdout_path = dir_.str() + "/service.log";
    opts.stderr_path = dir_.str() + "/service.err";
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    EXPECT_TRUE(child.ok());
    if (child.ok()) child_ = std::move(child).value();
  }
  ~FleetNode() {
    // Handlers outlive their service by design; on the way out of a failed test nothing of the
    // node may stay behind.
    if (child_.running())
      for (const auto& p : cmdtest::ProcessesBelow(child_.pid())) kill(p.pid, SIGKILL);
    child_.Stop(10s);
    pages_.Stop();
    // TOLVAR_FLEET_LOGS=DIR keeps every node's log for a look after the run.
    if (const char* keep = std::getenv("TOLVAR_FLEET_LOGS")) {
      std::error_code ec;
      std::filesystem::copy_file(dir_.path() / "service.log", fmt::format("{}/node{}.log", keep, host_),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }

  bool WaitReady() {
    return WaitUntil([&] { return Log().find("service ready") != std::string::npos; }, 20s);
  }
  std::string Log() const { return cmdtest::ReadFile(dir_.str() + "/service.log"); }
  int host() const { return host_; }
  int slots() const { return slots_; }
  // Lines of the log naming `id`.
  std::string LinesOf(const std::string& id) const {
    std::istringstream in(Log());
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find(id) != std::string::npos) out += line + "\n";
    return out;
  }
  // Whether this node started a handler for `id` (a node that claims a start and then fails it, say
  // for want of the media server's answer to its registration, starts none).
  bool Ran(const std::string& id) const {
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);)
      if (line.find("handler launched") != std::string::npos && line.find("\"" + id + "\"") != std::string::npos)
        return true;
    return false;
  }

 private:
  TempDir dir_;
  int host_;
  int slots_;
  ChildProcess pages_;
  ChildProcess child_;
};

// One job of the stream: its request, when it arrives, how long the media server lets it run.
struct Job {
  rpc::StartTolvarRequest req;
  std::chrono::milliseconds at{0};
  std::chrono::milliseconds runFor{0};
  // Filled as the stream runs.
  std::atomic<bool> started{false};
  std::atomic<int> startAttempts{0};
  Clock::time_point firstAttemptAt{};
  std::mutex mu;
  std::vector<std::string> startErrors;
};

// A start request refused while some node has room shows as a second attempt: only a Redis
// outage (from `from` to `to`) may cause one.
void ExpectClaimedAtOnce(const std::vector<std::unique_ptr<Job>>& jobs, Clock::time_point from, Clock::time_point to) {
  for (const auto& job : jobs) {
    if (!job->started || (job->firstAttemptAt >= from - 10s && job->firstAttemptAt <= to)) continue;
    std::scoped_lock lock(job->mu);
    std::string errors;
    for (auto& e : job->startErrors) errors += "\n  " + e;
    EXPECT_EQ(job->startAttempts, 1) << job->req.tolvar_id() << " was refused:" << errors;
  }
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNetwork.empty()) GTEST_SKIP() << "no private network for the fleet: " << kNoNetwork;
    if (!WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
    net_ = std::make_unique<TestNetwork>();
    if (!net_->ok()) GTEST_SKIP() << "cannot build the test network: " << net_->error();
    roomsim::SimConfig sim;
    sim.host = net_->HubAddress();
    sim.room = "fleet-room";
    sim.api_key = "fleet-key";
    sim.api_secret = "fleet-secret-for-the-simulated-room";
    auto room = roomsim::SimRoom::Start(sim);
    ASSERT_TRUE(room.ok()) << room.error().text();
    room_ = std::move(room).value();
    ASSERT_TRUE(room_->Execute("add alice vp8,opus").starts_with("ok"));
    ASSERT_TRUE(room_->Execute("add bob opus").starts_with("ok"));
    pagePort_ = FreePort();
  }

  void TearDown() override {
    hold_ = false;
    for (auto& t : stream_)
      if (t.joinable()) t.join();
    media_.reset();
    if (bus_) bus_->Close();
    nodes_.clear();
    room_.reset();
    net_.reset();
  }

  // The media server's side on `rc`, and three nodes with budgets of 2, 3 and 4 jobs.
  void StartFleet(const config::RedisConfig& rc, const std::string& redisYAML) {
    auto client = bus::NewRedisClient(rc);
    ASSERT_TRUE(client.ok()) << client.error().text();
    bus_ = bus::MessageBus::New(*client);
    media_ = std::make_unique<MediaServer>(bus_, out_.str());
    auto starts = bus::TolvarInternalClient::New(bus_);
    ASSERT_TRUE(starts.ok());
    starts_ = std::move(starts).value();
    auto stops = bus::TolvarHandlerClient::New(bus_);
    ASSERT_TRUE(stops.ok());
    stops_ = std::move(stops).value();
    const auto cpus = cpuPairs(3);
    const int slots[] = {2, 3, 4};
    for (int i = 0; i < 3; ++i) {
      int host = net_->AddHost();
      ASSERT_GE(host, 0) << net_->error();
      nodes_.push_back(std::make_unique<FleetNode>(*net_, host, slots[i], cpus[i], redisYAML, room_->URL(), pagePort_));
    }
    for (auto& n : nodes_) ASSERT_TRUE(n->WaitReady()) << n->Log();
  }

  std::string ID(int n) const { return fmt::format("TV_fleet{}_j{:02d}", getpid(), n); }

  rpc::StartTolvarRequest TrackComposite(const std::string& id, const std::string& who) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    auto* tc = req.mutable_track_composite();
    tc->set_room_name(room_->Config().room);
    tc->set_audio_track_id(room_->TrackSID(who, "opus"));
    tc->add_file_outputs()->set_filepath(out_.str() + "/" + id + ".ogg");
    return req;
  }
  rpc::StartTolvarRequest Track(const std::string& id, const std::string& who) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    auto* t = req.mutable_track();
    t->set_room_name(room_->Config().room);
    t->set_track_id(room_->TrackSID(who, "opus"));
    t->mutable_file()->set_filepath(out_.str() + "/" + id + ".ogg");
    return req;
  }
  rpc::StartTolvarRequest Web(const std::string& id) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    auto* web = req.mutable_web();
    web->set_url(fmt::format("http://127.0.0.1:{}/tone.html", pagePort_));
    auto* f = web->add_file_outputs();
    f->set_file_type(orvanta::MP4);
    f->set_filepath(out_.str() + "/" + id + ".mp4");
    return req;
  }

  bool HasCreate(const std::string& id) {
    for (auto& e : media_->EventsOf(id))
      if (e.method == "CreateTolvar") return true;
    return false;
  }
  std::optional<orvanta::TolvarInfo> Final(const std::string& id) {
    for (auto& e : media_->EventsOf(id))
      if (e.method == "UpdateTolvar" && isFinal(e.info.status())) return e.info;
    return std::nullopt;
  }

  // The media server's handling of one job: start it (again while no node claims it, as during a
  // Redis fail-over), let it run, stop it (again while the stop finds no handler, for a while).
  void RunJob(Job& job, Clock::time_point t0) {
    std::this_thread::sleep_until(t0 + job.at);
    waitWhileHeld();
    const std::string id = job.req.tolvar_id();
    ++starting_;
    const auto giveUp = Clock::now() + ScaledTimeout(45s);
    job.firstAttemptAt = Clock::now();
    while (!job.started && Clock::now() < giveUp) {
      ++job.startAttempts;
      auto res = starts_->StartTolvar(bus::Context::WithTimeout(ScaledTimeout(25s)), kClusterID, job.req);
      if (res.ok()) {
        job.started = true;
        break;
      }
      {
        std::scoped_lock lock(job.mu);
        job.startErrors.push_back(res.error().text());
      }
      // An answer lost on the way back still started the job: its registration says so.
      if (WaitUntil([&] { return HasCreate(id); }, 3s)) {
        job.started = true;
        break;
      }
    }
    --starting_;
    if (!job.started) return;
    std::this_thread::sleep_for(job.runFor);
    waitWhileHeld();
    const auto stopUntil = Clock::now() + ScaledTimeout(15s);
    while (Clock::now() < stopUntil && !Final(id)) {
      orvanta::StopTolvarRequest stop;
      stop.set_tolvar_id(id);
      if (stops_->StopTolvar(bus::Context::WithTimeout(5s), id, stop).ok()) return;
      std::this_thread::sleep_for(500ms);
    }
  }

  // Plays the media server for every job of `jobs_` on threads of its own, from now on.
  Clock::time_point StartStream() {
    const auto t0 = Clock::now();
    for (auto& job : jobs_) stream_.emplace_back([this, t0, j = job.get()] { RunJob(*j, t0); });
    return t0;
  }
  void JoinStream() {
    for (auto& t : stream_) t.join();
    stream_.clear();
  }

  // While held, the media server sends no new start or stop (around a node's cut).
  void waitWhileHeld() {
    while (hold_) std::this_thread::sleep_for(50ms);
  }

  // Node of each job, from the nodes' logs; checks that exactly one node ran it.
  std::map<std::string, int> Placement(const std::vector<std::unique_ptr<Job>>& jobs) {
    std::map<std::string, int> placed;
    for (const auto& job : jobs) {
      const std::string id = job->req.tolvar_id();
      std::vector<int> takers;
      for (size_t n = 0; n < nodes_.size(); ++n)
        if (nodes_[n]->Ran(id)) takers.push_back(static_cast<int>(n));
      std::string lines;
      if (takers.size() != 1) {
        std::scoped_lock lock(job->mu);
        for (auto& e : job->startErrors) lines += "start refused: " + e + "\n";
        for (int n : takers) lines += fmt::format("node {}:\n{}", n, nodes_[n]->LinesOf(id));
      }
      EXPECT_EQ(takers.size(), 1u) << id << " ran on " << takers.size() << " nodes\n" << lines;
      size_t creates = 0;
      for (auto& e : media_->EventsOf(id)) creates += e.method == "CreateTolvar";
      EXPECT_EQ(creates, 1u) << id;
      if (!takers.empty()) placed[id] = takers.front();
    }
    return placed;
  }

  // The most jobs each node ran at once, from the jobs' registration and end times: a lower bound
  // of what its ledger held (reserved from acceptance until the handler has exited).
  std::vector<int> PeakLoad(const std::map<std::string, int>& placed) {
    std::vector<std::vector<std::pair<int64_t, int>>> edges(nodes_.size());
    for (const auto& [id, node] : placed) {
      int64_t from = 0, to = 0;
      for (auto& e : media_->EventsOf(id)) {
        if (e.method == "CreateTolvar") from = e.info.updated_at();
        if (e.method == "UpdateTolvar" && isFinal(e.info.status())) to = e.info.ended_at() ? e.info.ended_at() : e.info.updated_at();
      }
      if (!from || !to) continue;
      edges[node].push_back({from, 1});
      edges[node].push_back({to, -1});
    }
    std::vector<int> peak(nodes_.size(), 0);
    for (size_t n = 0; n < edges.size(); ++n) {
      std::sort(edges[n].begin(), edges[n].end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;  // ends first
      });
      int load = 0;
      for (auto& [t, d] : edges[n]) peak[n] = std::max(peak[n], load += d);
    }
    return peak;
  }

  // How long until a start request is claimed and answered again: an invalid start (a web job
  // without outputs) is refused by the node that claimed it.
  std::chrono::milliseconds TimeToClaim(std::chrono::milliseconds limit) {
    auto start = Clock::now();
    for (int i = 0; Clock::now() - start < limit; ++i) {
      rpc::StartTolvarRequest probe;
      probe.set_tolvar_id(fmt::format("TV_fleet{}_probe{}", getpid(), probe_++));
      probe.mutable_web()->set_url("http://127.0.0.1:1/");
      auto res = starts_->StartTolvar(bus::Context::WithTimeout(2s), kClusterID, probe);
      if (!res.ok() && res.error().code() == code::kInvalidArgument) break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  // {server id: job ids} as the nodes answer the listing, asked through `redis`.
  std::map<std::string, std::vector<std::string>> List(const std::string& redis) {
    auto r = cmdtest::Ctl(redis, {"list"});
    EXPECT_EQ(r.status, 0) << r.out;
    return cmdtest::ParseList(r.out);
  }

  std::unique_ptr<TestNetwork> net_;
  std::unique_ptr<roomsim::SimRoom> room_;
  TempDir out_;
  int pagePort_ = 0;
  int probe_ = 0;
  std::atomic<bool> hold_{false};
  std::atomic<int> starting_{0};
  std::shared_ptr<bus::MessageBus> bus_;
  std::unique_ptr<MediaServer> media_;
  std::unique_ptr<bus::TolvarInternalClient> starts_;
  std::unique_ptr<bus::TolvarHandlerClient> stops_;
  std::vector<std::unique_ptr<FleetNode>> nodes_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> stream_;  // one per job, joined by the test or by TearDown
};

void PrintSpread(const std::vector<std::unique_ptr<FleetNode>>& nodes, const std::map<std::string, int>& placed,
                 const std::vector<int>& peak) {
  for (size_t n = 0; n < nodes.size(); ++n) {
    int count = 0;
    for (auto& [id, node] : placed) count += node == static_cast<int>(n);
    std::cout << "node " << n << ": budget " << nodes[n]->slots() << " jobs, ran " << count << ", at most " << peak[n]
              << " at once\n";
  }
}

TEST_F(FleetTest, ClusterFailoverAndALostNode) {
  RedisCluster redis(net_->HubAddress());
  ASSERT_TRUE(redis.ok()) << redis.error();
  const auto masters = redis.Masters();
  config::RedisConfig rc;
  rc.cluster_addresses = masters;
  std::string yaml = "redis:\n  cluster_addresses:\n";
  for (const auto& m : masters) yaml += "    - " + m + "\n";
  StartFleet(rc, yaml);
  if (HasFatalFailure()) return;

  // 24 jobs: a burst of 8 in the first 4 s, more than any two nodes hold (4 + 3), then from 14 s one
  // every 3 s; track composites and tracks from the room, three web jobs in the quiet part.
  auto& jobs = jobs_;
  for (int n = 0; n < 24; ++n) {
    auto job = std::make_unique<Job>();
    const std::string id = ID(n);
    const std::string who = n % 2 ? "alice" : "bob";
    job->req = (n == 12 || n == 16 || n == 20) ? Web(id) : n % 3 == 0 ? Track(id, who) : TrackComposite(id, who);
    job->at = n < 8 ? std::chrono::milliseconds(n * 500) : std::chrono::milliseconds(14000 + (n - 8) * 3000);
    job->runFor = n < 8 ? 8s : std::chrono::milliseconds(6000 + (n % 4) * 1000);
    jobs.push_back(std::move(job));
  }
  const auto t0 = StartStream();

  // Mid-run, the master holding the subscribers' connections goes.
  std::this_thread::sleep_until(t0 + 22s);
  std::vector<std::string> runningAtKill;
  for (auto& job : jobs)
    if (job->started && !Final(job->req.tolvar_id())) runningAtKill.push_back(job->req.tolvar_id());
  const std::string victim = redis.MostSubscribed();
  const auto killedAt = Clock::now();
  redis.Kill(victim);
  const std::string promoted = redis.WaitForPromotion(victim, 30s);
  ASSERT_FALSE(promoted.empty()) << "no replica was promoted";
  const auto promotedAt = Clock::now();
  const auto toClaim = TimeToClaim(30s);
  std::cout << "master " << victim << " killed, " << promoted << " promoted; start requests claimed again "
            << toClaim.count() << " ms after the promotion; " << runningAtKill.size() << " jobs were running\n";
  EXPECT_LT(toClaim, ScaledTimeout(5s));

  // Then a node is cut off: the one running most jobs, once every start sent has been answered
  // and every running job is active (the media server holds its requests meanwhile).
  std::this_thread::sleep_until(std::max(Clock::now(), t0 + 42s));
  hold_ = true;
  WaitUntil([&] { return starting_ == 0; }, 30s);
  WaitUntil(
      [&] {
        for (auto& job : jobs) {
          const std::string id = job->req.tolvar_id();
          if (job->started && !Final(id) && !media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 0ms)) return false;
        }
        return true;
      },
      20s);
  auto listed = List(promoted);
  EXPECT_EQ(listed.size(), 3u);
  std::string lostServer;
  for (auto& [server, ids] : listed)
    if (lostServer.empty() || ids.size() > listed[lostServer].size()) lostServer = server;
  ASSERT_FALSE(listed[lostServer].empty()) << "no node runs a job at the cut";
  int lost = -1;
  for (size_t n = 0; n < nodes_.size(); ++n)
    if (nodes_[n]->Ran(listed[lostServer].front())) lost = static_cast<int>(n);
  ASSERT_GE(lost, 0);
  ASSERT_TRUE(net_->SetLink(nodes_[lost]->host(), false)) << net_->error();
  const auto cutAt = Clock::now();
  std::vector<std::string> lostJobs;
  for (auto& job : jobs) {
    const std::string id = job->req.tolvar_id();
    if (job->started && !Final(id) && nodes_[lost]->Ran(id)) lostJobs.push_back(id);
  }
  hold_ = false;
  std::cout << "node " << lost << " cut off with " << lostJobs.size() << " jobs\n";
  // The listing is answered by the rest, none of which runs a lost job.
  auto rest = List(promoted);
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.count(lostServer), 0u);

  JoinStream();
  // The lost node's jobs end by their session limit while it is away; back on the network, it
  // delivers their final records.
  std::this_thread::sleep_until(std::max(Clock::now(), cutAt + 25s));
  for (const auto& id : lostJobs) EXPECT_FALSE(Final(id)) << id << " reported while its node was cut off";
  ASSERT_TRUE(net_->SetLink(nodes_[lost]->host(), true)) << net_->error();

  for (auto& job : jobs) {
    const std::string id = job->req.tolvar_id();
    std::scoped_lock lock(job->mu);
    std::string errors;
    for (auto& e : job->startErrors) errors += "\n  " + e;
    EXPECT_TRUE(job->started) << id << " never started:" << errors;
  }
  for (auto& job : jobs) {
    const std::string id = job->req.tolvar_id();
    if (!job->started) continue;
    EXPECT_TRUE(WaitUntil([&] { return Final(id).has_value(); }, 60s)) << id << " has no final record";
  }
  // Back on the network, the node answers the listing again.
  EXPECT_TRUE(WaitUntil([&] { return List(promoted).size() == 3; }, 30s)) << "node " << lost << " did not come back";
  std::set<std::string> lostSet(lostJobs.begin(), lostJobs.end());
  for (auto& job : jobs) {
    const std::string id = job->req.tolvar_id();
    auto final = Final(id);
    if (!final) continue;
    if (lostSet.count(id)) {
      EXPECT_EQ(final->status(), orvanta::TOLVAR_LIMIT_REACHED) << id << ": " << final->error();
    } else {
      EXPECT_EQ(final->status(), orvanta::TOLVAR_COMPLETE) << id << ": " << final->error();
    }
  }
  for (const auto& id : runningAtKill) {
    if (lostSet.count(id)) continue;
    auto final = Final(id);
    EXPECT_TRUE(final && final->status() == orvanta::TOLVAR_COMPLETE) << id << " was running at the kill";
  }

  ExpectClaimedAtOnce(jobs, killedAt, promotedAt + 5s);
  auto placed = Placement(jobs);
  auto peak = PeakLoad(placed);
  PrintSpread(nodes_, placed, peak);
  for (size_t n = 0; n < nodes_.size(); ++n) {
    EXPECT_LE(peak[n], nodes_[n]->slots()) << "node " << n << " ran over its budget";
    EXPECT_GT(peak[n], 0) << "node " << n << " stayed idle";
  }
  for (size_t n = 0; n < nodes_.size(); ++n) EXPECT_NE(nodes_[n]->Log().find("service ready"), std::string::npos);
}

TEST_F(FleetTest, SentinelFailover) {
  RedisSentinels redis(net_->HubAddress());
  ASSERT_TRUE(redis.ok()) << redis.error();
  config::RedisConfig rc;
  rc.sentinel_addresses = redis.SentinelAddresses();
  rc.sentinel_master_name = RedisSentinels::kMasterName;
  std::string yaml = std::string("redis:\n  sentinel_master_name: ") + RedisSentinels::kMasterName + "\n  sentinel_addresses:\n";
  for (const auto& s : redis.SentinelAddresses()) yaml += "    - " + s + "\n";
  StartFleet(rc, yaml);
  if (HasFatalFailure()) return;

  // 10 jobs over 20 s: a burst of 8 (more than any two nodes hold), then two after the fail-over.
  auto& jobs = jobs_;
  for (int n = 0; n < 10; ++n) {
    auto job = std::make_unique<Job>();
    const std::string id = ID(n);
    const std::string who = n % 2 ? "alice" : "bob";
    job->req = n == 9 ? Web(id) : n % 3 == 0 ? Track(id, who) : TrackComposite(id, who);
    job->at = n < 8 ? std::chrono::milliseconds(n * 500) : std::chrono::milliseconds(14000 + (n - 8) * 3000);
    job->runFor = n < 8 ? 12s : 6s;
    jobs.push_back(std::move(job));
  }
  const auto t0 = StartStream();

  std::this_thread::sleep_until(t0 + 8s);
  std::vector<std::string> runningAtKill;
  for (auto& job : jobs)
    if (job->started && !Final(job->req.tolvar_id())) runningAtKill.push_back(job->req.tolvar_id());
  const auto killedAt = Clock::now();
  const std::string old = redis.KillMaster();
  const std::string promoted = redis.WaitForPromotion(old, 30s);
  ASSERT_FALSE(promoted.empty()) << "no replica was promoted";
  const auto promotedAt = Clock::now();
  const auto toClaim = TimeToClaim(30s);
  std::cout << "master " << old << " killed, " << promoted << " promoted; start requests claimed again "
            << toClaim.count() << " ms after the promotion; " << runningAtKill.size() << " jobs were running\n";
  EXPECT_LT(toClaim, ScaledTimeout(5s));
  EXPECT_EQ(List(promoted).size(), 3u);

  JoinStream();
  for (auto& job : jobs) EXPECT_TRUE(job->started) << job->req.tolvar_id();
  for (auto& job : jobs) {
    const std::string id = job->req.tolvar_id();
    if (!job->started) continue;
    EXPECT_TRUE(WaitUntil([&] { return Final(id).has_value(); }, 60s)) << id << " has no final record";
    if (auto f = Final(id)) {
      EXPECT_EQ(f->status(), orvanta::TOLVAR_COMPLETE) << id << ": " << f->error();
    }
  }
  EXPECT_FALSE(runningAtKill.empty());
  ExpectClaimedAtOnce(jobs, killedAt, promotedAt + 5s);
  auto placed = Placement(jobs);
  auto peak = PeakLoad(placed);
  PrintSpread(nodes_, placed, peak);
  for (size_t n = 0; n < nodes_.size(); ++n) {
    EXPECT_LE(peak[n], nodes_[n]->slots()) << "node " << n << " ran over its budget";
    EXPECT_GT(peak[n], 0) << "node " << n << " stayed idle";
  }
}

}  // namespace
}  // namespace tolvar::fleet
