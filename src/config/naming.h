// Output naming: the file-name template language ("{room_name}", "{time}", ...), lexical path
// cleaning, and the local directories outputs are written to.
// Token values come from outside (room names, identities, track ids), so they are made inert
// before substitution: a value can never add a path separator or a "."/".." element, and every
// path is cleaned again after substitution. Only the request's own literal path decides where
// files go. The clock and the staging directory are injectable so names are testable.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/errors.h"

namespace tolvar::config {

// Files that are uploaded are first written here, in one subdirectory per job.
inline constexpr std::string_view kStagingDir = "/home/tolvar/tmp";

// Template tokens.
inline constexpr std::string_view kTokenRoomName = "{room_name}";
inline constexpr std::string_view kTokenRoomID = "{room_id}";
inline constexpr std::string_view kTokenTime = "{time}";
inline constexpr std::string_view kTokenUTC = "{utc}";
inline constexpr std::string_view kTokenPublisherIdentity = "{publisher_identity}";
inline constexpr std::string_view kTokenTrackID = "{track_id}";
inline constexpr std::string_view kTokenTrackType = "{track_type}";
inline constexpr std::string_view kTokenTrackSource = "{track_source}";

// Token -> value, in substitution order. Values must already be inert (SanitizeTokenValue).
using TokenMap = std::vector<std::pair<std::string, std::string>>;

// The default name stem of a job's outputs, its token map and the "{time}" text of the same clock
// reading (for default names).
struct FilenameInfo {
  std::string identifier;
  TokenMap tokens;
  std::string time;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Creates a directory and its missing parents with mode 0755.
using MakeDirs = std::function<Status(const std::string& dir)>;

// Where names get their time from, where local outputs go and how local directories are made.
// Defaults: the system clock, kStagingDir, no output directory, no roots, real directory creation.
struct NamingEnv {
  Clock now;
  std::string staging_dir;
  MakeDirs make_dirs;
  // Relative paths of local-only outputs are written under this directory; empty: they stay
  // relative to the process's working directory.
  std::string output_dir;
  // When non-empty, a local-only output must resolve (symbolic links of existing directories
  // followed) to one of these directories or below.
  std::vector<std::string> allowed_roots;

  std::chrono::system_clock::time_point Now() const;
  const std::string& StagingDir() const;
  Status CreateDirs(const std::string& dir) const;
  // Where a local-only output named `path` (a clean storage path: a file, a directory ending in
  // "/", or empty for the output directory itself) is written. Outside the allowed roots: the
  // field error naming `field`.
  Result<std::string> LocalPath(const std::string& path, std::string_view field) const;
};

// Refuses request path text that holds a NUL or a ".." element (field error naming `field`): such
// a path either means something else to the kernel or climbs out of the directory it names.
Status CheckRequestPath(std::string_view path, std::string_view field);

// True when `path` is `root` or lies below it (both absolute; compared element by element after
// resolving the symbolic links of their existing parts).
bool IsUnderRoot(const std::string& path, const std::string& root);

// Lexical clean: cuts the path at a NUL (as the kernel would), collapses repeated "/", drops "."
// elements, resolves ".." against preceding elements, then removes every leading "../"; "", "."
// and ".." become ""; a final "/" is kept.
std::string Clean(std::string_view path);

// Cuts a known file extension (".mp4", ".m3u8", ...) off the end of a name; other names unchanged.
std::string RemoveKnownExtension(std::string_view name);

// Makes an outside value safe to substitute into a path: "/" and NUL become "_".
std::string SanitizeTokenValue(std::string_view value);

// Replaces every token of `tokens` in one left-to-right pass (substituted text is not rescanned).
// An element that substitution turns into "." or ".." gets "_" for each dot, and empty values at
// the front of a relative path never make it absolute.
std::string ReplaceTokens(std::string_view text, const TokenMap& tokens);

// Replaces the tokens, then cleans the result again.
std::string ReplaceTokensAndClean(std::string_view path, const TokenMap& tokens);

// "{time}": local time as 2024-05-20T134501.
std::string FormatTimeToken(std::chrono::system_clock::time_point t);
// "{utc}": the same clock reading and (local) zone as 20240520134501 followed by 3 millisecond digits.
std::string FormatUTCToken(std::chrono::system_clock::time_point t);

// `a` joined with `b` by exactly one "/" (either may be empty).
std::string JoinPath(std::string_view a, std::string_view b);
// Splits at the last "/": the directory keeps its "/", the name is the rest.
std::pair<std::string, std::string> SplitDir(std::string_view path);

// mkdir -p with mode 0755; an existing directory is fine. Errors read "mkdir <path>: <reason>".
Status MakeDirsAll(const std::string& dir);

}  // namespace tolvar::config
