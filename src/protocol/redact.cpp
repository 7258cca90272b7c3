// The stream URL pattern is the one start requests are validated against, with the scheme matched
// regardless of case; user information is redacted in every URL form, matched or not.
#include "protocol/redact.h"

#include <re2/re2.h>

#include <vector>

namespace tolvar::protocol {

namespace {

// Rewrites credentials in URLs and request messages so that the result can be reported. Two
// primitives do the work: RedactIdentifier shortens a secret to its edges, and redactUserinfo
// replaces a password with a fixed marker. The URL functions cut a URL into parts and apply one of
// them to each sensitive part. The request functions walk the outputs of a message and edit them
// in place, while RedactedStartRequest first takes a copy and so leaves its input untouched.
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
  // The last '@' ends the user information and the first ':' before it starts the password, so
  // "user:p@ss@host" becomes "user:{password}@host". Both positions count from the start of the
  // authority, hence the added `from` below.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  // Without a colon, or with nothing after it, there is no password and the text stays as it is.
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(text);
  std::string out(text.substr(0, from + colon + 1));
  out += kPasswordMarker;
  out += text.substr(from + at);
  return out;
}

std::string redactUserinfoOfUrl(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  // Starting behind "://" keeps the scheme's own colon from being taken for the one between user
  // and password.
  return redactUserinfo(url, scheme_end + 3);
}

// A proxy can carry a password in its own field and inside its URL, so both are handled. An empty
// password field stays empty.
void redactProxy(orvanta::ProxyConfig& proxy) {
  if (!proxy.password().empty()) proxy.set_password(kPasswordMarker);
  proxy.set_url(redactUserinfoOfUrl(proxy.url()));
}

// A template because the output types offer the same accessors. The markers are written whether or
// not a credential was set, so "{secret}" does not prove that there was one.
template <typename Output>
void redactUploadOf(Output& output) {
  if (output.has_s3()) {
    auto* s3 = output.mutable_s3();
    s3->set_access_key("{access_key}");
    s3->set_secret("{secret}");
    // Checked first because mutable_proxy() would create an empty proxy in a message that has
    // none.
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

// Overload resolution picks the RedactUpload for each list's element type. Elements are taken by
// reference, so the edits land in the request itself.
template <typename Request>
void redactOutputLists(Request& request) {
  for (auto& o : *request.mutable_file_outputs()) RedactUpload(o);
  for (auto& o : *request.mutable_segment_outputs()) RedactUpload(o);
  for (auto& o : *request.mutable_image_outputs()) RedactUpload(o);
  for (auto& o : *request.mutable_stream_outputs()) RedactStreamKeys(o);
}

// The has_ checks matter: calling a mutable_ accessor on an unset output would create it and
// change what the request reports.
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
  // A text of length count has at least 3n characters, so at least n of them stay hidden:
  // "streamkey" gives "{str...key}", "abcd" gives "{a...d}", and "ab" or an empty text gives
  // "{...}". Apply it once only, since a second pass would turn "{str...key}" into "{{st...ey}}".
  const size_t n = count >= 9 ? 3 : count >= 6 ? 2 : count >= 3 ? 1 : 0;
  std::string out = "{";
  // Cuts fall on code point offsets, so no character is split. The checks on n also keep
  // offsets[n] and offsets[count - n] inside the vector for short or empty texts.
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

namespace {

// `want` must be lower case, as only `scheme` is folded. The folding covers ASCII letters and does
// not depend on the locale.
bool isSchemeIgnoringCase(std::string_view scheme, std::string_view want) {
  if (scheme.size() != want.size()) return false;
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// "a=1&b" -> "a={...}&{...}"; empty elements and values stay empty.
std::string redactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // The condition includes query.size() so that the empty element after a trailing '&' is visited
  // too; the next start is then past the end and stops the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view elem = query.substr(start, amp - start);
    // Only the first '=' separates name and value, so "a=b=c" becomes "a={b...c}". An element
    // without '=' may itself be the secret and is reduced whole.
    const size_t eq = elem.find('=');
    if (eq == std::string_view::npos) {
      if (!elem.empty()) out += RedactIdentifier(elem);
    } else {
      out += elem.substr(0, eq + 1);
      if (eq + 1 < elem.size()) out += RedactIdentifier(elem.substr(eq + 1));
    }
    if (amp < query.size()) out += '&';
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view url, bool key_in_path) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url.empty() ? std::string() : RedactIdentifier(url);
  const std::string_view scheme = url.substr(0, scheme_end);
  const size_t authority_start = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  std::string_view rest = url.substr(authority_end);

  std::string out(url.substr(0, authority_start));
  if (isSchemeIgnoringCase(scheme, "mux")) {
    if (!authority.empty()) out += RedactIdentifier(authority);
  } else {
    out += redactUserinfo(authority, 0);
  }

  std::string_view fragment;
  // The fragment is cut off before the query, because a '?' after '#' belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    has_query = true;
  }
  // Searched after the query has been removed, so a slash inside a query value cannot pass for the
  // last one of the path. A path that ends in '/' has no last element and is copied unchanged.
  const size_t last_slash = rest.rfind('/');
  if (key_in_path && last_slash != std::string_view::npos && last_slash + 1 < rest.size()) {
    out += rest.substr(0, last_slash + 1);
    out += RedactIdentifier(rest.substr(last_slash + 1));
  } else {
    out += rest;
  }
  // has_query keeps a bare "?" in the output, whereas a '#' with nothing after it is dropped.
  if (has_query) out += "?" + redactQuery(query);
  if (!fragment.empty()) out += "#" + RedactIdentifier(fragment);
  return out;
}

std::string RedactWebSocketUrl(std::string_view url) { return RedactUrl(url, false); }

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

// Handles just the output lists; the legacy single output is not looked at for this request type.
void RedactEncodedOutputs(orvanta::ParticipantTolvarRequest& request) { redactOutputLists(request); }

void RedactEncodedOutputs(orvanta::TrackCompositeTolvarRequest& request) {
  redactOutputLists(request);
  redactLegacyOutput(request);
}

void RedactDirectOutputs(orvanta::TrackTolvarRequest& request) {
  if (request.has_file()) RedactUpload(*request.mutable_file());
  // Setting a oneof member selects it and clears the others, so the URL is written back only if it
  // is already the chosen output.
  if (request.output_case() == orvanta::TrackTolvarRequest::kWebsocketUrl) {
    request.set_websocket_url(RedactWebSocketUrl(request.websocket_url()));
  }
}

rpc::StartTolvarRequest RedactedStartRequest(const rpc::StartTolvarRequest& request) {
  // Copying a protobuf message is deep, so the mutable_ calls below cannot reach the caller's
  // request with its real credentials.
  rpc::StartTolvarRequest copy = request;
  switch (copy.request_case()) {
    case rpc::StartTolvarRequest::kRoomComposite:
      RedactEncodedOutputs(*copy.mutable_room_composite());
      break;
    case rpc::StartTolvarRequest::kWeb:
      RedactEncodedOutputs(*copy.mutable_web());
      // key_in_path keeps its default of false, so the page's path stays readable while its query
      // values are reduced.
      copy.mutable_web()->set_url(RedactUrl(copy.web().url()));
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
  // These fields exist for every request kind and are handled outside the switch. An empty token
  // stays empty instead of becoming "{...}", so a missing one can still be recognized.
  if (!copy.token().empty()) copy.set_token(RedactIdentifier(copy.token()));
  if (!copy.ws_url().empty()) copy.set_ws_url(RedactUrl(copy.ws_url()));
  return copy;
}

}  // namespace tolvar::protocol
