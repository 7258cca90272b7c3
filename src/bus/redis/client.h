// Redis client for the message bus: single node, sentinel-managed master or cluster, over TCP or TLS.
// Commands share one pipelined connection per node (the pool is that connection); blocking calls
// wait on a future and must not be made from the client's own io thread. Publish/subscribe uses a
// separate connection with its own thread (PubSub), so a subscriber that blocks delivery never
// stalls commands.
//
//   auto client = redis::Client::Connect(opts);   // PINGs once
//   client.value()->SetNX("k", "v", 5s);
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bus/redis/connection.h"
#include "bus/redis/resp.h"
#include "types/errors.h"

namespace tolvar::redis {

class PubSub;

enum class Mode { kSingle, kSentinel, kCluster };

struct TLSOptions {
  std::string server_name;
  std::string ca_cert_file;      // empty: the system trust store
  std::string client_cert_file;  // with client_key_file: a client key pair
  std::string client_key_file;
};

struct Options {
  Mode mode = Mode::kSingle;
  // Single: one address. Sentinel: the sentinels. Cluster: seed nodes.
  std::vector<std::string> addresses;
  std::string master_name;  // sentinel mode
  std::string sentinel_username;
  std::string sentinel_password;
  std::string username;
  std::string password;
  int db = 0;
  std::optional<TLSOptions> tls;  // set: TLS 1.2 or later with peer verification
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  int max_redirects = 2;  // cluster MOVED/ASK hops per command
  // Accepted for configuration compatibility: one pipelined connection per node serves every caller.
  std::chrono::milliseconds pool_timeout{0};
  int pool_size = 0;
};

// Builds the TLS context: errors "could not read ca certificate: ...", "failed to load
// CACertificate" and "could not load client key pair: ...".
Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(const TLSOptions& tls);

// CRC16 hash slot of a key, honouring {hash tags}.
uint16_t HashSlot(std::string_view key);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the io thread and PINGs the server (the master, or one cluster node).
  static Result<std::shared_ptr<Client>> Connect(const Options& opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asynchronous; `cb` runs on the io thread. In cluster mode `key` routes the command to the node
  // that owns its slot (empty: any node).
  void Exec(std::vector<std::string> args, ReplyCallback cb, std::string key = {});
  // Blocking, with a time-out (0: the read time-out plus the dial time-out).
  Result<Reply> Do(std::vector<std::string> args, std::string key = {},
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  Status Ping();
  // SET key value NX PX ttl: true when the key was set, false when it existed.
  Result<bool> SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);
  // Asynchronous PUBLISH; `done` (optional) runs on the io thread.
  void Publish(std::string channel, std::string payload, std::function<void(Status)> done = nullptr);

  const Options& options() const { return opts_; }
  // How the publish/subscribe connection finds a node and authenticates.
  Resolver PubSubResolver() const;
  ConnParams Params() const { return params_; }

 private:
  struct Cmd;
  explicit Client(Options opts);
  void execCluster(std::shared_ptr<Cmd> cmd);
  void refreshSlots();
  void applySlots(const Reply& slots);
  std::shared_ptr<Pipeline> nodePipeline(const std::string& address);
  // A bound on the cluster nodes a keyless command may rotate over: seeds, masters learnt, one more.
  size_t nodesKnown() const;

  Options opts_;
  ConnParams params_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<Pipeline> main_;  // single and sentinel modes
  // Cluster mode state, io thread only.
  std::map<std::string, std::shared_ptr<Pipeline>> nodes_;
  std::vector<std::string> slot_owner_;  // 16384 entries, "" when unknown
  bool refreshing_ = false;
  size_t next_node_ = 0;
  // Masters from the last slot table, shared with the pub/sub connection's resolver.
  struct KnownNodes {
    std::mutex mu;
    std::vector<std::string> addresses;
  };
  std::shared_ptr<KnownNodes> known_ = std::make_shared<KnownNodes>();
};

}  // namespace tolvar::redis
