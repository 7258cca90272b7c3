// Works on the DOT text as the framework writes it: property values inside a label are quoted as
// \"value\" and separated by the two characters \n, and long values may be cut short with an
// ellipsis; a URL therefore ends at the first backslash, quote or blank.
#include "protocol/redact_dot.h"

#include <re2/re2.h>

#include "protocol/redact.h"

namespace tolvar::protocol {
namespace {

bool isURLEnd(char c) { return c == '\\' || c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>'; }

// Query values and the user-info password of a non-stream URL.
std::string redactOtherURL(std::string_view url) {
  std::string out;
  size_t schemeEnd = url.find("://");
  size_t hostStart = schemeEnd + 3;
  size_t pathStart = url.find_first_of("/?#", hostStart);
  std::string_view authority = url.substr(hostStart, pathStart == std::string_view::npos ? url.npos : pathStart - hostStart);
  out.append(url.substr(0, hostStart));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    out.append(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.append(":{password}");
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  if (pathStart == std::string_view::npos) return out;
  std::string_view rest = url.substr(pathStart);
  auto q = rest.find('?');
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  out += '?';
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) {
      out.append(param);
    } else {
      out.append(param.substr(0, eq + 1));
      out.append(protocol::RedactIdentifier(param.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out.append(fragment);
  return out;
}

std::string redactURL(std::string_view url) {
  static const RE2 kStream(R"(^(?i:rtmps?|mux)://.*)");
  if (RE2::FullMatch(url, kStream)) {
    std::string r = protocol::RedactStreamUrl(url);
    // A URL cut short (no app/key split) or with user information only: hide the path as well.
    if (r == url) r = redactOtherURL(url.substr(0, url.find('/', url.find("://") + 3))) + "/{redacted}";
    return r;
  }
  return redactOtherURL(url);
}

}  // namespace

std::string RedactPipelineDot(std::string_view dot) {
  // Pass 1: every URL.
  static const RE2 kURL(R"((?i)\b([a-z][a-z0-9+.\-]*)://)");
  std::string withURLs;
  withURLs.reserve(dot.size());
  re2::StringPiece match;
  size_t done = 0;
  while (done < dot.size()) {
    re2::StringPiece rest(dot.data() + done, dot.size() - done);
    if (!kURL.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) break;
    size_t start = static_cast<size_t>(match.data() - dot.data());
    size_t end = start + match.size();
    while (end < dot.size() && !isURLEnd(dot[end])) end++;
    withURLs.append(dot.substr(done, start - done));
    withURLs.append(redactURL(dot.substr(start, end - start)));
    done = end;
  }
  withURLs.append(dot.substr(done));

  // Pass 2: properties that hold secrets, written name=\"value\" after a separator (the two
  // characters \n between properties, a blank, a comma or a brace).
  static const RE2 kSecretProperty(
      R"((?i)(?:^|\\n|[\s,{";])(stream|stream-key|key|password|passwd|secure-token|token|access-token|secret|secret-key|access-key|credentials|passphrase)=\\")");
  std::string out;
  out.reserve(withURLs.size());
  done = 0;
  while (done < withURLs.size()) {
    re2::StringPiece rest(withURLs.data() + done, withURLs.size() - done);
    if (!kSecretProperty.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) break;
    size_t valueStart = static_cast<size_t>(match.data() - withURLs.data()) + match.size();
    size_t valueEnd = withURLs.find("\\\"", valueStart);
    if (valueEnd == std::string::npos) valueEnd = withURLs.size();
    std::string_view value(withURLs.data() + valueStart, valueEnd - valueStart);
    out.append(withURLs, done, valueStart - done);
    // Values that are already redacted ("{abc...xyz}") stay as they are.
    if (value.empty() || value.front() == '{') out.append(value);
    else out.append(protocol::RedactIdentifier(value));
    done = valueEnd;
  }
  out.append(withURLs, done, std::string::npos);
  return out;
}

}  // namespace tolvar::protocol
