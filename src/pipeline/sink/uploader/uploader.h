// Uploaders copy finished files to an output's storage destination and say where they ended up.
// `New` picks the back end from the upload configuration: none keeps files where they were written;
// S3, Cloud Storage, Azure Blob and OSS back ends share one HTTP layer. A remote upload that fails is
// moved into the backup directory when one is configured (across filesystems too: copy, flush,
// remove; a file the caller keeps is linked or copied instead) and the result says so, so callers
// can report where the file really is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/upload_config.h"
#include "pipeline/sink/uploader/http_client.h"
#include "pipeline/sink/uploader/upload_monitor.h"
#include "types/errors.h"
#include "types/fd.h"

namespace tolvar::uploader {

struct UploadResult {
  std::string location;  // object URL, local path (local kind), or the backup path
  int64_t size = 0;
  bool backed_up = false;  // the upload failed and the file was kept in the backup directory
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Copies local_path to storage_path. output_type doubles as the object's content type; kind is a
  // metrics label. With delete_after the local file is removed after a successful upload.
  virtual Result<UploadResult> Upload(const std::string& local_path, const std::string& storage_path,
                                      const std::string& output_type, bool delete_after,
                                      std::string_view kind) = 0;
};

// Settings the upload messages have no field for: where tests and compatible stores are reached.
struct UploaderOptions {
  // Cloud Storage JSON API base, e.g. "http://127.0.0.1:9000"; empty: https://storage.googleapis.com.
  std::string gcp_endpoint;
  // OAuth token endpoint used instead of the credentials' token_uri (and of the metadata server).
  std::string gcp_token_url;
  // Azure blob service URL including the account for path-style emulators, e.g.
  // "http://127.0.0.1:10000/devstoreaccount1"; empty: https://ACCOUNT.blob.core.windows.net.
  std::string azure_endpoint;
  // libcurl CONNECT_TO entries applied to every back end ("HOST:PORT:CONNECT-HOST:CONNECT-PORT").
  std::vector<std::string> connect_to;
  std::string ca_file;
  // S3 without access key and secret sends unsigned requests (public buckets, emulators) instead of
  // asking the default credential chain.
  bool s3_anonymous = false;
  // The job's upload deadline (see UploadDeadline); none: uploads are bounded per request only.
  std::shared_ptr<UploadDeadline> deadline;
  // Reads TOLVAR_GCP_ENDPOINT, TOLVAR_GCP_TOKEN_URL, TOLVAR_AZURE_ENDPOINT, TOLVAR_STORAGE_CONNECT_TO
  // (comma-separated) and TOLVAR_STORAGE_CA_FILE.
  static UploaderOptions FromEnvironment();
};

// The HTTP client settings every back end starts from: the options' CONNECT_TO entries, CA file and
// deadline, and the storage's proxy when it names one.
HttpSettings BackendHttpSettings(const UploaderOptions& options, const orvanta::ProxyConfig* proxy = nullptr);

// The uploader for one output. Construction errors of the back end (S3 region discovery, a
// malformed proxy URL, unusable Cloud Storage credentials) are returned.
Result<std::shared_ptr<Uploader>> New(const config::UploadConfig& conf, const std::string& backup_dir,
                                      UploadMonitor* monitor,
                                      const UploaderOptions& options = UploaderOptions::FromEnvironment());

// Moves a file to dest (creating no directory): rename, or across filesystems copy, fsync, then
// remove the source. On failure the source is untouched and a partial destination removed.
Status MoveFile(const std::string& src, const std::string& dest);
// Puts a copy of src at dest, replacing it: a hard link on the same filesystem, else copy and fsync.
Status CopyFile(const std::string& src, const std::string& dest);

// A finished file opened for its upload, with the size the upload sends.
struct UploadFile {
  UniqueFd fd;
  int64_t size = 0;
};
// Opens `local_path` for reading and takes its size: "open <path>: ..." (kNotFound when it is not
// there) or "fstat <path>: ...", a failure of that file's upload.
Result<UploadFile> OpenUploadFile(const std::string& local_path);

// The code every upload failure carries. A refusal for a reason of the request itself keeps its
// 4xx code (credentials, permissions, bucket or key, a file that is not there, the upload deadline);
// anything else (transport, 5xx replies, unknown replies, local I/O) is "unavailable": a failure of
// this job's upload, never a code-less error nor a 500 that would say the node itself is broken.
std::string_view UploadFailureCode(const Error& cause);

// One storage service behind the remote uploader.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<UploadResult> upload(const std::string& local_path, const std::string& storage_path,
                                      const std::string& output_type) = 0;
};

}  // namespace tolvar::uploader
