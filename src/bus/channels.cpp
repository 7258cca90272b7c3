// Channel name building in a reused per-thread scratch buffer (512 bytes to start).
#include "bus/channels.h"

#include <cstdint>
#include <initializer_list>

namespace tolvar::bus {
namespace {

// Builds the bus's channel names and handler keys: each public builder hands its parts to Join,
// which takes this thread's emptied scratch string, appends the sanitized parts with a delimiter
// between them and returns a copy. Sanitizing lets ASCII letters, digits and underscore through
// and sends every other byte to the UTF-8 decoder, to be written as hex. The delimiters are
// therefore escaped inside a part, so a part cannot add a separator of its own.
constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 code point at `i`, advancing it; invalid sequences give U+FFFD and one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xfffd;
  }
  // A sequence cut off by the end of the input uses up only its lead byte; the bytes after it are
  // decoded on their own.
  if (i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 decode to 0,
  // below the two-byte minimum 0x80, so each of them ends up as its own U+FFFD.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return cp;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xf];
}

// Scratch buffer reused by every name built on this thread.
std::string& Scratch() {
  thread_local std::string buf = [] {
    std::string s;
    s.reserve(512);
    return s;
  }();
  // The reference is good only until the next call on this thread empties the string, so Join
  // returns a copy.
  buf.clear();
  return buf;
}

void AppendPart(std::string& out, std::string_view part, char delim) {
  if (part.empty()) return;
  // Testing the output rather than the part's position avoids a leading delimiter when the first
  // parts are empty.
  if (!out.empty()) out += delim;
  AppendSanitized(out, part);
}

std::string Join(std::initializer_list<std::string_view> head, const Topics* topics, std::string_view tail,
                 char delim) {
  std::string& buf = Scratch();
  for (auto p : head) AppendPart(buf, p, delim);
  if (topics)
    for (const auto& t : *topics) AppendPart(buf, t, delim);
  AppendPart(buf, tail, delim);
  return buf;
}

}  // namespace

void AppendSanitized(std::string& out, std::string_view part) {
  for (size_t i = 0; i < part.size();) {
    char c = part[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
      ++i;
      continue;
    }
    uint32_t cp = NextCodePoint(part, i);
    if (cp > 0xffff) {
      out += "U+";
      AppendHex(out, cp, 8);
    } else {
      out += "u+";
      AppendHex(out, cp, 4);
    }
  }
}

std::string Sanitize(std::string_view part) {
  std::string out;
  AppendSanitized(out, part);
  return out;
}

std::string RequestChannel(std::string_view service, std::string_view method, const Topics& topics) {
  return Join({service, method}, &topics, "REQ", '|');
}

std::string ClaimResponseChannel(std::string_view service, std::string_view method, const Topics& topics) {
  return Join({service, method}, &topics, "RCLAIM", '|');
}

std::string ResponseChannel(std::string_view service, std::string_view client_id) {
  return Join({service, client_id}, nullptr, "RES", '|');
}

std::string ClaimChannel(std::string_view service, std::string_view client_id) {
  return Join({service, client_id}, nullptr, "CLAIM", '|');
}

std::string HandlerKey(std::string_view method, const Topics& topics) {
  return Join({method}, &topics, "", '.');
}

}  // namespace tolvar::bus
