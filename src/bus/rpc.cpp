// Errors of the bus RPC layer.
#include "bus/rpc.h"

namespace tolvar::bus {

Error ErrNoServersAvailable(int claims) {
  return Error(fmt::format("no servers available (received {} responses)", claims), code::kUnavailable);
}

}  // namespace tolvar::bus
