// Azure Blob back end: Shared Key signing, Put Blob, parallel Put Block and Put Block List.
#include "pipeline/sink/uploader/azure_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "pipeline/sink/uploader/crypto.h"
#include "pipeline/sink/uploader/part_upload.h"
#include "pipeline/sink/uploader/service_error.h"

namespace tolvar::uploader {

namespace {

std::string queryString(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) out += (out.empty() ? "" : "&") + UriEncode(k, false) + "=" + UriEncode(v, false);
  return out;
}

}  // namespace

std::string AzureStringToSign(const std::string& method, const Headers& headers, const std::string& account,
                              const std::string& canonical_path,
                              const std::vector<std::pair<std::string, std::string>>& query) {
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : headers) h[AsciiLower(k)] = v;
  auto get = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  std::string length = get("content-length");
  if (length == "0") length.clear();
  std::string s = method + "\n" + get("content-encoding") + "\n" + get("content-language") + "\n" + length + "\n" +
                  get("content-md5") + "\n" + get("content-type") + "\n" + "\n" + get("if-modified-since") + "\n" +
                  get("if-match") + "\n" + get("if-none-match") + "\n" + get("if-unmodified-since") + "\n" +
                  get("range") + "\n";
  for (const auto& [k, v] : h)
    if (k.rfind("x-ms-", 0) == 0) s += k + ":" + CanonicalHeaderValue(v) + "\n";
  s += "/" + account + canonical_path;
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [k, v] : query) q[AsciiLower(k)].push_back(v);
  for (auto& [k, vs] : q) {
    std::sort(vs.begin(), vs.end());
    std::string joined;
    for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
    s += "\n" + k + ":" + joined;
  }
  return s;
}

Status AzureSign(const std::string& method, Headers& headers, const std::string& account, const std::string& key_b64,
                 const std::string& canonical_path, const std::vector<std::pair<std::string, std::string>>& query) {
  TOLVAR_ASSIGN_OR_RETURN(std::string key, Base64Decode(key_b64));
  headers.emplace_back("x-ms-date", Rfc1123Date(std::chrono::system_clock::now()));
  headers.emplace_back("x-ms-version", AzureUploader::kVersion);
  std::string to_sign = AzureStringToSign(method, headers, account, canonical_path, query);
  headers.emplace_back("Authorization", "SharedKey " + account + ":" + Base64(HmacSha256(key, to_sign)));
  return OK();
}

Result<std::unique_ptr<AzureUploader>> AzureUploader::Create(const orvanta::AzureBlobUpload& conf,
                                                            const UploaderOptions& options) {
  std::unique_ptr<AzureUploader> u(new AzureUploader());
  u->account_ = conf.account_name();
  u->key_ = conf.account_key();
  if (!Base64Decode(u->key_).ok()) return Error("invalid Azure account key", code::kInvalidArgument);
  std::string service = options.azure_endpoint.empty() ? "https://" + u->account_ + ".blob.core.windows.net"
                                                        : options.azure_endpoint;
  while (!service.empty() && service.back() == '/') service.pop_back();
  u->container_url_ = service + "/" + conf.container_name();
  auto scheme_end = u->container_url_.find("://");
  if (scheme_end == std::string::npos) return Error("invalid Azure container URL", code::kInvalidArgument);
  auto path_start = u->container_url_.find('/', scheme_end + 3);
  u->container_path_ = u->container_url_.substr(path_start);
  TOLVAR_ASSIGN_OR_RETURN(u->http_, HttpClient::Create(BackendHttpSettings(options)));
  return u;
}

Result<HttpResponse> AzureUploader::sendWithRetry(const Call& call) {
  Error last;
  for (int attempt = 1;; ++attempt) {
    std::string path = container_path_ + "/" + UriEncode(call.blob, true);
    HttpRequest req;
    req.method = call.method;
    req.url = container_url_ + "/" + UriEncode(call.blob, true);
    if (!call.query.empty()) req.url += "?" + queryString(call.query);
    req.headers = call.headers;
    int64_t length = call.body_fd >= 0 ? call.body_length : static_cast<int64_t>(call.body.size());
    req.headers.emplace_back("Content-Length", std::to_string(length));
    TOLVAR_RETURN_IF_ERROR(AzureSign(call.method, req.headers, account_, key_, path, call.query));
    req.body = call.body;
    req.body_fd = call.body_fd;
    req.body_offset = call.body_offset;
    req.body_length = call.body_length;
    auto resp = http_->Do(req);
    bool retry;
    if (!resp.ok()) {
      last = Error::Wrap(call.what, resp.error());
      retry = !IsUploadDeadline(resp.error());
    } else if (resp->status >= 200 && resp->status < 300) {
      return resp;
    } else {
      last = ToError(call.what, ParseXmlError(*resp));
      retry = IsTransientStatus(resp->status);
    }
    if (!retry || attempt >= retry_.max_attempts) return last;
    SleepFor(retry_.DelayBefore(attempt));
  }
}

Result<UploadResult> AzureUploader::upload(const std::string& local_path, const std::string& storage_path,
                                           const std::string& output_type) {
  auto file = OpenUploadFile(local_path);
  if (!file.ok()) return file.error();
  const int64_t size = file->size;
  const int fd = file->fd.get();
  const std::string location = container_url_ + "/" + UriEncode(storage_path, true);
  Headers props;
  if (!output_type.empty()) props.emplace_back("x-ms-blob-content-type", output_type);

  if (size <= kBlockSize) {
    Call put{"PUT", storage_path, {}, props, {}, fd, 0, size, "PutBlob"};
    put.headers.emplace_back("x-ms-blob-type", "BlockBlob");
    auto r = sendWithRetry(put);
    if (!r.ok()) return r.error();
    return UploadResult{location, size, false};
  }

  const int blocks = static_cast<int>((size + kBlockSize - 1) / kBlockSize);
  auto blockId = [](int i) { return Base64(fmt::format("{:08d}", i)); };  // equal length for every block
  auto sendBlock = [&](int i) -> Status {
    Call block{"PUT", storage_path, {{"comp", "block"}, {"blockid", blockId(i)}}, {}, {}, fd,
               i * kBlockSize, std::min(kBlockSize, size - i * kBlockSize), fmt::format("PutBlock {}", i)};
    auto r = sendWithRetry(block);
    if (!r.ok()) return r.error();
    return OK();
  };
  Status sent = UploadParts(blocks, kParallelism, sendBlock);
  file->fd.reset();
  if (!sent.ok()) return sent.error();  // uncommitted blocks expire on their own

  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (int i = 0; i < blocks; ++i) body += "<Latest>" + blockId(i) + "</Latest>";
  body += "</BlockList>";
  Call commit{"PUT", storage_path, {{"comp", "blocklist"}}, props, std::move(body), -1, 0, 0, "PutBlockList"};
  commit.headers.emplace_back("Content-Type", "application/xml");
  auto r = sendWithRetry(commit);
  if (!r.ok()) return r.error();
  return UploadResult{location, size, false};
}

}  // namespace tolvar::uploader
