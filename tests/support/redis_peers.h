// Redis topologies of real redis-server and redis-sentinel processes for fleet tests: a cluster of
// masters with one replica each, and a sentinel-managed master with replicas. Every process
// listens on loopback and on `host` (an address of a TestNetwork hub, or 127.0.0.1) and announces
// `host`, so clients in other network namespaces follow redirects and fail-overs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"
#include "types/process.h"

namespace tolvar::testing {

// "redis-cli -h host -p port ARGS..." output.
std::string RedisCLI(const std::string& address, const std::vector<std::string>& args);

class RedisCluster {
 public:
  // `masters` masters, each with one replica; fast fail-over (2 s node time-out).
  explicit RedisCluster(const std::string& host, int masters = 3);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::vector<std::string> Addresses() const;  // every node, "host:port"
  std::vector<std::string> Masters() const;    // the live masters
  // The live master holding most publish/subscribe connections: the one serving the bus's
  // channels to its subscribers.
  std::string MostSubscribed() const;
  // SIGKILLs the node; the cluster then promotes its replica.
  void Kill(const std::string& address);
  // Waits until every slot the killed master served has a live master again and the cluster state
  // is ok on every live node; returns the promoted master, "" on time-out.
  std::string WaitForPromotion(const std::string& killed, std::chrono::milliseconds timeout);

 private:
  std::string host_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::string> killed_;
  std::vector<std::string> initialMasters_;
  std::string error_;
};

// One master, `replicas` replicas and `sentinels` sentinels (quorum: a majority) watching master
// "fleet" with a 1 s down-after time.
class RedisSentinels {
 public:
  RedisSentinels(const std::string& host, int replicas = 2, int sentinels = 3);
  ~RedisSentinels();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  static constexpr const char* kMasterName = "fleet";
  std::vector<std::string> SentinelAddresses() const;
  // The master as the first live sentinel reports it, "host:port" ("" when none answers).
  std::string Master() const;
  // SIGKILLs the current master; the sentinels then promote a replica.
  std::string KillMaster();
  // Waits until the sentinels name a master other than `old` that answers as a master.
  std::string WaitForPromotion(const std::string& old, std::chrono::milliseconds timeout);

 private:
  std::string host_;
  std::vector<std::unique_ptr<RedisServer>> servers_;  // [0] the first master
  TempDir dir_;
  std::vector<int> sentinelPorts_;
  std::vector<ChildProcess> sentinels_;
  std::string error_;
};

}  // namespace tolvar::testing
