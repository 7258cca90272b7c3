// Feeds arbitrary Redis payloads to the bus envelope decoding, as every subscriber does: the
// payload read as a Msg/Any and resolved to each envelope kind (request, response, claims), then a
// request's raw method payload decoded as a start request and its channel names formed. Beyond not
// crashing, a decoded envelope must survive a trip through EncodeEnvelope unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "bus/channels.h"
#include "bus/message_bus.h"
#include "internal/bus.pb.h"
#include "rpc/tolvar.pb.h"
#include "fuzz_input.h"

namespace {

template <typename Envelope>
bool decodeAndRoundTrip(std::string_view payload, Envelope& out) {
  if (!tolvar::bus::DecodeEnvelope(payload, out)) return false;
  auto encoded = tolvar::bus::EncodeEnvelope(out);
  if (!encoded.ok()) std::abort();
  Envelope again;
  if (!tolvar::bus::DecodeEnvelope(*encoded, again)) std::abort();
  // Compared field by field: map entries (a request's metadata) serialize in no fixed order, and a
  // NaN affinity is the same NaN after the trip though it never equals itself.
  google::protobuf::util::DefaultFieldComparator fields;
  fields.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&fields);
  if (!same.Compare(again, out)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvar::fuzz::SilenceProtobufLogs();
  const std::string_view payload = tolvar::fuzz::InputText(data, size);

  ::internal::Request request;
  if (decodeAndRoundTrip(payload, request)) {
    ::rpc::StartTolvarRequest start;
    (void)start.ParseFromString(request.raw_request());
    (void)tolvar::bus::ResponseChannel("TolvarInternal", request.client_id());
    (void)tolvar::bus::ClaimChannel("TolvarInternal", request.client_id());
    (void)tolvar::bus::RequestChannel("TolvarHandler", "StopTolvar", {start.tolvar_id()});
  }
  ::internal::Response response;
  (void)decodeAndRoundTrip(payload, response);
  ::internal::ClaimRequest claim;
  (void)decodeAndRoundTrip(payload, claim);
  ::internal::ClaimResponse chosen;
  (void)decodeAndRoundTrip(payload, chosen);
  (void)tolvar::bus::QueueClaimKey(payload);
  return 0;
}
