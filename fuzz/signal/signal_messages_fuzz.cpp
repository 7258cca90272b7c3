// Feeds arbitrary WebSocket messages from the media server to the signalling decoder, once as a
// binary frame and once as a text (JSON) frame, and the same bytes as a client request. Beyond not
// crashing, a decoded response must read back the same from its binary form and from its JSON form.
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvanta/rtc.pb.h"
#include "roomclient/signal_client.h"
#include "roomclient/websocket.h"
#include "fuzz_input.h"

namespace {

void checkRoundTrips(const orvanta::SignalResponse& response) {
  orvanta::SignalResponse binary;
  if (!binary.ParseFromString(response.SerializeAsString())) std::abort();
  if (binary.SerializeAsString() != response.SerializeAsString()) std::abort();

  std::string json;
  if (!google::protobuf::util::MessageToJsonString(response, &json).ok()) return;  // e.g. invalid UTF-8
  tolvar::roomclient::WSMessage text{false, json};
  orvanta::SignalResponse again;
  auto decoded = tolvar::roomclient::DecodeSignalResponse(text, &again);
  if (!decoded.ok()) std::abort();
  std::string json_again;
  if (!google::protobuf::util::MessageToJsonString(again, &json_again).ok() || json_again != json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvar::fuzz::SilenceProtobufLogs();
  const std::string bytes(tolvar::fuzz::InputText(data, size));

  for (bool binary : {true, false}) {
    orvanta::SignalResponse response;
    auto decoded = tolvar::roomclient::DecodeSignalResponse({binary, bytes}, &response);
    if (decoded.ok() && *decoded) checkRoundTrips(response);
  }
  orvanta::SignalRequest request;
  (void)request.ParseFromString(bytes);
  return 0;
}
