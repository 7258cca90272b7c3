// File sink: upload at close, result record, manifest; see file_sink.h.
#include "pipeline/sink/file_sink.h"

#include <unistd.h>

#include <filesystem>

#include "gstreamer/mp4_recovery.h"
#include "logging/logger.h"
#include "pipeline/sink/manifest.h"

namespace tolvar::sink {

namespace {
constexpr char kIncompleteNote[] = "recording incomplete: its muxer did not finish, the file was rebuilt and plays up to the cut";
}

// Rebuilds the cut recording from its muxer's recovery file: in place, or, when its own disk has no
// room for the rebuilt copy (a full staging disk is a common cause of the cut), in the backup
// directory. Answers the playable file, "" when there is no recovery file.
Result<std::string> FileSink::rebuildCut() {
  const std::string& local = file_->LocalFilepath;
  auto in_place = gstreamer::RecoverMP4InPlace(local);
  if (in_place.ok()) return *in_place ? local : std::string();
  if (conf_->base.backup_storage.empty() || local == file_->StorageFilepath) return in_place.error();
  std::error_code ec;
  std::filesystem::create_directories(conf_->base.backup_storage, ec);
  const std::string elsewhere =
      (std::filesystem::path(conf_->base.backup_storage) /
       (conf_->Info->tolvar_id() + "-" + std::filesystem::path(local).filename().string()))
          .string();
  if (auto st = gstreamer::RecoverMP4(local, gstreamer::MP4RecoveryPath(local), elsewhere); !st.ok())
    return Error::Wrap(in_place.error().text(), st.error(), st.error().code());
  unlink(gstreamer::MP4RecoveryPath(local).c_str());
  return elsewhere;
}

Status FileSink::Close() {
  std::string source = file_->LocalFilepath;
  // A finished recording is whole: its recovery file (an MP4's) is of no more use.
  if (muxer_finished_) unlink(gstreamer::MP4RecoveryPath(source).c_str());
  if (!muxer_finished_) {
    // A recording cut short is uploaded only once it is rebuilt into a playable file, and the
    // job's details then say it ends at the cut.
    auto rebuilt = rebuildCut();
    if (!rebuilt.ok() || rebuilt->empty()) {
      keep_file_ = true;
      const std::string why = rebuilt.ok() ? "its muxer did not finish"
                                           : "its muxer did not finish and it could not be rebuilt: " +
                                                 rebuilt.error().text();
      if (file_->LocalFilepath == file_->StorageFilepath)
        return Errorf(code::kAborted, "recording {} is incomplete ({})", file_->LocalFilepath, why);
      return Errorf(code::kAborted, "recording {} is incomplete ({}): not uploaded, kept at {}", file_->StorageFilepath,
                    why, file_->LocalFilepath);
    }
    source = *rebuilt;
    logging::Infow("rebuilt a recording cut short", "path", source);
  }
  // A copy rebuilt elsewhere goes once stored (or moves into the backup); the cut one is not needed.
  const bool elsewhere = source != file_->LocalFilepath;
  auto result = uploader_->Upload(source, file_->StorageFilepath, file_->OutputType, elsewhere, "file");
  if (!result.ok()) {
    keep_file_ = !elsewhere;
    if (elsewhere) return Error::Wrap("recording rebuilt at " + source + " after a cut", result.error(), result.error().code());
    return result.error();
  }
  if (file_->FileInfo) {
    file_->FileInfo->set_location(result->location);
    file_->FileInfo->set_size(result->size);
  }
  if (result->backed_up) AppendDetails(*conf_->Info, BackupNote("file", result->location));
  if (!muxer_finished_) AppendDetails(*conf_->Info, kIncompleteNote);
  if (file_->DisableManifest) return OK();
  // A recording rebuilt elsewhere has its manifest written beside it, off the full disk.
  const std::string manifest_path = (elsewhere ? source : file_->LocalFilepath) + ".json";
  auto manifest = UploadManifest(*conf_, *uploader_, manifest_path, file_->StorageFilepath + ".json");
  if (!manifest.ok()) {
    keep_manifest_ = !elsewhere;
    return manifest.error();
  }
  if (elsewhere && !manifest->backed_up) unlink(manifest_path.c_str());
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
  // A kept cut recording keeps what can still rebuild it.
  if (!keep_file_) remove.push_back(gstreamer::MP4RecoveryPath(file_->LocalFilepath));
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
