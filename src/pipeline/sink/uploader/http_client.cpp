// libcurl transport for the storage back ends; see http_client.h.
#include "pipeline/sink/uploader/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tolvar::uploader {

namespace {

// curl_global_init has to run before handles are made, and older libcurl releases do not make it
// thread-safe. Going through this flag lets concurrent Create calls run it once and wait for it to
// finish.
std::once_flag g_curl_init;

// The state of one request. It lives on Do's stack and reaches the body and header callbacks as
// their userdata, so it is valid only while curl_easy_perform runs. sent counts from the start of
// the body, not of the file.
struct Exchange {
  const HttpRequest* req = nullptr;
  int64_t sent = 0;
  HttpResponse* resp = nullptr;
  FILE* download = nullptr;
  bool download_failed = false;
};

// libcurl pulls the request body through this, and a return of 0 ends the body. A file range is
// read by absolute position, so the descriptor's own offset does not move: with body_offset 1000,
// body_length 10 and sent 4, at most 6 bytes are read from position 1004.
size_t readBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const HttpRequest& r = *ex->req;
  size_t want = size * nitems;
  if (r.body_fd >= 0) {
    int64_t left = r.body_length - ex->sent;
    if (left <= 0) return 0;
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
    ssize_t got;
    do {
      got = pread(r.body_fd, buf, n, r.body_offset + ex->sent);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return CURL_READFUNC_ABORT;  // the file shrank or failed under us
    ex->sent += got;
    return static_cast<size_t>(got);
  }
  int64_t left = static_cast<int64_t>(r.body.size()) - ex->sent;
  if (left <= 0) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
  std::copy_n(r.body.data() + ex->sent, n, buf);
  ex->sent += static_cast<int64_t>(n);
  return n;
}

// libcurl calls this to rewind when it must send the body again, for example after a reused
// connection turned out to be dead. Both body sources are read by position, so moving sent is
// enough.
int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userdata);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  ex->sent = offset;
  return CURL_SEEKFUNC_OK;
}

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * nmemb;
  if (ex->download) {
    // Returning a count other than n makes libcurl stop the transfer instead of leaving a file
    // with a hole in it.
    if (fwrite(ptr, 1, n, ex->download) != n) {
      ex->download_failed = true;
      return 0;
    }
    return n;
  }
  std::string& body = ex->resp->body;
  // Bytes over the cap are dropped but still reported as consumed, so a long reply does not fail
  // the request. With 100 bytes of room left and 300 arriving, 100 are kept and 300 returned.
  if (body.size() < HttpClient::kMaxBodyBytes) body.append(ptr, std::min(n, HttpClient::kMaxBodyBytes - body.size()));
  return n;
}

size_t writeHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * nitems;
  std::string_view line(buf, n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->resp->headers.clear();  // a new status line (after 100 Continue or a proxy CONNECT)
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and lands here; it must still be reported as
  // consumed.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // A header that occurs more than once keeps its last value.
  ex->resp->headers[name] = std::string(value);
  return n;
}

// Frees the list at scope exit. libcurl keeps a pointer to the list instead of copying it, so Do
// declares its lists where they outlive the transfer.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

// Only k is folded to lower case, so the caller must pass lower already in lower case.
bool hasHeader(const Headers& h, std::string_view lower) {
  for (const auto& [k, v] : h) {
    if (k.size() != lower.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) == lower[i];
    if (same) return true;
  }
  return false;
}

// Transfer progress callback: a non-zero answer makes libcurl abort the transfer.
int cutAtDeadline(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const UploadDeadline*>(data)->Passed() ? 1 : 0;
}

}  // namespace

void UploadDeadline::Arm(Clock::time_point at) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int64_t unset = 0;
  // Swaps the time in only while the field is still 0, which makes later calls do nothing. A time
  // of exactly 0 ns is stored as 1, because 0 means not armed.
  at_ns_.compare_exchange_strong(unset, ns == 0 ? 1 : ns);
}

bool UploadDeadline::Passed() const {
  // Loaded once, so that the armed test and the comparison see the same value.
  int64_t at = at_ns_.load();
  return at != 0 &&
         std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() >= at;
}

Error ErrUploadDeadline() { return Error("upload time limit reached", code::kDeadlineExceeded); }

bool IsUploadDeadline(const Error& err) { return err.Is(ErrUploadDeadline()); }

// An absent header and one with an empty value both give an empty string.
std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool IsTransientStatus(long status) {
  return status == 408 || status == 429 || (status >= 500 && status != 501 && status != 505);
}

Result<std::shared_ptr<HttpClient>> HttpClient::Create(HttpSettings settings) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!settings.proxy_url.empty()) {
    CURLU* u = curl_url();
    // With no flags set, libcurl refuses a URL that lacks a scheme instead of guessing one.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, settings.proxy_url.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK || (s != "http" && s != "https" && s != "socks5" && s != "socks5h"))
      return Error("invalid proxy URL", code::kInvalidArgument);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Gives the caller sole use of a handle, as libcurl handles must not be used by two threads at
// once. The most recently released one goes first, since its connection is the likeliest to be
// still open.
void* HttpClient::acquire() {
  {
    std::scoped_lock lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::release(void* handle) {
  std::scoped_lock lock(mu_);
  // Beyond 32 idle handles the extra one is destroyed, which also closes the connections it holds.
  if (idle_.size() < 32) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const UploadDeadline* deadline = settings_.deadline.get();
  if (deadline && deadline->Passed()) return ErrUploadDeadline();
  CURL* h = static_cast<CURL*>(acquire());
  if (!h) return Error("could not create HTTP handle", code::kInternal);
  // Also drops the pointers to the previous request's stack objects that the pooled handle still
  // carries.
  curl_easy_reset(h);  // keeps the connection cache

  HttpResponse resp;
  Exchange ex;
  ex.req = &req;
  ex.resp = &resp;
  // The file is truncated before the request goes out, so its old content is lost even if the
  // transfer fails. The body of an error status is written to it too, so callers must check the
  // status.
  if (!req.download_path.empty()) {
    ex.download = fopen(req.download_path.c_str(), "wb");
    if (!ex.download) {
      release(h);
      return Error("could not open " + req.download_path, code::kInternal);
    }
  }

  const int64_t body_size = req.body_fd >= 0 ? req.body_length : static_cast<int64_t>(req.body.size());
  SList headers;
  // In libcurl's list syntax "Name;" sends a header with an empty value, whereas "Name:" would
  // remove the header.
  for (const auto& [k, v] : req.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);
  headers.add("Expect:");
  if (!hasHeader(req.headers, "content-type")) headers.add("Content-Type:");
  if (!hasHeader(req.headers, "accept")) headers.add("Accept:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for time-outs, which is not thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Stalled transfers: less than 1 byte/s for 60 s counts as a transport failure.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  if (settings_.ipv4_only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
  // No proxy unless configured: the environment's proxy variables are not ours to follow.
  curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy_url.c_str());
  if (!settings_.proxy_url.empty() && !settings_.proxy_username.empty() && !settings_.proxy_password.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings_.proxy_username.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings_.proxy_password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  }
  SList connect_to;
  for (const auto& c : settings_.connect_to) connect_to.add(c);
  if (connect_to.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  if (deadline) {
    // libcurl calls this at least once a second, also while it waits for an answer.
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cutAtDeadline);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, deadline);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // No POSTFIELDS pointer is set, so libcurl fetches the body through readBody and takes its
    // length from the next option.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
  } else {
    // This replaces just the method word. Without a body the request otherwise behaves like a GET,
    // so a DELETE still has its reply read; with one, UPLOAD is needed for the body to be sent.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (body_size > 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // Must come before release: once back in the pool, the handle may be taken and reset by another
  // thread.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  release(h);
  if (ex.download) fclose(ex.download);
  // The deadline gets its own error, so callers can tell it from a transport failure that deserves
  // a retry.
  if (rc == CURLE_ABORTED_BY_CALLBACK && deadline && deadline->Passed()) return ErrUploadDeadline();
  if (rc != CURLE_OK) {
    // The URL may carry a resumable session id or a signature: never put it in the text.
    return Error(fmt::format("{} request failed: {}", req.method, curl_easy_strerror(rc)), code::kUnavailable);
  }
  if (ex.download_failed) return Error("could not write " + req.download_path, code::kInternal);
  return resp;
}

}  // namespace tolvar::uploader
