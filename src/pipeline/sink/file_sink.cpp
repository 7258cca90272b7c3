// File sink: upload at close, result record, manifest; see file_sink.h.
#include "pipeline/sink/file_sink.h"

#include "pipeline/sink/manifest.h"

namespace tolvar::sink {

Status FileSink::Close() {
  auto result = uploader_->Upload(file_->LocalFilepath, file_->StorageFilepath, file_->OutputType, false, "file");
  if (!result.ok()) {
    keep_local_ = true;
    return result.error();
  }
  if (file_->FileInfo) {
    file_->FileInfo->set_location(result->location);
    file_->FileInfo->set_size(result->size);
  }
  if (result->backed_up) AppendDetails(*conf_->Info, BackupNote("file", result->location));
  if (file_->DisableManifest) return OK();
  auto manifest = UploadManifest(*conf_, *uploader_, file_->LocalFilepath + ".json", file_->StorageFilepath + ".json");
  if (!manifest.ok()) {
    keep_local_ = true;
    return manifest.error();
  }
  if (manifest->backed_up) AppendDetails(*conf_->Info, BackupNote("manifest", manifest->location));
  return OK();
}

void FileSink::Cleanup() {
  if (file_->LocalFilepath == file_->StorageFilepath) return;  // local-only output
  auto slash = file_->LocalFilepath.rfind('/');
  if (slash == std::string::npos) return;
  RemoveTempDir(file_->LocalFilepath.substr(0, slash + 1), keep_local_);
}

}  // namespace tolvar::sink
