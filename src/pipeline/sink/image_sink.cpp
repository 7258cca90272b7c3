// Image sink: dating, renaming, uploading and the image manifest; see image_sink.h.
#include "pipeline/sink/image_sink.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "logging/logger.h"

namespace tolvar::sink {

// Bus messages naming a written image are matched to a sink by element name and queued; one worker
// thread takes them off the queue, dates, renames and uploads each image, then rewrites the
// manifest. The queue is what the two threads share, so the dating state and the image list need
// no lock. Close ends the queue and joins the worker before it reads the worker's results, and
// Cleanup relies on that too. The job part of the manifest is built once, here, from conf_, which
// must therefore stay declared before jobManifest_.
ImageSink::ImageSink(std::shared_ptr<uploader::Uploader> up, config::PipelineConfig* conf,
                     std::shared_ptr<config::ImageConfig> image, gstreamer::Callbacks* callbacks,
                     std::function<std::chrono::system_clock::time_point()> now)
    : uploader_(std::move(up)), conf_(conf), image_(std::move(image)), callbacks_(callbacks), now_(std::move(now)),
      jobManifest_(BuildManifest(*conf_)) {}

ImageSink::~ImageSink() {
  // Closing the queue wakes a worker waiting in Pop; without the join, destroying a running
  // std::thread would terminate the process. After Close the thread is no longer joinable and this
  // does nothing.
  createdImages_.Close();
  if (worker_.joinable()) worker_.join();
}

Status ImageSink::Start() {
  worker_ = std::thread([this] { worker(); });
  return OK();
}

Status ImageSink::NewImage(const std::string& filepath, int64_t timestamp) {
  const std::string& dir = image_->LocalDir;
  // Strips the directory by plain prefix: with LocalDir "/tmp/j/img/", "/tmp/j/img/a_1.jpeg" is
  // queued as "a_1.jpeg". handleImage joins the two again without adding a slash.
  if (filepath.compare(0, dir.size(), dir) != 0) return Error("invalid filepath", code::kInvalidArgument);
  createdImages_.Push(imageUpdate{timestamp, filepath.substr(dir.size())});
  return OK();
}

void ImageSink::worker() {
  std::optional<Error> err;
  // Pop returns nothing only when the queue is closed and empty, so images queued before Close are
  // still handled.
  while (auto update = createdImages_.Pop()) {
    if (err) continue;  // stopped: drain so NewImage never waits on a dead worker
    auto st = handleImage(*update);
    if (!st.ok()) {
      logging::Errorw("new image handling failed", st.error());
      err = st.error();
      keepLocal_ = true;  // this image and every later one were not uploaded
    }
  }
  if (err && callbacks_) callbacks_->OnError(*err);
  done_.Raise();
}

std::string ImageSink::TimestampName(const std::string& prefix, std::chrono::system_clock::time_point date,
                                     const std::string& extension) {
  // Rounding down keeps the remainder between 0 and 999 ms: 12:30:05.042 splits into 12:30:05 and
  // 42, printed as "123005" and "042".
  auto secs = std::chrono::floor<std::chrono::seconds>(date);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(date - secs).count());
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return fmt::format("{}_{}{:03}{}", prefix, stamp, ms, extension);
}

Status ImageSink::handleImage(const imageUpdate& update) {
  // Counted before the upload, so an image that then fails is included.
  if (image_->ImagesInfo) image_->ImagesInfo->set_image_count(image_->ImagesInfo->image_count() + 1);
  // The first image ties the wall clock to the presentation clock; later dates come from
  // timestamps alone, so delays in the queue do not shift them.
  if (!initialized_) {
    initialized_ = true;
    startTime_ = now_();
    startRunningTime_ = update.timestamp;
  }
  // If the first image has timestamp 2 s and was dated 12:00:00, one with timestamp 7.5 s is dated
  // 12:00:05.5.
  auto date = startTime_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::nanoseconds(update.timestamp - startRunningTime_));
  std::string name = update.filename;
  std::string local = image_->LocalDir + name;
  if (image_->ImageSuffix == orvanta::IMAGE_SUFFIX_TIMESTAMP) {
    name = TimestampName(image_->ImagePrefix, date, types::FileExtensionFor(image_->OutputType));
    std::string renamed = image_->LocalDir + name;
    if (std::rename(local.c_str(), renamed.c_str()) != 0)
      return Errorf(code::kInternal, "rename {}: {}", local, strerror(errno));
    local = renamed;
  }
  auto r = uploader_->Upload(local, image_->StorageDir + name, image_->OutputType, true, "image");
  if (!r.ok()) {
    keepLocal_ = true;
    return r.error();
  }
  // The counter rises only for backed-up images, and the location is stored for the first of them.
  if (r->backed_up && backups_++ == 0) firstBackup_ = r->location;
  if (image_->DisableManifest) return OK();

  // Added after the upload, so the manifest does not list an image that failed.
  images_.push_back(ImageEntry{name, date, r->size});
  std::string manifest_local = image_->LocalDir + image_->ImagePrefix + ".json";
  TOLVAR_RETURN_IF_ERROR(WriteTextFile(manifest_local, BuildImageManifest(jobManifest_, images_).dump()));
  auto m = uploader_->Upload(manifest_local, image_->StorageDir + image_->ImagePrefix + ".json", "application/json",
                             false, "image_manifest");
  if (!m.ok()) {
    keepLocal_ = true;
    return m.error();
  }
  return OK();
}

Status ImageSink::Close() {
  createdImages_.Close();
  // If Start was not called, nobody would raise done_, and waiting for it would hang.
  if (worker_.joinable()) {
    done_.Wait();
    worker_.join();
  }
  // Names the first backup and counts the others: three backed-up images give its location and 2.
  if (backups_ > 0) AppendDetails(*conf_->Info, BackupNote("images", firstBackup_, backups_ - 1));
  return OK();
}

void ImageSink::Cleanup() {
  if (image_->WrittenInPlace || image_->LocalDir == image_->StorageDir || image_->LocalDir.empty()) return;
  // LocalDir is this output's own directory inside the job's staging directory.
  namespace fs = std::filesystem;
  fs::path dir = fs::path(image_->LocalDir).lexically_normal();
  // A trailing slash leaves the path without a filename. It is dropped here so that parent_path
  // below means the enclosing directory: "/tmp/j/img/" becomes "/tmp/j/img", with parent "/tmp/j".
  if (!dir.has_filename()) dir = dir.parent_path();
  if (keepLocal_) {
    // An image or the manifest failed to upload (later images were not handled): their only copies.
    logging::Warnw("keeping temporary directory with files that were not uploaded", nullptr, "path", dir.string());
    return;
  }
  logging::Debugw("removing temporary directory", "path", dir.string());
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) logging::Errorw("could not delete temp dir", Error(ec.message()), "path", dir.string());
  RemoveDirIfEmpty(dir.parent_path().string());
}

bool HandleImageMessage(const std::vector<std::shared_ptr<ImageSink>>& sinks, const std::string& element_name,
                        const GstStructure* s, Status* status) {
  *status = OK();
  if (!gst_structure_has_name(s, "GstMultiFileSink")) return false;
  for (const auto& sink : sinks) {
    // The Id ties a message to its output; a message from another element falls through to the
    // final false.
    if (element_name != "multifilesink_" + sink->Id()) continue;
    const char* filename = gst_structure_get_string(s, "filename");
    guint64 timestamp = 0;
    // The getter fails if the field is missing or not a 64-bit unsigned integer. The message still
    // counts as handled, and the error goes out through *status.
    if (!filename || !gst_structure_get_uint64(s, "timestamp", &timestamp)) {
      *status = Error("image message without filename or timestamp", code::kInvalidArgument);
      return true;
    }
    *status = sink->NewImage(filename, static_cast<int64_t>(timestamp));
    return true;
  }
  return false;
}

std::vector<std::shared_ptr<ImageSink>> ImageSinksOf(const SinkSet& sinks) {
  std::vector<std::shared_ptr<ImageSink>> out;
  auto it = sinks.find(types::kTolvarTypeImages);
  if (it == sinks.end()) return out;
  for (const auto& s : it->second)
    if (auto img = std::dynamic_pointer_cast<ImageSink>(s)) out.push_back(std::move(img));
  return out;
}

}  // namespace tolvar::sink
