// The bus over every Redis mode the configuration offers: single node, TLS (server and client
// certificates from a CA made here), sentinel and cluster; plus recovery after a Redis restart and
// the start-up errors.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "internal/bus.pb.h"
#include "support/support.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::FreePort;
using tolvar::testing::RedisServer;
using tolvar::testing::RunCommand;
using tolvar::testing::TempDir;
using tolvar::testing::WaitUntil;

// Answers StopTolvar with the request's id on every topic it is registered for.
class EchoHandler : public TolvarHandlerServerImpl {
 public:
  // Leaves the status at its protobuf default; the tests in this file send their requests through
  // StopTolvar.
  Result<orvanta::TolvarInfo> UpdateStream(const Context&, const orvanta::UpdateStreamRequest& req) override {
    orvanta::TolvarInfo info;
    info.set_tolvar_id(req.tolvar_id());
    return info;
  }
  Result<orvanta::TolvarInfo> StopTolvar(const Context&, const orvanta::StopTolvarRequest& req) override {
    orvanta::TolvarInfo info;
    info.set_tolvar_id(req.tolvar_id());
    // ExpectRoundTrip compares this status, so a reply that lost its content on the way is
    // noticed.
    info.set_status(orvanta::TOLVAR_ENDING);
    return info;
  }
};

// One request/claim/response round trip through a handler server and a client on separate buses.
void ExpectRoundTrip(const config::RedisConfig& conf) {
  // Server and client get a Redis client each, so a request can reach the handler only through
  // Redis. A failed ASSERT here returns from this helper alone; the calling test goes on.
  auto server_redis = NewRedisClient(conf);
  ASSERT_TRUE(server_redis.ok()) << server_redis.error().text();
  auto client_redis = NewRedisClient(conf);
  ASSERT_TRUE(client_redis.ok()) << client_redis.error().text();
  // Declared before the server that is built with it, so it is destroyed after the server.
  EchoHandler impl;
  TolvarHandlerServer server(impl, MessageBus::New(*server_redis));
  // The topic is registered before the first request, because Redis pub/sub keeps no messages for
  // subscribers that arrive later.
  ASSERT_TRUE(server.RegisterStopTolvarTopic("TV_job-1").ok());
  auto client = TolvarHandlerClient::New(MessageBus::New(*client_redis)).value();
  for (int i = 0; i < 20; ++i) {  // many payloads: queue claims land on every cluster slot owner
    orvanta::StopTolvarRequest req;
    req.set_tolvar_id("TV_job-1");
    auto res = client->StopTolvar(Context::Background(), "TV_job-1", req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status(), orvanta::TOLVAR_ENDING);
  }
  server.Shutdown();
}

// Set after start: the readiness check of RedisServer pings without a password.
void SetPassword(const RedisServer& redis, const std::string& password) {
  int st = 0;
  // CONFIG SET changes the running server only and is not written to a config file, so the
  // password would not outlast a restart.
  RunCommand({"redis-cli", "-p", std::to_string(redis.port()), "CONFIG", "SET", "requirepass", password}, &st);
  ASSERT_EQ(st, 0);
}

// Reads the whole file. A file that cannot be opened gives an empty string, which suits its use in
// failure messages.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ModesTest, SingleNodeWithDatabaseAndPassword) {
  RedisServer redis;
  SetPassword(redis, "s3cret");
  config::RedisConfig conf;
  conf.address = redis.address();
  conf.password = "s3cret";
  // Database 3 differs from the Redis default of 0, so the configured number matters for keys.
  // Pub/sub channels are not divided by database.
  conf.db = 3;
  ExpectRoundTrip(conf);

  conf.password = "wrong";
  auto bad = NewRedisClient(conf);
  ASSERT_FALSE(bad.ok());
  // A reverse search limited to position 0 can match only at the start, so this is a "starts with"
  // check that leaves the rest of the text free.
  EXPECT_EQ(bad.error().text().rfind("unable to connect to redis: ", 0), 0u) << bad.error().text();
}

TEST(ModesTest, TLSWithClientCertificate) {
  TempDir dir;
  auto p = [&](const char* name) { return (dir.path() / name).string(); };
  int st = 0;
  // ASSERT_EQ needs a function returning void and leaves only this lambda, so a failed openssl
  // call is recorded but the steps after it still run.
  auto run = [&](std::vector<std::string> argv) {
    RunCommand(argv, &st);
    ASSERT_EQ(st, 0) << argv[0] << " " << argv[1];
  };
  // The -x509 option makes a self-signed certificate instead of a signing request, which then acts
  // as the CA. With -nodes the key is stored unencrypted and loads without a passphrase.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
       "-keyout", p("ca.key"), "-out", p("ca.crt")});
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it. Both certificates below get this host name, and one failure case reuses the
  // file as a CA file that holds no certificate.
  std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:redis.test\n";
  // Both certificates are signed by the same CA, so ca.crt is enough for the server to verify the
  // client and for the client to verify the server.
  for (std::string who : {"server", "client"}) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + who, "-keyout", p((who + ".key").c_str()),
         "-out", p((who + ".csr").c_str())});
    // Signing needs a serial number file; -CAcreateserial makes one when it does not exist yet.
    run({"openssl", "x509", "-req", "-in", p((who + ".csr").c_str()), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-out", p((who + ".crt").c_str())});
  }
  int tls_port = FreePort();
  // The TLS port is additional to the server's ordinary one. Demanding client certificates is what
  // makes the "no client certificate" case below fail.
  RedisServer redis({"--tls-port", std::to_string(tls_port), "--tls-cert-file", p("server.crt"), "--tls-key-file",
                     p("server.key"), "--tls-ca-cert-file", p("ca.crt"), "--tls-auth-clients", "yes"});

  config::RedisConfig conf;
  conf.address = "127.0.0.1:" + std::to_string(tls_port);
  // The connection goes to an IP address that the certificate does not list, so verification can
  // succeed only against the configured name redis.test.
  conf.tls = config::RedisTLSConfig{true, "redis.test", p("ca.crt"), p("client.crt"), p("client.key")};
  ExpectRoundTrip(conf);

  // The prefix tells a failed connection from a failed load of certificate files. In the last case
  // both files are readable, but client.crt holds the public key of client.key, not of server.key.
  struct Case {
    std::string name;
    config::RedisTLSConfig tls;
    std::string prefix;
  } failures[] = {
      {"wrong server name", {true, "other.test", p("ca.crt"), p("client.crt"), p("client.key")},
       "unable to connect to redis: "},
      {"no client certificate", {true, "redis.test", p("ca.crt"), "", ""}, "unable to connect to redis: "},
      {"missing CA file", {true, "redis.test", p("nope.crt"), "", ""}, "could not read ca certificate: "},
      {"CA file without certificates", {true, "redis.test", p("ext.cnf"), "", ""}, "failed to load CACertificate"},
      {"bad key pair", {true, "redis.test", p("ca.crt"), p("client.crt"), p("server.key")},
       "could not load client key pair: "},
  };
  for (const auto& f : failures) {
    conf.tls = f.tls;
    auto res = NewRedisClient(conf);
    ASSERT_FALSE(res.ok()) << f.name;
    EXPECT_EQ(res.error().text().rfind(f.prefix, 0), 0u) << f.name << ": " << res.error().text();
  }
  // The system trust store does not know the test CA.
  conf.tls.reset();
  conf.use_tls = true;
  EXPECT_FALSE(NewRedisClient(conf).ok());
}

// Finds a password-protected master through a sentinel, then asks the same sentinel for a master
// name it does not monitor.
TEST(ModesTest, Sentinel) {
  RedisServer master;
  SetPassword(master, "m4ster");
  TempDir dir;
  int port = FreePort();
  auto conf_path = (dir.path() / "sentinel.conf").string();
  // A sentinel needs a config file that it can rewrite, hence a real file in the temp directory.
  // The final 1 is the quorum, so this single sentinel is enough, and auth-pass lets it log in to
  // the master.
  std::ofstream(conf_path) << "port " << port << "\nbind 127.0.0.1\ndir " << dir.str()
                           << "\nsentinel monitor mymaster 127.0.0.1 " << master.port() << " 1\n"
                           << "sentinel auth-pass mymaster m4ster\n";
  SpawnOptions opts;
  opts.argv = {"redis-sentinel", conf_path};
  opts.stdout_path = (dir.path() / "sentinel.log").string();
  opts.die_with_parent = true;
  auto sentinel = ChildProcess::Spawn(opts);
  ASSERT_TRUE(sentinel.ok());
  // Until the sentinel listens, redis-cli prints an error without the master's port, so finding
  // the port shows that it is up and knows the master. The log is printed if that never happens.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return RunCommand({"redis-cli", "-p", std::to_string(port), "sentinel", "get-master-addr-by-name", "mymaster"})
                   .find(std::to_string(master.port())) != std::string::npos;
      },
      10s))
      << Slurp(opts.stdout_path);

  config::RedisConfig conf;
  // Nothing is started on the first address, so the client has to go on to the second one.
  conf.sentinel_addresses = {"127.0.0.1:" + std::to_string(FreePort()), "127.0.0.1:" + std::to_string(port)};
  conf.sentinel_master_name = "mymaster";
  // This password belongs to the master; the sentinel's own config sets none.
  conf.password = "m4ster";
  ExpectRoundTrip(conf);

  conf.sentinel_master_name = "unknown";
  auto res = NewRedisClient(conf);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().text().find("does not know master unknown"), std::string::npos) << res.error().text();
}

// Moves the master role to the replica while a server and a client are connected, and expects
// requests to work again through the new master.
TEST(ModesTest, SentinelFailover) {
  RedisServer master;
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  TempDir dir;
  int port = FreePort();
  auto conf_path = (dir.path() / "sentinel.conf").string();
  // The sentinel counts an instance as down after 1 s without a valid answer instead of the
  // default 30 s.
  std::ofstream(conf_path) << "port " << port << "\nbind 127.0.0.1\ndir " << dir.str()
                           << "\nsentinel monitor mymaster 127.0.0.1 " << master.port() << " 1\n"
                           << "sentinel down-after-milliseconds mymaster 1000\n";
  SpawnOptions opts;
  opts.argv = {"redis-sentinel", conf_path};
  opts.stdout_path = (dir.path() / "sentinel.log").string();
  opts.die_with_parent = true;
  auto sentinel = ChildProcess::Spawn(opts);
  ASSERT_TRUE(sentinel.ok());
  // Returns the raw redis-cli output; callers look for a port number in it instead of parsing it.
  auto master_port = [&] {
    return RunCommand({"redis-cli", "-p", std::to_string(port), "sentinel", "get-master-addr-by-name", "mymaster"});
  };
  ASSERT_TRUE(WaitUntil([&] { return master_port().find(std::to_string(master.port())) != std::string::npos; }, 10s));
  // The sentinel must know the replica before it can promote it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return RunCommand({"redis-cli", "-p", std::to_string(port), "sentinel", "replicas", "mymaster"})
                   .find(std::to_string(replica.port())) != std::string::npos;
      },
      20s));

  config::RedisConfig conf;
  // Server and client are given only the sentinel's address, so they can learn of the promoted
  // replica only by asking the sentinel again.
  conf.sentinel_addresses = {"127.0.0.1:" + std::to_string(port)};
  conf.sentinel_master_name = "mymaster";
  EchoHandler impl;
  TolvarHandlerServer server(impl, MessageBus::New(NewRedisClient(conf).value()));
  ASSERT_TRUE(server.RegisterStopTolvarTopic("TV_f").ok());
  auto client = TolvarHandlerClient::New(MessageBus::New(NewRedisClient(conf).value())).value();
  orvanta::StopTolvarRequest req;
  req.set_tolvar_id("TV_f");
  // A first success shows that both sides are working through the old master before it is
  // replaced.
  ASSERT_TRUE(client->StopTolvar(Context::Background(), "TV_f", req).ok());

  // Refused ("NOGOODSLAVE") until the sentinel has read the replica's INFO, up to 10 s after start.
  std::string failover;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each attempt overwrites the text, so a wait that runs out prints the latest refusal.
        failover = RunCommand({"redis-cli", "-p", std::to_string(port), "sentinel", "failover", "mymaster"});
        return failover.find("OK") != std::string::npos;
      },
      25s))
      << failover;
  // OK only means that the sentinel has begun the failover; the promotion is done once it reports
  // the replica's port as the master's.
  ASSERT_TRUE(WaitUntil([&] { return master_port().find(std::to_string(replica.port())) != std::string::npos; }, 20s))
      << failover << Slurp(opts.stdout_path);
  // Requests can get lost while both sides reconnect. The 1 s limit ends such an attempt early, so
  // that many fit into the 20 s.
  EXPECT_TRUE(WaitUntil([&] { return client->StopTolvar(Context::WithTimeout(1s), "TV_f", req).ok(); }, 20s));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(client->StopTolvar(Context::Background(), "TV_f", req).ok());
  server.Shutdown();
}

// Three masters, no replicas, every slot served; empty when the cluster did not come up.
std::vector<std::unique_ptr<RedisServer>> StartCluster() {
  std::vector<std::unique_ptr<RedisServer>> nodes;
  std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<RedisServer>(
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"}));
    create.push_back(nodes.back()->address());
  }
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  int st = 0;
  RunCommand(create, &st);
  if (st != 0) return {};
  for (auto& n : nodes) {
    bool ok = WaitUntil(
        [&] {
          return RunCommand({"redis-cli", "-p", std::to_string(n->port()), "cluster", "info"})
                     .find("cluster_state:ok") != std::string::npos;
        },
        20s);
    if (!ok) return {};
  }
  return nodes;
}

TEST(ModesTest, Cluster) {
  auto nodes = StartCluster();
  ASSERT_EQ(nodes.size(), 3u);

  config::RedisConfig conf;
  conf.cluster_addresses = {nodes[1]->address()};
  ExpectRoundTrip(conf);

  // A seed that is gone (a master that died, its replica promoted since) does not keep a client
  // from connecting, wherever among the nodes its rotation starts.
  auto withDeadSeed = conf;
  withDeadSeed.cluster_addresses = {"127.0.0.1:" + std::to_string(FreePort()), nodes[0]->address()};
  for (int i = 0; i < 20; ++i) {
    auto c = NewRedisClient(withDeadSeed);
    ASSERT_TRUE(c.ok()) << "connect " << i << ": " << c.error().text();
  }

  // Keys of every slot owner: SET NX follows the slot table (and MOVED when it is stale).
  auto client = NewRedisClient(conf).value();
  for (int i = 0; i < 50; ++i) {
    auto set = client->SetNX("key-" + std::to_string(i), "v", 5000ms);
    ASSERT_TRUE(set.ok()) << set.error().text();
    EXPECT_TRUE(*set);
  }
}

// Publish/subscribe in a cluster is broadcast, so any node serves it; clients configured alike (the
// same seeds in the same order) still publish to, and subscribe on, nodes spread over the cluster,
// so that no one node carries a whole fleet's deliveries.
TEST(ModesTest, ClusterClientsSpreadPublishesAndSubscribers) {
  auto nodes = StartCluster();
  ASSERT_EQ(nodes.size(), 3u);
  config::RedisConfig conf;
  for (auto& n : nodes) conf.cluster_addresses.push_back(n->address());
  std::vector<std::shared_ptr<MessageBus>> buses;
  std::vector<std::unique_ptr<Subscription<::internal::Request>>> subs;
  for (int i = 0; i < 12; ++i) {
    auto client = NewRedisClient(conf);
    ASSERT_TRUE(client.ok()) << client.error().text();
    buses.push_back(MessageBus::New(*client));
    subs.push_back(buses.back()->Subscribe<::internal::Request>("spread", 1));
    ASSERT_TRUE(subs.back()->WaitReady(10s));
    std::promise<Status> published;
    (*client)->Publish("spread-" + std::to_string(i), "x", [&](Status st) { published.set_value(st); });
    ASSERT_TRUE(published.get_future().get().ok());
  }
  int withSubscribers = 0, withPublishes = 0;
  for (auto& n : nodes) {
    const std::string port = std::to_string(n->port());
    if (RunCommand({"redis-cli", "-p", port, "client", "list", "type", "pubsub"}).find("id=") != std::string::npos)
      ++withSubscribers;
    if (RunCommand({"redis-cli", "-p", port, "info", "commandstats"}).find("cmdstat_publish:") != std::string::npos)
      ++withPublishes;
  }
  EXPECT_GE(withSubscribers, 2);
  EXPECT_GE(withPublishes, 2);
  subs.clear();
  for (auto& b : buses) b->Close();
}

TEST(ModesTest, SurvivesRedisRestart) {
  RedisServer redis;
  config::RedisConfig conf;
  conf.address = redis.address();
  EchoHandler impl;
  TolvarHandlerServer server(impl, MessageBus::New(NewRedisClient(conf).value()));
  ASSERT_TRUE(server.RegisterStopTolvarTopic("TV_r").ok());
  auto client = TolvarHandlerClient::New(MessageBus::New(NewRedisClient(conf).value())).value();
  orvanta::StopTolvarRequest req;
  req.set_tolvar_id("TV_r");
  ASSERT_TRUE(client->StopTolvar(Context::Background(), "TV_r", req).ok());

  // Both sides keep the address they were configured with, so the test depends on the server
  // returning on the same port.
  ASSERT_TRUE(redis.Restart());
  // Subscriptions of both sides come back; later requests succeed.
  EXPECT_TRUE(WaitUntil([&] { return client->StopTolvar(Context::WithTimeout(1s), "TV_r", req).ok(); }, 15s));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(client->StopTolvar(Context::Background(), "TV_r", req).ok());
  server.Shutdown();
}

TEST(ModesTest, StartUpErrors) {
  config::RedisConfig conf;
  // A default config names no address, sentinel or cluster, which has an error text of its own,
  // apart from a failed connection.
  EXPECT_EQ(NewRedisClient(conf).error().text(), "Redis is not configured");
  conf.address = "127.0.0.1:" + std::to_string(FreePort());
  auto res = NewRedisClient(conf);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text().rfind("unable to connect to redis: ", 0), 0u) << res.error().text();
}

}  // namespace
}  // namespace tolvar::bus
