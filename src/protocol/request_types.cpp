/*
 * Maps a job's protobuf request to two short names, the request kind and the output kind. GetTypes
 * tests the request kinds in turn and passes the matching sub-message to a GetOutputType overload,
 * so both names come from the same sub-message. The room, web and track-composite overloads look
 * at the output lists and then at the older single output, the participant overload looks at the
 * lists alone, and the track overload tests two fields of its own. No state is kept between calls.
 */
#include "protocol/request_types.h"

#include <vector>

#include "types/types.h"

namespace tolvar::protocol {

namespace {

// "" when no list is set, else the one name or "multiple".
template <typename Request>
std::string fromLists(const Request& request) {
  std::vector<const char*> names;
  if (request.file_outputs_size() > 0) names.push_back(types::kTolvarTypeFile);
  if (request.stream_outputs_size() > 0) names.push_back(types::kTolvarTypeStream);
  if (request.segment_outputs_size() > 0) names.push_back(types::kTolvarTypeSegments);
  if (request.image_outputs_size() > 0) names.push_back(types::kTolvarTypeImages);
  if (names.empty()) return "";
  // A list adds its name once however long it is: three file outputs give "file", while one file
  // and one image output give two names and so "multiple".
  return names.size() == 1 ? names.front() : kMultipleOutputType;
}

template <typename Request>
std::string withLegacy(const Request& request) {
  std::string name = fromLists(request);
  // A filled list wins over a legacy output set beside it.
  if (!name.empty()) return name;
  if (request.has_file()) return types::kTolvarTypeFile;
  if (request.has_stream()) return types::kTolvarTypeStream;
  if (request.has_segments()) return types::kTolvarTypeSegments;
  return kUnknownType;
}

// Shared by the start request and the status record: both hold the same oneof of request kinds.
template <typename Message>
RequestTypes typesOf(const Message& m) {
  if (m.has_room_composite()) return {types::kRequestTypeRoomComposite, GetOutputType(m.room_composite())};
  if (m.has_web()) return {types::kRequestTypeWeb, GetOutputType(m.web())};
  if (m.has_participant()) return {types::kRequestTypeParticipant, GetOutputType(m.participant())};
  if (m.has_track_composite()) return {types::kRequestTypeTrackComposite, GetOutputType(m.track_composite())};
  if (m.has_track()) return {types::kRequestTypeTrack, GetOutputType(m.track())};
  return {kUnknownType, kUnknownType};
}

}  // namespace

std::string GetOutputType(const orvanta::RoomCompositeTolvarRequest& request) { return withLegacy(request); }
std::string GetOutputType(const orvanta::WebTolvarRequest& request) { return withLegacy(request); }
std::string GetOutputType(const orvanta::TrackCompositeTolvarRequest& request) { return withLegacy(request); }

std::string GetOutputType(const orvanta::ParticipantTolvarRequest& request) {
  std::string name = fromLists(request);
  // Legacy outputs are not consulted here, so empty lists mean "unknown".
  return name.empty() ? kUnknownType : name;
}

std::string GetOutputType(const orvanta::TrackTolvarRequest& request) {
  if (request.has_file()) return types::kTolvarTypeFile;
  if (!request.websocket_url().empty()) return types::kTolvarTypeStream;
  return kUnknownType;
}

RequestTypes GetTypes(const rpc::StartTolvarRequest& request) { return typesOf(request); }
RequestTypes GetTypes(const orvanta::TolvarInfo& info) { return typesOf(info); }

}  // namespace tolvar::protocol
