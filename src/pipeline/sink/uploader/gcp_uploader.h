// Google Cloud Storage through the JSON API's resumable uploads, sent in 16 MiB chunks. Each chunk
// is retried (transport failures, 408, 429, 5xx) with back-off from 100 ms to 5 s for up to 60 s,
// asking the session how much it holds before resending. Access tokens come from a service-account
// key (an RS256-signed assertion exchanged at the token endpoint), an authorized-user refresh
// token, or the platform default (the credentials file named by the environment, else the metadata
// server). Tokens are cached until shortly before they expire.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pipeline/sink/uploader/http_client.h"
#include "pipeline/sink/uploader/retry.h"
#include "pipeline/sink/uploader/uploader.h"

namespace tolvar::uploader {

class GCPUploader : public Backend {
 public:
  static constexpr int64_t kChunkSize = 16LL << 20;
  static constexpr std::chrono::seconds kSmallFileTimeout{60};
  static constexpr std::chrono::seconds kChunkRetryDeadline{60};
  static constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

  static Result<std::unique_ptr<GCPUploader>> Create(const orvanta::GCPUpload& conf, const UploaderOptions& options);
  Result<UploadResult> upload(const std::string& local_path, const std::string& storage_path,
                              const std::string& output_type) override;
  std::string Location(const std::string& path) const;
  // The overall time-out of one upload: 60 s up to one chunk, none above.
  static std::chrono::milliseconds TimeoutFor(int64_t size);

 private:
  enum class CredKind { kServiceAccount, kAuthorizedUser, kMetadata, kNone };
  GCPUploader() = default;
  Status loadCredentials(const std::string& json);
  Result<std::string> token(bool refresh);
  Result<std::string> fetchToken();
  Result<std::string> startSession(const std::string& path, int64_t size,
                                   std::chrono::steady_clock::time_point deadline);
  // Sends [offset, offset+len) and returns the next offset the session expects (size when done).
  Result<int64_t> sendChunk(const std::string& session, int fd, int64_t offset, int64_t len, int64_t size,
                            std::chrono::steady_clock::time_point deadline);
  Result<int64_t> querySession(const std::string& session, int64_t size,
                               std::chrono::steady_clock::time_point deadline);
  Result<std::string> authHeader();

  std::shared_ptr<HttpClient> http_;
  std::string bucket_;
  std::string endpoint_;  // JSON API base, no trailing '/'
  bool custom_endpoint_ = false;
  std::string token_url_override_;
  CredKind kind_ = CredKind::kNone;
  std::string client_email_, private_key_, private_key_id_, token_uri_;
  std::string client_id_, client_secret_, refresh_token_;
  RetryPolicy retry_{1 << 20, std::chrono::milliseconds(100), std::chrono::milliseconds(5000), 2.0};

  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_expiry_;
};

}  // namespace tolvar::uploader
