// Connecting to Redis from the configuration's `redis` section: TLS from the `tls` record (or the
// system trust store with `use_tls`), then the first matching mode of sentinel, cluster or single
// node, then one PING.
#pragma once

#include <memory>

#include "bus/redis/client.h"
#include "config/service_config.h"
#include "types/errors.h"

namespace tolvar::bus {

// The client options a configuration gives (sentinel time-outs default to 2000/200/200 ms).
Result<redis::Options> RedisOptionsFromConfig(const config::RedisConfig& conf);

// "Redis is not configured" without an address; "unable to connect to redis: <cause>" when the
// PING fails.
Result<std::shared_ptr<redis::Client>> NewRedisClient(const config::RedisConfig& conf);

}  // namespace tolvar::bus
