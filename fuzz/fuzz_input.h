// What the libFuzzer targets share: the input bytes read as text, and protobuf's own log lines
// silenced (it prints one for every malformed message), so a run prints only its findings.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvar::fuzz {

inline std::string_view InputText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cheap after the first call: call it at the top of every input.
inline void SilenceProtobufLogs() {
  static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)silenced;
}

}  // namespace tolvar::fuzz
