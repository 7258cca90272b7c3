// Storage error replies turned into coded errors. XML bodies (S3, Azure, OSS) and JSON bodies (Cloud
// Storage, OAuth) are reduced to the parts worth showing an operator: status, service code, message,
// request ids and the few routing hints. Request headers (Authorization, tokens) are never included.
#pragma once

#include <string>

#include "pipeline/sink/uploader/http_client.h"
#include "types/errors.h"

namespace tolvar::uploader {

struct ServiceError {
  long status = 0;
  std::string code;  // service error code ("SignatureDoesNotMatch", "ServerBusy", ...)
  std::string message;
  std::string request_id;
  std::string host_id;
  std::string region;    // S3 redirects and AuthorizationHeaderMalformed
  std::string endpoint;  // S3 PermanentRedirect
  std::string detail;    // Azure AuthenticationErrorDetail, OSS EC
};

// Reads an <Error> document; falls back to the request-id headers when the body is empty.
ServiceError ParseXmlError(const HttpResponse& resp);
// Reads a {"error": {...}} or OAuth {"error": "...", "error_description": "..."} document.
ServiceError ParseJsonError(const HttpResponse& resp);

// "HTTP 403 SignatureDoesNotMatch: message (request id X, host id Y)" with a code from the status.
Error ToError(const std::string& what, const ServiceError& e);
std::string_view CodeOfHttpStatus(long status);

}  // namespace tolvar::uploader
