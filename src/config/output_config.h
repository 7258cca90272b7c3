// Output records of a job: one container file, one set of HLS segments, image captures, and RTMP or
// WebSocket streams, each behind the small OutputConfig interface.
// The result records (FileInfo, SegmentsInfo, ImagesInfo, StreamInfo) live inside the job's
// TolvarInfo; the output records point at them, so what a sink writes into its result is what the
// status record reports. The pointers stay valid while the TolvarInfo lives (repeated message
// fields keep their elements in place when others are added).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/naming.h"
#include "config/upload_config.h"
#include "orvanta/tolvar.pb.h"
#include "types/types.h"

namespace tolvar::config {

class OutputConfig {
 public:
  virtual ~OutputConfig() = default;
  virtual types::OutputType GetOutputType() const = 0;
};

// Kind "file".
struct FileConfig : OutputConfig {
  types::OutputType OutputType;  // empty until chosen
  orvanta::FileInfo* FileInfo = nullptr;  // result record; its filename is the storage path
  std::string LocalFilepath;    // where the pipeline writes
  std::string StorageFilepath;  // path at the destination
  bool DisableManifest = false;
  config::UploadConfig UploadConfig;
  // No upload: the local path is the output's final place, which the sinks never remove.
  bool WrittenInPlace = false;

  types::OutputType GetOutputType() const override { return OutputType; }
};

// Kind "segments".
struct SegmentConfig : OutputConfig {
  types::OutputType OutputType;
  orvanta::SegmentsInfo* SegmentsInfo = nullptr;
  std::string LocalDir;    // empty or ending in "/"
  std::string StorageDir;  // empty or ending in "/"
  std::string PlaylistFilename;
  std::string LivePlaylistFilename;  // empty: no live playlist
  std::string SegmentPrefix;         // may hold a subdirectory relative to the playlist directory
  orvanta::SegmentedFileSuffix SegmentSuffix = orvanta::INDEX;
  int64_t SegmentDuration = 0;  // seconds
  bool DisableManifest = false;
  config::UploadConfig UploadConfig;
  // No upload: the local path is the output's final place, which the sinks never remove.
  bool WrittenInPlace = false;

  types::OutputType GetOutputType() const override { return OutputType; }
};

// Kind "images".
struct ImageConfig : OutputConfig {
  types::OutputType OutputType;
  std::string Id;  // 12 characters of the identifier alphabet, no prefix
  orvanta::ImagesInfo* ImagesInfo = nullptr;
  std::string LocalDir;
  std::string StorageDir;
  std::string ImagePrefix;
  orvanta::ImageFileSuffix ImageSuffix = orvanta::IMAGE_SUFFIX_INDEX;
  types::FileExtension ImageExtension;
  bool DisableManifest = false;
  config::UploadConfig UploadConfig;
  // No upload: the local path is the output's final place, which the sinks never remove.
  bool WrittenInPlace = false;
  uint32_t CaptureInterval = 0;  // seconds
  int32_t Width = 0;
  int32_t Height = 0;
  types::MimeType ImageOutCodec;

  types::OutputType GetOutputType() const override { return OutputType; }
};

// Kinds "stream" ("rtmp") and "websocket" ("audio/x-raw").
struct StreamConfig : OutputConfig {
  types::OutputType OutputType;
  std::vector<std::string> Urls;  // URLs in use, as returned by ValidateUrl
  // URL in use -> its result record, whose url is the redacted form.
  std::map<std::string, orvanta::StreamInfo*> StreamInfo;

  types::OutputType GetOutputType() const override { return OutputType; }
};

// Completes a file's names once its type is known: replaces the tokens (then cleans), appends a
// default name and the type's extension, sets the result's filename and the local path, and
// creates the local directory. The identifier and token values must already be sanitized.
Status updateFilepath(FileConfig& file, const std::string& tolvar_id, const FilenameInfo& names,
                      const NamingEnv& env);

// Completes an image output's directories and prefix and creates its local directory.
Status updatePrefix(ImageConfig& image, const std::string& tolvar_id, const FilenameInfo& names,
                    const NamingEnv& env);

// Completes a segment output's directories, playlist names and segment prefix (from the cleaned
// request values) and creates its local directories.
Status updatePrefixAndPlaylist(SegmentConfig& segments, const std::string& tolvar_id, const FilenameInfo& names,
                               const NamingEnv& env, std::string prefix, std::string playlist,
                               std::string live_playlist);

}  // namespace tolvar::config
