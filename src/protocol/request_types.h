// The request-kind and output-kind names of a job, used as the log fields "requestType" and
// "outputType". Both are "unknown" for a request that carries none of the five kinds.
#pragma once

#include <string>

#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"

namespace tolvar::protocol {

inline constexpr char kUnknownType[] = "unknown";
inline constexpr char kMultipleOutputType[] = "multiple";

struct RequestTypes {
  std::string request_type;  // "room_composite", "web", "participant", "track_composite", "track"
  std::string output_type;   // "file", "stream", "segments", "images", "multiple"
};

RequestTypes GetTypes(const rpc::StartTolvarRequest& request);
// The same names for the request copy held in a status record.
RequestTypes GetTypes(const orvanta::TolvarInfo& info);

// Output kind of one request: the names of its non-empty output lists in the order file, stream,
// segments, images (one name, or "multiple"); with no list, the legacy single output decides. A
// track request gives "file" for a file output, "stream" for a WebSocket URL.
std::string GetOutputType(const orvanta::RoomCompositeTolvarRequest& request);
std::string GetOutputType(const orvanta::WebTolvarRequest& request);
std::string GetOutputType(const orvanta::ParticipantTolvarRequest& request);
std::string GetOutputType(const orvanta::TrackCompositeTolvarRequest& request);
std::string GetOutputType(const orvanta::TrackTolvarRequest& request);

}  // namespace tolvar::protocol
