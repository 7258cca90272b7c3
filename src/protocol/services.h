// The bus services of the schemas and the routing flags of their methods, read from the generated
// descriptors (routing option nexbus.options on each method). Linking this library guarantees the
// service descriptors are in the generated pool.
#pragma once

#include <google/protobuf/descriptor.h>

namespace tolvar::protocol {

// rpc.TolvarInternal, rpc.TolvarHandler and rpc.IOInfo; never null.
const google::protobuf::ServiceDescriptor* TolvarInternalService();
const google::protobuf::ServiceDescriptor* TolvarHandlerService();
const google::protobuf::ServiceDescriptor* IOInfoService();

struct MethodRouting {
  bool topics = false;            // addressed by topic
  bool affinity_enabled = false;  // servers claim with an affinity
  bool multi = false;             // every server answers
  bool require_claim = false;
  bool queue = false;             // one server across all processes takes each request
};

// affinity_func: affinity + claim on a plain subscription; multi: neither claim nor queue;
// otherwise (queue routing, also for methods without the option): claim on a queue subscription.
MethodRouting RoutingOf(const google::protobuf::MethodDescriptor& method);

}  // namespace tolvar::protocol
