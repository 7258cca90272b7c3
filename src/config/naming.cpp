// Output naming: template tokens, lexical path cleaning and local directory creation.
// Cleaning is purely lexical (no file-system look-ups), so the same request always names the same
// paths; directory creation is the only side effect and goes through NamingEnv.
#include "config/naming.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <filesystem>

#include <fmt/format.h>

#include "types/tolvar_errors.h"
#include "types/types.h"

namespace tolvar::config {

std::chrono::system_clock::time_point NamingEnv::Now() const {
  return now ? now() : std::chrono::system_clock::now();
}

// Returns a reference, so the fallback needs a string that outlives the call, hence the
// function-local static. A configured value is returned as the member itself and stays valid only
// as long as this NamingEnv does.
const std::string& NamingEnv::StagingDir() const {
  static const std::string kDefault(kStagingDir);
  return staging_dir.empty() ? kDefault : staging_dir;
}

// An empty directory succeeds without calling make_dirs: SplitDir yields "" for a bare file name,
// which leaves nothing to create.
Status NamingEnv::CreateDirs(const std::string& dir) const {
  if (dir.empty()) return OK();
  return make_dirs ? make_dirs(dir) : MakeDirsAll(dir);
}

Result<std::string> NamingEnv::LocalPath(const std::string& path, std::string_view field) const {
  std::string local = path;
  // Absolute paths skip output_dir but still face the root check below. An empty path joins with
  // "/" so that the result keeps its directory form: "/data" becomes "/data/".
  if (!output_dir.empty() && (path.empty() || path.front() != '/')) {
    local = path.empty() ? JoinPath(output_dir, "/") : JoinPath(output_dir, path);
  }
  if (allowed_roots.empty()) return local;
  // One matching root is enough. A path that is still relative here matches none, because
  // IsUnderRoot accepts absolute paths only.
  for (const auto& root : allowed_roots) {
    if (IsUnderRoot(local, root)) return local;
  }
  return ErrInvalidInput(field);
}

Status CheckRequestPath(std::string_view path, std::string_view field) {
  if (path.find('\0') != std::string_view::npos) return ErrInvalidInput(field);
  size_t start = 0;
  // `<=` lets the loop finish on the empty element after a final "/". Only an element equal to
  // ".." is refused, so "a..b" passes while "a/.." fails.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return ErrInvalidInput(field);
    start = slash + 1;
  }
  return OK();
}

bool IsUnderRoot(const std::string& path, const std::string& root) {
  if (path.empty() || path.front() != '/' || root.empty() || root.front() != '/') return false;
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest lexically, so an output not
  // yet created can be checked. A resolution error counts as not under the root.
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto pi = p.begin();
  // Comparing whole elements keeps "/data2/x" out of root "/data", which a plain string prefix
  // test would let in. Running out of path elements first means the path lies above the root.
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the final "/" of a root
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

namespace {

// The lexical part of Clean: like a POSIX path normaliser that never touches the disk. Returns "."
// for an empty result.
std::string normalise(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." elements of a relative path that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements past the leading ".." run can be popped. "../a/../../b" pops "a", then keeps
      // the second "..", giving "../../b". In a rooted path a surplus ".." is dropped, so "/../a"
      // gives "/a".
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        dotdots++;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); k++) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string Clean(std::string_view path) {
  // The kernel ends a path at its first NUL; so does the lexical view.
  path = path.substr(0, path.find('\0'));
  // Recorded before normalise, which drops the final "/" along with other empty elements. It is
  // put back only on a non-empty result, so "a/../" becomes "" and not "/".
  const bool ending_slash = !path.empty() && path.back() == '/';
  std::string out = normalise(path);
  size_t cut = 0;
  while (out.compare(cut, 3, "../") == 0) cut += 3;
  out.erase(0, cut);
  if (out.empty() || out == "." || out == "..") return "";
  if (ending_slash && out.back() != '/') out += '/';
  return out;
}

std::string RemoveKnownExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  if (types::FileExtensions().contains(name.substr(dot))) return std::string(name.substr(0, dot));
  return std::string(name);
}

// Replaces byte for byte, so the length is unchanged. Values of "." or ".." pass through here;
// ReplaceTokens deals with them once the whole element is known.
std::string SanitizeTokenValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  return out;
}

namespace {

// Substitutes within one path element (values hold no "/", so elements map one to one).
std::string replaceInElement(std::string_view elem, const TokenMap& tokens, bool& replaced_any) {
  std::string out;
  out.reserve(elem.size());
  size_t i = 0;
  while (i < elem.size()) {
    if (elem[i] == '{') {
      bool replaced = false;
      for (const auto& [token, value] : tokens) {
        // The first match in map order wins. An empty token would match everywhere without
        // advancing `i` and loop forever, so it is skipped.
        if (!token.empty() && elem.compare(i, token.size(), token) == 0) {
          out += value;
          i += token.size();
          replaced = replaced_any = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += elem[i++];
  }
  return out;
}

}  // namespace

std::string ReplaceTokens(std::string_view text, const TokenMap& tokens) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    // The template is split at its own slashes before substitution, so each element can be judged
    // complete: "{room_name}." with the value "." gives "..", which becomes "__". A literal ".."
    // without a token is left for Clean.
    const std::string_view elem = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool replaced = false;
    std::string result = replaceInElement(elem, tokens, replaced);
    // A substitution must not create a "." or ".." element out of values and literal dots.
    if (replaced && (result == "." || result == "..")) result.assign(result.size(), '_');
    out += result;
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  // Empty values at the front must not turn a relative path into an absolute one.
  if (!text.empty() && text.front() != '/') {
    // With an empty room name, "{room_name}/a.mp4" yields "/a.mp4" and is cut back to "a.mp4". A
    // result made only of slashes becomes empty.
    const size_t keep = out.find_first_not_of('/');
    out.erase(0, keep == std::string::npos ? out.size() : keep);
  }
  return out;
}

// Cleaning must come second: an empty value in the middle leaves "a//b", which only then collapses
// to "a/b".
std::string ReplaceTokensAndClean(std::string_view path, const TokenMap& tokens) {
  return Clean(ReplaceTokens(path, tokens));
}

namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's struct, not the static buffer localtime shares between threads.
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string FormatTimeToken(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatUTCToken(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(t);
  const auto since_epoch = t.time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  // The remainder is negative for times before the epoch; adding 1000 keeps it within 0..999, so
  // the field stays three digits without a sign.
  if (millis < 0) millis += 1000;
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // The two empty checks also guard the back() and front() calls below.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() == '/' && b.front() == '/') {
    out.append(b.substr(1));
  } else if (out.back() == '/' || b.front() == '/') {
    out.append(b);
  } else {
    out += '/';
    out.append(b);
  }
  return out;
}

// The two parts concatenate back to the input; "a/b/" gives "a/b/" and an empty name.
std::pair<std::string, std::string> SplitDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

Status MakeDirsAll(const std::string& dir) {
  if (dir.empty()) return OK();
  // Walk every prefix ending at a separator, then the whole path.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    // Repeated slashes produce prefixes such as "a/" from "a//b"; "a" was already handled, so they
    // are skipped.
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    // errno is saved before stat can overwrite it.
    const int err = errno;
    struct stat st {};
    // An existing directory counts as success, also when another process has just created it, and
    // stat follows a symbolic link to one. Anything else in the way is reported as ENOTDIR, which
    // tells more than "File exists".
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error(fmt::format("mkdir {}: {}", prefix, std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return OK();
}

}  // namespace tolvar::config
