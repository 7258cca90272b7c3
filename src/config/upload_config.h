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

  // The read accessors of the S3 message, so uploaders read both forms alike.
  const std::string& access_key() const { return s3.access_key(); }
  const std::string& secret() const { return s3.secret(); }
  const std::string& region() const { return s3.region(); }
  const std::string& endpoint() const { return s3.endpoint(); }
  const std::string& bucket() const { return s3.bucket(); }
  bool force_path_style() const { return s3.force_path_style(); }
  const google::protobuf::Map<std::string, std::string>& metadata() const { return s3.metadata(); }
  const std::string& tagging() const { return s3.tagging(); }
  const std::string& content_disposition() const { return s3.content_disposition(); }
  bool has_proxy() const { return s3.has_proxy(); }
  const orvanta::ProxyConfig& proxy() const { return s3.proxy(); }
};

using UploadConfig =
    std::variant<std::monostate, TolvarS3Upload, orvanta::GCPUpload, orvanta::AzureBlobUpload, orvanta::AliOSSUpload>;

inline bool HasUpload(const UploadConfig& u) { return !std::holds_alternative<std::monostate>(u); }

}  // namespace tolvar::config
