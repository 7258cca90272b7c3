// The pieces of a fleet on this machine for the claim benchmark: a redis-server whose CPU is read
// from /proc, N real tolvar service processes on it (admission and the claim path only: their
// handlers are never launched, see claim_bench.cpp), and the stand-in media server that sends
// StartTolvar requests and watches, on its own reply channels, every claim, choice and answer of
// each request. Watching costs Redis nothing: the stand-in's reply channels are subscribed once on
// its connection and each message is handed to both the client and the watcher in-process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/message_bus.h"
#include "bus/services.h"
#include "config/service_config.h"
#include "internal/bus.pb.h"
#include "support/support.h"
#include "types/errors.h"
#include "types/process.h"

namespace tolvar::fleetbench {

using Clock = std::chrono::steady_clock;

// User plus system CPU of a process, all its threads, in seconds (0 once it is gone).
double ProcessCPUSeconds(pid_t pid);

// The Redis a fleet runs on: one redis-server, or a cluster of that many masters (no replicas).
class RedisPeer {
 public:
  static Result<std::unique_ptr<RedisPeer>> Start(int clusterMasters);
  // The nodes' redis section, and the same for the stand-in.
  std::string NodeYAML() const;
  config::RedisConfig Config() const;
  // CPU seconds so far of each server and of all, and PUBLISH commands they ran (INFO commandstats).
  std::vector<double> CPUSecondsEach() const;
  double CPUSeconds() const;
  long Publishes() const;

 private:
  std::vector<std::unique_ptr<testing::RedisServer>> servers_;
  bool cluster_ = false;
};

// N tolvar service processes of one cluster on one Redis, each with its own configuration and log.
// The destructor stops them (SIGTERM, then SIGKILL after a grace).
class Fleet {
 public:
  // `redisYAML`: the redis section of every node's configuration.
  Fleet(int nodes, const std::string& redisYAML, const std::string& clusterID, const std::string& binary);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Waits until every node logged "service ready"; the error names a node that did not, with its log.
  Status WaitReady(std::chrono::milliseconds timeout);
  // CPU seconds of every node so far.
  double CPUSeconds() const;
  size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    std::string log;
    ChildProcess process;
  };
  testing::TempDir root_;  // the nodes' TMPDIR, configurations and logs
  std::vector<Node> nodes_;
};

// What the stand-in saw of one request on its own channels.
struct RequestTrace {
  int claims = 0;                   // claims received
  std::set<std::string> claimants;  // servers that claimed
  int claimsAfterChoice = 0;        // claims that reached Redis after the choice did
  int choices = 0;                  // ClaimResponses published
  std::string chosen;
  int answers = 0;  // Responses received
  std::string answeredBy;
};

// One start as the caller saw it.
struct StartOutcome {
  double ms = 0;          // from the call to its return
  bool answered = false;  // the chosen node answered (with the registration's refusal)
  std::string error;      // otherwise, what the call returned
};

// The media server's side: a TolvarInternal client sending starts, an IOInfo server refusing every
// registration, and the watcher of the client's claim and response channels and of the start
// method's choice channel.
class StandIn {
 public:
  // The refusal every registration gets; the chosen node answers its start with it.
  static constexpr const char* kRefusal = "claim benchmark: job not started";

  // `registerDelay`: how long each registration takes before its refusal, so that a start holds
  // its node as long as a handler's launch would.
  static Result<std::unique_ptr<StandIn>> New(std::shared_ptr<bus::MessageBus> bus, std::string clusterID,
                                              std::chrono::milliseconds selectionWindow,
                                              std::chrono::milliseconds registerDelay);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // One StartTolvar of a short track-composite job named `tolvarID` (valid on every node).
  StartOutcome Start(const std::string& tolvarID, std::chrono::milliseconds timeout);

  // What was seen since the last Reset: traces by request id, registrations by tolvar_id.
  std::unordered_map<std::string, RequestTrace> Traces();
  std::map<std::string, int> Registrations();
  void Reset();

 private:
  StandIn(std::shared_ptr<bus::MessageBus> bus, std::string clusterID)
      : bus_(std::move(bus)), clusterID_(std::move(clusterID)) {}
  // Delivery thread: must not block.
  void onClaim(const ::internal::ClaimRequest& claim);
  void onChoice(const ::internal::ClaimResponse& choice);
  void onAnswer(const ::internal::Response& res);

  std::shared_ptr<bus::MessageBus> bus_;
  const std::string clusterID_;
  std::shared_ptr<bus::RPCServer> io_;
  std::unique_ptr<bus::TolvarInternalClient> client_;
  std::unique_ptr<bus::Subscription<::internal::ClaimRequest>> claimWatch_;
  std::unique_ptr<bus::Subscription<::internal::ClaimResponse>> choiceWatch_;
  std::unique_ptr<bus::Subscription<::internal::Response>> answerWatch_;
  std::mutex mu_;
  std::unordered_map<std::string, RequestTrace> traces_;
  std::map<std::string, int> registrations_;
};

}  // namespace tolvar::fleetbench
