// The sink set and the helpers every sink shares: temp directory removal and backup notes.
#include "pipeline/sink/sink.h"

#include <filesystem>

#include "logging/logger.h"
#include "pipeline/sink/file_sink.h"
#include "pipeline/sink/image_sink.h"
#include "pipeline/sink/segment_sink.h"

namespace tolvar::sink {

Result<SinkSet> CreateSinks(config::PipelineConfig* conf, gstreamer::Callbacks* callbacks, SinkMonitor* monitor,
                            const CreateSinksOptions& options) {
  SinkSet sinks;
  auto newUploader = [&](const config::UploadConfig& u) {
    return uploader::New(u, conf->backup_storage, monitor, options.uploader);
  };
  for (const auto& [kind, outputs] : conf->Outputs) {
    if (outputs.empty()) continue;
    if (kind == types::kTolvarTypeFile) {
      auto file = std::dynamic_pointer_cast<config::FileConfig>(outputs.front());
      if (!file) return Error("file output has the wrong record", code::kInternal);
      TOLVAR_ASSIGN_OR_RETURN(auto up, newUploader(file->UploadConfig));
      sinks[kind].push_back(std::make_shared<FileSink>(std::move(up), conf, file));
    } else if (kind == types::kTolvarTypeSegments) {
      auto seg = std::dynamic_pointer_cast<config::SegmentConfig>(outputs.front());
      if (!seg) return Error("segment output has the wrong record", code::kInternal);
      TOLVAR_ASSIGN_OR_RETURN(auto up, newUploader(seg->UploadConfig));
      TOLVAR_ASSIGN_OR_RETURN(auto s, NewSegmentSink(std::move(up), conf, seg, callbacks, monitor));
      sinks[kind].push_back(std::move(s));
    } else if (kind == types::kTolvarTypeImages) {
      for (const auto& o : outputs) {
        auto img = std::dynamic_pointer_cast<config::ImageConfig>(o);
        if (!img) return Error("image output has the wrong record", code::kInternal);
        TOLVAR_ASSIGN_OR_RETURN(auto up, newUploader(img->UploadConfig));
        sinks[kind].push_back(std::make_shared<ImageSink>(std::move(up), conf, img, callbacks));
      }
    } else if (kind == types::kTolvarTypeWebsocket) {
      auto ws = std::dynamic_pointer_cast<config::StreamConfig>(outputs.front());
      if (!ws) return Error("websocket output has the wrong record", code::kInternal);
      if (!options.websocket) return Error("no websocket sink available", code::kUnimplemented);
      TOLVAR_ASSIGN_OR_RETURN(auto s, options.websocket(*ws, types::kMimeTypeRawAudio));
      sinks[kind].push_back(std::move(s));
    }
    // "stream": the stream bin is the whole path.
  }
  return sinks;
}

std::string BackupNote(const std::string& what, const std::string& location, int64_t more) {
  std::string note = "upload failed, " + what + " kept in backup storage at " + location;
  if (more > 0) note += fmt::format(" (and {} more)", more);
  return note;
}

void AppendDetails(orvanta::TolvarInfo& info, const std::string& note) {
  info.set_details(info.details().empty() ? note : info.details() + "; " + note);
}

void RemoveTempDir(const std::string& dir, bool keep) {
  if (keep) {
    // A file here failed to upload and could not be backed up: this is its only copy.
    logging::Warnw("keeping temporary directory with files that were not uploaded", nullptr, "path", dir);
    return;
  }
  logging::Debugw("removing temporary directory", "path", dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) logging::Errorw("could not delete temp dir", Error(ec.message()), "path", dir);
}

}  // namespace tolvar::sink
