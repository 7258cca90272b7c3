#include "protocol/services.h"

#include "nexbus/options.pb.h"
#include "rpc/services.pb.h"

namespace tolvar::protocol {

namespace {
const google::protobuf::ServiceDescriptor* find(const char* name) {
  // Reading the file's descriptor table keeps its object, and so its registration in the generated
  // pool, in the link (the file declares services only, so nothing else refers to it).
  static const void* volatile link = &descriptor_table_rpc_2fservices_2eproto;
  (void)link;
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
}
}  // namespace

const google::protobuf::ServiceDescriptor* TolvarInternalService() { return find("rpc.TolvarInternal"); }
const google::protobuf::ServiceDescriptor* TolvarHandlerService() { return find("rpc.TolvarHandler"); }
const google::protobuf::ServiceDescriptor* IOInfoService() { return find("rpc.IOInfo"); }

MethodRouting RoutingOf(const google::protobuf::MethodDescriptor& method) {
  const nexbus::Options& o = method.options().GetExtension(nexbus::options);
  MethodRouting r;
  r.topics = o.topics();
  if (o.affinity_func()) {
    r.affinity_enabled = true;
    r.require_claim = true;
  } else if (o.multi()) {
    r.multi = true;
  } else {
    r.require_claim = true;
    r.queue = true;
  }
  return r;
}

}  // namespace tolvar::protocol
