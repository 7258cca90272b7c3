// RESP2 wire format: encoding commands as arrays of bulk strings and incremental parsing of replies.
// The parser works on a growing byte buffer and reports "incomplete" rather than blocking, so the
// connection code can read whatever the socket has and parse as many whole replies as it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::redis {

struct Reply {
  enum class Type { kStatus, kError, kInteger, kBulk, kNil, kArray };
  Type type = Type::kNil;
  std::string str;  // status, error or bulk text
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::kError; }
  bool IsNil() const { return type == Type::kNil; }
  bool IsArray() const { return type == Type::kArray; }
  bool IsString() const { return type == Type::kBulk || type == Type::kStatus; }
};

// Appends one command (an array of bulk strings) to `out`.
void AppendCommand(std::string& out, const std::vector<std::string>& args);
std::string EncodeCommand(const std::vector<std::string>& args);

enum class ParseStatus { kOk, kIncomplete, kProtocolError };

// Parses one reply from the front of `buf`. On kOk sets `consumed` to the bytes used.
ParseStatus ParseReply(std::string_view buf, Reply& out, size_t& consumed);

}  // namespace tolvar::redis
