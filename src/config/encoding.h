// Encoding presets, the bounds of advanced encoding options, and the codec rules that settle a
// job's audio and video codecs and the container of a file output whose type was left open.
// The bounds are those of the encoders the pipeline drives (x264enc, opusenc, libavcodec AAC, jpegenc):
// a value outside them would be silently dropped by the encoder or fail caps negotiation mid-job,
// so it is refused up front with the usual invalid-field error.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "orvanta/tolvar.pb.h"
#include "types/errors.h"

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

// Limits of what the encoders, muxers and common players take; requests past them are refused.
inline constexpr int32_t kMinVideoDimension = 16;
inline constexpr int32_t kMaxVideoDimension = 8192;         // per side; also the virtual screen's size
inline constexpr int64_t kMaxVideoPixels = 8192LL * 4320;   // within H.264's largest level (139264 macroblocks)
inline constexpr int32_t kMaxFramerate = 240;
inline constexpr int32_t kMinVideoBitrate = 100;            // kbit/s; below it no frame is recognisable
inline constexpr int32_t kMaxVideoBitrate = 800000;         // kbit/s; H.264's largest level
inline constexpr int32_t kMaxImageDimension = 65500;        // largest JPEG frame
inline constexpr int32_t kMaxAudioBitrate = 1024;           // kbit/s; more than any AAC or Opus stream carries
inline constexpr int32_t kMinAudioFrequency = 8000;         // Hz
inline constexpr int32_t kMaxAudioFrequency = 192000;       // Hz
inline constexpr int32_t kMinOpusBitrate = 4;               // opusenc "bitrate" 4000..650000 bit/s
inline constexpr int32_t kMaxOpusBitrate = 650;
inline constexpr int64_t kMaxKeyFrameDistance = 2147483647;  // x264enc "key-int-max", frames
inline constexpr uint32_t kMaxCaptureInterval = 2147483647;  // caps "framerate=1/%d"
inline constexpr int64_t kMaxSegmentDuration = 3600;         // seconds; HLS players buffer whole segments

// A segment duration of a request: 0 (the default) or 1..kMaxSegmentDuration seconds.
Status CheckSegmentDuration(int64_t seconds);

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
