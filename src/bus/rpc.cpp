// Method flags from the routing option (extension 2198 on the method options) and layer errors.
#include "bus/rpc.h"

#include "nexbus/options.pb.h"

namespace tolvar::bus {

MethodInfo MethodInfoFromDescriptor(const google::protobuf::MethodDescriptor& method) {
  MethodInfo info;
  info.name = method.name();
  const nexbus::Options& opts = method.options().GetExtension(nexbus::options);
  if (opts.affinity_func()) {
    info.affinity_enabled = true;
    info.require_claim = true;
  } else if (opts.multi()) {
    info.multi = true;
  } else {
    info.require_claim = true;
    info.queue = true;
  }
  return info;
}

Error ErrNoServersAvailable(int claims) {
  return Error(fmt::format("no servers available (received {} responses)", claims), code::kUnavailable);
}

}  // namespace tolvar::bus
