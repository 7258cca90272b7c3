// Cloud Storage back end: credentials, token exchange and chunked resumable upload.
#include "pipeline/sink/uploader/gcp_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "pipeline/sink/uploader/crypto.h"
#include "pipeline/sink/uploader/service_error.h"

namespace tolvar::uploader {

namespace {

constexpr const char* kMetadataTokenURL =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/token";

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return std::chrono::milliseconds(0);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The last byte the session holds, from a 308 reply's "Range: bytes=0-N"; -1 when it holds none.
int64_t rangeEnd(const HttpResponse& resp) {
  std::string range = resp.Header("range");
  auto dash = range.rfind('-');
  if (dash == std::string::npos) return -1;
  return std::strtoll(range.c_str() + dash + 1, nullptr, 10);
}

}  // namespace

std::chrono::milliseconds GCPUploader::TimeoutFor(int64_t size) {
  return size <= kChunkSize ? std::chrono::milliseconds(kSmallFileTimeout) : std::chrono::milliseconds(0);
}

Result<std::unique_ptr<GCPUploader>> GCPUploader::Create(const orvanta::GCPUpload& conf,
                                                        const UploaderOptions& options) {
  std::unique_ptr<GCPUploader> u(new GCPUploader());
  u->bucket_ = conf.bucket();
  u->custom_endpoint_ = !options.gcp_endpoint.empty();
  u->endpoint_ = u->custom_endpoint_ ? options.gcp_endpoint : "https://storage.googleapis.com";
  while (!u->endpoint_.empty() && u->endpoint_.back() == '/') u->endpoint_.pop_back();
  u->token_url_override_ = options.gcp_token_url;

  std::string json = conf.credentials();
  if (json.empty()) {
    // Platform default: a credentials file named by the environment or gcloud's, else metadata.
    std::string path;
    if (const char* v = getenv("GOOGLE_APPLICATION_CREDENTIALS")) path = v;
    else if (const char* home = getenv("HOME")) path = std::string(home) + "/.config/gcloud/application_default_credentials.json";
    std::ifstream in(path);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      json = ss.str();
    }
  }
  if (json.empty()) {
    u->kind_ = CredKind::kMetadata;
  } else {
    TOLVAR_RETURN_IF_ERROR(u->loadCredentials(json));
  }

  HttpSettings hs = BackendHttpSettings(options, conf.has_proxy() ? &conf.proxy() : nullptr);
  hs.ipv4_only = true;  // no racing between address families; IPv6 is not used
  hs.connect_timeout = std::chrono::seconds(30);
  hs.keepalive = std::chrono::seconds(30);
  TOLVAR_ASSIGN_OR_RETURN(u->http_, HttpClient::Create(hs));
  return u;
}

Status GCPUploader::loadCredentials(const std::string& json) {
  try {
    auto j = nlohmann::json::parse(json);
    std::string type = j.value("type", "");
    if (type == "service_account") {
      kind_ = CredKind::kServiceAccount;
      client_email_ = j.at("client_email").get<std::string>();
      private_key_ = j.at("private_key").get<std::string>();
      private_key_id_ = j.value("private_key_id", "");
      token_uri_ = j.value("token_uri", "https://oauth2.googleapis.com/token");
      // Check the key now so a broken document fails the output at once, not at the first upload.
      if (!SignRS256(private_key_, "probe").ok())
        return Error("invalid private key in GCP credentials", code::kInvalidArgument);
    } else if (type == "authorized_user") {
      kind_ = CredKind::kAuthorizedUser;
      client_id_ = j.at("client_id").get<std::string>();
      client_secret_ = j.at("client_secret").get<std::string>();
      refresh_token_ = j.at("refresh_token").get<std::string>();
      token_uri_ = "https://oauth2.googleapis.com/token";
    } else {
      return Error("unsupported GCP credentials type \"" + type + "\"", code::kInvalidArgument);
    }
  } catch (const std::exception& e) {
    // The exception text may quote the document; keep secrets out of the error.
    return Error("invalid GCP credentials document", code::kInvalidArgument);
  }
  return OK();
}

Result<std::string> GCPUploader::fetchToken() {
  HttpRequest req;
  req.method = "POST";
  req.timeout = std::chrono::seconds(30);
  if (kind_ == CredKind::kMetadata) {
    req.method = "GET";
    req.url = token_url_override_.empty() ? kMetadataTokenURL : token_url_override_;
    req.headers = {{"Metadata-Flavor", "Google"}};
  } else {
    req.url = token_url_override_.empty() ? token_uri_ : token_url_override_;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (kind_ == CredKind::kServiceAccount) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
      nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
      if (!private_key_id_.empty()) header["kid"] = private_key_id_;
      nlohmann::json claims = {{"iss", client_email_}, {"scope", kScope}, {"aud", token_uri_},
                               {"iat", now},           {"exp", now + 3600}};
      std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
      TOLVAR_ASSIGN_OR_RETURN(std::string sig, SignRS256(private_key_, signing_input));
      req.body = "grant_type=" + UriEncode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                 "&assertion=" + signing_input + "." + Base64Url(sig);
    } else {
      req.body = "grant_type=refresh_token&client_id=" + UriEncode(client_id_, false) +
                 "&client_secret=" + UriEncode(client_secret_, false) +
                 "&refresh_token=" + UriEncode(refresh_token_, false);
    }
  }
  auto resp = http_->Do(req);
  if (!resp.ok()) return Error::Wrap("token request", resp.error());
  if (resp->status != 200) return ToError("token request", ParseJsonError(*resp));
  try {
    auto j = nlohmann::json::parse(resp->body);
    std::string tok = j.at("access_token").get<std::string>();
    int64_t expires = j.value("expires_in", 3600);
    token_expiry_ = Clock::now() + std::chrono::seconds(std::max<int64_t>(expires - 60, 0));
    return tok;
  } catch (const std::exception&) {
    return Error("token request: malformed reply", code::kMalformedResult);
  }
}

Result<std::string> GCPUploader::token(bool refresh) {
  std::scoped_lock lock(token_mu_);
  if (!refresh && !token_.empty() && Clock::now() < token_expiry_) return token_;
  TOLVAR_ASSIGN_OR_RETURN(token_, fetchToken());
  return token_;
}

Result<std::string> GCPUploader::authHeader() {
  TOLVAR_ASSIGN_OR_RETURN(std::string t, token(false));
  return "Bearer " + t;
}

std::string GCPUploader::Location(const std::string& path) const {
  if (custom_endpoint_) return endpoint_ + "/" + bucket_ + "/" + UriEncode(path, true);
  return "https://" + bucket_ + ".storage.googleapis.com/" + UriEncode(path, true);
}

Result<std::string> GCPUploader::startSession(const std::string& path, int64_t size, Clock::time_point deadline) {
  Error last;
  bool refreshed = false;
  for (int attempt = 1;; ++attempt) {
    TOLVAR_ASSIGN_OR_RETURN(std::string auth, authHeader());
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint_ + "/upload/storage/v1/b/" + UriEncode(bucket_, false) +
              "/o?uploadType=resumable&name=" + UriEncode(path, false);
    req.headers = {{"Authorization", auth}, {"X-Upload-Content-Length", std::to_string(size)},
                   {"Content-Length", "0"}};
    req.timeout = remaining(deadline);
    auto resp = http_->Do(req);
    bool retry;
    if (!resp.ok()) {
      last = Error::Wrap("start resumable upload", resp.error());
      retry = !IsUploadDeadline(resp.error());
    } else if (resp->status == 200 || resp->status == 201) {
      std::string session = resp->Header("location");
      if (session.empty()) return Error("start resumable upload: reply has no session", code::kMalformedResult);
      return session;
    } else if (resp->status == 401 && !refreshed) {
      refreshed = true;
      TOLVAR_RETURN_IF_ERROR(token(true));
      continue;
    } else {
      last = ToError("start resumable upload", ParseJsonError(*resp));
      retry = IsTransientStatus(resp->status);
    }
    auto delay = retry_.DelayBefore(attempt);
    if (!retry || Clock::now() + delay >= deadline) return last;
    SleepFor(delay);
  }
}

Result<int64_t> GCPUploader::querySession(const std::string& session, int64_t size, Clock::time_point deadline) {
  TOLVAR_ASSIGN_OR_RETURN(std::string auth, authHeader());
  HttpRequest req;
  req.method = "PUT";
  req.url = session;
  req.headers = {{"Authorization", auth}, {"Content-Range", "bytes */" + std::to_string(size)}};
  req.timeout = remaining(deadline);
  auto resp = http_->Do(req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 200 || resp->status == 201) return size;
  if (resp->status == 308) return rangeEnd(*resp) + 1;
  return ToError("query upload status", ParseJsonError(*resp));
}

Result<int64_t> GCPUploader::sendChunk(const std::string& session, int fd, int64_t offset, int64_t len, int64_t size,
                                       Clock::time_point overall_deadline) {
  const auto deadline = std::min(overall_deadline, Clock::now() + kChunkRetryDeadline);
  Error last;
  for (int attempt = 1;; ++attempt) {
    TOLVAR_ASSIGN_OR_RETURN(std::string auth, authHeader());
    HttpRequest req;
    req.method = "PUT";
    req.url = session;
    std::string range = len > 0 ? fmt::format("bytes {}-{}/{}", offset, offset + len - 1, size)
                                : fmt::format("bytes */{}", size);
    req.headers = {{"Authorization", auth}, {"Content-Range", range}};
    req.body_fd = fd;
    req.body_offset = offset;
    req.body_length = len;
    req.timeout = remaining(deadline);
    auto resp = http_->Do(req);
    bool retry;
    if (!resp.ok()) {
      last = Error::Wrap("upload chunk", resp.error());
      retry = !IsUploadDeadline(resp.error());
    } else if (resp->status == 200 || resp->status == 201) {
      return size;
    } else if (resp->status == 308) {
      return rangeEnd(*resp) + 1;
    } else if (resp->status == 401 && attempt == 1) {
      TOLVAR_RETURN_IF_ERROR(token(true));
      continue;
    } else {
      last = ToError("upload chunk", ParseJsonError(*resp));
      retry = IsTransientStatus(resp->status);
    }
    auto delay = retry_.DelayBefore(attempt);
    if (!retry || Clock::now() + delay >= deadline) return last;
    logging::Debugw("retrying Cloud Storage chunk", "attempt", attempt, "error", last.text());
    SleepFor(delay);
    // The failed request may have been partly stored: resume from what the session holds.
    auto held = querySession(session, size, deadline);
    if (held.ok()) {
      if (*held >= size) return size;
      if (*held != offset) return *held;
    }
  }
}

Result<UploadResult> GCPUploader::upload(const std::string& local_path, const std::string& storage_path,
                                         const std::string&) {
  auto file = OpenUploadFile(local_path);
  if (!file.ok()) return file.error();
  const int64_t size = file->size;
  const int fd = file->fd.get();
  auto timeout = TimeoutFor(size);
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();

  auto session = startSession(storage_path, size, deadline);
  if (!session.ok()) return session.error();
  int64_t offset = 0;
  do {
    int64_t len = std::min(kChunkSize, size - offset);
    auto next = sendChunk(*session, fd, offset, len, size, deadline);
    if (!next.ok()) return next.error();
    if (*next <= offset && len > 0) return Error("upload chunk: the session did not advance", code::kDataLoss);
    offset = *next;
  } while (offset < size);
  return UploadResult{Location(storage_path), size, false};
}

}  // namespace tolvar::uploader
