// Building a job's PipelineConfig from a start request: the service validates with it before a
// handler starts, the handler rebuilds it from its YAML text. Update is the single path for both,
// so a request the service accepted is one the handler accepts too.
// Every refusal is "request has missing or invalid field: <field>" (invalid_argument) unless a
// rule says otherwise; nothing is undone on failure, the caller drops the record.
#include "config/pipeline_config.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "config/address_guard.h"
#include "protocol/redact.h"
#include "protocol/token.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"

namespace tolvar::config {

namespace {

// Written out by ranges rather than with std::isalnum, so the result does not depend on the
// process locale and a negative char is harmless.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The ingest endpoint "mux://<stream key>" shortcuts expand to.
constexpr std::string_view kMuxIngestBase = "rtmps://global-live.mux.com:443/app/";
constexpr std::string_view kRTMPFormat = "rtmp urls must be of format rtmp(s)://{host}(/{path})/{app}/{stream_key}( live=1)";

// The pattern is compiled once, on first use, and shared by later calls.
const RE2& rtmpPattern() {
  static const RE2 kPattern(R"(^(rtmps?:\/\/)(.*\/)(.*\/)(\S*)( live=1)?$)");
  return kPattern;
}

// Parses like a browser-facing URL parser that tolerates spaces and other unreserved-but-unsafe
// characters (stream URLs carry " live=1"): those are escaped before the strict parse, control
// characters are refused.
Result<boost::urls::url> parseURL(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL", code::kInvalidArgument);
    // "%" is not in this list, so escapes already present in the text are kept and not encoded
    // twice. Bytes from 0x80 up are escaped one by one: a two-byte UTF-8 character becomes two
    // "%XX" groups, and a space becomes "%20".
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}' || c >= 0x80) {
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  // A reference may be relative, so success here does not mean there is a scheme; callers compare
  // the scheme themselves, and an empty one fails their checks.
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return Error(parsed.error().message(), code::kInvalidArgument);
  // The parse result is a view into the local string escaped; building a url copies the text, so
  // the returned value stays valid after this function ends.
  return boost::urls::url(*parsed);
}

// ASCII-style comparison for URL schemes, which are case-insensitive: "HTTPS" equals "https". The
// casts matter because std::tolower is undefined for negative values other than EOF.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The length is checked before parsing, so an oversized text costs no copy. A text without a
// scheme, such as "host/page", parses as a relative reference and then fails the scheme
// comparison.
bool isHTTPURL(std::string_view text) {
  if (text.size() > kMaxUrlLength) return false;
  auto parsed = parseURL(text);
  if (!parsed.ok()) return false;
  const std::string_view scheme = parsed->scheme();
  return equalsIgnoreCase(scheme, "http") || equalsIgnoreCase(scheme, "https");
}

int64_t nanosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The encoded output lists of a request, with the older single-output field standing in for an
// empty list (participant requests have none).
template <typename Request>
EncodedOutputRequest encodedOutputsOf(const Request& req) {
  // The lists hold pointers into the request, not copies, so the request must outlive the returned
  // value.
  EncodedOutputRequest out;
  for (const auto& f : req.file_outputs()) out.files.push_back(&f);
  for (const auto& s : req.stream_outputs()) out.streams.push_back(&s);
  for (const auto& s : req.segment_outputs()) out.segments.push_back(&s);
  for (const auto& i : req.image_outputs()) out.images.push_back(&i);
  // The test is made at compile time: a request type without has_segments() skips this block, so
  // its missing accessors are never compiled. For the others, each kind falls back on its own: a
  // request with two file_outputs and a single segments field yields two files and one segment
  // output, and its single file field, if set, is ignored.
  if constexpr (requires { req.has_segments(); }) {
    if (out.files.empty() && req.has_file()) out.files.push_back(&req.file());
    if (out.streams.empty() && req.has_stream()) out.streams.push_back(&req.stream());
    if (out.segments.empty() && req.has_segments()) out.segments.push_back(&req.segments());
  }
  return out;
}

}  // namespace

// Accepts one directory entry name, not a path. "." and ".." would name the directory itself or
// its parent, "/" would add a level, and a NUL would cut the name short in system calls. The
// length counts bytes, not characters.
bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The allowed characters leave out "/" and braces, so "job_1.a-b" passes while "a/b" and "{x}" do
// not. "." and ".." consist of allowed characters and therefore need their own test.
bool IsValidTolvarID(std::string_view id) {
  if (id.empty() || id.size() > kMaxTolvarIDLength || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-';
  });
}

// Returns a pair: the URL to connect with, credentials included, and its redacted form for records
// and messages. Callers must keep the two apart. The output type decides which schemes are
// accepted, and a type other than RTMP or raw audio is refused even if the URL parses.
Result<ValidatedUrl> ValidateUrl(std::string_view url, std::string_view output_type) {
  // Not echoed: a URL this long would flood the error text and the log.
  if (url.size() > kMaxUrlLength) return ErrInvalidInput("url");
  // A refused URL is named in the error (which is logged and returned) only in its redacted form:
  // a stream URL without its app part still carries the key.
  const bool stream = output_type == types::kOutputTypeRTMP;
  // The parsed form serves for the syntax check and for reading the scheme and host. The URL
  // handed back is built from the caller's text, so a space before "live=1" is not turned into
  // "%20".
  auto parsed = parseURL(url);
  if (!parsed.ok()) return ErrInvalidUrl(protocol::RedactUrl(url, stream), parsed.error().message());

  if (stream) {
    std::string use(url);
    if (equalsIgnoreCase(parsed->scheme(), "mux")) {
      use = std::string(kMuxIngestBase) + std::string(parsed->encoded_host_and_port());
    }
    // The match runs on the expanded URL, but the error names the one the caller sent, redacted.
    if (!RE2::FullMatch(use, rtmpPattern())) return ErrInvalidUrl(protocol::RedactUrl(url, true), kRTMPFormat);
    return ValidatedUrl{use, protocol::RedactStreamUrl(use)};
  }
  if (output_type == types::kOutputTypeRaw) {
    if (!equalsIgnoreCase(parsed->scheme(), "ws") && !equalsIgnoreCase(parsed->scheme(), "wss")) {
      return ErrInvalidUrl(protocol::RedactWebSocketUrl(url), "invalid scheme");
    }
    return ValidatedUrl{std::string(url), protocol::RedactWebSocketUrl(url)};
  }
  return ErrInvalidInput("stream output type");
}

// Copies from the result lists into the older single-result field, in that direction only. File
// and segment results take the first list entry, and an empty list leaves the older field as it
// was; a stream result takes the whole list. These are copies, so a later change to a list entry
// shows up in the older field only after another call.
void SyncLegacyResult(orvanta::TolvarInfo& info) {
  switch (info.result_case()) {
    case orvanta::TolvarInfo::kFile:
      if (info.file_results_size() > 0) info.mutable_file()->CopyFrom(info.file_results(0));
      break;
    case orvanta::TolvarInfo::kStream:
      info.mutable_stream()->mutable_info()->CopyFrom(info.stream_results());
      break;
    case orvanta::TolvarInfo::kSegments:
      if (info.segment_results_size() > 0) info.mutable_segments()->CopyFrom(info.segment_results(0));
      break;
    default: break;
  }
}

// Fills the record in a fixed order: identity and resets, then per request kind the source, media
// flags, options, outputs and connection, and last the output parameters. Options come after the
// media flags because they adjust defaults already in place. Base and Naming must be set before
// the call, since the template URL, the credentials and the clock are read from them.
Status PipelineConfig::Update(const ::rpc::StartTolvarRequest& request) {
  // The id names the job's staging directory, and name templates are expanded over paths below it:
  // an id holding a template token would expand into another job's directory.
  if (!IsValidTolvarID(request.tolvar_id())) return ErrInvalidInput("tolvarID");

  // A new record replaces the old one, and the output list is emptied below because its entries
  // point at results inside the record being replaced.
  Info = std::make_shared<orvanta::TolvarInfo>();
  Info->set_tolvar_id(request.tolvar_id());
  Info->set_room_id(request.room_id());
  Info->set_status(orvanta::TOLVAR_STARTING);
  Info->set_updated_at(nanosSinceEpoch(Naming.Now()));
  audio = AudioConfig{};
  video = VideoConfig{};
  Outputs.clear();
  OutputCount = 0;
  FinalizationRequired = false;

  // Room-composite and web jobs render a page; both need at least one of audio and video.
  auto setWebMedia = [this](bool audio_only, bool video_only) -> Status {
    // The page is captured as raw audio and video, hence the raw input codecs. The two flags
    // exclude each other's medium: audio_only leaves video off and video_only leaves audio off,
    // while neither flag enables both.
    if (!video_only) {
      audio.AudioEnabled = true;
      audio.AudioTranscoding = true;
      source.AudioInCodec = types::kMimeTypeRawAudio;
    }
    if (!audio_only) {
      video.VideoEnabled = true;
      video.VideoDecoding = true;
      source.VideoInCodec = types::kMimeTypeRawVideo;
    }
    // With both flags set neither branch above has run, so nothing would be left to record.
    if (audio_only && video_only) return ErrInvalidInput("audio_only and video_only");
    return OK();
  };
  auto applyOptions = [this](const auto& req) -> Status {
    using Req = std::decay_t<decltype(req)>;
    // Preset and advanced options are alternatives of one oneof, so at most one of these lines
    // acts; with neither set the defaults stay. Applying a preset has no failure to report,
    // applying advanced options may.
    if (req.options_case() == Req::kPreset) applyPreset(req.preset());
    if (req.options_case() == Req::kAdvanced) return applyAdvanced(req.advanced());
    return OK();
  };

  switch (request.request_case()) {
    case ::rpc::StartTolvarRequest::kRoomComposite: {
      const auto& req = request.room_composite();
      // The assignment copies the request into the record and yields a reference to that copy, so
      // redaction changes the reported copy alone. The outputs below are built from req, which
      // still holds the real values.
      protocol::RedactEncodedOutputs(*Info->mutable_room_composite() = req);
      Info->set_room_name(req.room_name());
      RequestType = types::kRequestTypeRoomComposite;
      source.SourceType = types::kSourceTypeWeb;
      source.AwaitStartSignal = true;
      source.Layout = req.layout();
      // The request's own page wins over the configured template. Both must be HTTP or HTTPS, but
      // the address check that follows applies just to a URL from the request, so a configured
      // template may sit on an address that a request could not name.
      source.BaseUrl = req.custom_base_url().empty() ? base.template_base : req.custom_base_url();
      if (!isHTTPURL(source.BaseUrl)) return ErrInvalidInput("template base url");
      if (!req.custom_base_url().empty() && !reachableByBrowser(source.BaseUrl))
        return ErrInvalidInput("template base url");
      TOLVAR_RETURN_IF_ERROR(setWebMedia(req.audio_only(), req.video_only()));
      TOLVAR_RETURN_IF_ERROR(applyOptions(req));
      TOLVAR_RETURN_IF_ERROR(updateEncodedOutputs(encodedOutputsOf(req)));
      TOLVAR_RETURN_IF_ERROR(updateConnectionInfo(request, req.room_name()));
      break;
    }
    case ::rpc::StartTolvarRequest::kWeb: {
      const auto& req = request.web();
      protocol::RedactEncodedOutputs(*Info->mutable_web() = req);
      RequestType = types::kRequestTypeWeb;
      source.SourceType = types::kSourceTypeWeb;
      // Unlike a room composite, which waits for the start signal in all cases, a web job lets the
      // request decide. It joins no room, so this case sets no room name and skips the connection
      // step.
      source.AwaitStartSignal = req.await_start_signal();
      source.WebUrl = req.url();
      // The scheme test comes first, so no host is looked up for text that is not an HTTP URL.
      if (!isHTTPURL(source.WebUrl) || !reachableByBrowser(source.WebUrl)) return ErrInvalidInput("web url");
      TOLVAR_RETURN_IF_ERROR(setWebMedia(req.audio_only(), req.video_only()));
      TOLVAR_RETURN_IF_ERROR(applyOptions(req));
      TOLVAR_RETURN_IF_ERROR(updateEncodedOutputs(encodedOutputsOf(req)));
      break;
    }
    case ::rpc::StartTolvarRequest::kParticipant: {
      const auto& req = request.participant();
      protocol::RedactEncodedOutputs(*Info->mutable_participant() = req);
      Info->set_room_name(req.room_name());
      RequestType = types::kRequestTypeParticipant;
      source.SourceType = types::kSourceTypeSDK;
      // Both media are switched on without asking the request, which names a participant and not
      // its tracks.
      audio.AudioEnabled = audio.AudioTranscoding = true;
      video.VideoEnabled = video.VideoDecoding = true;
      source.Identity = req.identity();
      if (source.Identity.empty()) return ErrInvalidInput("identity");
      TOLVAR_RETURN_IF_ERROR(applyOptions(req));
      TOLVAR_RETURN_IF_ERROR(updateEncodedOutputs(encodedOutputsOf(req)));
      TOLVAR_RETURN_IF_ERROR(updateConnectionInfo(request, req.room_name()));
      break;
    }
    case ::rpc::StartTolvarRequest::kTrackComposite: {
      const auto& req = request.track_composite();
      protocol::RedactEncodedOutputs(*Info->mutable_track_composite() = req);
      Info->set_room_name(req.room_name());
      RequestType = types::kRequestTypeTrackComposite;
      source.SourceType = types::kSourceTypeSDK;
      // A medium is enabled by the presence of its track ID: with just a video_track_id, audio
      // stays off. With neither ID there is nothing to record and the request is refused below.
      if (!req.audio_track_id().empty()) {
        source.AudioTrackID = req.audio_track_id();
        audio.AudioEnabled = audio.AudioTranscoding = true;
      }
      if (!req.video_track_id().empty()) {
        source.VideoTrackID = req.video_track_id();
        video.VideoEnabled = video.VideoDecoding = true;
      }
      if (!audio.AudioEnabled && !video.VideoEnabled) return ErrInvalidInput("audio_track_id or video_track_id");
      TOLVAR_RETURN_IF_ERROR(applyOptions(req));
      TOLVAR_RETURN_IF_ERROR(updateEncodedOutputs(encodedOutputsOf(req)));
      TOLVAR_RETURN_IF_ERROR(updateConnectionInfo(request, req.room_name()));
      break;
    }
    case ::rpc::StartTolvarRequest::kTrack: {
      const auto& req = request.track();
      // A track job has one direct output instead of encoded output lists and takes no preset or
      // advanced options, so it uses its own redaction and output step.
      protocol::RedactDirectOutputs(*Info->mutable_track() = req);
      Info->set_room_name(req.room_name());
      RequestType = types::kRequestTypeTrack;
      source.SourceType = types::kSourceTypeSDK;
      source.TrackID = req.track_id();
      if (source.TrackID.empty()) return ErrInvalidInput("track_id");
      TOLVAR_RETURN_IF_ERROR(updateDirectOutput(req));
      TOLVAR_RETURN_IF_ERROR(updateConnectionInfo(request, req.room_name()));
      break;
    }
    // Reached when the request holds none of the kinds above, including when its oneof is unset.
    default: return ErrInvalidInput("request");
  }

  // Track jobs take their codec from the track itself.
  if (RequestType != types::kRequestTypeTrack) TOLVAR_RETURN_IF_ERROR(validateAndUpdateOutputParams());
  // Has to come after the output steps, which fill the result lists; an earlier call would copy
  // unfinished entries.
  SyncLegacyResult(*Info);
  return OK();
}

// Pages a request names must not sit on link-local or metadata addresses (the browser checks
// every request, redirects included, again).
bool PipelineConfig::reachableByBrowser(const std::string& url) const {
  // When link-local pages are allowed by configuration, the host is not examined at all.
  return base.allow_link_local_web_urls || !ResolvesToRefusedAddress(URLHost(url));
}

// Settles how the job joins its room. A token in the request takes precedence; otherwise one is
// built for this job and room, which takes both the API key and the secret. One of the two alone
// counts as missing.
Status PipelineConfig::updateConnectionInfo(const ::rpc::StartTolvarRequest& request, const std::string& room_name) {
  if (room_name.empty()) return ErrInvalidInput("room_name");
  if (!request.token().empty()) {
    source.Token = request.token();
  } else if (!base.api_key.empty() && !base.api_secret.empty()) {
    TOLVAR_ASSIGN_OR_RETURN(source.Token,
                            protocol::BuildTolvarToken(request.tolvar_id(), base.api_key, base.api_secret,
                                                       room_name, Naming.Now()));
  } else {
    return ErrInvalidInput("token or api key/secret");
  }
  if (!request.ws_url().empty()) {
    // Overwrites the configured address in this object's own base, so a request can direct one job
    // to another server.
    base.ws_url = request.ws_url();
  } else if (base.ws_url.empty()) {
    return ErrInvalidInput("ws_url");
  }
  return OK();
}

// Second stage of naming, for values known only once the source is connected; Update must have
// built Outputs and Info before. Streams and websockets have no names to complete and are passed
// over. It stops at the first failure, with earlier outputs already changed.
Status PipelineConfig::UpdateInfoFromSDK(const std::string& identifier,
                                         const std::map<std::string, std::string>& replacements, int32_t width,
                                         int32_t height) {
  FilenameInfo names;
  // The identifier and the replacement values are sanitized here, before any path is built,
  // because updateFilepath relies on receiving them that way.
  names.identifier = SanitizeTokenValue(identifier);
  names.time = FormatTimeToken(Naming.Now());
  for (const auto& [token, value] : replacements) names.tokens.emplace_back(token, SanitizeTokenValue(value));
  // Directories named with tokens only exist once the tokens are replaced.
  auto replaceDir = [&](std::string& dir) { dir = ReplaceTokensAndClean(dir, names.tokens); };

  for (const auto& [kind, outputs] : Outputs) {
    if (kind == types::kTolvarTypeImages) {
      for (const auto& output : outputs) {
        // The cast is unchecked: it depends on Outputs storing each configuration under the key of
        // its own kind. The same holds for the segment and file branches.
        auto& image = static_cast<ImageConfig&>(*output);
        replaceDir(image.StorageDir);
        // With an upload the local directory is a place of its own and has its tokens replaced
        // separately. Without one it is derived from the storage directory, so StorageDir must
        // have had its tokens replaced first.
        if (HasUpload(image.UploadConfig)) {
          replaceDir(image.LocalDir);
        } else {
          TOLVAR_ASSIGN_OR_RETURN(image.LocalDir, Naming.LocalPath(image.StorageDir, "filename_prefix"));
        }
        image.ImagePrefix = ReplaceTokens(image.ImagePrefix, names.tokens);
        // A size set on the image output wins, then the size passed in, then the encoder's. An
        // image width of 0 with width 1280 gives 1280; if both are 0, video.Width is used. Height
        // is settled separately, so the two may come from different places.
        if (image.Width == 0) image.Width = width != 0 ? width : video.Width;
        if (image.Height == 0) image.Height = height != 0 ? height : video.Height;
        TOLVAR_RETURN_IF_ERROR(Naming.CreateDirs(image.LocalDir));
      }
    } else if (kind == types::kTolvarTypeSegments) {
      for (const auto& output : outputs) {
        auto& segments = static_cast<SegmentConfig&>(*output);
        replaceDir(segments.StorageDir);
        if (HasUpload(segments.UploadConfig)) {
          replaceDir(segments.LocalDir);
        } else {
          TOLVAR_ASSIGN_OR_RETURN(segments.LocalDir, Naming.LocalPath(segments.StorageDir, "playlist_name"));
        }
        segments.PlaylistFilename = ReplaceTokens(segments.PlaylistFilename, names.tokens);
        segments.LivePlaylistFilename = ReplaceTokens(segments.LivePlaylistFilename, names.tokens);
        segments.SegmentPrefix = ReplaceTokensAndClean(segments.SegmentPrefix, names.tokens);
        // The result record keeps its own copies of the playlist names, so changing the
        // configuration's names above does not reach it. The pointer is null until a record has
        // been attached.
        if (segments.SegmentsInfo) {
          segments.SegmentsInfo->set_playlist_name(
              ReplaceTokensAndClean(segments.SegmentsInfo->playlist_name(), names.tokens));
          segments.SegmentsInfo->set_live_playlist_name(
              ReplaceTokensAndClean(segments.SegmentsInfo->live_playlist_name(), names.tokens));
        }
        // The segment prefix may carry a subdirectory, and the segments are written there.
        // Creating LocalDir alone would leave that level missing; for a prefix without a directory
        // part, LocalDir itself is what gets created.
        TOLVAR_RETURN_IF_ERROR(
            Naming.CreateDirs(JoinPath(segments.LocalDir, SplitDir(segments.SegmentPrefix).first)));
      }
    } else if (kind == types::kTolvarTypeFile) {
      // File outputs need no steps of their own here: updateFilepath replaces the tokens, updates
      // the result's filename and creates the directory.
      for (const auto& output : outputs) {
        TOLVAR_RETURN_IF_ERROR(
            updateFilepath(static_cast<FileConfig&>(*output), Info->tolvar_id(), names, Naming));
      }
    }
  }
  // The copies made at the end of Update still hold names with unreplaced tokens, so they are
  // refreshed.
  SyncLegacyResult(*Info);
  return OK();
}

// ---- lookups ----

OutputList PipelineConfig::GetEncodedOutputs() const {
  // The order of the result is fixed by this list and not by the map's key order. Images are left
  // out; GetImageConfigs returns those. The entries share ownership with Outputs, so changes made
  // through them are seen there.
  OutputList out;
  for (const char* kind : {types::kTolvarTypeFile, types::kTolvarTypeSegments, types::kTolvarTypeStream,
                           types::kTolvarTypeWebsocket}) {
    auto it = Outputs.find(kind);
    if (it != Outputs.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

namespace {

// Returns null both for a missing kind and for an empty list, so callers must test the pointer. T
// has to be the type stored under that kind, as the cast does not check it. The map's transparent
// comparator allows the lookup by string_view.
template <typename T>
std::shared_ptr<T> firstOf(const std::map<types::TolvarType, OutputList, std::less<>>& outputs,
                           std::string_view kind) {
  auto it = outputs.find(kind);
  if (it == outputs.end() || it->second.empty()) return nullptr;
  return std::static_pointer_cast<T>(it->second.front());
}

}  // namespace

std::shared_ptr<FileConfig> PipelineConfig::GetFileConfig() const {
  return firstOf<FileConfig>(Outputs, types::kTolvarTypeFile);
}
std::shared_ptr<SegmentConfig> PipelineConfig::GetSegmentConfig() const {
  return firstOf<SegmentConfig>(Outputs, types::kTolvarTypeSegments);
}
std::shared_ptr<StreamConfig> PipelineConfig::GetStreamConfig() const {
  return firstOf<StreamConfig>(Outputs, types::kTolvarTypeStream);
}
// Shares StreamConfig with GetStreamConfig but reads another key, so a job's RTMP and websocket
// outputs are kept apart.
std::shared_ptr<StreamConfig> PipelineConfig::GetWebsocketConfig() const {
  return firstOf<StreamConfig>(Outputs, types::kTolvarTypeWebsocket);
}
// Images are the kind with an accessor for the whole list; the result is empty, not null, when
// there are none.
std::vector<std::shared_ptr<ImageConfig>> PipelineConfig::GetImageConfigs() const {
  std::vector<std::shared_ptr<ImageConfig>> out;
  auto it = Outputs.find(types::kTolvarTypeImages);
  if (it == Outputs.end()) return out;
  for (const auto& output : it->second) out.push_back(std::static_pointer_cast<ImageConfig>(output));
  return out;
}

// ---- constructors ----

namespace {

// The output directory and roots of the configuration, unless the caller's naming set its own.
// An empty output directory means the working directory of this process (the service's; the
// service always hands its handlers an absolute one).
Status applyOutputPlaces(PipelineConfig& p) {
  // Runs before Update, which derives and creates local paths from Naming.
  if (p.Naming.output_dir.empty()) {
    TOLVAR_ASSIGN_OR_RETURN(p.Naming.output_dir, AbsoluteDir(p.base.output_directory));
  }
  // Roots supplied by the caller replace the configured ones as a whole; the two lists are not
  // merged. If both are empty, the list stays empty.
  if (p.Naming.allowed_roots.empty()) {
    for (const auto& root : p.base.allowed_output_roots) {
      TOLVAR_ASSIGN_OR_RETURN(std::string dir, AbsoluteDir(root));
      p.Naming.allowed_roots.push_back(std::move(dir));
    }
  }
  return OK();
}

}  // namespace

// Used on the handler's side. The order matters: the YAML supplies base, Naming is completed from
// base, and Update needs both. The logger is set up in between, so messages logged during Update
// already carry the node, handler and job identifiers.
Result<PipelineConfig> NewPipelineConfig(std::string_view yaml, const ::rpc::StartTolvarRequest& request,
                                         NamingEnv naming) {
  TOLVAR_ASSIGN_OR_RETURN(HandlerBaseConfig parsed, ParseBaseConfigYAML(yaml));
  PipelineConfig p;
  p.base = std::move(parsed.base);
  p.HandlerID = std::move(parsed.handler_id);
  p.TmpDir = std::move(parsed.tmp_dir);
  p.Naming = std::move(naming);
  TOLVAR_RETURN_IF_ERROR(applyOutputPlaces(p));
  TOLVAR_RETURN_IF_ERROR(p.base.initLogger({{"nodeID", p.base.nodeid},
                                            {"handlerID", p.HandlerID},
                                            {"clusterID", p.base.cluster_id},
                                            {"tolvarID", request.tolvar_id()}}));
  TOLVAR_RETURN_IF_ERROR(p.Update(request));
  return p;
}

// Used on the service's side. The configuration is copied into the new object, so what Update
// writes to base, such as a ws_url from the request, does not change the service's own settings.
Result<PipelineConfig> GetValidatedPipelineConfig(const ServiceConfig& conf, const ::rpc::StartTolvarRequest& request,
                                                  NamingEnv naming) {
  tracing::Span span("config.GetValidatedPipelineConfig");
  PipelineConfig p;
  p.base = conf;
  p.Naming = std::move(naming);
  // The status is carried in a variable instead of returning at once, so that a failure of either
  // step reaches the span before the function returns. Update is skipped if the output places
  // could not be settled.
  auto st = applyOutputPlaces(p);
  if (st.ok()) st = p.Update(request);
  if (!st.ok()) {
    span.SetError(st.error());
    return st.error();
  }
  return p;
}

}  // namespace tolvar::config
