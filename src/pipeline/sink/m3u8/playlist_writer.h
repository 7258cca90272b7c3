// HLS playlist writers for the segment sink. The event playlist lists every segment: its header is
// written once and each segment is appended to the file, so nothing grows in memory. The live
// playlist is a sliding window of the most recent segments and is rewritten whole after each change,
// with the media sequence counting the segments that slid out.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "types/errors.h"

namespace tolvar::sink::m3u8 {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr int kDefaultLivePlaylistWindow = 5;  // defaultLivePlaylistWindow

class PlaylistWriter {
 public:
  virtual ~PlaylistWriter() = default;
  // Adds one segment: its date, its duration in seconds and its name relative to the playlist.
  virtual Status Append(SystemTime date_time, double duration, const std::string& filename) = 0;
  // Ends the playlist ("#EXT-X-ENDLIST").
  virtual Status Close() = 0;
};

// Creates (or truncates) the file with the event header at once.
Result<std::unique_ptr<PlaylistWriter>> NewEventPlaylistWriter(const std::string& filename, int64_t target_duration);
// Writes nothing until the first segment.
std::unique_ptr<PlaylistWriter> NewLivePlaylistWriter(const std::string& filename, int64_t target_duration,
                                                      int window_size = kDefaultLivePlaylistWindow);

// UTC RFC 3339 with at most three fractional digits, trailing zeros (and a bare point) dropped:
// 2024-03-01T12:00:06Z, 2024-03-01T12:00:08.5Z.
std::string FormatProgramDateTime(SystemTime t);
// Seconds with exactly three decimals after rounding to single precision: "2.033".
std::string FormatSegmentDuration(double seconds);

}  // namespace tolvar::sink::m3u8
