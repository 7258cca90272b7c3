// The sink set and the helpers every sink shares: temp directory removal and backup notes.
#include "pipeline/sink/sink.h"

#include <filesystem>
#include <set>

#include "logging/logger.h"
#include "pipeline/sink/file_sink.h"
#include "pipeline/sink/image_sink.h"
#include "pipeline/sink/segment_sink.h"

namespace tolvar::sink {

// Builds a job's sinks from its configured outputs and holds the helpers that sinks share for
// closing, backup notes and removing temporary files. CreateSinks gives each sink that uploads its
// own uploader and returns at the first error, so a caller gets the full set or none.
// RemoveStagedFiles deletes just the files it is given and then uses RemoveDirIfEmpty on their
// directories, so a directory that still holds something else stays.
Result<SinkSet> CreateSinks(config::PipelineConfig* conf, gstreamer::Callbacks* callbacks, SinkMonitor* monitor,
                            const CreateSinksOptions& options) {
  SinkSet sinks;
  // Captures by reference, so it must not outlive this call. The uploaders share the job's backup
  // storage setting and the monitor.
  auto newUploader = [&](const config::UploadConfig& u) {
    return uploader::New(u, conf->base.backup_storage, monitor, options.uploader);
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
      // Images get one sink for each output, while the other kinds handled here use only the first
      // of their list.
      for (const auto& o : outputs) {
        auto img = std::dynamic_pointer_cast<config::ImageConfig>(o);
        if (!img) return Error("image output has the wrong record", code::kInternal);
        TOLVAR_ASSIGN_OR_RETURN(auto up, newUploader(img->UploadConfig));
        sinks[kind].push_back(std::make_shared<ImageSink>(std::move(up), conf, img, callbacks));
      }
    } else if (kind == types::kTolvarTypeWebsocket) {
      auto ws = std::dynamic_pointer_cast<config::StreamConfig>(outputs.front());
      if (!ws) return Error("websocket output has the wrong record", code::kInternal);
      // The websocket sink comes from a factory in the options, which may be unset; a job that
      // asks for one then fails here.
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

// Adds to the details and does not replace them: "a" followed by "b" becomes "a; b", so notes from
// several sinks are all kept.
void AppendDetails(orvanta::TolvarInfo& info, const std::string& note) {
  info.set_details(info.details().empty() ? note : info.details() + "; " + note);
}

// Goes on after a failure, so one sink's error does not leave the sinks after it unclosed.
Status CloseSinks(const SinkSet& sinks) {
  ErrArray errs;
  for (const auto& [kind, list] : sinks)
    for (const auto& s : list) errs.Check(s->Close());
  return errs.ToStatus();
}

void RemoveDirIfEmpty(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
  // A directory whose contents cannot be read is treated as not empty and left alone.
  if (!std::filesystem::is_empty(dir, ec) || ec) return;
  logging::Debugw("removing temporary directory", "path", dir);
  // remove deletes a directory only if it is empty, so a file that appears after the check makes
  // this fail and is not lost.
  std::filesystem::remove(dir, ec);
  if (ec) logging::Errorw("could not delete temp dir", Error(ec.message()), "path", dir);
}

void RemoveStagedFiles(const std::vector<std::string>& paths, const std::string& stop_dir) {
  namespace fs = std::filesystem;
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();  // "a/b/" -> "a/b"
  };
  const fs::path stop = normal(stop_dir);
  std::set<fs::path> dirs;
  for (const auto& p : paths) {
    std::error_code ec;
    // A file that is already gone is not an error, so names whose file was deleted earlier may be
    // in the list.
    fs::remove(p, ec);
    if (ec) logging::Errorw("could not delete temp file", Error(ec.message()), "path", p);
    // The directory is noted even if the removal failed; it then still holds the file and is left
    // in place by the emptiness check.
    dirs.insert(normal(fs::path(p).parent_path()));
  }
  // Deepest first, so a subdirectory goes before the directory holding it; never above stop_dir.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    // Climbs through the parents because a directory between may hold no staged file of its own.
    // With stop "/t" and the file "/t/a/b/x.ts", only "/t/a/b" is in the set; the walk tries it,
    // then "/t/a", and ends at "/t".
    for (fs::path d = *it; !d.empty(); d = d.parent_path()) {
      auto rel = d.lexically_relative(stop);
      // An empty result means the two paths cannot be related, such as one absolute and one
      // relative; a leading ".." means d lies outside stop. Neither may be removed.
      if (rel.empty() || *rel.begin() == "..") break;
      if (rel == ".") break;
      RemoveDirIfEmpty(d.string());
    }
  }
  // The stop directory comes last, since it can be empty only after its subdirectories are gone.
  RemoveDirIfEmpty(stop.string());
}

}  // namespace tolvar::sink
