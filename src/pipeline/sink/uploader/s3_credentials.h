// Where S3 requests get their signing keys: static keys from the upload settings, or the default
// chain (environment, shared credentials file, web identity via STS, container endpoint, instance
// metadata with session tokens), tried in that order; the first source that is configured decides.
// Temporary credentials are cached and fetched again a few minutes before they expire; one mutex
// serialises the fetch so parallel uploads share a single refresh. No key, secret or token ever goes
// into an error text or a log line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/sink/uploader/http_client.h"
#include "types/errors.h"

namespace tolvar::uploader {

struct S3Credentials {
  std::string access_key;
  std::string secret;
  std::string session_token;  // temporary credentials only; sent as x-amz-security-token
  std::optional<std::chrono::system_clock::time_point> expiration;  // none: never expires
  std::string source;  // "static", "environment", "shared credentials file", "web identity", ...
};

class S3CredentialsProvider {
 public:
  static constexpr std::chrono::minutes kRefreshMargin{5};
  // After a failed refresh, current credentials are used this long before the next try.
  static constexpr std::chrono::seconds kRetryAfterFailure{10};

  static std::shared_ptr<S3CredentialsProvider> Static(std::string access_key, std::string secret);
  // Unsigned requests (public buckets, emulators): Get returns empty keys.
  static std::shared_ptr<S3CredentialsProvider> Anonymous();
  // The default chain; `sts_http` (proxy, trust anchors) is used for STS. The container and
  // instance metadata endpoints are always reached directly, with short time-outs.
  static std::shared_ptr<S3CredentialsProvider> DefaultChain(HttpSettings sts_http);

  // Cached credentials, or fresh ones when there are none yet or they are close to expiry. Fails
  // when no source yields credentials, or when the first configured source fails.
  Result<S3Credentials> Get();

 private:
  enum class Mode { kStatic, kAnonymous, kChain };
  S3CredentialsProvider() = default;
  Result<S3Credentials> fetch();

  Mode mode_ = Mode::kChain;
  std::shared_ptr<HttpClient> sts_http_;
  std::shared_ptr<HttpClient> local_http_;  // container and instance metadata endpoints
  std::mutex mu_;
  std::optional<S3Credentials> cached_;
  std::chrono::system_clock::time_point refresh_at_;
};

// The container credentials URL from AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (on 169.254.170.2) or
// AWS_CONTAINER_CREDENTIALS_FULL_URI; empty when neither is set. Plain http is allowed only for
// loopback hosts and the container agents' link-local addresses.
Result<std::string> ContainerCredentialsURL();

// "2024-04-28T05:19:43Z", with optional fractional seconds and a numeric offset instead of Z.
std::optional<std::chrono::system_clock::time_point> ParseIso8601(const std::string& text);

}  // namespace tolvar::uploader
