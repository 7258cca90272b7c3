// Shared string vocabularies: media types, container/transport types, file extensions, job and
// output kinds, and the fixed codec lookup tables used when choosing outputs and encoders.
// Values are plain strings (the empty string means "not set") so they travel unchanged through
// configuration, logs and bus messages; the tables are built once on first use and only read after.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::types {

using MimeType = std::string;
using OutputType = std::string;
using FileExtension = std::string;
using TolvarType = std::string;
using RequestType = std::string;
using SourceType = std::string;
using Profile = std::string;

using CodecSet = std::set<MimeType, std::less<>>;
template <typename V>
using StringMap = std::map<std::string, V, std::less<>>;

// MimeType: a codec or raw media.
inline constexpr char kMimeTypeAAC[] = "audio/aac";
inline constexpr char kMimeTypeOpus[] = "audio/opus";
inline constexpr char kMimeTypeRawAudio[] = "audio/x-raw";
inline constexpr char kMimeTypeH264[] = "video/h264";
inline constexpr char kMimeTypeVP8[] = "video/vp8";
inline constexpr char kMimeTypeVP9[] = "video/vp9";
inline constexpr char kMimeTypeRawVideo[] = "video/x-raw";
inline constexpr char kMimeTypeJPEG[] = "image/jpeg";

// OutputType: a container or transport.
inline constexpr char kOutputTypeRaw[] = "audio/x-raw";  // raw audio over a WebSocket
inline constexpr char kOutputTypeOGG[] = "audio/ogg";
inline constexpr char kOutputTypeIVF[] = "video/x-ivf";
inline constexpr char kOutputTypeMP4[] = "video/mp4";
inline constexpr char kOutputTypeTS[] = "video/mp2t";
inline constexpr char kOutputTypeWebM[] = "video/webm";
inline constexpr char kOutputTypeRTMP[] = "rtmp";
inline constexpr char kOutputTypeHLS[] = "application/x-mpegurl";
inline constexpr char kOutputTypeJPEG[] = "image/jpeg";

// FileExtension.
inline constexpr char kFileExtensionRaw[] = ".raw";
inline constexpr char kFileExtensionOGG[] = ".ogg";
inline constexpr char kFileExtensionIVF[] = ".ivf";
inline constexpr char kFileExtensionMP4[] = ".mp4";
inline constexpr char kFileExtensionTS[] = ".ts";
inline constexpr char kFileExtensionWebM[] = ".webm";
inline constexpr char kFileExtensionM3U8[] = ".m3u8";
inline constexpr char kFileExtensionJPEG[] = ".jpeg";

// TolvarType: output kinds, the keys of a job's outputs.
inline constexpr char kTolvarTypeFile[] = "file";
inline constexpr char kTolvarTypeSegments[] = "segments";
inline constexpr char kTolvarTypeStream[] = "stream";
inline constexpr char kTolvarTypeWebsocket[] = "websocket";
inline constexpr char kTolvarTypeImages[] = "images";

// RequestType.
inline constexpr char kRequestTypeRoomComposite[] = "room_composite";
inline constexpr char kRequestTypeWeb[] = "web";
inline constexpr char kRequestTypeParticipant[] = "participant";
inline constexpr char kRequestTypeTrackComposite[] = "track_composite";
inline constexpr char kRequestTypeTrack[] = "track";

// SourceType.
inline constexpr char kSourceTypeWeb[] = "web";
inline constexpr char kSourceTypeSDK[] = "sdk";

// Profile: H.264 profiles.
inline constexpr char kProfileBaseline[] = "baseline";
inline constexpr char kProfileMain[] = "main";
inline constexpr char kProfileHigh[] = "high";

// Output type -> default audio codec; types without audio have no entry.
const StringMap<MimeType>& DefaultAudioCodecs();
// Output type -> default video codec; types without video have no entry.
const StringMap<MimeType>& DefaultVideoCodecs();
// Every file extension above.
const std::set<FileExtension, std::less<>>& FileExtensions();
// Output type -> file extension; "rtmp" and the empty type have no entry.
const StringMap<FileExtension>& FileExtensionForOutputType();
// Output type -> codecs it can carry. The empty type (not chosen yet) carries every encodable codec.
const StringMap<CodecSet>& CodecCompatibility();
const CodecSet& AllOutputAudioCodecs();
const CodecSet& AllOutputVideoCodecs();
// Codec of a single track -> the file type it is written into without transcoding.
const StringMap<OutputType>& TrackOutputTypes();
// Ordered candidates for a file output whose type the request left open.
const std::vector<OutputType>& AudioOnlyFileOutputTypes();
const std::vector<OutputType>& VideoOnlyFileOutputTypes();
const std::vector<OutputType>& AudioVideoFileOutputTypes();

// Lookups that give the empty string when the table has no entry.
MimeType DefaultAudioCodecFor(std::string_view output_type);
MimeType DefaultVideoCodecFor(std::string_view output_type);
FileExtension FileExtensionFor(std::string_view output_type);

// Codecs present in both sets.
CodecSet Intersect(const CodecSet& a, const CodecSet& b);
// True when the output type can carry at least one codec of the set (false for unknown types).
bool IsOutputTypeCompatible(std::string_view output_type, const CodecSet& codecs);

}  // namespace tolvar::types
