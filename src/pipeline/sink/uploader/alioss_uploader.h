// Alibaba Cloud OSS: put object from a file with the V1 header signature (HMAC-SHA1). OSS takes only
// virtual-hosted requests, so the bucket is the first label of the endpoint host. An endpoint given
// with a scheme keeps it (https otherwise). Transport failures and 5xx are retried twice.
#pragma once

#include <memory>
#include <string>

#include "pipeline/sink/uploader/http_client.h"
#include "pipeline/sink/uploader/retry.h"
#include "pipeline/sink/uploader/uploader.h"

namespace tolvar::uploader {

// VERB\nContent-MD5\nContent-Type\nDate\n<x-oss-* headers>/bucket/key (key raw, not encoded).
std::string OSSStringToSign(const std::string& method, const Headers& headers, const std::string& resource);
// OSS bucket naming rule: 3-63 characters of a-z, 0-9 and '-', starting and ending alphanumeric.
bool IsValidOSSBucketName(const std::string& name);

class AliOSSUploader : public Backend {
 public:
  static Result<std::unique_ptr<AliOSSUploader>> Create(const orvanta::AliOSSUpload& conf,
                                                        const UploaderOptions& options);
  Result<UploadResult> upload(const std::string& local_path, const std::string& storage_path,
                              const std::string& output_type) override;
  std::string Location(const std::string& key) const;

 private:
  AliOSSUploader() = default;
  std::shared_ptr<HttpClient> http_;
  std::string access_key_, secret_, bucket_;
  std::string scheme_, host_;
  RetryPolicy retry_{3, std::chrono::milliseconds(100), std::chrono::milliseconds(2000)};
};

}  // namespace tolvar::uploader
