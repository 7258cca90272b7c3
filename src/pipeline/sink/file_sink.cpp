// File sink: upload at close, result record, manifest; see file_sink.h.
#include "pipeline/sink/file_sink.h"

#include "logging/logger.h"
#include "pipeline/sink/manifest.h"

namespace tolvar::sink {

namespace {
// Close decides whether the recording may be uploaded, uploads it, fills the result record and
// then sends the manifest. It leaves two keep flags behind, and Cleanup reads them to decide which
// staged files may be deleted, so Cleanup has to run after Close. The controller must report the
// muxer's state before Close.
constexpr char kIncompleteNote[] = "recording incomplete: the muxer did not finish, the file plays up to the cut";
}

Status FileSink::Close() {
  if (!muxer_finished_ && !playable_when_cut_) {
    // Set before returning, so that Cleanup spares the only copy of the cut recording.
    keep_file_ = true;
    // Equal paths mean the file already lies at its destination, so the message does not speak of
    // a missing upload or a second place.
    if (file_->LocalFilepath == file_->StorageFilepath)
      return Errorf(code::kAborted, "recording {} is incomplete (its muxer did not finish)", file_->LocalFilepath);
    return Errorf(code::kAborted, "recording {} is incomplete (its muxer did not finish): not uploaded, kept at {}",
                  file_->StorageFilepath, file_->LocalFilepath);
  }
  auto result = uploader_->Upload(file_->LocalFilepath, file_->StorageFilepath, file_->OutputType, false, "file");
  if (!result.ok()) {
    keep_file_ = true;
    return result.error();
  }
  // The result's location is used, not StorageFilepath, because a backed-up file ends up
  // elsewhere.
  if (file_->FileInfo) {
    file_->FileInfo->set_location(result->location);
    file_->FileInfo->set_size(result->size);
  }
  if (result->backed_up) AppendDetails(*conf_->Info, BackupNote("file", result->location));
  if (!muxer_finished_) AppendDetails(*conf_->Info, kIncompleteNote);
  if (file_->DisableManifest) return OK();
  auto manifest = UploadManifest(*conf_, *uploader_, file_->LocalFilepath + ".json", file_->StorageFilepath + ".json");
  if (!manifest.ok()) {
    // Only the manifest is kept here; the recording itself was stored, so its staged copy can go.
    keep_manifest_ = true;
    return manifest.error();
  }
  if (manifest->backed_up) AppendDetails(*conf_->Info, BackupNote("manifest", manifest->location));
  return OK();
}

void FileSink::Cleanup() {
  if (file_->WrittenInPlace || file_->LocalFilepath == file_->StorageFilepath) return;  // local-only output
  auto slash = file_->LocalFilepath.rfind('/');
  if (slash == std::string::npos) return;
  std::vector<std::string> remove;
  const std::string manifest = file_->LocalFilepath + ".json";
  for (const auto& [path, keep] : {std::pair{file_->LocalFilepath, keep_file_}, std::pair{manifest, keep_manifest_}}) {
    // A kept file failed to upload and no backup took it: this is its only copy.
    if (keep) logging::Warnw("keeping temporary file that was not uploaded", nullptr, "path", path);
    else remove.push_back(path);
  }
  // The directory is passed with its trailing slash: "/tmp/j/a.mp4" gives "/tmp/j/".
  RemoveStagedFiles(remove, file_->LocalFilepath.substr(0, slash + 1));
}

std::shared_ptr<FileSink> FileSinkOf(const SinkSet& sinks) {
  auto it = sinks.find(types::kTolvarTypeFile);
  // Only the first entry of the file outputs is looked at; the cast gives null if it is of another
  // type.
  if (it == sinks.end() || it->second.empty()) return nullptr;
  return std::dynamic_pointer_cast<FileSink>(it->second.front());
}

}  // namespace tolvar::sink
