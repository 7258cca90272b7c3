// Parses and formats duration texts. Arithmetic is on unsigned 64-bit magnitudes with explicit
// overflow checks so that hostile texts (long digit runs, huge unit counts) fail cleanly instead of
// wrapping around.
#include "config/duration.h"

#include <cstdint>
#include <limits>

namespace tolvar::config {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longer names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

Error invalid(std::string_view text, std::string_view why) {
  return Errorf(code::kInvalidArgument, "invalid duration \"{}\": {}", text, why);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(text, "empty");

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    bool whole_overflow = false;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (kMax + 1 - (s[i] - '0')) / 10) whole_overflow = true;
      if (!whole_overflow) whole = whole * 10 + (s[i] - '0');
    }
    bool had_whole = i > 0;
    // Fraction: keep at most 18 significant digits; later digits cannot change a nanosecond count.
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        had_frac = true;
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!had_whole && !had_frac) return invalid(text, "expected a number");
    s.remove_prefix(i);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return invalid(text, "missing unit (ns, us, ms, s, m, h)");
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits)
      if (candidate.name == unit_name) unit = &candidate;
    if (!unit) return invalid(text, "unknown unit \"" + std::string(unit_name) + "\"");

    if (whole_overflow || whole > (kMax + 1) / unit->nanos) return invalid(text, "out of range");
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // frac/scale of a unit, in nanoseconds, rounded down; computed in long double to avoid the
      // overflow of frac * nanos (frac < 10^18, nanos < 4*10^12).
      long double part = static_cast<long double>(frac) * static_cast<long double>(unit->nanos) /
                         static_cast<long double>(scale);
      value += static_cast<uint64_t>(part);
    }
    if (value > kMax + 1 - total) return invalid(text, "out of range");
    total += value;
  }
  if (total > kMax + (negative ? 1 : 0)) return invalid(text, "out of range");
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Appends `v / 10^digits` with the fraction's trailing zeros removed.
void appendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t pow = 1;
  for (int i = 0; i < digits; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  f.insert(0, digits - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out = "-";
    u = 0 - u;
  }
  constexpr uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    if (u < 1000) {
      appendFixed(out, u, 0);
      out += "ns";
    } else if (u < 1000000) {
      appendFixed(out, u, 3);
      out += "us";
    } else {
      appendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t hours = u / (3600 * kSecond);
  u %= 3600 * kSecond;
  uint64_t minutes = u / (60 * kSecond);
  u %= 60 * kSecond;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFixed(out, u, 9);
  out += "s";
  return out;
}

}  // namespace tolvar::config
