// The fixed lookup tables. Function-local statics: built on first use, thread-safe, read-only after.
#include "types/types.h"

namespace tolvar::types {

// IVF and JPEG have no entry, so DefaultAudioCodecFor yields an empty value for them. A new output
// type that carries audio needs a row here and a matching one in CodecCompatibility.
const StringMap<MimeType>& DefaultAudioCodecs() {
  static const StringMap<MimeType> table{
      {kOutputTypeRaw, kMimeTypeRawAudio}, {kOutputTypeOGG, kMimeTypeOpus}, {kOutputTypeMP4, kMimeTypeAAC},
      {kOutputTypeTS, kMimeTypeAAC},       {kOutputTypeWebM, kMimeTypeOpus}, {kOutputTypeRTMP, kMimeTypeAAC},
      {kOutputTypeHLS, kMimeTypeAAC},
  };
  return table;
}

// Raw and OGG are absent because their compatible sets hold audio codecs only. Each default listed
// must also be in that type's compatible set, as VP8 is for WebM.
const StringMap<MimeType>& DefaultVideoCodecs() {
  static const StringMap<MimeType> table{
      {kOutputTypeIVF, kMimeTypeVP8},  {kOutputTypeMP4, kMimeTypeH264}, {kOutputTypeTS, kMimeTypeH264},
      {kOutputTypeWebM, kMimeTypeVP8}, {kOutputTypeRTMP, kMimeTypeH264}, {kOutputTypeHLS, kMimeTypeH264},
  };
  return table;
}

const std::set<FileExtension, std::less<>>& FileExtensions() {
  static const std::set<FileExtension, std::less<>> set{
      kFileExtensionRaw, kFileExtensionOGG,  kFileExtensionIVF,  kFileExtensionMP4,
      kFileExtensionTS,  kFileExtensionWebM, kFileExtensionM3U8, kFileExtensionJPEG,
  };
  return set;
}

// HLS maps to the playlist extension, not to that of its segments. RTMP has no row, as it is a
// stream and not a file, so FileExtensionFor gives an empty value for it.
const StringMap<FileExtension>& FileExtensionForOutputType() {
  static const StringMap<FileExtension> table{
      {kOutputTypeRaw, kFileExtensionRaw},   {kOutputTypeOGG, kFileExtensionOGG},
      {kOutputTypeIVF, kFileExtensionIVF},   {kOutputTypeMP4, kFileExtensionMP4},
      {kOutputTypeTS, kFileExtensionTS},     {kOutputTypeWebM, kFileExtensionWebM},
      {kOutputTypeHLS, kFileExtensionM3U8},  {kOutputTypeJPEG, kFileExtensionJPEG},
  };
  return table;
}

// Audio and video codecs share one set per output type, so a match says nothing about which kind
// matched. Callers that care must narrow the codecs to one kind first.
const StringMap<CodecSet>& CodecCompatibility() {
  static const StringMap<CodecSet> table{
      {kOutputTypeRaw, {kMimeTypeRawAudio}},
      {kOutputTypeOGG, {kMimeTypeOpus}},
      {kOutputTypeIVF, {kMimeTypeVP8, kMimeTypeVP9}},
      {kOutputTypeMP4, {kMimeTypeAAC, kMimeTypeOpus, kMimeTypeH264}},
      {kOutputTypeTS, {kMimeTypeAAC, kMimeTypeOpus, kMimeTypeH264}},
      {kOutputTypeWebM, {kMimeTypeOpus, kMimeTypeVP8, kMimeTypeVP9}},
      {kOutputTypeRTMP, {kMimeTypeAAC, kMimeTypeH264}},
      {kOutputTypeHLS, {kMimeTypeAAC, kMimeTypeH264}},
      {"", {kMimeTypeAAC, kMimeTypeOpus, kMimeTypeH264, kMimeTypeVP8, kMimeTypeVP9}},
  };
  return table;
}

const CodecSet& AllOutputAudioCodecs() {
  static const CodecSet set{kMimeTypeAAC, kMimeTypeOpus, kMimeTypeRawAudio};
  return set;
}

const CodecSet& AllOutputVideoCodecs() {
  static const CodecSet set{kMimeTypeH264};
  return set;
}

// Keyed by codec, the reverse of the tables above. AAC and raw audio have no row, so a lookup must
// handle a missing key.
const StringMap<OutputType>& TrackOutputTypes() {
  static const StringMap<OutputType> table{
      {kMimeTypeOpus, kOutputTypeOGG},
      {kMimeTypeH264, kOutputTypeMP4},
      {kMimeTypeVP8, kOutputTypeWebM},
      {kMimeTypeVP9, kOutputTypeWebM},
  };
  return table;
}

// A vector keeps the listed order, OGG before MP4, which a set would not.
const std::vector<OutputType>& AudioOnlyFileOutputTypes() {
  static const std::vector<OutputType> list{kOutputTypeOGG, kOutputTypeMP4};
  return list;
}

const std::vector<OutputType>& VideoOnlyFileOutputTypes() {
  static const std::vector<OutputType> list{kOutputTypeMP4};
  return list;
}

const std::vector<OutputType>& AudioVideoFileOutputTypes() {
  static const std::vector<OutputType> list{kOutputTypeMP4};
  return list;
}

namespace {
// Uses find, so a missing key gives a value-initialized V and leaves the shared table untouched.
// An empty result therefore means "no entry", not an error.
template <typename V>
V lookup(const StringMap<V>& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? V{} : it->second;
}
}  // namespace

MimeType DefaultAudioCodecFor(std::string_view output_type) { return lookup(DefaultAudioCodecs(), output_type); }
MimeType DefaultVideoCodecFor(std::string_view output_type) { return lookup(DefaultVideoCodecs(), output_type); }
FileExtension FileExtensionFor(std::string_view output_type) {
  return lookup(FileExtensionForOutputType(), output_type);
}

// {AAC, Opus} and {Opus, VP8} give {Opus}. With nothing in common, or either input empty, the
// result is empty.
CodecSet Intersect(const CodecSet& a, const CodecSet& b) {
  CodecSet out;
  for (const auto& codec : a)
    if (b.count(codec)) out.insert(codec);
  return out;
}

// One shared codec is enough: MP4 with {VP8, AAC} is compatible through AAC, although MP4 does not
// list VP8. An unknown output type or an empty codec set gives false.
bool IsOutputTypeCompatible(std::string_view output_type, const CodecSet& codecs) {
  const auto& table = CodecCompatibility();
  auto it = table.find(output_type);
  if (it == table.end()) return false;
  for (const auto& codec : codecs)
    if (it->second.count(codec)) return true;
  return false;
}

}  // namespace tolvar::types
