// Mode selection and logging for the Redis connection. Secrets (passwords) are never logged.
#include "bus/redis_connect.h"

#include <fmt/ranges.h>

#include "logging/logger.h"

namespace tolvar::bus {
namespace {

using std::chrono::milliseconds;

// Zero and negative durations count as unset: 0 gives `def`, so a dial time-out of 0 becomes 2000
// ms, while 500 stays 500.
milliseconds OrDefault(milliseconds v, milliseconds def) { return v.count() > 0 ? v : def; }

}  // namespace

Result<redis::Options> RedisOptionsFromConfig(const config::RedisConfig& conf) {
  if (!conf.IsConfigured()) return Error("Redis is not configured", code::kInternal);
  redis::Options opts;
  // An enabled `tls` record wins over `use_tls`. A record that is present but disabled does not
  // turn TLS off by itself, since control then falls through to the `use_tls` test.
  if (conf.tls && conf.tls->enabled) {
    redis::TLSOptions tls;
    tls.server_name = conf.tls->server_name;
    tls.ca_cert_file = conf.tls->ca_cert_file;
    tls.client_cert_file = conf.tls->client_cert_file;
    tls.client_key_file = conf.tls->client_key_file;
    opts.tls = tls;
  } else if (conf.use_tls) {
    // Default options still make `opts.tls` engaged, and that is what NewRedisClient tests to
    // decide whether TLS is wanted.
    opts.tls = redis::TLSOptions{};
  }
  opts.username = conf.username;
  opts.password = conf.password;
  opts.pool_size = conf.pool_size;
  opts.pool_timeout = std::chrono::duration_cast<milliseconds>(conf.pool_timeout);
  // The order of the tests is the precedence: with both sentinel and cluster addresses set, the
  // cluster list is ignored.
  if (!conf.sentinel_addresses.empty()) {
    opts.mode = redis::Mode::kSentinel;
    opts.addresses = conf.sentinel_addresses;
    opts.master_name = conf.sentinel_master_name;
    opts.sentinel_username = conf.sentinel_username;
    opts.sentinel_password = conf.sentinel_password;
    opts.db = conf.db;
    opts.dial_timeout = OrDefault(conf.dial_timeout, milliseconds(2000));
    opts.read_timeout = OrDefault(conf.read_timeout, milliseconds(200));
    opts.write_timeout = OrDefault(conf.write_timeout, milliseconds(200));
  } else if (!conf.cluster_addresses.empty()) {
    // Neither `db` nor the dial, read and write time-outs are copied in this mode, so they keep
    // the defaults of redis::Options.
    opts.mode = redis::Mode::kCluster;
    opts.addresses = conf.cluster_addresses;
    // A negative limit is clamped to 0.
    opts.max_redirects = conf.max_redirects > 0 ? conf.max_redirects : 0;
  } else {
    opts.mode = redis::Mode::kSingle;
    opts.addresses = {conf.address};
    opts.db = conf.db;
  }
  return opts;
}

Result<std::shared_ptr<redis::Client>> NewRedisClient(const config::RedisConfig& conf) {
  TOLVAR_ASSIGN_OR_RETURN(redis::Options opts, RedisOptionsFromConfig(conf));
  switch (opts.mode) {
    case redis::Mode::kSentinel:
      logging::Infow("connecting to redis", "sentinel", true, "addr", fmt::join(opts.addresses, ","), "masterName",
                     opts.master_name);
      break;
    case redis::Mode::kCluster:
      logging::Infow("connecting to redis", "cluster", true, "addr", fmt::join(opts.addresses, ","));
      break;
    case redis::Mode::kSingle:
      // `front()` needs a non-empty list, which holds because single mode stores exactly one
      // address.
      logging::Infow("connecting to redis", "simple", true, "addr", opts.addresses.front());
      break;
  }
  // The context is built here only to bring out its error before any connection is tried; Connect
  // receives `opts`, not `ctx`. Returning the error unwrapped keeps its own code instead of
  // kUnavailable.
  if (opts.tls) {
    // TLS material problems are configuration errors, reported as they are.
    auto ctx = redis::NewTLSContext(*opts.tls);
    if (!ctx.ok()) return ctx.error();
  }
  auto client = redis::Client::Connect(opts);
  if (!client.ok()) return Error::Wrap("unable to connect to redis", client.error(), code::kUnavailable);
  return client;
}

}  // namespace tolvar::bus
