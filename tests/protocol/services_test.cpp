// The bus services' method routing options, read back from the generated descriptors, against the
// flags (topics, affinity, multi, claim, queue) each method must have.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "protocol/services.h"

namespace tolvar {
namespace {

// Walks a table of bus methods, finds each one by name in its service's descriptor, and compares
// the request and response type names and the routing flags with the expected ones. RoutingOf
// turns the method descriptor into a MethodRouting value, and this operator decides whether its
// five flags match the row. Method counts are checked last, so a method added to a service without
// a row here fails the test too.
bool operator==(const protocol::MethodRouting& a, const protocol::MethodRouting& b) {
  return a.topics == b.topics && a.affinity_enabled == b.affinity_enabled && a.multi == b.multi &&
         a.require_claim == b.require_claim && a.queue == b.queue;
}

TEST(Services, MethodRoutingOptions) {
  struct Row {
    const google::protobuf::ServiceDescriptor* service;
    std::string method, input, output;
    // Filled by braces in MethodRouting's declaration order, so reordering that struct's fields
    // would silently change what the rows mean.
    protocol::MethodRouting flags;
  } rows[] = {
      {protocol::TolvarInternalService(), "StartTolvar", "rpc.StartTolvarRequest", "orvanta.TolvarInfo",
       {true, true, false, true, false}},
      {protocol::TolvarInternalService(), "ListActiveTolvar", "rpc.ListActiveTolvarRequest",
       "rpc.ListActiveTolvarResponse", {true, false, true, false, false}},
      {protocol::TolvarHandlerService(), "UpdateStream", "orvanta.UpdateStreamRequest", "orvanta.TolvarInfo",
       {true, false, false, true, true}},
      {protocol::TolvarHandlerService(), "StopTolvar", "orvanta.StopTolvarRequest", "orvanta.TolvarInfo",
       {true, false, false, true, true}},
      {protocol::IOInfoService(), "CreateTolvar", "orvanta.TolvarInfo", "google.protobuf.Empty",
       {false, false, false, true, true}},
      {protocol::IOInfoService(), "UpdateTolvar", "orvanta.TolvarInfo", "google.protobuf.Empty",
       {false, false, false, true, true}},
      {protocol::IOInfoService(), "GetTolvar", "rpc.GetTolvarRequest", "orvanta.TolvarInfo",
       {false, false, false, true, true}},
      {protocol::IOInfoService(), "ListTolvar", "orvanta.ListTolvarRequest", "orvanta.ListTolvarResponse",
       {false, false, false, true, true}},
      {protocol::IOInfoService(), "UpdateMetrics", "rpc.UpdateMetricsRequest", "google.protobuf.Empty",
       {false, false, false, true, true}},
  };
  for (const auto& r : rows) {
    // Fatal, because the next line dereferences the pointer. The method name is streamed since
    // every row shares the same assertion lines.
    ASSERT_NE(r.service, nullptr) << r.method;
    const auto* m = r.service->FindMethodByName(r.method);
    ASSERT_NE(m, nullptr) << r.method;
    EXPECT_EQ(m->input_type()->full_name(), r.input) << r.method;
    EXPECT_EQ(m->output_type()->full_name(), r.output) << r.method;
    // gtest's own templates would not find the operator== of this unnamed namespace by
    // argument-dependent lookup, so the comparison is made here and only its result is passed on.
    EXPECT_TRUE(protocol::RoutingOf(*m) == r.flags) << r.method;
  }
  // The counts add up to the nine rows above: 2 + 2 + 5.
  EXPECT_EQ(protocol::TolvarInternalService()->method_count(), 2);
  EXPECT_EQ(protocol::TolvarHandlerService()->method_count(), 2);
  EXPECT_EQ(protocol::IOInfoService()->method_count(), 5);
}

}  // namespace
}  // namespace tolvar
