// A handler that dies before its final report (SIGKILL, the OOM killer, a crash) cannot finish its
// outputs. The service reports the job failed with the cause (server.cpp) and saves what it left:
// the file output is rebuilt into an ordinary MP4 from the muxer's recovery file when it has one,
// then uploaded as the handler would have (or kept in backup, or left in place), and the record's
// file result names where it is. Segments and images were uploaded as they were written; the ones
// already listed in the uploaded playlist stay valid and nothing here touches them.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "gstreamer/mp4_recovery.h"
#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "pipeline/sink/sink.h"
#include "pipeline/sink/uploader/uploader.h"
#include "server/server.h"
#include "types/tolvar_errors.h"

namespace tolvar::server {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

void Server::rememberJob(const std::string& tolvarID, std::shared_ptr<config::PipelineConfig> conf) {
  std::scoped_lock lock(jobsMu_);
  jobConfs_[tolvarID] = std::move(conf);
}

void Server::forgetJob(const std::string& tolvarID) {
  std::scoped_lock lock(jobsMu_);
  jobConfs_.erase(tolvarID);
}

void Server::saveLeftovers(const std::string& tolvarID, orvanta::TolvarInfo& info) {
  std::shared_ptr<config::PipelineConfig> conf;
  {
    std::scoped_lock lock(jobsMu_);
    auto it = jobConfs_.find(tolvarID);
    if (it == jobConfs_.end()) return;
    conf = std::move(it->second);
    jobConfs_.erase(it);
  }
  auto file = conf ? conf->GetFileConfig() : nullptr;
  if (!file) return;
  // The handler named the file when it started; its own validation may have expanded a time
  // token to another second than the service's.
  std::string storage = file->StorageFilepath;
  std::string local = file->LocalFilepath;
  if (info.file_results_size() > 0 && !info.file_results(0).filename().empty() &&
      info.file_results(0).filename() != storage) {
    const std::string& named = info.file_results(0).filename();
    const bool staged = local != storage;
    storage = named;
    local = staged ? local.substr(0, local.rfind('/') + 1) + named.substr(named.rfind('/') + 1) : named;
  }
  if (!exists(local)) return;
  saveRecording(info, *conf, *file, local, storage);
  config::SyncLegacyResult(info);
}

void Server::saveRecording(orvanta::TolvarInfo& info, const config::PipelineConfig& conf,
                           const config::FileConfig& file, const std::string& local, const std::string& storage) {
  orvanta::FileInfo* result = info.file_results_size() > 0 ? info.mutable_file_results(0) : info.add_file_results();
  result->set_filename(storage);
  if (auto st = gstreamer::RecoverMP4InPlace(local); !st.ok()) {
    // Not playable: never uploaded as if it were the recording. It stays where it is.
    logging::Errorw("could not recover recording of a dead handler", st.error(), "tolvarID", info.tolvar_id(),
                    "path", local);
    result->set_location(local);
    sink::AppendDetails(info, fmt::format("recording could not be recovered ({}), left at {}", st.error().message(),
                                          local));
    return;
  }
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(local, ec));
  auto up = uploader::New(file.UploadConfig, conf.base.backup_storage, nullptr);
  Result<uploader::UploadResult> uploaded =
      up.ok() ? (*up)->Upload(local, storage, file.OutputType, false, "file") : Result<uploader::UploadResult>(up.error());
  if (!uploaded.ok()) {
    logging::Errorw("could not upload recording of a dead handler", uploaded.error(), "tolvarID", info.tolvar_id(),
                    "path", local);
    result->set_location(local);
    result->set_size(ec ? 0 : size);
    sink::AppendDetails(info, fmt::format("recording up to the handler's end not uploaded ({}), kept at {}",
                                          uploaded.error().message(), local));
    return;
  }
  result->set_location(uploaded->location);
  result->set_size(uploaded->size);
  if (uploaded->backed_up) {
    sink::AppendDetails(info, sink::BackupNote("file", uploaded->location));
  } else {
    sink::AppendDetails(info, "recording up to the handler's end saved at " + uploaded->location);
  }
  // The staged copy is no longer needed once it is stored elsewhere.
  if (local != storage && uploaded->location != local) unlink(local.c_str());
  logging::Infow("saved recording of a dead handler", "tolvarID", info.tolvar_id(), "location", uploaded->location);
}

}  // namespace tolvar::server
