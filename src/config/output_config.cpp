// Output records from a request: number checks, default names from the template language, storage
// and local paths, local directories, upload destinations and the result records of the job.
// Every name is built as: request text cleaned, tokens (already made inert) substituted, cleaned
// again; so a local path never leaves the directory the request's own text names, and uploads are
// staged under <staging>/<tolvar id>/ with the id checked to be a single path component.
#include "config/output_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "config/encoding.h"
#include "config/pipeline_config.h"
#include "types/tolvar_errors.h"

namespace tolvar::config {

namespace {

// Compares against literal ranges rather than using std::isalnum, so the result does not depend on
// the locale and bytes above 0x7F are never letters.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The size test has to come first: with a text shorter than the suffix, the unsigned subtraction
// would wrap around and compare() would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One directory per job below the staging directory. The closing "/" matters because callers
// append a file name or an image id directly.
std::string stagingDirOf(const std::string& tolvar_id, const NamingEnv& env) {
  return JoinPath(env.StagingDir(), tolvar_id) + "/";
}

}  // namespace

// Turns the storage path into its final form and derives the local path from it. OutputType must
// be set before the call, since it decides the extension; a file whose type is still open comes
// here from updateOutputType once a type has been chosen. On success the local directory exists.
Status updateFilepath(FileConfig& file, const std::string& tolvar_id, const FilenameInfo& names,
                      const NamingEnv& env) {
  std::string path = ReplaceTokensAndClean(file.StorageFilepath, names.tokens);

  const types::FileExtension ext = types::FileExtensionFor(file.OutputType);
  // An empty path or one ending in "/" names only a directory, so the default stem is appended:
  // "rec/" for room "demo" becomes "rec/demo-2024-05-20T134501.mp4". Otherwise a known extension
  // that does not match the type is replaced, so "rec/call.mp4" as OGG ends in ".ogg" instead of
  // carrying both extensions.
  if (path.empty() || path.back() == '/') {
    path += names.identifier + "-" + names.time + ext;
  } else if (!endsWith(path, ext)) {
    path = RemoveKnownExtension(path) + ext;
  }
  file.StorageFilepath = path;
  if (file.FileInfo) file.FileInfo->set_filename(path);

  // Only the last path element is kept locally: "rec/call.mp4" of job "J1" is staged as
  // "<staging>/J1/call.mp4", while the "rec/" part lives on in StorageFilepath.
  if (HasUpload(file.UploadConfig)) {
    const std::string dir = stagingDirOf(tolvar_id, env);
    file.LocalFilepath = dir + SplitDir(path).second;
    return env.CreateDirs(dir);
  }
  file.WrittenInPlace = true;
  // LocalPath enforces the allowed roots, so it has to succeed before any directory is created.
  TOLVAR_ASSIGN_OR_RETURN(file.LocalFilepath, env.LocalPath(path, "filepath"));
  return env.CreateDirs(SplitDir(file.LocalFilepath).first);
}

// Splits the cleaned prefix at its last "/": "shots/cam" gives StorageDir "shots/" and ImagePrefix
// "cam", while "shots/" leaves the name empty and takes the default stem. Id must already be set,
// because the staging path is built from it.
Status updatePrefix(ImageConfig& image, const std::string& tolvar_id, const FilenameInfo& names,
                    const NamingEnv& env) {
  const std::string prefix = ReplaceTokensAndClean(image.ImagePrefix, names.tokens);
  image.ImageExtension = types::kFileExtensionJPEG;
  auto [dir, name] = SplitDir(prefix);
  image.StorageDir = dir;
  image.ImagePrefix = name.empty() ? names.identifier + "-" + names.time : name;
  if (HasUpload(image.UploadConfig)) {
    // A job can have several image outputs, and two of them may use the same prefix. The id gives
    // each its own staging subdirectory, so their files cannot overwrite one another.
    image.LocalDir = stagingDirOf(tolvar_id, env) + image.Id + "/";
  } else {
    image.WrittenInPlace = true;
    TOLVAR_ASSIGN_OR_RETURN(image.LocalDir, env.LocalPath(image.StorageDir, "filename_prefix"));
  }
  return env.CreateDirs(image.LocalDir);
}

// Settles the names and directories of segments, playlist and optional live playlist together,
// because each can supply what another leaves out. The three texts are split into directory and
// name first; the directories are then reconciled, missing names filled in, and only after that
// are extensions added and directories made.
Status updatePrefixAndPlaylist(SegmentConfig& segments, const std::string& tolvar_id, const FilenameInfo& names,
                               const NamingEnv& env, std::string prefix, std::string playlist,
                               std::string live_playlist) {
  prefix = ReplaceTokensAndClean(prefix, names.tokens);
  playlist = ReplaceTokensAndClean(playlist, names.tokens);
  live_playlist = ReplaceTokensAndClean(live_playlist, names.tokens);
  const std::string ext = types::kFileExtensionM3U8;

  auto [playlist_dir, playlist_name] = SplitDir(playlist);
  auto [live_dir, live_name] = SplitDir(live_playlist);
  auto [segment_dir, segment_name] = SplitDir(prefix);

  // A live playlist named without a directory is placed beside the main one; if it names a
  // directory, that must be exactly the playlist's.
  if (!live_dir.empty() && live_dir != playlist_dir) {
    return ErrInvalidInput("live_playlist_name must be in same directory as playlist_name");
  }
  playlist_name = RemoveKnownExtension(playlist_name);
  live_name = RemoveKnownExtension(live_name);

  // The segments sit in the playlist's directory, or in a subdirectory of it.
  if (!segment_dir.empty() && segment_dir == playlist_dir) {
    segment_dir.clear();
  } else if (!segment_dir.empty() && playlist_dir.empty()) {
    playlist_dir = segment_dir;
    segment_dir.clear();
  }
  segments.StorageDir = playlist_dir;

  // The two names default to each other, and to the job's stem when both are missing. Prefix "seg"
  // alone gives "seg.m3u8"; playlist "list" alone gives segments starting with "list". The
  // playlist is settled first so that the next line always has a name to copy.
  if (playlist_name.empty()) playlist_name = segment_name.empty() ? names.identifier + "-" + names.time : segment_name;
  if (segment_name.empty()) segment_name = playlist_name;

  segments.PlaylistFilename = playlist_name + ext;
  segments.LivePlaylistFilename = live_name.empty() ? "" : live_name + ext;
  segments.SegmentPrefix = segment_dir + segment_name;
  // Compared after the extensions are normalised, so "main" and "main.m3u8" count as the same
  // file. An absent live playlist stays empty and cannot match, as the main name always ends in
  // the extension.
  if (segments.PlaylistFilename == segments.LivePlaylistFilename) {
    return ErrInvalidInput("live_playlist_name cannot be identical to playlist_name");
  }

  if (HasUpload(segments.UploadConfig)) {
    segments.LocalDir = stagingDirOf(tolvar_id, env);
  } else {
    segments.WrittenInPlace = true;
    TOLVAR_ASSIGN_OR_RETURN(segments.LocalDir, env.LocalPath(segments.StorageDir, "playlist_name"));
  }
  // SegmentPrefix may contain a subdirectory, so that deeper directory is created here; CreateDirs
  // makes the missing parents, which includes LocalDir itself.
  TOLVAR_RETURN_IF_ERROR(
      env.CreateDirs(segment_dir.empty() ? segments.LocalDir : JoinPath(segments.LocalDir, segment_dir)));

  if (segments.SegmentsInfo) {
    segments.SegmentsInfo->set_playlist_name(JoinPath(segments.StorageDir, segments.PlaylistFilename));
    if (!segments.LivePlaylistFilename.empty()) {
      segments.SegmentsInfo->set_live_playlist_name(JoinPath(segments.StorageDir, segments.LivePlaylistFilename));
    }
  }
  return OK();
}

// ---- PipelineConfig: building the records ----

FilenameInfo PipelineConfig::getFilenameInfo() const {
  const auto now = Naming.Now();
  FilenameInfo names;
  names.time = FormatTimeToken(now);
  if (RequestType == types::kRequestTypeWeb) {
    names.identifier = "web";
  } else {
    names.identifier = SanitizeTokenValue(Info->room_name());
    names.tokens.emplace_back(kTokenRoomName, SanitizeTokenValue(Info->room_name()));
    names.tokens.emplace_back(kTokenRoomID, SanitizeTokenValue(Info->room_id()));
  }
  names.tokens.emplace_back(kTokenTime, names.time);
  names.tokens.emplace_back(kTokenUTC, FormatUTCToken(now));
  return names;
}

namespace {

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a
    // control character; the cast keeps non-ASCII text acceptable.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// A header field name: one or more token characters.
bool isHeaderName(std::string_view text) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return isAsciiAlnum(c) || kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace

// S3 metadata, tagging and content disposition travel as HTTP header fields, where a line break
// would end the field, so control characters are refused. Metadata keys become part of a header
// name and must be non-empty token text; empty values are accepted. Other upload kinds pass
// through unchecked.
Status CheckUploadHeaders(const config::UploadConfig& upload) {
  const auto* s3 = std::get_if<TolvarS3Upload>(&upload);
  if (!s3) return OK();
  for (const auto& [key, value] : s3->metadata()) {
    if (!isHeaderName(key) || hasControlCharacter(value)) return ErrInvalidInput("metadata");
  }
  if (hasControlCharacter(s3->tagging())) return ErrInvalidInput("tagging");
  if (hasControlCharacter(s3->content_disposition())) return ErrInvalidInput("content_disposition");
  return OK();
}

// Picks the destination: one named by the output itself wins, otherwise the service's
// configuration applies. HasUpload on the result later decides between staging and writing in
// place. It is a template because the request messages share these accessors but no common base
// that declares them; being defined here, it can be instantiated only from this source file.
template <typename Output>
Result<config::UploadConfig> PipelineConfig::getUploadConfig(const Output& output) const {
  if (output.has_s3()) {
    TolvarS3Upload upload;
    upload.s3 = output.s3();
    // The service's own S3 settings carry the client's retry bounds and debug mode.
    if (base.s3.has_value()) {
      config::UploadConfig service = base.ToUploadConfig();
      // The service configuration is a variant, so this yields null if it holds another kind; the
      // request's upload then keeps its default retry settings.
      if (const auto* configured = std::get_if<TolvarS3Upload>(&service)) {
        upload.max_retries = configured->max_retries;
        upload.max_retry_delay = configured->max_retry_delay;
        upload.min_retry_delay = configured->min_retry_delay;
        upload.aws_log_level = configured->aws_log_level;
      }
    }
    TOLVAR_RETURN_IF_ERROR(CheckUploadHeaders(upload));
    return config::UploadConfig(std::move(upload));
  }
  if (output.has_gcp()) return config::UploadConfig(output.gcp());
  if (output.has_azure()) return config::UploadConfig(output.azure());
  if (output.has_alioss()) return config::UploadConfig(output.alioss());
  return base.ToUploadConfig();
}

// FileInfo points at a record owned by Info, so it is valid only while that list is left
// uncleared. Clearing first keeps the list at one entry. The path is cleaned here, but tokens and
// extension are left to the caller.
std::shared_ptr<FileConfig> PipelineConfig::getFileConfig(const std::string& filepath, bool disable_manifest,
                                                          config::UploadConfig upload, types::OutputType type) {
  auto conf = std::make_shared<FileConfig>();
  conf->OutputType = std::move(type);
  Info->clear_file_results();
  conf->FileInfo = Info->add_file_results();
  conf->StorageFilepath = Clean(filepath);
  conf->DisableManifest = disable_manifest;
  conf->UploadConfig = std::move(upload);
  return conf;
}

// The raw request texts are checked before Clean sees them, because Clean resolves ".." and cuts
// at a NUL and would hide both. The checks also run before Info is changed or a directory is made.
Result<std::shared_ptr<SegmentConfig>> PipelineConfig::getSegmentConfig(const orvanta::SegmentedFileOutput& req) {
  TOLVAR_RETURN_IF_ERROR(CheckRequestPath(req.filename_prefix(), "filename_prefix"));
  TOLVAR_RETURN_IF_ERROR(CheckRequestPath(req.playlist_name(), "playlist_name"));
  TOLVAR_RETURN_IF_ERROR(CheckRequestPath(req.live_playlist_name(), "live_playlist_name"));
  TOLVAR_RETURN_IF_ERROR(CheckSegmentDuration(req.segment_duration()));
  auto conf = std::make_shared<SegmentConfig>();
  Info->clear_segment_results();
  conf->SegmentsInfo = Info->add_segment_results();
  conf->SegmentSuffix = req.filename_suffix();
  conf->DisableManifest = req.disable_manifest();
  TOLVAR_ASSIGN_OR_RETURN(conf->UploadConfig, getUploadConfig(req));
  conf->SegmentDuration = req.segment_duration() == 0 ? kDefaultSegmentDuration : req.segment_duration();
  // Every protocol value means HLS: it is the only segmented format.
  conf->OutputType = types::kOutputTypeHLS;
  TOLVAR_RETURN_IF_ERROR(updatePrefixAndPlaylist(*conf, Info->tolvar_id(), getFilenameInfo(), Naming,
                                                 Clean(req.filename_prefix()), Clean(req.playlist_name()),
                                                 Clean(req.live_playlist_name())));
  return conf;
}

// Called once per image output, so unlike the file, segment and stream builders it does not clear
// the result list. Its record is added last, and a refused image therefore leaves none behind. A
// width, height or capture interval of 0 means "not set".
Result<std::shared_ptr<ImageConfig>> PipelineConfig::getImageConfig(const orvanta::ImageOutput& req) {
  if (req.image_codec() != orvanta::IC_DEFAULT && req.image_codec() != orvanta::IC_JPEG) return ErrNoCompatibleCodec;
  if (req.width() < 0 || req.width() > kMaxImageDimension) return ErrInvalidInput("width");
  if (req.height() < 0 || req.height() > kMaxImageDimension) return ErrInvalidInput("height");
  if (req.capture_interval() > kMaxCaptureInterval) return ErrInvalidInput("capture_interval");
  TOLVAR_RETURN_IF_ERROR(CheckRequestPath(req.filename_prefix(), "filename_prefix"));

  auto conf = std::make_shared<ImageConfig>();
  conf->OutputType = types::kOutputTypeJPEG;
  conf->ImageOutCodec = types::kMimeTypeJPEG;
  conf->Id = NewGUID("");
  conf->ImagePrefix = Clean(req.filename_prefix());
  conf->ImageSuffix = req.filename_suffix();
  conf->DisableManifest = req.disable_manifest();
  TOLVAR_ASSIGN_OR_RETURN(conf->UploadConfig, getUploadConfig(req));
  conf->CaptureInterval = req.capture_interval() == 0 ? kDefaultCaptureInterval : req.capture_interval();
  conf->Width = req.width();
  conf->Height = req.height();
  // Web sources know their frame size now; room sources fill it in once their tracks are known.
  if (RequestType == types::kRequestTypeRoomComposite || RequestType == types::kRequestTypeWeb) {
    if (conf->Width == 0) conf->Width = video.Width;
    if (conf->Height == 0) conf->Height = video.Height;
  }
  TOLVAR_RETURN_IF_ERROR(updatePrefix(*conf, Info->tolvar_id(), getFilenameInfo(), Naming));
  conf->ImagesInfo = Info->add_image_results();
  return conf;
}

// Validates every URL and keeps two forms: the result record shows the redacted one, while Urls
// and the StreamInfo key hold the one returned for use. The record pointers stay good as the loop
// adds more, since a repeated message field stores its elements separately.
Result<std::shared_ptr<StreamConfig>> PipelineConfig::getStreamConfig(const types::OutputType& type,
                                                                      const std::vector<std::string>& urls) {
  if (urls.size() > kMaxStreamUrls) return ErrInvalidInput("stream urls");
  auto conf = std::make_shared<StreamConfig>();
  conf->OutputType = type;
  Info->clear_stream_results();
  for (const auto& url : urls) {
    TOLVAR_ASSIGN_OR_RETURN(ValidatedUrl validated, ValidateUrl(url, type));
    orvanta::StreamInfo* result = Info->add_stream_results();
    result->set_url(validated.redacted);
    conf->Urls.push_back(validated.url);
    conf->StreamInfo[validated.url] = result;
  }
  // These assignments override any codec chosen earlier. Codec selection then starts from just
  // this one codec, so another output that cannot carry it makes the job fail instead of changing
  // the stream's codec.
  if (type == types::kOutputTypeRTMP) {
    audio.AudioOutCodec = types::kMimeTypeAAC;
    video.VideoOutCodec = types::kMimeTypeH264;
  } else if (type == types::kOutputTypeRaw) {
    audio.AudioOutCodec = types::kMimeTypeRawAudio;
  }
  return conf;
}

// ---- PipelineConfig: the output steps of Update ----

Status PipelineConfig::updateEncodedOutputs(const EncodedOutputRequest& req) {
  const bool has_file = !req.files.empty();
  const bool has_stream = !req.streams.empty();
  const bool has_segments = !req.segments.empty();
  const bool has_images = !req.images.empty();
  const int kinds = has_file + has_stream + has_segments + has_images;

  if (req.files.size() > 1) return ErrInvalidInput("multiple file outputs");
  if (has_file) {
    const orvanta::EncodedFileOutput& file = *req.files.front();
    TOLVAR_RETURN_IF_ERROR(CheckRequestPath(file.filepath(), "filepath"));
    // Stays empty for any other file type, which leaves the choice to updateOutputType.
    types::OutputType type;
    if (file.file_type() == orvanta::MP4) type = types::kOutputTypeMP4;
    if (file.file_type() == orvanta::OGG) type = types::kOutputTypeOGG;
    TOLVAR_ASSIGN_OR_RETURN(config::UploadConfig upload, getUploadConfig(file));
    auto conf = getFileConfig(file.filepath(), file.disable_manifest(), std::move(upload), type);
    if (!conf->OutputType.empty()) {
      TOLVAR_RETURN_IF_ERROR(updateFilepath(*conf, Info->tolvar_id(), getFilenameInfo(), Naming));
    } else {
      // The name is completed once the codec rules choose the type.
      conf->StorageFilepath = ReplaceTokensAndClean(conf->StorageFilepath, getFilenameInfo().tokens);
    }
    Outputs[types::kTolvarTypeFile] = {conf};
    OutputCount++;
    FinalizationRequired = true;
    if (video.VideoEnabled) video.VideoEncoding = true;
    // This is a copy, so a later change to conf->FileInfo does not reach it by itself.
    if (kinds == 1) Info->mutable_file()->CopyFrom(*conf->FileInfo);
  }

  if (req.streams.size() > 1) return ErrInvalidInput("multiple stream outputs");
  if (has_stream) {
    const orvanta::StreamOutput& stream = *req.streams.front();
    TOLVAR_ASSIGN_OR_RETURN(auto conf, getStreamConfig(types::kOutputTypeRTMP,
                                                       {stream.urls().begin(), stream.urls().end()}));
    Outputs[types::kTolvarTypeStream] = {conf};
    // Each URL counts as an output of its own. An empty URL list is an error only when the stream
    // is the sole kind requested.
    OutputCount += static_cast<int>(conf->Urls.size());
    if (video.VideoEnabled) video.VideoEncoding = true;
    if (kinds == 1) {
      if (conf->Urls.empty()) return ErrInvalidInput("stream url");
      Info->mutable_stream()->mutable_info()->CopyFrom(Info->stream_results());
    }
  }

  if (req.segments.size() > 1) return ErrInvalidInput("multiple segmented file outputs");
  if (has_segments) {
    TOLVAR_ASSIGN_OR_RETURN(auto conf, getSegmentConfig(*req.segments.front()));
    Outputs[types::kTolvarTypeSegments] = {conf};
    OutputCount++;
    FinalizationRequired = true;
    if (video.VideoEnabled) video.VideoEncoding = true;
    if (kinds == 1) Info->mutable_segments()->CopyFrom(*conf->SegmentsInfo);
  }

  // Has to follow the stream and segment blocks, because it looks both up among the outputs
  // registered so far.
  applyKeyFrameRules();
  TOLVAR_RETURN_IF_ERROR(updateImageOutputs(req.images));
  if (OutputCount == 0) return ErrInvalidInput("output");
  return OK();
}

// Segments need key frames at their boundaries: with a stream beside them the segments are no
// longer than the key-frame interval (and never shorter than one second); the interval itself is
// then left to the segmenter. A stream alone gets key frames every 4 s unless the job set one.
void PipelineConfig::applyKeyFrameRules() {
  auto segments = GetSegmentConfig();
  const bool has_stream = Outputs.contains(types::kTolvarTypeStream);
  if (segments) {
    if (has_stream && video.KeyFrameInterval > 0) {
      // Rounds down to whole seconds: an interval of 2.5 shortens 4-second segments to 2, and 0.5
      // is raised to 1. The 1e15 cap keeps the conversion to int64_t defined for very large
      // values.
      const double whole_seconds = std::max(1.0, std::trunc(video.KeyFrameInterval));
      segments->SegmentDuration =
          std::min(segments->SegmentDuration, static_cast<int64_t>(std::min(whole_seconds, 1e15)));
    }
    // Cleared even when no stream is present, so with segments a requested interval never reaches
    // the encoder settings.
    video.KeyFrameInterval = 0;
  } else if (video.KeyFrameInterval == 0 && has_stream) {
    video.KeyFrameInterval = kStreamKeyFrameInterval;
  }
}

Status PipelineConfig::updateImageOutputs(const std::vector<const orvanta::ImageOutput*>& images) {
  // Returning early for an empty list keeps the video check below from refusing audio-only jobs
  // that asked for no images.
  if (images.empty()) return OK();
  if (images.size() > kMaxImageOutputs) return ErrInvalidInput("image outputs");
  if (!video.VideoEnabled) return ErrInvalidInput("audio_only");
  for (const orvanta::ImageOutput* image : images) {
    TOLVAR_ASSIGN_OR_RETURN(auto conf, getImageConfig(*image));
    Outputs[types::kTolvarTypeImages].push_back(conf);
    OutputCount++;
    FinalizationRequired = true;
  }
  return OK();
}

// Handles a single track written to one file or sent to one websocket, so OutputCount is set
// rather than increased. A file starts with an open type and has only its tokens replaced here. An
// empty websocket URL falls through to the same error as a missing output.
Status PipelineConfig::updateDirectOutput(const orvanta::TrackTolvarRequest& req) {
  if (req.has_file()) {
    const orvanta::DirectFileOutput& file = req.file();
    TOLVAR_RETURN_IF_ERROR(CheckRequestPath(file.filepath(), "filepath"));
    // The type comes from the track's codec once the room source knows it.
    TOLVAR_ASSIGN_OR_RETURN(config::UploadConfig upload, getUploadConfig(file));
    auto conf = getFileConfig(file.filepath(), file.disable_manifest(), std::move(upload), "");
    conf->StorageFilepath = ReplaceTokensAndClean(conf->StorageFilepath, getFilenameInfo().tokens);
    Outputs[types::kTolvarTypeFile] = {conf};
    OutputCount = 1;
    FinalizationRequired = true;
    Info->mutable_file()->CopyFrom(*conf->FileInfo);
    return OK();
  }
  if (req.output_case() == orvanta::TrackTolvarRequest::kWebsocketUrl && !req.websocket_url().empty()) {
    TOLVAR_ASSIGN_OR_RETURN(auto conf, getStreamConfig(types::kOutputTypeRaw, {req.websocket_url()}));
    Outputs[types::kTolvarTypeWebsocket] = {conf};
    OutputCount = 1;
    Info->mutable_stream()->mutable_info()->CopyFrom(Info->stream_results());
    return OK();
  }
  return ErrInvalidInput("output");
}

}  // namespace tolvar::config
