// Azure Blob Storage with Shared Key requests. Files up to one block go up in one Put Blob; larger
// ones as 4 MiB blocks sent by up to 16 threads, then committed with Put Block List in file order.
// Each request is tried at most 5 times (transport failures, 408, 429 and 5xx only).
#pragma once

#include <memory>
#include <string>

#include "pipeline/sink/uploader/http_client.h"
#include "pipeline/sink/uploader/retry.h"
#include "pipeline/sink/uploader/uploader.h"

namespace tolvar::uploader {

// The Shared Key string to sign of one Blob service request. `canonical_path` is the URL path as
// sent; query values raw (unencoded).
std::string AzureStringToSign(const std::string& method, const Headers& headers, const std::string& account,
                              const std::string& canonical_path,
                              const std::vector<std::pair<std::string, std::string>>& query);
// Adds x-ms-date, x-ms-version and Authorization to a request's headers.
Status AzureSign(const std::string& method, Headers& headers, const std::string& account, const std::string& key_b64,
                 const std::string& canonical_path, const std::vector<std::pair<std::string, std::string>>& query);

class AzureUploader : public Backend {
 public:
  static constexpr int64_t kBlockSize = 4LL << 20;
  static constexpr int kParallelism = 16;
  static constexpr const char* kVersion = "2023-11-03";

  static Result<std::unique_ptr<AzureUploader>> Create(const orvanta::AzureBlobUpload& conf,
                                                       const UploaderOptions& options);
  Result<UploadResult> upload(const std::string& local_path, const std::string& storage_path,
                              const std::string& output_type) override;
  const std::string& container_url() const { return container_url_; }

 private:
  struct Call {
    std::string method;
    std::string blob;
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    std::string body;
    int body_fd = -1;
    int64_t body_offset = 0;
    int64_t body_length = 0;
    std::string what;
  };
  AzureUploader() = default;
  Result<HttpResponse> sendWithRetry(const Call& call);

  std::shared_ptr<HttpClient> http_;
  std::string account_, key_;
  std::string container_url_;   // scheme://host[/account]/container
  std::string container_path_;  // the URL path part of container_url_
  RetryPolicy retry_{5, std::chrono::milliseconds(100), std::chrono::milliseconds(5000)};
};

}  // namespace tolvar::uploader
