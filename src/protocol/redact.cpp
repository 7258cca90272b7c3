// The stream URL pattern is the one start requests are validated against, with the scheme matched
// regardless of case; user information is redacted in every URL form, matched or not.
#include "protocol/redact.h"

#include <re2/re2.h>

#include <vector>

namespace tolvar::protocol {

namespace {

constexpr char kPasswordMarker[] = "{password}";

// Byte offsets of the code points of `text`; a malformed sequence counts one byte per character.
std::vector<size_t> codePointOffsets(std::string_view text) {
  std::vector<size_t> offsets;
  size_t i = 0;
  while (i < text.size()) {
    offsets.push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
  }
  return offsets;
}

// "user:secret@host..." -> "user:{password}@host..." in the authority that starts at `from`.
std::string redactUserinfo(std::string_view text, size_t from) {
  const size_t end = text.find('/', from);
  const std::string_view authority = text.substr(from, end == std::string_view::npos ? text.npos : end - from);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(text);
  std::string out(text.substr(0, from + colon + 1));
  out += kPasswordMarker;
  out += text.substr(from + at);
  return out;
}

std::string redactUserinfoOfUrl(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  return redactUserinfo(url, scheme_end + 3);
}

void redactProxy(orvanta::ProxyConfig& proxy) {
  if (!proxy.password().empty()) proxy.set_password(kPasswordMarker);
  proxy.set_url(redactUserinfoOfUrl(proxy.url()));
}

template <typename Output>
void redactUploadOf(Output& output) {
  if (output.has_s3()) {
    auto* s3 = output.mutable_s3();
    s3->set_access_key("{access_key}");
    s3->set_secret("{secret}");
    if (s3->has_proxy()) redactProxy(*s3->mutable_proxy());
  } else if (output.has_gcp()) {
    auto* gcp = output.mutable_gcp();
    gcp->set_credentials("{credentials}");
    if (gcp->has_proxy()) redactProxy(*gcp->mutable_proxy());
  } else if (output.has_azure()) {
    output.mutable_azure()->set_account_name("{account_name}");
    output.mutable_azure()->set_account_key("{account_key}");
  } else if (output.has_alioss()) {
    output.mutable_alioss()->set_access_key("{access_key}");
    output.mutable_alioss()->set_secret("{secret}");
  }
}

template <typename Request>
void redactOutputLists(Request& request) {
  for (auto& o : *request.mutable_file_outputs()) RedactUpload(o);
  for (auto& o : *request.mutable_segment_outputs()) RedactUpload(o);
  for (auto& o : *request.mutable_image_outputs()) RedactUpload(o);
  for (auto& o : *request.mutable_stream_outputs()) RedactStreamKeys(o);
}

template <typename Request>
void redactLegacyOutput(Request& request) {
  if (request.has_file())
    RedactUpload(*request.mutable_file());
  else if (request.has_stream())
    RedactStreamKeys(*request.mutable_stream());
  else if (request.has_segments())
    RedactUpload(*request.mutable_segments());
}

}  // namespace

std::string RedactIdentifier(std::string_view text) {
  const std::vector<size_t> offsets = codePointOffsets(text);
  const size_t count = offsets.size();
  const size_t n = count >= 9 ? 3 : count >= 6 ? 2 : count >= 3 ? 1 : 0;
  std::string out = "{";
  if (n > 0) out += text.substr(0, offsets[n]);
  out += "...";
  if (n > 0) out += text.substr(offsets[count - n]);
  out += "}";
  return out;
}

std::string RedactStreamUrl(std::string_view url) {
  static const RE2 kStreamUrl(R"(^((?i:rtmps?)://)(.*/)(.*/)(\S*)( live=1)?$)");
  static const RE2 kMuxShortcut(R"(^((?i:mux)://)(.+)$)");
  std::string scheme, head, app, key, live;
  if (RE2::FullMatch(url, kStreamUrl, &scheme, &head, &app, &key, &live)) {
    return redactUserinfo(scheme + head, scheme.size()) + app + RedactIdentifier(key) + live;
  }
  if (RE2::FullMatch(url, kMuxShortcut, &scheme, &key)) return scheme + RedactIdentifier(key);
  return redactUserinfoOfUrl(url);
}

void RedactStreamKeys(orvanta::StreamOutput& stream) {
  for (auto& url : *stream.mutable_urls()) url = RedactStreamUrl(url);
}

void RedactUpload(orvanta::EncodedFileOutput& output) { redactUploadOf(output); }
void RedactUpload(orvanta::SegmentedFileOutput& output) { redactUploadOf(output); }
void RedactUpload(orvanta::DirectFileOutput& output) { redactUploadOf(output); }
void RedactUpload(orvanta::ImageOutput& output) { redactUploadOf(output); }

void RedactEncodedOutputs(orvanta::RoomCompositeTolvarRequest& request) {
  redactOutputLists(request);
  redactLegacyOutput(request);
}

void RedactEncodedOutputs(orvanta::WebTolvarRequest& request) {
  redactOutputLists(request);
  redactLegacyOutput(request);
}

void RedactEncodedOutputs(orvanta::ParticipantTolvarRequest& request) { redactOutputLists(request); }

void RedactEncodedOutputs(orvanta::TrackCompositeTolvarRequest& request) {
  redactOutputLists(request);
  redactLegacyOutput(request);
}

void RedactDirectOutputs(orvanta::TrackTolvarRequest& request) {
  if (request.has_file()) RedactUpload(*request.mutable_file());
}

rpc::StartTolvarRequest RedactedStartRequest(const rpc::StartTolvarRequest& request) {
  rpc::StartTolvarRequest copy = request;
  switch (copy.request_case()) {
    case rpc::StartTolvarRequest::kRoomComposite:
      RedactEncodedOutputs(*copy.mutable_room_composite());
      break;
    case rpc::StartTolvarRequest::kWeb:
      RedactEncodedOutputs(*copy.mutable_web());
      break;
    case rpc::StartTolvarRequest::kParticipant:
      RedactEncodedOutputs(*copy.mutable_participant());
      break;
    case rpc::StartTolvarRequest::kTrackComposite:
      RedactEncodedOutputs(*copy.mutable_track_composite());
      break;
    case rpc::StartTolvarRequest::kTrack:
      RedactDirectOutputs(*copy.mutable_track());
      break;
    case rpc::StartTolvarRequest::REQUEST_NOT_SET:
      break;
  }
  if (!copy.token().empty()) copy.set_token(RedactIdentifier(copy.token()));
  return copy;
}

}  // namespace tolvar::protocol
