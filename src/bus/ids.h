// Bus identifiers: a prefix and 12 characters of a-z, A-Z, 0-9, from one process-wide generator
// seeded with the start time and shared under a lock.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::bus {

inline constexpr std::string_view kClientIDPrefix = "CLI_";
inline constexpr std::string_view kServerIDPrefix = "SRV_";
inline constexpr std::string_view kRequestIDPrefix = "REQ_";

// prefix + 12 characters. Each 63-bit draw yields up to ten 6-bit values, low bits first; values
// 62 and 63 are skipped.
std::string NewID(std::string_view prefix);
inline std::string NewClientID() { return NewID(kClientIDPrefix); }
inline std::string NewServerID() { return NewID(kServerIDPrefix); }
inline std::string NewRequestID() { return NewID(kRequestIDPrefix); }

}  // namespace tolvar::bus
