// Start-up check of the Redis server named by the configuration: PING over a plain TCP connection
// (after AUTH when credentials are set). This stands in for the message bus until the service and
// handler are built on it; the bus's own connect (which also PINGs) replaces this call.
#pragma once

#include "config/service_config.h"
#include "types/errors.h"

namespace tolvar::cmd {

// "Redis is not configured" when no address is set; "unable to connect to redis: <cause>" when the
// server cannot be reached or does not answer PONG. TLS, sentinel and cluster set-ups are not
// probed here (logged and accepted).
Status CheckRedis(const config::RedisConfig& redis);

}  // namespace tolvar::cmd
