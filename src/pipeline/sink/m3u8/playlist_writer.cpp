// Event and live HLS playlist writers; see playlist_writer.h.
#include "pipeline/sink/m3u8/playlist_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "types/fd.h"

namespace tolvar::sink::m3u8 {

namespace {

// Writes HLS playlists to local files in two ways. The event writer gets its header from its
// factory function and then adds each entry at the end of the file, keeping only the file name in
// memory. The live writer holds its recent entries as finished text and writes the file again from
// the start on each change. Both go through writeFile, which opens and closes the file on each
// call, so a caller can upload the file as soon as a call returns OK. Neither writer takes a lock,
// so calls on the same writer must not overlap.
constexpr int kVersion = 4;
constexpr std::string_view kEndList = "#EXT-X-ENDLIST\n";

Status writeFile(const std::string& filename, std::string_view text, bool append) {
  // Appending leaves out O_CREAT: if the playlist has been removed, the call fails instead of
  // starting a new file without a header.
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT | O_TRUNC);
  UniqueFd fd(open(filename.c_str(), flags, 0666));
  if (!fd.valid()) return Error(fmt::format("open {}: {}", filename, strerror(errno)), code::kInternal);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("write {}: {}", filename, strerror(errno)), code::kInternal);
    // A write may take only part of the text, so the loop moves on by what was taken and offers
    // the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result counts as part of the
  // write.
  if (CloseChecked(fd) != 0) return Error(fmt::format("close {}: {}", filename, strerror(errno)), code::kInternal);
  return OK();
}

// Lines 1 to 5 of the header; the playlist type line only for the event playlist.
std::string header(const std::string& playlist_type, int64_t target_duration) {
  std::string h = "#EXTM3U\n" + fmt::format("#EXT-X-VERSION:{}\n", kVersion);
  if (!playlist_type.empty()) h += fmt::format("#EXT-X-PLAYLIST-TYPE:{}\n", playlist_type);
  h += "#EXT-X-ALLOW-CACHE:NO\n";
  h += fmt::format("#EXT-X-TARGETDURATION:{}\n", target_duration);
  return h;
}

std::string entry(SystemTime date_time, double duration, const std::string& filename) {
  return "#EXT-X-PROGRAM-DATE-TIME:" + FormatProgramDateTime(date_time) + "\n#EXTINF:" +
         FormatSegmentDuration(duration) + ",\n" + filename + "\n";
}

class EventPlaylistWriter : public PlaylistWriter {
 public:
  explicit EventPlaylistWriter(std::string filename) : filename_(std::move(filename)) {}
  Status Append(SystemTime date_time, double duration, const std::string& filename) override {
    return writeFile(filename_, entry(date_time, duration, filename), true);
  }
  Status Close() override { return writeFile(filename_, kEndList, true); }

 private:
  std::string filename_;
};

class LivePlaylistWriter : public PlaylistWriter {
 public:
  // The header stays the same for the whole run and is built once. The media sequence is left out
  // of it because that number changes as the window moves.
  LivePlaylistWriter(std::string filename, int64_t target_duration, int window)
      : filename_(std::move(filename)), header_(header("", target_duration)), window_(window) {}

  Status Append(SystemTime date_time, double duration, const std::string& filename) override {
    entries_.push_back(entry(date_time, duration, filename));
    // The new entry goes in first and the oldest leave after it. With a window of 5, the sixth
    // Append drops the first entry and media_seq_ goes from 0 to 1, the number of the segment now
    // listed first.
    while (static_cast<int>(entries_.size()) > window_) {
      entries_.pop_front();
      ++media_seq_;
    }
    return rewrite(false);
  }
  Status Close() override { return rewrite(true); }

 private:
  Status rewrite(bool closed) {
    std::string text = header_ + fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", media_seq_);
    for (const auto& e : entries_) text += e;
    if (closed) text += kEndList;
    return writeFile(filename_, text, false);
  }

  std::string filename_;
  std::string header_;
  int window_;
  int64_t media_seq_ = 0;
  std::deque<std::string> entries_;
};

}  // namespace

Result<std::unique_ptr<PlaylistWriter>> NewEventPlaylistWriter(const std::string& filename, int64_t target_duration) {
  // An event playlist drops no entries, so its first segment keeps sequence 0 and the line never
  // needs rewriting.
  TOLVAR_RETURN_IF_ERROR(writeFile(filename, header("EVENT", target_duration) + "#EXT-X-MEDIA-SEQUENCE:0\n", false));
  return std::unique_ptr<PlaylistWriter>(std::make_unique<EventPlaylistWriter>(filename));
}

std::unique_ptr<PlaylistWriter> NewLivePlaylistWriter(const std::string& filename, int64_t target_duration,
                                                      int window_size) {
  return std::make_unique<LivePlaylistWriter>(filename, target_duration, window_size);
}

std::string FormatProgramDateTime(SystemTime t) {
  // floor rounds towards the past, so frac stays within 0 to 999 even for times before the epoch.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  int frac = static_cast<int>((ms - secs).count());
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    // Padding to three digits keeps the place value: 45 ms gives "045" and then ".045", while 120
    // ms gives ".12". As frac is above 0, a nonzero digit ends the loop.
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string FormatSegmentDuration(double seconds) {
  return fmt::format("{:.3f}", static_cast<double>(static_cast<float>(seconds)));
}

}  // namespace tolvar::sink::m3u8
