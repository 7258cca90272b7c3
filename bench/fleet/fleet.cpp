#include "fleet.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "bus/channels.h"

namespace tolvar::fleetbench {
namespace {

using namespace std::chrono_literals;

// A file that is missing or can't be opened gives an empty string rather than an error. Callers
// rely on that: ProcessCPUSeconds turns it into 0, and WaitReady goes on polling a log that
// doesn't exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A node as operators run it (default CPU costs, info logging) with no endpoint ports (fifty nodes
// share one machine) and the room details that let a track-composite request validate.
std::string nodeConfig(const std::string& redisYAML, const std::string& clusterID) {
  // The Redis section is pasted in front as it is, so it must end with a newline or cluster_id
  // would join its last line. Both forms from NodeYAML do.
  return redisYAML + "cluster_id: " + clusterID +
         "\nhealth_port: 0\ntemplate_port: 0\nprometheus_port: 0\nlogging:\n  level: info\n"
         "api_key: claim-bench\napi_secret: claim-bench-secret-0123456789abcdef\nws_url: ws://127.0.0.1:1\n";
}

}  // namespace

double ProcessCPUSeconds(pid_t pid) {
  // Fields after the command name, which may hold spaces and parentheses: state is field 3, utime
  // and stime are fields 14 and 15.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first word read is the state and n can
  // start at field 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  // Both values are in clock ticks: with 100 ticks a second, utime 250 and stime 50 give 3.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Zero or less gives a single plain server. Otherwise the servers start first, since redis-cli
// needs their addresses to join them into a cluster, and redis-cli itself refuses fewer than three
// masters, which ends here as the "create failed" error.
Result<std::unique_ptr<RedisPeer>> RedisPeer::Start(int clusterMasters) {
  auto peer = std::make_unique<RedisPeer>();
  if (clusterMasters <= 0) {
    peer->servers_.push_back(std::make_unique<testing::RedisServer>());
    return peer;
  }
  peer->cluster_ = true;
  std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
  for (int i = 0; i < clusterMasters; ++i) {
    peer->servers_.push_back(std::make_unique<testing::RedisServer>(
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"}));
    create.push_back(peer->servers_.back()->address());
  }
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  int status = 0;
  testing::RunCommand(create, &status);
  if (status != 0) return Error("redis-cli --cluster create failed", code::kUnavailable);
  // Each server holds its own view of the cluster, so each one is asked in turn, with up to 30
  // seconds apiece.
  for (const auto& server : peer->servers_) {
    bool ok = testing::WaitUntil(
        [&] {
          return testing::RunCommand({"redis-cli", "-p", std::to_string(server->port()), "cluster", "info"})
                     .find("cluster_state:ok") != std::string::npos;
        },
        30s);
    if (!ok) return Error("the Redis cluster did not come up", code::kUnavailable);
  }
  return peer;
}

std::string RedisPeer::NodeYAML() const {
  if (!cluster_) return "redis:\n  address: " + servers_.front()->address() + "\n";
  std::string yaml = "redis:\n  cluster_addresses:\n";
  for (const auto& server : servers_) yaml += "    - " + server->address() + "\n";
  return yaml;
}

config::RedisConfig RedisPeer::Config() const {
  config::RedisConfig rc;
  if (!cluster_) {
    rc.address = servers_.front()->address();
  } else {
    for (const auto& server : servers_) rc.cluster_addresses.push_back(server->address());
  }
  return rc;
}

std::vector<double> RedisPeer::CPUSecondsEach() const {
  std::vector<double> each;
  for (const auto& server : servers_) each.push_back(ProcessCPUSeconds(server->pid()));
  return each;
}

double RedisPeer::CPUSeconds() const {
  double sum = 0;
  for (double s : CPUSecondsEach()) sum += s;
  return sum;
}

// A server's line reads like "cmdstat_publish:calls=120,usec=...", and atol stops at the comma,
// giving 120. A server that has run no PUBLISH has no such line and adds nothing.
long RedisPeer::Publishes() const {
  const std::string key = "cmdstat_publish:calls=";
  long sum = 0;
  for (const auto& server : servers_) {
    std::string info = testing::RunCommand({"redis-cli", "-p", std::to_string(server->port()), "info", "commandstats"});
    if (auto at = info.find(key); at != std::string::npos) sum += std::atol(info.c_str() + at + key.size());
  }
  return sum;
}

Fleet::Fleet(int nodes, const std::string& redisYAML, const std::string& clusterID, const std::string& binary) {
  auto env = CurrentEnvironment();
  for (const char* name : {"TOLVAR_CONFIG_FILE", "TOLVAR_CONFIG_BODY", "TOLVAR_HANDLER_CONFIG",
                           "TOLVAR_HANDLER_REQUEST"})
    env.erase(name);
  env["TMPDIR"] = root_.str();
  // A given audio server keeps each node from starting a private one: no job here needs sound.
  env["PULSE_SERVER"] = "unix:" + root_.str() + "/no-audio-server";
  const std::string config = root_.str() + "/config.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first node is spawned. All nodes read this same file.
  std::ofstream(config) << nodeConfig(redisYAML, clusterID);
  for (int i = 0; i < nodes; ++i) {
    Node node;
    node.log = root_.str() + "/node" + std::to_string(i) + ".log";
    SpawnOptions opts;
    opts.argv = {binary, "--config", config};
    opts.env = env;
    opts.stdout_path = node.log;
    opts.stderr_path = node.log + ".err";
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    if (!child.ok()) continue;  // WaitReady reports the missing node
    node.process = std::move(child).value();
    nodes_.push_back(std::move(node));
  }
  // However many spawns failed, one placeholder is added, and size() counts it: with 5 nodes asked
  // for and 2 failed, it returns 4.
  if (nodes_.size() < static_cast<size_t>(nodes)) nodes_.push_back(Node{"(not spawned)", {}});
}

// Every node is signalled before any is waited for, so they shut down side by side instead of one
// grace period after another.
Fleet::~Fleet() {
  for (auto& node : nodes_)
    if (node.process.running()) node.process.Signal(SIGTERM);
  for (auto& node : nodes_) node.process.Stop(5000ms);
}

// The timeout applies to each node in turn, not to the whole fleet. A node that exits ends its
// wait early, and the second running() check also catches one that logged readiness and then died.
Status Fleet::WaitReady(std::chrono::milliseconds timeout) {
  for (auto& node : nodes_) {
    bool ready = testing::WaitUntil(
        [&] { return readFile(node.log).find("service ready") != std::string::npos || !node.process.running(); },
        timeout);
    if (!ready || !node.process.running())
      return Error(fmt::format("node {} did not start:\n{}{}", node.log, readFile(node.log), readFile(node.log + ".err")),
                   code::kUnavailable);
  }
  return OK();
}

double Fleet::CPUSeconds() const {
  double sum = 0;
  for (const auto& node : nodes_)
    if (node.process.pid() > 0) sum += ProcessCPUSeconds(node.process.pid());
  return sum;
}

Result<std::unique_ptr<StandIn>> StandIn::New(std::shared_ptr<bus::MessageBus> bus, std::string clusterID,
                                              std::chrono::milliseconds selectionWindow,
                                              std::chrono::milliseconds registerDelay) {
  // The constructor is private, so make_unique can't be used here.
  std::unique_ptr<StandIn> s(new StandIn(std::move(bus), std::move(clusterID)));
  bus::IOInfoHandlers h;
  h.create_tolvar = [self = s.get(), registerDelay](const bus::Context&, const orvanta::TolvarInfo& info)
      -> Result<google::protobuf::Empty> {
    {
      // The lock ends before the delay below. Held through it, registrations would run one at a
      // time and the watchers' callbacks would block on the same mutex.
      std::scoped_lock lock(self->mu_);
      self->registrations_[info.tolvar_id()]++;
    }
    if (registerDelay.count() > 0) std::this_thread::sleep_for(registerDelay);
    return Error(kRefusal, code::kFailedPrecondition);
  };
  // No job starts, so nothing else is expected; answered all the same.
  h.update_tolvar = [](const bus::Context&, const orvanta::TolvarInfo&) -> Result<google::protobuf::Empty> {
    return google::protobuf::Empty();
  };
  h.update_metrics = [](const bus::Context&, const rpc::UpdateMetricsRequest&) -> Result<google::protobuf::Empty> {
    return google::protobuf::Empty();
  };
  // The media server's side is never the bottleneck: a registration each request, however slow.
  bus::ServerOptions sopts;
  sopts.workers = 256;
  sopts.queue_size = 4096;
  TOLVAR_ASSIGN_OR_RETURN(s->io_, bus::NewIOInfoServer(std::move(h), s->bus_, sopts));
  bus::ClientOptions copts;
  copts.selection_timeout = selectionWindow;
  TOLVAR_ASSIGN_OR_RETURN(s->client_, bus::TolvarInternalClient::New(s->bus_, copts));

  StandIn* self = s.get();
  const std::string service = bus::kTolvarInternal;
  // The claim and answer channels are named by the client's id, so the client must exist first.
  // The choice channel is named by method and cluster instead.
  s->claimWatch_ = s->bus_->SubscribeDirect<::internal::ClaimRequest>(
      bus::ClaimChannel(service, s->client_->id()), [self](::internal::ClaimRequest c) { self->onClaim(c); });
  s->answerWatch_ = s->bus_->SubscribeDirect<::internal::Response>(
      bus::ResponseChannel(service, s->client_->id()), [self](::internal::Response r) { self->onAnswer(r); });
  s->choiceWatch_ = s->bus_->SubscribeDirect<::internal::ClaimResponse>(
      bus::ClaimResponseChannel(service, "StartTolvar", {s->clusterID_}),
      [self](::internal::ClaimResponse c) { self->onChoice(c); });
  // Redis doesn't keep published messages for late subscribers, so a start sent before these
  // confirmations could leave a trace with gaps.
  if (!s->claimWatch_->WaitReady(5s) || !s->answerWatch_->WaitReady(5s) || !s->choiceWatch_->WaitReady(5s))
    return Error("the stand-in's subscriptions were not confirmed", code::kUnavailable);
  return s;
}

// The watchers go first because their callbacks use mu_ and traces_, which are declared after them
// and would otherwise be destroyed before them. io_ is null when New failed early.
StandIn::~StandIn() {
  claimWatch_.reset();
  answerWatch_.reset();
  choiceWatch_.reset();
  client_.reset();
  if (io_) io_->Close(true);
}

StartOutcome StandIn::Start(const std::string& tolvarID, std::chrono::milliseconds timeout) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(tolvarID);
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("claim-bench");
  tc->set_audio_track_id("TR_claim_bench");
  tc->add_file_outputs()->set_filepath("/tmp/claim-bench/" + tolvarID + ".ogg");
  StartOutcome out;
  const auto t0 = Clock::now();
  auto info = client_->StartTolvar(bus::Context::WithTimeout(timeout), clusterID_, req);
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (info.ok()) {
    out.error = "started (the registration was to be refused)";
  } else if (info.error().text() == kRefusal) {
    out.answered = true;
  } else {
    out.error = info.error().text();
  }
  return out;
}

void StandIn::onClaim(const ::internal::ClaimRequest& claim) {
  std::scoped_lock lock(mu_);
  auto& t = traces_[claim.request_id()];
  t.claims++;
  t.claimants.insert(claim.server_id());
  // Judged by the order in which the callbacks run: claim, claim, choice, claim gives claims 3 and
  // claimsAfterChoice 1. A server claiming twice raises claims but not the size of claimants.
  if (t.choices > 0) t.claimsAfterChoice++;
}

void StandIn::onChoice(const ::internal::ClaimResponse& choice) {
  std::scoped_lock lock(mu_);
  auto& t = traces_[choice.request_id()];
  t.choices++;
  t.chosen = choice.server_id();
}

void StandIn::onAnswer(const ::internal::Response& res) {
  std::scoped_lock lock(mu_);
  auto& t = traces_[res.request_id()];
  t.answers++;
  t.answeredBy = res.server_id();
}

std::unordered_map<std::string, RequestTrace> StandIn::Traces() {
  std::scoped_lock lock(mu_);
  return traces_;
}

std::map<std::string, int> StandIn::Registrations() {
  std::scoped_lock lock(mu_);
  return registrations_;
}

// A message arriving after this for an older request opens a fresh, partial trace, so let
// outstanding starts settle first.
void StandIn::Reset() {
  std::scoped_lock lock(mu_);
  traces_.clear();
  registrations_.clear();
}

}  // namespace tolvar::fleetbench
