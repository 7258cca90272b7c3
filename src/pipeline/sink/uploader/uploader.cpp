// The uploader factory, the local kind and the remote kind with its backup directory.
// The backup must work when the backup directory sits on another filesystem than the staging
// directory (rename and link fail with EXDEV there): the file is copied and flushed to disk before
// the source is removed. A file the caller keeps (no delete after upload: playlists that are
// appended to again, manifests, the recording until cleanup) is linked or copied, never moved, so
// the caller's next write still finds it. If neither upload nor backup worked, the file stays.
#include "pipeline/sink/uploader/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging/logger.h"
#include "pipeline/sink/uploader/alioss_uploader.h"
#include "pipeline/sink/uploader/azure_uploader.h"
#include "pipeline/sink/uploader/gcp_uploader.h"
#include "pipeline/sink/uploader/s3_uploader.h"

namespace tolvar::uploader {

namespace fs = std::filesystem;

namespace {

// ENOENT alone gets kNotFound, so a missing file can be told from other local I/O trouble, which
// gets kInternal. Callers pass errno straight after the failed call, before another call can
// change it.
Error sysError(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, strerror(err)), err == ENOENT ? code::kNotFound : code::kInternal);
}

// Copies in chunks of up to 1 MiB and reports success only once fsync and close have both
// succeeded, because MoveFile deletes the source on the strength of that result. The first error
// is the one kept.
Status copyAndSync(const std::string& src, const std::string& dest) {
  UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return sysError("open " + src, errno);
  UniqueFd out(open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return sysError("create " + dest, errno);
  std::vector<char> buf(1 << 20);
  Status st;
  for (;;) {
    ssize_t n = read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = sysError("read " + src, errno);
      break;
    }
    if (n == 0) break;
    // write() may take fewer bytes than asked: if 1000 were read and 600 written, the next turn
    // sends the remaining 400 from offset 600.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out.get(), buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = sysError("write " + dest, errno);
        break;
      }
      off += w;
    }
    // The break in the write loop leaves only that loop, so the error has to be tested again here
    // to stop reading.
    if (!st.ok()) break;
  }
  if (st.ok() && fsync(out.get()) != 0) st = sysError("fsync " + dest, errno);
  // Some filesystems report a failed write only at close, so its result counts too, but it must
  // not hide an earlier error.
  if (CloseChecked(out) != 0 && st.ok()) st = sysError("close " + dest, errno);
  in.reset();
  // A truncated copy must not stay behind, where it could be taken for the complete file.
  if (!st.ok()) unlink(dest.c_str());
  return st;
}

// Used when no storage is configured. The storage path and the delete flag are ignored: the local
// file is itself the final result, so deleting it would lose the output.
class LocalUploader : public Uploader {
 public:
  Result<UploadResult> Upload(const std::string& local_path, const std::string&, const std::string&, bool,
                              std::string_view) override {
    struct stat st{};
    if (stat(local_path.c_str(), &st) != 0) {
      Error cause = sysError("stat " + local_path, errno);
      return Error(cause.text(), UploadFailureCode(cause));
    }
    return UploadResult{local_path, static_cast<int64_t>(st.st_size), false};
  }
};

// Adds timing, metrics, deletion and the backup fallback around one Backend, so a back end has
// only to try the transfer and return a result or an error.
class RemoteUploader : public Uploader {
 public:
  RemoteUploader(std::unique_ptr<Backend> backend, std::string service, std::string backup_dir,
                 UploadMonitor* monitor)
      : backend_(std::move(backend)), service_(std::move(service)), backup_dir_(std::move(backup_dir)),
        monitor_(monitor) {}

  Result<UploadResult> Upload(const std::string& local_path, const std::string& storage_path,
                              const std::string& output_type, bool delete_after, std::string_view kind) override {
    // A steady clock keeps the elapsed time right when the system time is changed. It is read
    // before any backup work, so the metric covers the back end's upload alone.
    auto start = std::chrono::steady_clock::now();
    auto result = backend_->upload(local_path, storage_path, output_type);
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (result.ok()) {
      if (monitor_) monitor_->IncUploadCountSuccess(kind, elapsed);
      if (delete_after) unlink(local_path.c_str());  // a removal failure is harmless
      return result;
    }
    if (monitor_) monitor_->IncUploadCountFailure(kind, elapsed);
    // The wrapped error takes its code from UploadFailureCode, and that code is kept even if the
    // backup fails as well.
    Error err = Error::Wrap(service_ + " upload failed", result.error(), UploadFailureCode(result.error()));
    if (backup_dir_.empty()) return err;

    // The delete flag is inverted here: a file the caller wanted removed may be moved, any other
    // has to stay in place.
    auto backed = backup(local_path, storage_path, !delete_after);
    if (!backed.ok()) {
      logging::Errorw("could not keep file in backup storage", backed.error(), "path", local_path);
      return Error::Wrap(err.text() + "; backup storage failed", backed.error(), err.code());
    }
    if (monitor_) monitor_->IncBackupStorageWrites(output_type);
    logging::Warnw("upload failed, file kept in backup storage", err, "location", backed->location);
    // A successful backup is returned as an ok result, so callers must look at backed_up to learn
    // that the upload itself failed.
    return backed;
  }

 private:
  // Rebuilds the storage path's directories below backup_dir_ and puts the file there under the
  // storage path's file name, which may differ from the local one.
  Result<UploadResult> backup(const std::string& local_path, const std::string& storage_path, bool keep_source) {
    struct stat st{};
    // The size is taken first, because after a move local_path no longer exists.
    if (stat(local_path.c_str(), &st) != 0) return sysError("stat " + local_path, errno);
    // The storage path names a place inside the backup directory, never outside it.
    fs::path storage = fs::path(storage_path).relative_path().lexically_normal();
    // After normalising, ".." can remain only at the front: "/a/../b" becomes "b" and is accepted,
    // while "a/../../b" becomes "../b" and is refused.
    for (const auto& part : storage)
      if (part == "..") return Error("storage path leaves the backup directory: " + storage_path, code::kInvalidArgument);
    fs::path dir = fs::path(backup_dir_) / storage.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()), code::kInternal);
    // The mode given by create_directories depends on the umask, so it is set explicitly, for the
    // innermost directory only.
    chmod(dir.c_str(), 0755);
    std::string dest = (dir / storage.filename()).string();
    TOLVAR_RETURN_IF_ERROR(keep_source ? CopyFile(local_path, dest) : MoveFile(local_path, dest));
    return UploadResult{dest, static_cast<int64_t>(st.st_size), true};
  }

  std::unique_ptr<Backend> backend_;
  std::string service_;
  std::string backup_dir_;
  UploadMonitor* monitor_;
};

// An unset variable and an empty one both give "", since a std::string must not be built from a
// null pointer.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

Result<UploadFile> OpenUploadFile(const std::string& local_path) {
  UploadFile file;
  file.fd.reset(open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd.valid()) return Error(fmt::format("open {}: {}", local_path, strerror(errno)), code::kNotFound);
  struct stat st{};
  // fstat works on the open descriptor, so the size belongs to the file that will be read even if
  // the path is replaced meanwhile.
  if (fstat(file.fd.get(), &st) != 0)
    return Error(fmt::format("fstat {}: {}", local_path, strerror(errno)), code::kInternal);
  file.size = st.st_size;
  return file;
}

// An error without a code counts as status 500 and so becomes kUnavailable. A code whose status is
// 403 is returned unchanged, being within 400 to 499.
std::string_view UploadFailureCode(const Error& cause) {
  const std::string_view c = cause.code();
  const int status = c.empty() ? 500 : HTTPStatusOf(c);
  if (status >= 400 && status < 500) return c;
  return code::kUnavailable;
}

Status MoveFile(const std::string& src, const std::string& dest) {
  if (rename(src.c_str(), dest.c_str()) == 0) return OK();
  // Only EXDEV leads to a copy; other rename errors are returned with the source still in place.
  if (errno != EXDEV) return sysError("rename " + src, errno);
  TOLVAR_RETURN_IF_ERROR(copyAndSync(src, dest));
  if (unlink(src.c_str()) != 0) return sysError("remove " + src, errno);
  return OK();
}

Status CopyFile(const std::string& src, const std::string& dest) {
  // link() does not overwrite an existing name. An older dest may also be a hard link to src
  // itself, and truncating it in copyAndSync would then empty the source.
  unlink(dest.c_str());  // an older copy (a playlist kept before) is replaced
  if (link(src.c_str(), dest.c_str()) == 0) return OK();
  // Any link failure ends up here, not just EXDEV, so filesystems without hard links work too.
  return copyAndSync(src, dest);
}

HttpSettings BackendHttpSettings(const UploaderOptions& options, const orvanta::ProxyConfig* proxy) {
  HttpSettings hs;
  hs.connect_to = options.connect_to;
  hs.ca_file = options.ca_file;
  hs.deadline = options.deadline;
  if (proxy != nullptr && !proxy->url().empty()) {
    hs.proxy_url = proxy->url();
    hs.proxy_username = proxy->username();
    hs.proxy_password = proxy->password();
  }
  return hs;
}

UploaderOptions UploaderOptions::FromEnvironment() {
  UploaderOptions o;
  o.gcp_endpoint = env("TOLVAR_GCP_ENDPOINT");
  o.gcp_token_url = env("TOLVAR_GCP_TOKEN_URL");
  o.azure_endpoint = env("TOLVAR_AZURE_ENDPOINT");
  o.ca_file = env("TOLVAR_STORAGE_CA_FILE");
  std::string ct = env("TOLVAR_STORAGE_CONNECT_TO");
  // Splits at commas and skips empty pieces: "a,,b" gives "a" and "b". Without a further comma the
  // end of the string acts as one, which also ends the loop.
  for (size_t pos = 0; pos < ct.size();) {
    size_t comma = ct.find(',', pos);
    if (comma == std::string::npos) comma = ct.size();
    if (comma > pos) o.connect_to.push_back(ct.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return o;
}

// The variant's type selects the back end. An error from Create is returned at once, so no
// uploader exists with a half-built back end.
Result<std::shared_ptr<Uploader>> New(const config::UploadConfig& conf, const std::string& backup_dir,
                                      UploadMonitor* monitor, const UploaderOptions& options) {
  std::unique_ptr<Backend> backend;
  std::string service;
  if (const auto* s3 = std::get_if<config::TolvarS3Upload>(&conf)) {
    TOLVAR_ASSIGN_OR_RETURN(backend, S3Uploader::Create(*s3, options));
    service = "S3";
  } else if (const auto* gcp = std::get_if<orvanta::GCPUpload>(&conf)) {
    TOLVAR_ASSIGN_OR_RETURN(backend, GCPUploader::Create(*gcp, options));
    service = "GCP";
  } else if (const auto* azure = std::get_if<orvanta::AzureBlobUpload>(&conf)) {
    TOLVAR_ASSIGN_OR_RETURN(backend, AzureUploader::Create(*azure, options));
    service = "Azure";
  } else if (const auto* oss = std::get_if<orvanta::AliOSSUpload>(&conf)) {
    TOLVAR_ASSIGN_OR_RETURN(backend, AliOSSUploader::Create(*oss, options));
    service = "AliOSS";
  } else {
    // With no remote storage there is nothing that could fail over, so backup_dir and monitor are
    // not used.
    return std::shared_ptr<Uploader>(std::make_shared<LocalUploader>());
  }
  return std::shared_ptr<Uploader>(
      std::make_shared<RemoteUploader>(std::move(backend), std::move(service), backup_dir, monitor));
}

}  // namespace tolvar::uploader
