// Fuzzes start-request validation: the input is decoded as a binary start request and as its
// canonical JSON form; each decoded request is validated against two service configurations (local
// outputs, and a default S3 destination), and room-source jobs are then completed with values
// taken from the request. Invariants: a refusal is always invalid_argument; every local path and
// every directory that would be created stays inside the directory the request's own path names
// (relative paths under the output directory, uploads in the job's staging directory), with paths
// read as the kernel reads them (up to a NUL); a request path with a ".." element is refused.
// Directory creation is recorded, never performed.
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline_config.h"
#include "fuzz_input.h"

namespace tolvar::config {
namespace {

constexpr char kStaging[] = "/fuzz-staging";
constexpr char kOutput[] = "/fuzz-output";

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "invariant broken: %s: \"%s\"\n", what.c_str(), path.c_str());
  std::abort();
}

std::string kernelView(const std::string& path) { return path.substr(0, path.find('\0')); }

bool hasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The directory a request path names before any token: its cleaned text up to the first "{",
// cut back to the last "/".
std::string literalDir(const std::string& request_path) {
  std::string clean = Clean(request_path);
  clean = clean.substr(0, clean.find('{'));
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? "" : clean.substr(0, slash + 1);
}

bool rooted(const std::string& request_path) {
  const std::string clean = Clean(request_path);
  return !clean.empty() && clean.front() == '/';
}

void checkInside(const std::string& local, const std::string& request_path, bool uploaded,
                 const std::string& tolvar_id) {
  const std::string path = kernelView(local);
  if (hasDotDot(path)) fail("local path with a .. element", local);
  if (uploaded) {
    const std::string staging = std::string(kStaging) + "/" + tolvar_id + "/";
    if (path.rfind(staging, 0) != 0) fail("uploaded output outside its staging directory", local);
    return;
  }
  if (hasDotDot(request_path)) fail("request path with a .. element accepted", request_path);
  const std::string dir = rooted(request_path) ? literalDir(request_path) : std::string(kOutput) + "/" + literalDir(request_path);
  if (path.rfind(dir, 0) != 0) fail("local path outside " + dir, local);
}

struct Paths {
  std::string file;
  std::string segment_prefix;
  std::string playlist;
  std::vector<std::string> image_prefixes;
};

template <typename Request>
Paths encodedPaths(const Request& req) {
  Paths paths;
  if (req.file_outputs_size() > 0) {
    paths.file = req.file_outputs(0).filepath();
  } else if constexpr (requires { req.has_file(); }) {
    paths.file = req.file().filepath();
  }
  if (req.segment_outputs_size() > 0) {
    paths.segment_prefix = req.segment_outputs(0).filename_prefix();
    paths.playlist = req.segment_outputs(0).playlist_name();
  } else if constexpr (requires { req.has_segments(); }) {
    paths.segment_prefix = req.segments().filename_prefix();
    paths.playlist = req.segments().playlist_name();
  }
  for (const auto& image : req.image_outputs()) paths.image_prefixes.push_back(image.filename_prefix());
  return paths;
}

Paths requestPaths(const ::rpc::StartTolvarRequest& req) {
  switch (req.request_case()) {
    case ::rpc::StartTolvarRequest::kRoomComposite: return encodedPaths(req.room_composite());
    case ::rpc::StartTolvarRequest::kWeb: return encodedPaths(req.web());
    case ::rpc::StartTolvarRequest::kParticipant: return encodedPaths(req.participant());
    case ::rpc::StartTolvarRequest::kTrackComposite: return encodedPaths(req.track_composite());
    case ::rpc::StartTolvarRequest::kTrack: {
      Paths paths;
      paths.file = req.track().file().filepath();
      return paths;
    }
    default: return {};
  }
}

void checkOutputs(const PipelineConfig& p, const Paths& paths, const std::vector<std::string>& made) {
  const std::string& id = p.Info->tolvar_id();
  // A file whose type is still open has no local path yet.
  if (auto file = p.GetFileConfig(); file && !file->LocalFilepath.empty()) checkInside(file->LocalFilepath, paths.file, HasUpload(file->UploadConfig), id);
  // Segment, playlist and image files are named the way their writers name them.
  if (auto seg = p.GetSegmentConfig()) {
    const std::string& named = SplitDir(Clean(paths.playlist)).first.empty() ? paths.segment_prefix : paths.playlist;
    const bool up = HasUpload(seg->UploadConfig);
    checkInside(JoinPath(seg->LocalDir, seg->SegmentPrefix + "_00000.ts"), named, up, id);
    checkInside(JoinPath(seg->LocalDir, seg->PlaylistFilename), named, up, id);
    if (!seg->LivePlaylistFilename.empty()) checkInside(JoinPath(seg->LocalDir, seg->LivePlaylistFilename), named, up, id);
  }
  const auto images = p.GetImageConfigs();
  for (size_t i = 0; i < images.size() && i < paths.image_prefixes.size(); i++) {
    checkInside(JoinPath(images[i]->LocalDir, images[i]->ImagePrefix + "_00000" + images[i]->ImageExtension),
                paths.image_prefixes[i], HasUpload(images[i]->UploadConfig), id);
  }
  bool any_rooted = rooted(paths.file) || rooted(paths.playlist) || rooted(paths.segment_prefix);
  for (const auto& prefix : paths.image_prefixes) any_rooted = any_rooted || rooted(prefix);
  for (const auto& dir : made) {
    const std::string path = kernelView(dir);
    if (hasDotDot(path)) fail("created directory with a .. element", dir);
    const bool staged = path.rfind(std::string(kStaging) + "/" + id + "/", 0) == 0;
    const bool output = path.rfind(std::string(kOutput) + "/", 0) == 0;
    if (!staged && !output && !any_rooted) fail("directory created outside the output directory", dir);
  }
}

void checkRequest(const ::rpc::StartTolvarRequest& req) {
  static const ServiceConfig local_conf = [] {
    ServiceConfig c;
    c.api_key = "key";
    c.api_secret = "secret";
    c.ws_url = "wss://media.example";
    c.template_base = "http://127.0.0.1:7980/";
    return c;
  }();
  static const ServiceConfig s3_conf = [] {
    ServiceConfig c = local_conf;
    c.s3.emplace().bucket = "bucket";
    return c;
  }();

  const Paths paths = requestPaths(req);
  for (const ServiceConfig* conf : {&local_conf, &s3_conf}) {
    std::vector<std::string> made;
    NamingEnv env;
    env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1716212701)); };
    env.staging_dir = kStaging;
    env.output_dir = kOutput;
    env.make_dirs = [&made](const std::string& dir) {
      made.push_back(dir);
      return OK();
    };
    auto result = GetValidatedPipelineConfig(*conf, req, env);
    if (!result.ok()) {
      if (result.error().code() != code::kInvalidArgument) fail("refusal not invalid_argument", result.error().text());
      continue;
    }
    PipelineConfig& p = *result;
    checkOutputs(p, paths, made);

    if (p.source.SourceType == types::kSourceTypeSDK) {
      // The room source supplies names the request controls too.
      const std::string& who = !p.source.Identity.empty()  ? p.source.Identity
                               : !p.source.TrackID.empty() ? p.source.TrackID
                                                           : p.Info->room_name();
      std::map<std::string, std::string> replacements = {
          {"{publisher_identity}", p.source.Identity},
          {"{track_id}", p.source.TrackID.empty() ? p.source.AudioTrackID : p.source.TrackID},
          {"{track_type}", p.source.VideoTrackID},
          {"{track_source}", p.Info->room_id()}};
      if (auto file = p.GetFileConfig(); file && file->OutputType.empty()) file->OutputType = types::kOutputTypeOGG;
      made.clear();
      auto updated = p.UpdateInfoFromSDK(who, replacements, 0, 0);
      if (!updated.ok()) fail("room-source completion failed", updated.error().text());
      checkOutputs(p, paths, made);
    }
  }
}

}  // namespace
}  // namespace tolvar::config

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvar::fuzz::SilenceProtobufLogs();

  ::rpc::StartTolvarRequest binary;
  if (binary.ParseFromArray(data, static_cast<int>(size))) tolvar::config::checkRequest(binary);

  ::rpc::StartTolvarRequest json;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const std::string text(tolvar::fuzz::InputText(data, size));
  if (google::protobuf::util::JsonStringToMessage(text, &json, options).ok()) tolvar::config::checkRequest(json);
  return 0;
}
