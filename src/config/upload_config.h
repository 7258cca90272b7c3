// An upload destination: exactly one storage kind, or none (files stay on local disk).
// The storage records are the wire messages of the start request; S3 adds the client's retry
// bounds and debug mode from the service configuration.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "orvanta/tolvar.pb.h"

namespace tolvar::config {

struct TolvarS3Upload {
  orvanta::S3Upload s3;
  int max_retries = 3;
  std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds min_retry_delay = std::chrono::milliseconds(100);
  // "LogDebug", "LogDebugWithSigning", "LogDebugWithHTTPBody", "LogDebugWithRequestRetries",
  // "LogDebugWithRequestErrors", or empty (client logging off).
  std::string aws_log_level;
};

using UploadConfig =
    std::variant<std::monostate, TolvarS3Upload, orvanta::GCPUpload, orvanta::AzureBlobUpload, orvanta::AliOSSUpload>;

inline bool HasUpload(const UploadConfig& u) { return !std::holds_alternative<std::monostate>(u); }

}  // namespace tolvar::config
