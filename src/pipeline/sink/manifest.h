// The JSON manifests uploaded beside outputs. Members are written in a fixed order and left out when
// empty or 0; the text is compact with no trailing newline. The image manifest repeats the job
// members and adds the list of images.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/pipeline_config.h"
#include "pipeline/sink/uploader/uploader.h"

namespace tolvar::sink {

// The job members, read from the status record and source parameters now.
nlohmann::ordered_json BuildManifest(const config::PipelineConfig& conf, int64_t segment_count = 0);

struct ImageEntry {
  std::string name;
  std::chrono::system_clock::time_point timestamp;
  int64_t size = 0;
};
nlohmann::ordered_json BuildImageManifest(const nlohmann::ordered_json& job, const std::vector<ImageEntry>& images);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped), in the process's local zone
// offset, "Z" when that is UTC.
std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t);

// Writes `text` to local_path (created or truncated, mode 0666 before the umask).
Status WriteTextFile(const std::string& local_path, const std::string& text);

// Writes the job manifest to local_path and uploads it to storage_path as "application/json",
// keeping the local file, file kind "manifest".
Result<uploader::UploadResult> UploadManifest(const config::PipelineConfig& conf, uploader::Uploader& up,
                                              const std::string& local_path, const std::string& storage_path,
                                              int64_t segment_count = 0);

}  // namespace tolvar::sink
