// Building and uploading the JSON manifests; see manifest.h.
#include "pipeline/sink/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "types/fd.h"

namespace tolvar::sink {

namespace {

// Builds the JSON description of a job, writes it to a local file and uploads it. BuildManifest
// reads the job record and source parameters through two helpers that skip empty values, and the
// ordered JSON type keeps members in the order of the calls, so moving a call changes the output.
// BuildImageManifest starts from such an object and adds the images. UploadManifest joins the
// steps and stops at the first error.
void putString(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(nlohmann::ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

nlohmann::ordered_json BuildManifest(const config::PipelineConfig& conf, int64_t segment_count) {
  // The job record must be set by now, because it is dereferenced here.
  const orvanta::TolvarInfo& info = *conf.Info;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putString(j, "tolvar_id", info.tolvar_id());
  putString(j, "room_id", info.room_id());
  putString(j, "room_name", info.room_name());
  // Only a web job's page address: a room layout URL carries the room token.
  putString(j, "url", conf.RequestType == types::kRequestTypeWeb ? conf.source.WebUrl : std::string());
  putInt(j, "started_at", info.started_at());
  putInt(j, "ended_at", info.ended_at());
  putString(j, "publisher_identity", conf.source.Identity);
  putString(j, "track_id", conf.source.TrackID);
  putString(j, "track_kind", conf.source.TrackKind);
  putString(j, "track_source", conf.source.TrackSource);
  putString(j, "audio_track_id", conf.source.AudioTrackID);
  putString(j, "video_track_id", conf.source.VideoTrackID);
  putInt(j, "segment_count", segment_count);
  return j;
}

std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder. For
  // -1 ns, secs is 0 and frac is -1; this turns them into -1 and 999999999, which is the same
  // instant.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    // 1,500,000 ns is padded to "001500000" and trimmed to ".0015"; without the padding it would
    // read as ".15".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // The offset belongs to this instant, so it follows daylight saving time where the zone has it.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that division and remainder work on a positive number: -12600 s
  // gives "-", 3 hours and 30 minutes, or "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

nlohmann::ordered_json BuildImageManifest(const nlohmann::ordered_json& job, const std::vector<ImageEntry>& images) {
  nlohmann::ordered_json j = job;
  // Only the copy changes, and erasing a member that is absent does nothing.
  j.erase("segment_count");
  auto list = nlohmann::ordered_json::array();
  for (const auto& img : images) {
    nlohmann::ordered_json e;
    e["name"] = img.name;
    e["timestamp"] = FormatLocalRFC3339Nano(img.timestamp);
    e["size"] = img.size;
    list.push_back(std::move(e));
  }
  // The list is written even when there are no images, as an empty array.
  j["images"] = std::move(list);
  return j;
}

Status WriteTextFile(const std::string& local_path, const std::string& text) {
  UniqueFd fd(open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Error(fmt::format("open {}: {}", local_path, strerror(errno)), code::kInternal);
  size_t done = 0;
  // Empty text skips the loop and leaves an empty file. After a partial write, the next round
  // starts at the first byte not yet taken.
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("write {}: {}", local_path, strerror(errno)), code::kInternal);
    done += static_cast<size_t>(n);
  }
  if (CloseChecked(fd) != 0) return Error(fmt::format("close {}: {}", local_path, strerror(errno)), code::kInternal);
  return OK();
}

Result<uploader::UploadResult> UploadManifest(const config::PipelineConfig& conf, uploader::Uploader& up,
                                              const std::string& local_path, const std::string& storage_path,
                                              int64_t segment_count) {
  // A failed write returns here, so an incomplete manifest is not uploaded.
  TOLVAR_RETURN_IF_ERROR(WriteTextFile(local_path, BuildManifest(conf, segment_count).dump()));
  return up.Upload(local_path, storage_path, "application/json", false, "manifest");
}

}  // namespace tolvar::sink
