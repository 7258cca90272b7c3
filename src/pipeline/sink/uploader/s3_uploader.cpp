// S3 back end: request signing, single and multipart upload, region lookup; see s3_uploader.h.
#include "pipeline/sink/uploader/s3_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <pugixml.hpp>

#include "logging/logger.h"
#include "pipeline/sink/uploader/part_upload.h"
#include "pipeline/sink/uploader/s3_credentials.h"
#include "pipeline/sink/uploader/service_error.h"

namespace tolvar::uploader {

namespace {

// Takes the place of the body's SHA-256 when the body comes from a file, so a large file is not
// read once for the hash and again for the wire.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Throttling and transient service codes worth another attempt whatever the HTTP status says
// (a CompleteMultipartUpload can carry InternalError in a 200 reply).
bool isRetryableCode(const std::string& c) {
  // Compared byte for byte, case included. sendWithRetry consults this list beside
  // IsTransientStatus, so a throttling code sent with a 400 is still retried.
  static const char* kCodes[] = {"Throttling",         "ThrottlingException",   "ThrottledException",
                                 "RequestThrottledException", "TooManyRequestsException", "RequestThrottled",
                                 "SlowDown",           "RequestLimitExceeded", "BandwidthLimitExceeded",
                                 "ProvisionedThroughputExceededException", "TransactionInProgressException",
                                 "EC2ThrottledException", "PriorRequestNotComplete", "RequestTimeout",
                                 "InternalError"};
  for (const char* k : kCodes)
    if (c == k) return true;
  return false;
}

bool isIpAddress(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.front() == '[') return true;
  if (auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) { return std::isdigit(c) || c == '.'; });
}

}  // namespace

// Builds the query string for both the signature and the URL in send, so the two cannot differ. A
// parameter without a value keeps its '=', as in "uploads=".
std::string SigV4CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorted after encoding, because SigV4 orders parameters by their encoded bytes; equal names are
  // then ordered by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Lays out the text whose hash is signed. The map yields lower-case names in sorted order, as
// SigV4 demands, and repeated headers are joined with commas. The URI is used as given, so it must
// already be percent-encoded exactly once.
std::string SigV4CanonicalRequest(const SigV4Input& in, std::string* signed_headers) {
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : in.headers) {
    auto& slot = headers[AsciiLower(k)];
    slot = slot.empty() ? CanonicalHeaderValue(v) : slot + "," + CanonicalHeaderValue(v);
  }
  std::string canonical_headers, names;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  if (signed_headers) *signed_headers = names;
  // Every header line already ends in a newline, so the one added after canonical_headers makes
  // the blank line that the format requires before the list of names.
  return in.method + "\n" + (in.canonical_uri.empty() ? "/" : in.canonical_uri) + "\n" +
         SigV4CanonicalQuery(in.query) + "\n" + canonical_headers + "\n" + names + "\n" + in.payload_hash;
}

// The signature covers the time, the scope and the hash of the canonical request. With amz_date
// "20240428T051943Z", region "eu-west-1" and service "s3" the scope is
// "20240428/eu-west-1/s3/aws4_request".
std::string SigV4Authorization(const SigV4Input& in, const std::string& access_key, const std::string& secret) {
  std::string names;
  std::string canonical = SigV4CanonicalRequest(in, &names);
  std::string day = in.amz_date.substr(0, 8);
  std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
  // Each HMAC result is the key of the next, which ties the signing key to one day, region and
  // service. The order must match the scope, or the server derives another key and refuses the
  // request.
  std::string k = HmacSha256("AWS4" + secret, day);
  k = HmacSha256(k, in.region);
  k = HmacSha256(k, in.service);
  k = HmacSha256(k, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope + ", SignedHeaders=" + names +
         ", Signature=" + HexLower(HmacSha256(k, to_sign));
}

// The steps are ordered for lookupRegion, which may run near the end and sends a real request: the
// HTTP client, credentials, bucket and target must be set before it. Any failure drops the
// half-built uploader.
Result<std::unique_ptr<S3Uploader>> S3Uploader::Create(const config::TolvarS3Upload& conf,
                                                      const UploaderOptions& options) {
  const orvanta::S3Upload& s3 = conf.s3;
  std::unique_ptr<S3Uploader> u(new S3Uploader());

  // max_attempts counts the first try as well: 3 retries make 4 attempts, and a negative setting
  // still leaves one.
  u->retry_.max_attempts = 1 + std::max(0, conf.max_retries);
  u->retry_.min_delay = std::chrono::duration_cast<std::chrono::milliseconds>(conf.min_retry_delay);
  u->retry_.max_delay = std::chrono::duration_cast<std::chrono::milliseconds>(conf.max_retry_delay);
  logging::Debugw("setting S3 config", "maxRetries", conf.max_retries, "maxDelay", u->retry_.max_delay.count(),
                  "minDelay", u->retry_.min_delay.count());
  u->log_requests_ = !conf.aws_log_level.empty();

  const HttpSettings hs = BackendHttpSettings(options, s3.has_proxy() ? &s3.proxy() : nullptr);
  TOLVAR_ASSIGN_OR_RETURN(u->http_, HttpClient::Create(hs));

  // The chain is asked lazily, on the first request: making an uploader with a configured region
  // contacts no credential endpoint.
  if (!s3.access_key().empty() && !s3.secret().empty())
    u->credentials_ = S3CredentialsProvider::Static(s3.access_key(), s3.secret());
  else if (options.s3_anonymous)
    u->credentials_ = S3CredentialsProvider::Anonymous();
  else
    u->credentials_ = S3CredentialsProvider::DefaultChain(hs);
  u->bucket_ = s3.bucket();
  u->region_ = s3.region();
  for (const auto& [k, v] : s3.metadata()) u->metadata_[k] = v;
  u->tagging_ = s3.tagging();
  u->content_disposition_ = s3.content_disposition().empty() ? "inline" : s3.content_disposition();

  // Addressing. A configured endpoint keeps its own scheme (https when it has none). Virtual-hosted
  // requests need a DNS name, and on TLS a bucket without dots, else path-style is used.
  std::string endpoint = s3.endpoint();
  // A reference into the uploader, so lookupRegion already sees the scheme, host and base path set
  // below.
  Target& t = u->target_;
  t.scheme = "https";
  if (auto p = endpoint.find("://"); p != std::string::npos) {
    t.scheme = AsciiLower(endpoint.substr(0, p));
    endpoint = endpoint.substr(p + 3);
  }
  if (auto slash = endpoint.find('/'); slash != std::string::npos) {
    t.base_path = endpoint.substr(slash);
    endpoint.resize(slash);
    while (!t.base_path.empty() && t.base_path.back() == '/') t.base_path.pop_back();
  }
  t.host = endpoint;
  bool custom_host = !t.host.empty();
  // A wildcard certificate covers a single label, so over TLS a bucket such as "a.b" in front of
  // the host would fail the name check. An IP address cannot take a bucket prefix at all.
  t.path_style = s3.force_path_style() || isIpAddress(t.host) ||
                 (t.scheme == "https" && u->bucket_.find('.') != std::string::npos);

  if (u->region_.empty()) {
    // Without a region there is no regional host name yet, so the lookup goes to the global one;
    // the regional host replaces it below. A configured host is kept throughout.
    if (!custom_host) t.host = "s3.amazonaws.com";
    auto region = u->lookupRegion();
    if (!region.ok())
      return Error::Wrap("failed to retrieve upload bucket region", region.error(), code::kUnknown);
    if (region->empty())
      return Error("invalid upload bucket region returned by provider. Try specifying the region manually in the request",
                   code::kMalformedResult);
    u->region_ = *region;
    logging::Debugw("retrieved bucket location", "bucket", u->bucket_, "location", u->region_);
  }
  if (!custom_host) t.host = "s3." + u->region_ + ".amazonaws.com";
  return u;
}

// Calls send directly, so there is a single attempt: sendWithRetry signs for region_, which is
// still empty here. The request is signed for us-east-1 instead.
Result<std::string> S3Uploader::lookupRegion() {
  Call call;
  call.method = "GET";
  call.query = {{"location", ""}};
  call.what = "GetBucketLocation";
  auto creds = credentials_->Get();
  if (!creds.ok()) return creds.error();
  auto resp = send(call, "us-east-1", *creds);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    ServiceError e = ParseXmlError(*resp);
    // A failed request can still answer the question, so a region found in the error document is
    // returned as a success, whatever the status.
    if (!e.region.empty()) return e.region;  // the error names the bucket's region
    return ToError(call.what, e);
  }
  pugi::xml_document doc;
  if (!doc.load_string(resp->body.c_str())) return Error("GetBucketLocation: malformed reply", code::kMalformedResult);
  std::string loc = doc.child("LocationConstraint").child_value();
  // "EU" is the legacy constraint name for eu-west-1 and would not work in a host name or a
  // signing scope.
  if (loc == "EU") loc = "eu-west-1";
  return loc;
}

// The result is both signed and put in the URL, so it must not be encoded again. Path-style with
// base path "/base", bucket "media" and key "a b.mp4" gives "/base/media/a%20b.mp4";
// virtual-hosted gives "/base/a%20b.mp4".
std::string S3Uploader::urlPath(const std::string& key) const {
  std::string path = target_.base_path;
  if (target_.path_style) path += "/" + UriEncode(bucket_, false);
  path += "/" + UriEncode(key, true);
  return path;
}

std::string S3Uploader::Location(const std::string& key) const {
  std::string host = target_.path_style ? target_.host : bucket_ + "." + target_.host;
  return target_.scheme + "://" + host + urlPath(key);
}

// S3 accepts at most 10,000 parts, so the size grows for very large files. The division rounds up:
// 100 GiB needs 107374182400 / 10000, rounded to 10737419 bytes a part, if the configured size and
// the minimum are smaller.
int64_t S3Uploader::PartSizeFor(int64_t file_size) const {
  int64_t size = std::max(part_size_, kMinPartSize);
  int64_t needed = (file_size + 9999) / 10000;
  return std::max(size, needed);
}

// Makes one signed attempt. Path, query and headers are built once and used for both signature and
// request, because any difference between them makes the signature invalid. An HTTP error status
// comes back as a response, for the caller to judge.
Result<HttpResponse> S3Uploader::send(const Call& call, const std::string& region, const S3Credentials& creds) {
  const std::string host = target_.path_style ? target_.host : bucket_ + "." + target_.host;
  // Bucket sub-resources go to "/bucket" (path-style) or "/" (virtual-hosted).
  std::string path = !call.key.empty()      ? urlPath(call.key)
                     : target_.path_style ? target_.base_path + "/" + UriEncode(bucket_, false)
                                          : target_.base_path + "/";
  std::string query = SigV4CanonicalQuery(call.query);

  SigV4Input in;
  in.method = call.method;
  in.canonical_uri = path;
  in.query = call.query;
  in.region = region;
  // The offset is zero until sendWithRetry learns the server's clock; from then on it applies to
  // every request of this uploader, parallel parts included.
  in.amz_date = AmzDate(std::chrono::system_clock::now() + std::chrono::seconds(clock_skew_seconds_.load()));
  // An in-memory body is hashed even when empty, as for GET and DELETE.
  in.payload_hash = call.body_fd >= 0 ? std::string(kUnsignedPayload) : Sha256Hex(call.body);
  in.headers = call.headers;
  // These headers must be in place before signing, since the signature covers all of in.headers.
  // Authorization is added to the request alone, as it cannot cover itself.
  in.headers.emplace_back("Host", host);
  in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  in.headers.emplace_back("x-amz-date", in.amz_date);
  if (!creds.session_token.empty()) in.headers.emplace_back("x-amz-security-token", creds.session_token);

  HttpRequest req;
  req.method = call.method;
  req.url = target_.scheme + "://" + host + path + (query.empty() ? "" : "?" + query);
  req.headers = in.headers;
  // Anonymous credentials have an empty key, and the request then goes out unsigned.
  if (!creds.access_key.empty())
    req.headers.emplace_back("Authorization", SigV4Authorization(in, creds.access_key, creds.secret));
  req.body = call.body;
  req.body_fd = call.body_fd;
  req.body_offset = call.body_offset;
  req.body_length = call.body_length;
  auto resp = http_->Do(req);
  // Status 0 stands for a transport failure. Query and headers are left out of the log line.
  if (log_requests_)
    logging::Debugw("S3 request", "method", call.method, "host", host, "path", path,
                    "status", resp.ok() ? resp->status : 0);
  return resp;
}

// Returns a response only for a 2xx status without an error document, so callers need no status
// check of their own. region_ must be set first. Part workers call this in parallel, each with its
// own attempt count.
Result<HttpResponse> S3Uploader::sendWithRetry(const Call& call) {
  bool skew_corrected = false;
  Error last;
  for (int attempt = 1;; ++attempt) {
    // Asked on every attempt (cheap when cached) so a long upload picks up refreshed credentials.
    // Finding none is final: the chain has already tried every source.
    auto creds = credentials_->Get();
    if (!creds.ok()) return Error::Wrap(call.what, creds.error());
    auto resp = send(call, region_, *creds);
    bool retry = false;
    if (!resp.ok()) {
      last = Error::Wrap(call.what, resp.error());
      // After the upload deadline another attempt would be refused at once, so the loop ends here.
      retry = !IsUploadDeadline(resp.error());
    } else if (resp->status >= 200 && resp->status < 300) {
      // CompleteMultipartUpload can answer 200 and still carry an error document.
      if (resp->body.find("<Error>") == std::string::npos) return resp;
      // The status says success, so only the service code can decide on a retry.
      ServiceError e = ParseXmlError(*resp);
      last = ToError(call.what, e);
      retry = isRetryableCode(e.code);
    } else {
      ServiceError e = ParseXmlError(*resp);
      last = ToError(call.what, e);
      if (resp->status == 403 && e.code == "RequestTimeTooSkewed" && !skew_corrected) {
        // Re-sign once against the server's clock.
        skew_corrected = true;
        // HTTP dates are in GMT, hence timegm and not mktime. If the date is missing or
        // unreadable, control falls through to the usual check, where a 403 with this code is not
        // retried.
        std::tm tm{};
        std::string date = resp->Header("date");
        if (strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) {
          auto server = std::chrono::system_clock::from_time_t(timegm(&tm));
          // Server minus local time: a server 20 minutes ahead gives +1200, which send adds to its
          // clock.
          clock_skew_seconds_ =
              std::chrono::duration_cast<std::chrono::seconds>(server - std::chrono::system_clock::now()).count();
          // Cancels the loop's increment, so the corrected request costs no attempt and no delay;
          // skew_corrected keeps this from happening twice in one call.
          --attempt;
          continue;
        }
      }
      retry = IsTransientStatus(resp->status) || isRetryableCode(e.code);
    }
    // With max_attempts 4, attempts 1 to 3 are followed by the delays for retries 1 to 3, and the
    // fourth failure is returned.
    if (!retry || attempt >= retry_.max_attempts) return last;
    logging::Debugw("retrying S3 request", "request", call.what, "attempt", attempt, "error", last.text());
    SleepFor(retry_.DelayBefore(attempt));
  }
}

// Used for PutObject and CreateMultipartUpload only: S3 fixes these attributes when a multipart
// upload is created, so the parts do not carry them.
Headers S3Uploader::objectHeaders(const std::string& content_type) const {
  Headers h;
  if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
  if (!content_disposition_.empty()) h.emplace_back("Content-Disposition", content_disposition_);
  for (const auto& [k, v] : metadata_) h.emplace_back("x-amz-meta-" + AsciiLower(k), v);
  if (!tagging_.empty()) h.emplace_back("x-amz-tagging", tagging_);
  return h;
}

// The body is the whole file from offset 0. The descriptor is borrowed, and since reads are
// positional a retry sends the same bytes again without a seek.
Result<UploadResult> S3Uploader::putObject(int fd, int64_t size, const std::string& key,
                                           const std::string& content_type) {
  Call call;
  call.method = "PUT";
  call.key = key;
  call.headers = objectHeaders(content_type);
  call.body_fd = fd;
  call.body_length = size;
  call.what = "PutObject";
  auto resp = sendWithRetry(call);
  if (!resp.ok()) return resp.error();
  return UploadResult{Location(key), size, false};
}

// Creates the upload, sends the parts in parallel, then completes it. Once there is an upload id,
// a failure in either later step aborts the upload before the error is returned.
Result<UploadResult> S3Uploader::multipart(int fd, int64_t size, const std::string& key,
                                           const std::string& content_type) {
  Call create;
  create.method = "POST";
  create.key = key;
  create.query = {{"uploads", ""}};
  create.headers = objectHeaders(content_type);
  create.what = "CreateMultipartUpload";
  auto created = sendWithRetry(create);
  if (!created.ok()) return created.error();
  pugi::xml_document doc;
  // The parse result needs no check: a malformed document has no UploadId and fails on the test
  // below.
  doc.load_string(created->body.c_str());
  std::string upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (upload_id.empty()) return Error("CreateMultipartUpload: reply has no UploadId", code::kMalformedResult);

  const int64_t part_size = PartSizeFor(size);
  // Rounds up so the remainder gets a part: 12 MiB in 5 MiB parts makes 3, the last of 2 MiB.
  const int parts = static_cast<int>((size + part_size - 1) / part_size);
  // Sized before the workers start, so the vector never reallocates under them and needs no lock.
  std::vector<std::string> etags(parts);
  // Each part on a worker of its own: every one writes only its own ETag slot.
  auto sendPart = [&](int i) -> Status {
    Call part;
    part.method = "PUT";
    part.key = key;
    // S3 numbers parts from 1, while the index i starts at 0.
    part.query = {{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}};
    part.body_fd = fd;
    // part_size is 64-bit, so the product is too and offsets beyond 2 GiB do not overflow.
    part.body_offset = i * part_size;
    part.body_length = std::min(part_size, size - part.body_offset);
    part.what = fmt::format("UploadPart {}", i + 1);
    auto resp = sendWithRetry(part);
    if (!resp.ok()) return resp.error();
    // Completion has to list every ETag, so a part without one fails the upload here.
    if (resp->Header("etag").empty()) return Error(part.what + ": reply has no ETag", code::kMalformedResult);
    etags[i] = resp->Header("etag");
    return OK();
  };
  // Returns only after all workers have joined, so their captured references stay valid and every
  // ETag is visible below.
  Status sent = UploadParts(parts, concurrency_, sendPart);

  // S3 keeps the parts of an unfinished upload, and charges for them, until it is completed or
  // aborted. A failed abort is only logged, so the caller gets the error that caused it.
  auto abort = [&] {
    Call call;
    call.method = "DELETE";
    call.key = key;
    call.query = {{"uploadId", upload_id}};
    call.what = "AbortMultipartUpload";
    auto r = sendWithRetry(call);
    if (!r.ok()) logging::Warnw("could not abort multipart upload", r.error(), "key", key);
  };
  if (!sent.ok()) {
    abort();
    return sent.error();
  }

  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // S3 requires ascending part numbers; the loop gives that order whatever order the parts
  // finished in. ETags go back exactly as received.
  for (int i = 0; i < parts; ++i)
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
  body += "</CompleteMultipartUpload>";
  Call complete;
  complete.method = "POST";
  complete.key = key;
  complete.query = {{"uploadId", upload_id}};
  complete.headers = {{"Content-Type", "application/xml"}};
  complete.body = std::move(body);
  complete.what = "CompleteMultipartUpload";
  auto done = sendWithRetry(complete);
  if (!done.ok()) {
    abort();
    return done.error();
  }
  return UploadResult{Location(key), size, false};
}

// A file smaller than one part goes in a single PUT, an empty one included; a file of exactly one
// part's size already takes the multipart path.
Result<UploadResult> S3Uploader::upload(const std::string& local_path, const std::string& storage_path,
                                        const std::string& output_type) {
  auto file = OpenUploadFile(local_path);
  if (!file.ok()) return file.error();
  const int64_t size = file->size;
  // `file` keeps ownership of the descriptor. Both paths finish all their reads before they
  // return, so it stays open long enough.
  const int fd = file->fd.get();
  return size < PartSizeFor(size) ? putObject(fd, size, storage_path, output_type)
                                  : multipart(fd, size, storage_path, output_type);
}

}  // namespace tolvar::uploader
