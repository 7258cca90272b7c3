/*
 * Recovers the x264 settings from a recorded file and turns them back into encoder parameters. The
 * text found in the file is split into ordered name and value pairs; those pairs are either
 * rewritten, name by name, into a ':'-joined parameter string or compared with the pairs of
 * another output. Nothing is kept between calls, and a file without settings gives empty results
 * all the way through.
 */
#include "x264_settings.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace tolvar::bench {

namespace {

constexpr char kMarker[] = "x264 - core ";
constexpr char kOptions[] = "options: ";

// Names whose value is an index into one of x264's name tables.
const std::map<std::string, std::vector<std::string>> kNamedValues = {
    {"b_pyramid", {"none", "strict", "normal"}},
    {"direct", {"none", "spatial", "temporal", "auto"}},
};

// Settings written under another name than x264 parses; the rest map '_' to '-'.
const std::map<std::string, std::string> kRenamed = {
    {"mixed_ref", "mixed-refs"}, {"me_range", "merange"},  {"decimate", "dct-decimate"},
    {"keyint_min", "min-keyint"}, {"ip_ratio", "ipratio"}, {"pb_ratio", "pbratio"},
};

std::string dashed(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// ':' separates whole parameters in the joined string, so a value must not contain it: "1.00:0.00"
// becomes "1.00,0.00".
std::string commas(std::string s) {
  for (auto& c : s)
    if (c == ':') c = ',';
  return s;
}

// "0x111" inter partitions as the names "partitions" takes.
std::string partitions(const std::string& analyse) {
  const auto colon = analyse.find(':');
  // The inter flags are the part after the colon: "0x3:0x113" reads 0x113 and gives
  // "i4x4,i8x8,p8x8,b8x8". Text that is not hexadecimal makes std::stoul throw.
  const unsigned inter = std::stoul(colon == std::string::npos ? analyse : analyse.substr(colon + 1), nullptr, 16);
  std::vector<std::string> names;
  if (inter & 0x0001) names.emplace_back("i4x4");
  if (inter & 0x0002) names.emplace_back("i8x8");
  if (inter & 0x0010) names.emplace_back("p8x8");
  if (inter & 0x0020) names.emplace_back("p4x4");
  if (inter & 0x0100) names.emplace_back("b8x8");
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

std::string ReadX264Options(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Loads the whole file into memory. One that can't be opened reads as empty and returns "".
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = data.find(kMarker);
  if (at == std::string::npos) return "";
  // The text ends at a NUL byte; without one it runs to the end of the data.
  const auto end = data.find('\0', at);
  const std::string text = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const auto options = text.find(kOptions);
  // sizeof counts the terminating NUL of kOptions, hence the - 1.
  return options == std::string::npos ? "" : text.substr(options + sizeof kOptions - 1);
}

Settings ParseX264Options(const std::string& options) {
  Settings out;
  std::istringstream words(options);
  std::string word;
  while (words >> word) {
    // Splits at the first '=' only. A word without one is kept with an empty value.
    const auto eq = word.find('=');
    if (eq == std::string::npos) out.emplace_back(word, "");
    else out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

// An absent setting and one with an empty value look the same to the caller.
std::string SettingOf(const Settings& settings, const std::string& name) {
  for (const auto& [k, v] : settings)
    if (k == name) return v;
  return "";
}

std::string X264Params(const Settings& settings) {
  std::vector<std::string> params;
  auto add = [&](const std::string& name, const std::string& value) { params.push_back(name + "=" + value); };
  // Looked up before the loop because the bitrate case below depends on it, wherever rc stands in
  // the list.
  const std::string rc = SettingOf(settings, "rc");
  for (const auto& [name, value] : settings) {
    if (name == "chroma_qp_offset" || name == "rc" || name == "zones") continue;
    if (name == "deblock") {
      // enabled:alpha:beta
      const auto first = value.find(':');
      // "1:0:0" drops the enabled flag and gives deblock=0,0, while a leading 0 gives
      // no-deblock=1.
      if (value.substr(0, first) == "0") add("no-deblock", "1");
      else add("deblock", commas(value.substr(first + 1)));
    } else if (name == "analyse") {
      add("partitions", partitions(value));
    } else if (name == "psy_rd") {
      add("psy-rd", commas(value));
    } else if (name == "cqm") {
      // Other values add no parameter.
      if (value == "0") add("cqm", "flat");
      else if (value == "1") add("cqm", "jvt");
    } else if (name == "deadzone") {
      // The first number is inter and the second intra: "21,11" gives deadzone-inter=21 and
      // deadzone-intra=11.
      const auto comma = value.find(',');
      add("deadzone-inter", value.substr(0, comma));
      add("deadzone-intra", value.substr(comma + 1));
    } else if (name == "interlaced") {
      if (value == "tff") add("tff", "1");
      else if (value == "bff") add("bff", "1");
      else if (value == "fake") add("fake-interlaced", "1");
      else add("interlaced", "0");
    } else if (name == "aq") {
      // "1:1.00" gives mode and strength; a bare "0" gives the mode alone.
      const auto colon = value.find(':');
      add("aq-mode", value.substr(0, colon));
      if (colon != std::string::npos) add("aq-strength", value.substr(colon + 1));
    } else if (auto named = kNamedValues.find(name); named != kNamedValues.end()) {
      // b_pyramid=2 becomes b-pyramid=normal. An index beyond the table is passed on as the
      // number.
      const auto index = static_cast<size_t>(std::stoul(value));
      add(dashed(name), index < named->second.size() ? named->second[index] : value);
    } else if (auto renamed = kRenamed.find(name); renamed != kRenamed.end()) {
      add(renamed->second, value);
    } else if (name == "bitrate" && rc == "crf") {
      continue;
    } else {
      add(dashed(name), commas(value));
    }
  }
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : ":") + p;
  return out;
}

std::vector<std::string> SettingsDiff(const Settings& a, const Settings& b) {
  // The maps sort by name, so the order of the settings makes no difference; for a repeated name
  // the first value counts.
  std::map<std::string, std::string> left(a.begin(), a.end()), right(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& [k, v] : left) {
    auto it = right.find(k);
    const std::string other = it == right.end() ? "(absent)" : it->second;
    if (other != v) out.push_back(fmt::format("{}: {} vs {}", k, v, other));
  }
  // The loop above covers every name in a, so only names found in b alone are left to report.
  for (const auto& [k, v] : right)
    if (!left.count(k)) out.push_back(fmt::format("{}: (absent) vs {}", k, v));
  return out;
}

}  // namespace tolvar::bench
