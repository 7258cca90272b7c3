// Parsing of storage error replies; see service_error.h.
#include "pipeline/sink/uploader/service_error.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace tolvar::uploader {

// Turns a storage service's failed HTTP reply into a coded Error in two steps: the parser that
// fits the body format fills a ServiceError, then ToError flattens it into one line of text. The
// parsers report no failure of their own; a body they can't read leaves fields empty, and the
// status is copied before the body is looked at. The final code comes from the HTTP status alone,
// while the service's own code appears just in the text.
ServiceError ParseXmlError(const HttpResponse& resp) {
  ServiceError e;
  e.status = resp.status;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_string(resp.body.c_str())) {
    pugi::xml_node err = doc.child("Error");
    if (err) {
      e.code = err.child_value("Code");
      e.message = err.child_value("Message");
      e.request_id = err.child_value("RequestId");
      e.host_id = err.child_value("HostId");
      e.region = err.child_value("Region");
      e.endpoint = err.child_value("Endpoint");
      e.detail = err.child_value("AuthenticationErrorDetail");
      if (e.detail.empty()) e.detail = err.child_value("EC");
    }
  }
  // Headers fill only the gaps the body left, so a reply without a body can still carry a code and
  // ids. For request_id the first non-empty header in this order wins.
  if (e.code.empty()) e.code = resp.Header("x-ms-error-code");
  if (e.request_id.empty()) e.request_id = resp.Header("x-amz-request-id");
  if (e.request_id.empty()) e.request_id = resp.Header("x-ms-request-id");
  if (e.request_id.empty()) e.request_id = resp.Header("x-oss-request-id");
  if (e.host_id.empty()) e.host_id = resp.Header("x-amz-id-2");
  // Azure puts "RequestId:... Time:..." on extra lines of the message.
  if (auto nl = e.message.find('\n'); nl != std::string::npos) e.message.resize(nl);
  return e;
}

ServiceError ParseJsonError(const HttpResponse& resp) {
  ServiceError e;
  e.status = resp.status;
  try {
    auto j = nlohmann::json::parse(resp.body);
    // at() throws when "error" is absent, so valid JSON of another shape ends in the catch below,
    // just like malformed text.
    const auto& err = j.at("error");
    if (err.is_string()) {
      e.code = err.get<std::string>();
      e.message = j.value("error_description", "");
    } else {
      e.message = err.value("message", "");
      // Indexing a const json object needs the key to exist, hence contains() first. Only the
      // first entry's reason is used.
      if (err.contains("errors") && err["errors"].is_array() && !err["errors"].empty())
        e.code = err["errors"][0].value("reason", "");
    }
  } catch (const std::exception&) {
    // not JSON (proxies, truncated replies): status only
  }
  return e;
}

std::string_view CodeOfHttpStatus(long status) {
  switch (status) {
    case 400: return code::kInvalidArgument;
    case 401: return code::kUnauthenticated;
    case 403: return code::kPermissionDenied;
    case 404: return code::kNotFound;
    case 408: return code::kDeadlineExceeded;
    case 409: return code::kAlreadyExists;
    case 412: return code::kFailedPrecondition;
    case 429: return code::kResourceExhausted;
    // For example, 503 becomes kUnavailable, while an unlisted 302 or 418 becomes kUnknown.
    default: return status >= 500 ? code::kUnavailable : code::kUnknown;
  }
}

Error ToError(const std::string& what, const ServiceError& e) {
  std::string text = fmt::format("{}: HTTP {}", what, e.status);
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  std::string ids;
  if (!e.request_id.empty()) ids += "request id " + e.request_id;
  // The comma depends on an earlier part being present: a lone host id gives " (host id Y)".
  if (!e.host_id.empty()) ids += (ids.empty() ? "" : ", ") + std::string("host id ") + e.host_id;
  if (!e.region.empty()) ids += (ids.empty() ? "" : ", ") + std::string("region ") + e.region;
  if (!e.endpoint.empty()) ids += (ids.empty() ? "" : ", ") + std::string("endpoint ") + e.endpoint;
  if (!e.detail.empty()) ids += (ids.empty() ? "" : ", ") + e.detail;
  if (!ids.empty()) text += " (" + ids + ")";
  return Error(text, CodeOfHttpStatus(e.status));
}

}  // namespace tolvar::uploader
