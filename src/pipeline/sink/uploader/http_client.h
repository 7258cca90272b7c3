// The HTTP transport shared by every storage back end: libcurl easy handles kept in a small pool so
// connections are reused across requests and parallel parts. Headers go on the wire exactly as given
// (libcurl's own Expect and POST Content-Type are suppressed), because the signers sign them.
// Request bodies come from memory or from a byte range of an open file (read with pread, so parallel
// parts can share one descriptor). Any HTTP status is a response; only transport failures are errors.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "types/errors.h"

namespace tolvar::uploader {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The end of a job's upload phase, shared by every uploader of the job; unset until armed. Once it
// has passed, a request still running is cut, a new one is refused at once, and neither is retried,
// so storage that accepts and never answers cannot hold the job past it.
class UploadDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Sets the end (the first arming wins).
  void Arm(Clock::time_point at);
  bool Armed() const { return at_ns_.load() != 0; }
  bool Passed() const;

 private:
  std::atomic<int64_t> at_ns_{0};  // steady clock, 0: not armed
};

// The error of a request refused or cut by the upload deadline (code "deadline_exceeded").
Error ErrUploadDeadline();
bool IsUploadDeadline(const Error& err);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // already percent-encoded
  Headers headers;
  std::string body;  // in-memory body, used when body_fd < 0
  int body_fd = -1;  // file body: [body_offset, body_offset + body_length)
  int64_t body_offset = 0;
  int64_t body_length = 0;
  std::chrono::milliseconds timeout{0};  // whole exchange; 0: none
  std::string download_path;             // when set the response body is written to this file
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;                            // capped (see kMaxBodyBytes) unless downloaded
  std::string Header(const std::string& lower_name) const;
};

struct HttpSettings {
  std::string proxy_url;  // http://host:port; empty: none (libcurl's proxy environment is ignored)
  std::string proxy_username;
  std::string proxy_password;
  // libcurl CONNECT_TO entries "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (tests and private stores).
  std::vector<std::string> connect_to;
  std::string ca_file;  // extra trust anchor file; empty: system store
  bool ipv4_only = false;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds keepalive{30};
  std::shared_ptr<const UploadDeadline> deadline;  // none: requests are bounded by their own limits only
};

class HttpClient {
 public:
  static constexpr size_t kMaxBodyBytes = 4 << 20;

  // Fails on a malformed proxy URL.
  static Result<std::shared_ptr<HttpClient>> Create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures (connect, reset, time-out) come back as errors with code "unavailable".
  Result<HttpResponse> Do(const HttpRequest& req);

 private:
  explicit HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}
  void* acquire();
  void release(void* handle);

  HttpSettings settings_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// True for statuses worth another attempt on every storage service: 408, 429 and 5xx except 501/505.
bool IsTransientStatus(long status);

}  // namespace tolvar::uploader
