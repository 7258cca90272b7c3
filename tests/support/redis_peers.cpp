/*
 * Starts real Redis servers for tests, joins them into a cluster or a sentinel-watched group, and
 * lets a test kill a master and wait for its successor. Both constructors spawn the processes on
 * free ports and then poll until the peers see one another; a failed join ends in error_, so
 * callers check ok() first. Roles and membership are asked afresh through RedisCLI, while the
 * cluster itself remembers only which nodes it killed and which were masters at the start.
 * WaitForPromotion expects the address of a master that was already killed.
 */
#include "support/redis_peers.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tolvar::testing {

namespace {

std::string hostOf(const std::string& address) { return address.substr(0, address.rfind(':')); }
std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Lines of CLUSTER NODES as seen by `address`: {address, flags, slot ranges...} per node.
std::vector<std::vector<std::string>> clusterNodes(const std::string& address) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(RedisCLI(address, {"cluster", "nodes"}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Eight fixed fields precede the slot ranges. A replica has exactly eight and is kept without
    // ranges; blank lines and error text are shorter and drop out.
    if (f.size() < 8) continue;
    std::vector<std::string> node = {f[1].substr(0, f[1].find('@')), f[2]};
    node.insert(node.end(), f.begin() + 8, f.end());
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<std::string> redisArgs(const std::string& host) {
  // These servers have no password, and protected mode would then refuse clients that do not come
  // from loopback.
  std::vector<std::string> args = {"--protected-mode", "no"};
  if (host != "127.0.0.1") args.insert(args.end(), {"--bind", host, "127.0.0.1"});
  return args;
}

}  // namespace

// The exit status is dropped, so a server that does not answer shows up only as output lacking the
// expected text. The polling callers read that as "not yet".
std::string RedisCLI(const std::string& address, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"redis-cli", "-h", hostOf(address), "-p", portOf(address)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

RedisCluster::RedisCluster(const std::string& host, int masters) : host_(host) {
  std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
  // Two servers per master: masters = 3 starts six, and --cluster-replicas 1 below turns three of
  // them into replicas.
  for (int i = 0; i < masters * 2; ++i) {
    auto args = redisArgs(host);
    // One config file name serves all nodes because each RedisServer runs in its own temp dir.
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                             "--cluster-node-timeout", "2000", "--cluster-announce-ip", host});
    // A server that cannot start throws from here instead of setting error_.
    nodes_.push_back(std::make_unique<RedisServer>(args));
    create.push_back(host + ":" + std::to_string(nodes_.back()->port()));
  }
  // --cluster-yes accepts the proposed layout; without it redis-cli would stop to ask.
  create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  int status = -1;
  std::string out = RunCommand(create, &status);
  // redis-cli also refuses layouts with fewer than three masters, which ends here.
  if (status != 0) {
    error_ = "redis-cli --cluster create failed: " + out;
    return;
  }
  // Ready when every node sees the whole cluster in state ok with each master's replica attached.
  bool ready = WaitUntil(
      [&] {
        // Nodes learn of each other by gossip, so one node's view may be ahead of another's and
        // each is asked.
        for (const auto& a : Addresses()) {
          if (RedisCLI(a, {"cluster", "info"}).find("cluster_state:ok") == std::string::npos) return false;
          if (clusterNodes(a).size() != nodes_.size()) return false;
        }
        // Knowing a replica is not enough: it must be attached to its master to be able to take
        // over when that master is killed.
        for (const auto& m : Masters())
          if (RedisCLI(m, {"info", "replication"}).find("connected_slaves:1") == std::string::npos) return false;
        return true;
      },
      std::chrono::seconds(30));
  if (!ready) error_ = "the cluster did not become ready: " + RedisCLI(Addresses().front(), {"cluster", "nodes"});
  // The baseline for WaitForPromotion: a master missing from this list was promoted later.
  initialMasters_ = Masters();
}

// Keeps the order of nodes_ and includes killed nodes; Kill relies on index i meaning the same
// node in both.
std::vector<std::string> RedisCluster::Addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(host_ + ":" + std::to_string(n->port()));
  return out;
}

std::vector<std::string> RedisCluster::Masters() const {
  std::vector<std::string> out;
  for (const auto& a : Addresses()) {
    if (std::find(killed_.begin(), killed_.end(), a) != killed_.end()) continue;
    // ROLE prints the role first, so this is a prefix test on the node's own opinion of itself.
    if (RedisCLI(a, {"role"}).rfind("master", 0) == 0) out.push_back(a);
  }
  return out;
}

std::string RedisCluster::MostSubscribed() const {
  std::string best;
  size_t most = 0;
  for (const auto& m : Masters()) {
    // One line per subscriber connection. Those holding only pattern subscriptions show sub=0 and
    // are not counted.
    std::istringstream in(RedisCLI(m, {"client", "list", "type", "pubsub"}));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" sub=0 ") == std::string::npos) ++n;
    // The first master is taken even with no subscribers, and a tie keeps the earlier one: counts
    // 0, 2, 2 pick the second. The result is "" only when there is no live master.
    if (best.empty() || n > most) {
      best = m;
      most = n;
    }
  }
  return best;
}

void RedisCluster::Kill(const std::string& address) {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (Addresses()[i] == address) {
      // SIGKILL comes before Stop(), so the server cannot shut down in an orderly way and its
      // peers have to detect the loss.
      kill(nodes_[i]->pid(), SIGKILL);
      nodes_[i]->Stop();
      // From here on Masters() and WaitForPromotion leave this node out.
      killed_.push_back(address);
    }
}

std::string RedisCluster::WaitForPromotion(const std::string& killed, std::chrono::milliseconds timeout) {
  std::string promoted;
  WaitUntil(
      [&] {
        // Each poll starts empty, so a result from an earlier poll cannot survive one that fails
        // the state check.
        promoted.clear();
        for (const auto& a : Addresses()) {
          if (std::find(killed_.begin(), killed_.end(), a) != killed_.end()) continue;
          if (RedisCLI(a, {"cluster", "info"}).find("cluster_state:ok") == std::string::npos) return false;
        }
        // The killed master's slots are served by a replica promoted since.
        for (const auto& m : Masters())
          if (m != killed && std::find(initialMasters_.begin(), initialMasters_.end(), m) == initialMasters_.end())
            promoted = m;
        // Both checks matter: just after the kill the nodes still report ok, because the node
        // time-out has not passed, so a new master must have appeared too.
        return !promoted.empty();
      },
      timeout);
  return promoted;
}

RedisSentinels::RedisSentinels(const std::string& host, int replicas, int sentinels) : host_(host) {
  // The first master starts before the others because the replicas and sentinels are configured
  // with its port.
  servers_.push_back(std::make_unique<RedisServer>(redisArgs(host)));
  const std::string masterPort = std::to_string(servers_.front()->port());
  for (int i = 0; i < replicas; ++i) {
    auto args = redisArgs(host);
    args.insert(args.end(), {"--replicaof", host, masterPort, "--replica-announce-ip", host});
    servers_.push_back(std::make_unique<RedisServer>(args));
  }
  // Integer division gives a strict majority: 3 sentinels need 2, 4 need 3.
  const int quorum = sentinels / 2 + 1;
  for (int i = 0; i < sentinels; ++i) {
    const int port = FreePort();
    const std::string dir = (dir_.path() / ("s" + std::to_string(i))).string();
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // sentinel reads it. Sentinels rewrite their config while running, hence one directory each.
    std::ofstream(dir + "/sentinel.conf")
        << "port " << port << "\nbind " << (host == "127.0.0.1" ? host : host + " 127.0.0.1")
        << "\nprotected-mode no\ndir " << dir << "\nsentinel announce-ip " << host << "\nsentinel monitor "
        << kMasterName << " " << host << " " << masterPort << " " << quorum << "\nsentinel down-after-milliseconds "
        << kMasterName << " 1000\nsentinel failover-timeout " << kMasterName << " 10000\n";
    SpawnOptions opts;
    opts.argv = {"redis-sentinel", dir + "/sentinel.conf"};
    opts.stdout_path = dir + "/sentinel.log";
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    if (!child.ok()) {
      error_ = "redis-sentinel did not start: " + child.error().text();
      // Sentinels started so far are already in sentinels_, so the owner's destructor still stops
      // them.
      return;
    }
    sentinels_.push_back(std::move(child).value());
    sentinelPorts_.push_back(port);
  }
  // Ready when every sentinel knows every replica and the other sentinels: only then can a
  // majority agree on a fail-over.
  bool ready = WaitUntil(
      [&] {
        for (const auto& s : SentinelAddresses()) {
          std::string master = RedisCLI(s, {"sentinel", "master", kMasterName});
          // redis-cli prints a field's name and value on separate lines when its output is not a
          // terminal, hence the newline in the pattern.
          if (master.find("num-slaves\n" + std::to_string(replicas)) == std::string::npos) return false;
          // A sentinel does not count itself: with 3 sentinels each must report 2 others.
          if (master.find("num-other-sentinels\n" + std::to_string(sentinels - 1)) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  if (!ready) error_ = "the sentinels did not see every peer: " + RedisCLI(SentinelAddresses().front(), {"sentinel", "master", kMasterName});
}

RedisSentinels::~RedisSentinels() {
  // Runs before the members are destroyed, so the sentinels are gone before their servers and
  // cannot begin a fail-over during clean-up.
  for (auto& s : sentinels_) s.Stop();
}

std::vector<std::string> RedisSentinels::SentinelAddresses() const {
  std::vector<std::string> out;
  for (int p : sentinelPorts_) out.push_back(host_ + ":" + std::to_string(p));
  return out;
}

std::string RedisSentinels::Master() const {
  for (const auto& s : SentinelAddresses()) {
    std::istringstream in(RedisCLI(s, {"sentinel", "get-master-addr-by-name", kMasterName}));
    std::string ip, port;
    // The reply is the address and the port on two lines; a sentinel that gives less is passed
    // over for the next.
    if (std::getline(in, ip) && std::getline(in, port) && !ip.empty() && !port.empty()) return ip + ":" + port;
  }
  return "";
}

// Returns without waiting for a successor; the result is what WaitForPromotion takes as `old`.
// When no sentinel names a master, nothing is killed and "" comes back.
std::string RedisSentinels::KillMaster() {
  const std::string master = Master();
  for (auto& s : servers_)
    if (host_ + ":" + std::to_string(s->port()) == master) {
      kill(s->pid(), SIGKILL);
      s->Stop();
    }
  return master;
}

std::string RedisSentinels::WaitForPromotion(const std::string& old, std::chrono::milliseconds timeout) {
  std::string now;
  WaitUntil(
      [&] {
        now = Master();
        // A sentinel's word is not enough: the named server must itself answer as a master.
        return !now.empty() && now != old && RedisCLI(now, {"role"}).rfind("master", 0) == 0;
      },
      timeout);
  return now != old ? now : "";
}

}  // namespace tolvar::testing
