// Encoding presets, the bounds of advanced encoding options, and the codec rules that settle a
// job's audio and video codecs and the container of a file output whose type was left open.
// The bounds are those of the encoders the pipeline drives (x264enc, opusenc, avenc_aac, jpegenc):
// a value outside them would be silently dropped by the encoder or fail caps negotiation mid-job,
// so it is refused up front with the usual invalid-field error.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "orvanta/tolvar.pb.h"

namespace tolvar::config {

// Defaults of a job's audio and video settings (before any preset or advanced option).
inline constexpr int32_t kDefaultAudioBitrate = 128;  // kbit/s
inline constexpr int32_t kDefaultAudioFrequency = 44100;
inline constexpr int32_t kDefaultWidth = 1280;
inline constexpr int32_t kDefaultHeight = 720;
inline constexpr int32_t kDefaultDepth = 24;
inline constexpr int32_t kDefaultFramerate = 30;
inline constexpr int32_t kDefaultVideoBitrate = 3000;  // kbit/s

// A stream output without segments gets key frames this often (seconds) unless the job set one.
inline constexpr double kStreamKeyFrameInterval = 4;
inline constexpr int64_t kDefaultSegmentDuration = 4;  // seconds
inline constexpr uint32_t kDefaultCaptureInterval = 10;  // seconds

// Encoder limits.
inline constexpr int32_t kMinVideoDimension = 16;
inline constexpr int32_t kMaxVideoDimension = 16384;        // x264 refuses larger frames
inline constexpr int32_t kMaxImageDimension = 65500;        // largest JPEG frame
inline constexpr int32_t kMaxVideoBitrate = 2048000;        // x264enc "bitrate", kbit/s
inline constexpr int32_t kMaxAudioBitrate = 2147483;        // bits per second must fit a 32-bit int
inline constexpr int32_t kMinOpusBitrate = 4;               // opusenc "bitrate" 4000..650000 bit/s
inline constexpr int32_t kMaxOpusBitrate = 650;
inline constexpr int64_t kMaxKeyFrameDistance = 2147483647;  // x264enc "key-int-max", frames
inline constexpr uint32_t kMaxCaptureInterval = 2147483647;  // caps "framerate=1/%d"

// Sample rates the AAC encoder accepts.
const std::set<int32_t>& AACSampleRates();

// One row of the preset table; audio settings are never changed by a preset.
struct PresetSettings {
  int32_t Width;
  int32_t Height;
  int32_t Framerate;
  int32_t VideoBitrate;
};

// The row of a preset, or nothing for values outside the table.
std::optional<PresetSettings> PresetFor(orvanta::EncodingOptionsPreset preset);

}  // namespace tolvar::config
