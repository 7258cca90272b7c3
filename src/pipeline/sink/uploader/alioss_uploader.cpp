// OSS back end: V1 signature and put object; see alioss_uploader.h.
#include "pipeline/sink/uploader/alioss_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "pipeline/sink/uploader/crypto.h"
#include "pipeline/sink/uploader/service_error.h"

namespace tolvar::uploader {

std::string OSSStringToSign(const std::string& method, const Headers& headers, const std::string& resource) {
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : headers) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    h[name] = v;
  }
  auto get = [&](const char* n) {
    auto it = h.find(n);
    return it == h.end() ? std::string() : it->second;
  };
  std::string s = method + "\n" + get("content-md5") + "\n" + get("content-type") + "\n" + get("date") + "\n";
  for (const auto& [k, v] : h)
    if (k.rfind("x-oss-", 0) == 0) s += k + ":" + v + "\n";
  return s + resource;
}

bool IsValidOSSBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-'; });
}

Result<std::unique_ptr<AliOSSUploader>> AliOSSUploader::Create(const orvanta::AliOSSUpload& conf,
                                                              const UploaderOptions& options) {
  std::unique_ptr<AliOSSUploader> u(new AliOSSUploader());
  u->access_key_ = conf.access_key();
  u->secret_ = conf.secret();
  u->bucket_ = conf.bucket();
  std::string endpoint = conf.endpoint();
  u->scheme_ = "https";
  if (auto p = endpoint.find("://"); p != std::string::npos) {
    u->scheme_ = endpoint.substr(0, p);
    endpoint = endpoint.substr(p + 3);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.empty() && !conf.region().empty()) endpoint = "oss-" + conf.region() + ".aliyuncs.com";
  if (endpoint.empty()) return Error("OSS endpoint is missing", code::kInvalidArgument);
  u->host_ = endpoint;
  TOLVAR_ASSIGN_OR_RETURN(u->http_, HttpClient::Create(BackendHttpSettings(options)));
  return u;
}

std::string AliOSSUploader::Location(const std::string& key) const {
  return scheme_ + "://" + bucket_ + "." + host_ + "/" + UriEncode(key, true);
}

Result<UploadResult> AliOSSUploader::upload(const std::string& local_path, const std::string& storage_path,
                                            const std::string&) {
  auto file = OpenUploadFile(local_path);
  if (!file.ok()) return file.error();
  if (!IsValidOSSBucketName(bucket_)) return Error("invalid bucket name " + bucket_, code::kInvalidArgument);
  const int64_t size = file->size;
  const int fd = file->fd.get();
  Error last;
  for (int attempt = 1;; ++attempt) {
    HttpRequest req;
    req.method = "PUT";
    req.url = Location(storage_path);
    req.headers = {{"Date", Rfc1123Date(std::chrono::system_clock::now())}};
    std::string to_sign = OSSStringToSign("PUT", req.headers, "/" + bucket_ + "/" + storage_path);
    req.headers.emplace_back("Authorization", "OSS " + access_key_ + ":" + Base64(HmacSha1(secret_, to_sign)));
    req.body_fd = fd;
    req.body_length = size;
    auto resp = http_->Do(req);
    bool retry;
    if (!resp.ok()) {
      last = Error::Wrap("PutObject", resp.error());
      retry = !IsUploadDeadline(resp.error());
    } else if (resp->status >= 200 && resp->status < 300) {
      return UploadResult{Location(storage_path), size, false};
    } else {
      last = ToError("PutObject", ParseXmlError(*resp));
      retry = resp->status >= 500;
    }
    if (!retry || attempt >= retry_.max_attempts) break;
    SleepFor(retry_.DelayBefore(attempt));
  }
  return last;
}

}  // namespace tolvar::uploader
