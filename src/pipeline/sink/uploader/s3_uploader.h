// S3-compatible storage: Signature Version 4 over the shared HTTP layer. Files smaller than one part
// go up in a single PUT, larger ones by multipart upload with parts sent in parallel (aborted on a
// fatal error so no parts are left behind). Only transport failures, throttling and 5xx replies are
// retried, within the configured count and delays; a 4xx such as 403 is final at once. Without a
// region the bucket location is looked up once at construction. Signing keys come from an
// S3CredentialsProvider, asked before every attempt (static keys, or the cached default chain).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/upload_config.h"
#include "pipeline/sink/uploader/crypto.h"
#include "pipeline/sink/uploader/http_client.h"
#include "pipeline/sink/uploader/retry.h"
#include "pipeline/sink/uploader/s3_credentials.h"
#include "pipeline/sink/uploader/uploader.h"

namespace tolvar::uploader {

// What a SigV4 signer needs to know about one request.
struct SigV4Input {
  std::string method;
  std::string canonical_uri;  // the path exactly as sent (already encoded)
  std::vector<std::pair<std::string, std::string>> query;  // raw (unencoded) names and values
  Headers headers;            // every header to sign, including host and x-amz-*
  std::string payload_hash;   // hex SHA-256 or "UNSIGNED-PAYLOAD"
  std::string amz_date;       // 20240428T051943Z
  std::string region;
  std::string service = "s3";
};

std::string SigV4CanonicalRequest(const SigV4Input& in, std::string* signed_headers);
// The Authorization header value.
std::string SigV4Authorization(const SigV4Input& in, const std::string& access_key, const std::string& secret);
// "a=b&c=" with names and values encoded and sorted, as signed and as sent.
std::string SigV4CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

class S3Uploader : public Backend {
 public:
  static constexpr int64_t kMinPartSize = 5LL << 20;
  static constexpr int64_t kDefaultPartSize = 16LL << 20;
  static constexpr int kDefaultConcurrency = 4;

  static Result<std::unique_ptr<S3Uploader>> Create(const config::TolvarS3Upload& conf,
                                                    const UploaderOptions& options);

  Result<UploadResult> upload(const std::string& local_path, const std::string& storage_path,
                              const std::string& output_type) override;

  // Where an object with this key is reported: the endpoint's own scheme, path-style when the
  // requests are path-style, else the virtual-hosted form; the key UriEncoded with '/' kept.
  std::string Location(const std::string& key) const;
  const std::string& region() const { return region_; }
  void set_part_size(int64_t bytes) { part_size_ = bytes; }
  void set_concurrency(int n) { concurrency_ = n; }

  // Part size for a file: at least the configured size and large enough for 10,000 parts.
  int64_t PartSizeFor(int64_t file_size) const;

 private:
  struct Target {
    std::string scheme;
    std::string host;       // host[:port] as sent in Host
    std::string base_path;  // endpoint path prefix, no trailing '/'
    bool path_style = false;
  };
  struct Call {
    std::string method;
    std::string key;  // empty: the bucket itself
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;  // extra headers (content-type, x-amz-meta-*, ...)
    std::string body;
    int body_fd = -1;
    int64_t body_offset = 0;
    int64_t body_length = 0;
    std::string what;  // for error texts: "PutObject", "UploadPart 3", ...
  };

  S3Uploader() = default;
  Result<HttpResponse> send(const Call& call, const std::string& region, const S3Credentials& creds);
  Result<HttpResponse> sendWithRetry(const Call& call);
  std::string urlPath(const std::string& key) const;
  Result<std::string> lookupRegion();
  Headers objectHeaders(const std::string& content_type) const;
  Result<UploadResult> putObject(int fd, int64_t size, const std::string& key, const std::string& content_type);
  Result<UploadResult> multipart(int fd, int64_t size, const std::string& key, const std::string& content_type);

  std::shared_ptr<HttpClient> http_;
  Target target_;
  std::shared_ptr<S3CredentialsProvider> credentials_;
  std::string region_;
  std::string bucket_;
  std::map<std::string, std::string> metadata_;
  std::string tagging_;
  std::string content_disposition_;
  RetryPolicy retry_;
  bool log_requests_ = false;
  int64_t part_size_ = kDefaultPartSize;
  int concurrency_ = kDefaultConcurrency;
  std::atomic<int64_t> clock_skew_seconds_{0};  // server clock minus ours, learnt from a skew error
};

}  // namespace tolvar::uploader
