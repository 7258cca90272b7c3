// The encoder settings an H.264 stream was made with, read back from the settings text x264 writes
// into the stream ("x264 - core ... - options: cabac=1 ref=1 ..."), and turned into parameters
// x264 accepts again (its own parameter names, as ffmpeg's -x264-params and x264enc's
// option-string take them). Baselines run with the settings of the job's own output, and their
// outputs are read back the same way to prove the settings matched.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvar::bench {

using Settings = std::vector<std::pair<std::string, std::string>>;  // in the order x264 wrote them

// The text after "options: " in the first settings text found in the file; empty when none.
std::string ReadX264Options(const std::string& path);

// "a=1 b=2:3" -> {{"a","1"},{"b","2:3"}}.
Settings ParseX264Options(const std::string& options);

// The settings as parameters x264 parses, joined with ':' (values use ',' where x264 writes ':').
// Settings x264 derives from others (chroma_qp_offset, which psy adjusts) are left out.
std::string X264Params(const Settings& settings);

// The value of one setting; empty when absent.
std::string SettingOf(const Settings& settings, const std::string& name);

// The settings that differ between two outputs, as "name: a vs b"; empty when they match.
std::vector<std::string> SettingsDiff(const Settings& a, const Settings& b);

}  // namespace tolvar::bench
