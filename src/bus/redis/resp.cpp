// RESP2 encoding and incremental parsing. Nesting is bounded so a hostile peer cannot exhaust the
// stack; bulk lengths are bounded by Redis' own 512 MB limit.
#include "bus/redis/resp.h"

#include <charconv>

namespace tolvar::redis {
namespace {

// Converts command arguments to RESP bytes and received bytes back into Reply values. ParseReply
// starts the recursive Parse at offset 0, and nothing is remembered between calls: after
// kIncomplete the caller tries again with the same bytes and more behind them. Lengths and counts
// are checked against these limits before they are used.
constexpr int kMaxDepth = 16;
constexpr int64_t kMaxBulk = 512LL * 1024 * 1024;
constexpr int64_t kMaxElements = 1LL << 24;

// Finds the CRLF-terminated line at `pos`; returns false when it is not complete yet.
bool ReadLine(std::string_view buf, size_t pos, std::string_view& line, size_t& next) {
  size_t end = buf.find("\r\n", pos);
  if (end == std::string_view::npos) return false;
  line = buf.substr(pos, end - pos);
  next = end + 2;
  return true;
}

// The whole text must be a number: "12x" and a leading plus sign are refused, while a minus sign
// is accepted.
bool ParseInt(std::string_view text, int64_t& value) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && p == text.data() + text.size();
}

ParseStatus Parse(std::string_view buf, size_t pos, Reply& out, size_t& next, int depth) {
  if (depth > kMaxDepth) return ParseStatus::kProtocolError;
  if (pos >= buf.size()) return ParseStatus::kIncomplete;
  char kind = buf[pos];
  std::string_view line;
  size_t after = 0;
  if (!ReadLine(buf, pos + 1, line, after)) return ParseStatus::kIncomplete;
  switch (kind) {
    case '+':
      out.type = Reply::Type::kStatus;
      out.str.assign(line);
      next = after;
      return ParseStatus::kOk;
    case '-':
      out.type = Reply::Type::kError;
      out.str.assign(line);
      next = after;
      return ParseStatus::kOk;
    case ':':
      out.type = Reply::Type::kInteger;
      if (!ParseInt(line, out.integer)) return ParseStatus::kProtocolError;
      next = after;
      return ParseStatus::kOk;
    case '$': {
      int64_t len = 0;
      if (!ParseInt(line, len) || len < -1 || len > kMaxBulk) return ParseStatus::kProtocolError;
      if (len == -1) {
        out.type = Reply::Type::kNil;
        next = after;
        return ParseStatus::kOk;
      }
      // For a 5-byte string, "$5" and its CRLF put after at 4, so 4 + 5 + 2 = 11 bytes must be
      // present.
      if (buf.size() < after + static_cast<size_t>(len) + 2) return ParseStatus::kIncomplete;
      // The payload is skipped by length, not searched, because it may itself contain CRLF.
      if (buf.substr(after + len, 2) != "\r\n") return ParseStatus::kProtocolError;
      out.type = Reply::Type::kBulk;
      out.str.assign(buf.substr(after, len));
      next = after + len + 2;
      return ParseStatus::kOk;
    }
    case '*': {
      int64_t count = 0;
      if (!ParseInt(line, count) || count < -1 || count > kMaxElements) return ParseStatus::kProtocolError;
      if (count == -1) {
        out.type = Reply::Type::kNil;
        next = after;
        return ParseStatus::kOk;
      }
      out.type = Reply::Type::kArray;
      out.elements.clear();
      out.elements.resize(count);
      size_t cur = after;
      for (int64_t i = 0; i < count; ++i) {
        // pos is passed by value, so cur can serve as both start and result. For an array of the
        // integers 1 and 2, cur goes from 4 to 8 to 12.
        ParseStatus st = Parse(buf, cur, out.elements[i], cur, depth + 1);
        if (st != ParseStatus::kOk) return st;
      }
      next = cur;
      return ParseStatus::kOk;
    }
    default:
      return ParseStatus::kProtocolError;
  }
}

}  // namespace

// Lengths count bytes, so arguments may hold spaces, CRLF or binary data without escaping.
void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out;
  AppendCommand(out, args);
  return out;
}

// Sets consumed on kOk alone. On other results out may be partly filled, so retry with a fresh
// Reply, as Conn::Read does.
ParseStatus ParseReply(std::string_view buf, Reply& out, size_t& consumed) {
  size_t next = 0;
  ParseStatus st = Parse(buf, 0, out, next, 0);
  if (st == ParseStatus::kOk) consumed = next;
  return st;
}

}  // namespace tolvar::redis
