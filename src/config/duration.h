// Duration texts of the configuration: a sequence of decimal numbers, each with a unit suffix
// ("ns", "us" or "µs", "ms", "s", "m", "h"), optionally signed, for example "1h30m" or "1.5s".
// "0" alone is the only text without a unit. Fractions are rounded down to the nanosecond; values
// outside the signed 64-bit nanosecond range are rejected.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::config {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back as `d`: "0s", "250ms", "1.5us", "1h30m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tolvar::config
