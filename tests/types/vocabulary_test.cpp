// The codec tables and the program's error values: exact texts, codes and HTTP statuses.
#include <gtest/gtest.h>

#include "types/tolvar_errors.h"
#include "types/types.h"

namespace tolvar::types {
namespace {

TEST(Tables, DefaultCodecsAndExtensions) {
  EXPECT_EQ(FileExtensionFor(kOutputTypeRTMP), "");
  // An output type that is not chosen yet has no extension, and neither does a stream output such
  // as RTMP.
  EXPECT_EQ(FileExtensionFor(""), "");
  EXPECT_EQ(FileExtensionFor(kOutputTypeHLS), ".m3u8");
  EXPECT_EQ(FileExtensionFor(kOutputTypeRaw), ".raw");
  EXPECT_EQ(DefaultAudioCodecFor(kOutputTypeIVF), "");   // no audio in IVF
  EXPECT_EQ(DefaultVideoCodecFor(kOutputTypeOGG), "");   // no video in OGG
  EXPECT_EQ(DefaultAudioCodecFor(kOutputTypeRTMP), "audio/aac");
  EXPECT_EQ(DefaultVideoCodecFor(kOutputTypeWebM), "video/vp8");
  // The size check and the loop keep the two tables in step: a new output type whose new extension
  // is missing from the set makes the sizes differ.
  EXPECT_EQ(FileExtensions().size(), FileExtensionForOutputType().size());
  for (const auto& [type, ext] : FileExtensionForOutputType()) EXPECT_TRUE(FileExtensions().count(ext)) << type;
  EXPECT_EQ(TrackOutputTypes().at(kMimeTypeVP9), kOutputTypeWebM);
  // These are vectors, so the order of the entries is part of the expectation.
  EXPECT_EQ(AudioOnlyFileOutputTypes(), (std::vector<OutputType>{"audio/ogg", "video/mp4"}));
  EXPECT_EQ(AllOutputVideoCodecs(), (CodecSet{"video/h264"}));
}

// An output type is tested against a set of codecs. The empty type stands for "not chosen yet" and
// accepts codecs that can be encoded, but raw audio is not one of them. An unknown type matches
// nothing, and an empty codec set fails even for a known type.
TEST(Tables, CompatibilityAndIntersection) {
  struct Row {
    std::string_view type;
    CodecSet codecs;
    bool compatible;
  } rows[] = {
      {kOutputTypeOGG, {kMimeTypeOpus}, true},
      {kOutputTypeOGG, {kMimeTypeAAC, kMimeTypeH264}, false},
      {kOutputTypeRTMP, {kMimeTypeOpus, kMimeTypeH264}, true},
      {"", {kMimeTypeVP9}, true},  // type not chosen yet takes every encodable codec
      {"", {kMimeTypeRawAudio}, false},
      {"video/unknown", {kMimeTypeH264}, false},
      {kOutputTypeMP4, {}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsOutputTypeCompatible(r.type, r.codecs), r.compatible) << r.type;
  // The intersection keeps just the codecs found in both sets; with none in common it is empty, as
  // the VP8 and H264 case below shows.
  EXPECT_EQ(Intersect(AllOutputAudioCodecs(), CodecCompatibility().at(kOutputTypeMP4)),
            (CodecSet{kMimeTypeAAC, kMimeTypeOpus}));
  EXPECT_TRUE(Intersect({kMimeTypeVP8}, {kMimeTypeH264}).empty());
}

}  // namespace
}  // namespace tolvar::types

namespace tolvar {
namespace {

// Pins the text, code and HTTP status of each error, since a change to any of the three is visible
// to callers. The upload row shows that a wrapper can override its cause: the cause is
// "unavailable", which would be 503, but the result is "unknown" and 500. The two CPU errors
// differ as well: too little CPU gives 503, while exhausted CPU gives 403 and prints 3.14159 as
// 3.14.
TEST(ErrorValues, MessagesCodesAndStatuses) {
  struct Row {
    Error err;
    std::string text;
    std::string_view code;
    int http;
  } rows[] = {
      {ErrNoConfig, "missing config", code::kInternal, 500},
      {ErrNonStreamingPipeline, "UpdateStream called on non-streaming tolvar", code::kInvalidArgument, 400},
      {ErrTolvarNotFound, "tolvar not found", code::kNotFound, 404},
      {ErrNotEnoughCPU, "not enough CPU", code::kUnavailable, 503},
      {ErrInvalidInput("tolvarID"), "request has missing or invalid field: tolvarID", code::kInvalidArgument, 400},
      {ErrIncompatible("audio/ogg", "video/h264"), "format audio/ogg incompatible with codec video/h264",
       code::kInvalidArgument, 400},
      {ErrInvalidUrl("ftp://x", "invalid scheme"), "invalid url ftp://x: invalid scheme", code::kInvalidArgument, 400},
      {ErrNotSupported("vp9 encoding"), "vp9 encoding is not yet supported", code::kInvalidArgument, 400},
      {ErrPageLoadFailed("404"), "template page load failed: 404", code::kInvalidArgument, 400},
      {ErrStreamNotFound("rtmp://a/b/c"), "stream rtmp://a/b/c not found", code::kNotFound, 404},
      {ErrParticipantNotFound("bob"), "participant bob not found", code::kNotFound, 404},
      {ErrTrackNotFound("TR_x"), "track TR_x not found", code::kNotFound, 404},
      {ErrCPUExhausted(3.14159), "CPU exhausted: 3.14 cores used", code::kPermissionDenied, 403},
      {ErrCouldNotParseConfig(Error("bad yaml")), "could not parse config: bad yaml", code::kInvalidArgument, 400},
      {ErrUploadFailed("S3", Error("timeout", code::kUnavailable)), "S3 upload failed: timeout", code::kUnknown, 500},
      {ErrPadLinkFailed("a.src", "b.sink", "wrong format"), "failed to link a.src to b.sink: wrong format",
       code::kInternal, 500},
      {ErrGstPipelineError("Internal data stream error."), "Internal data stream error.", code::kInternal, 500},
      {ErrProcessStartFailed(Error::Wrap("exec Xvfb", Error("no such file"))), "exec Xvfb: no such file",
       code::kInternal, 500},
  };
  // The text is printed with a failing code or status, because the loop otherwise does not say
  // which row broke.
  for (const auto& r : rows) {
    EXPECT_EQ(r.err.text(), r.text);
    EXPECT_EQ(r.err.code(), r.code) << r.text;
    EXPECT_EQ(r.err.http_status(), r.http) << r.text;
  }
}

TEST(ErrorValues, FixedValuesCompareAlongTheWrapChain) {
  // The wrapper has a new text, yet Is still finds the fixed value it was built from and does not
  // confuse it with another fixed value.
  Error wrapped = Error::Wrap("start failed", ErrShuttingDown);
  EXPECT_TRUE(wrapped.Is(ErrShuttingDown));
  EXPECT_FALSE(wrapped.Is(ErrNotEnoughCPU));
  Error cause("disk full", code::kDataLoss);
  // The upload error replaces the cause's code with its own, but the cause itself stays in the
  // chain and can still be matched.
  EXPECT_TRUE(ErrUploadFailed("Azure", cause).Is(cause));
}

}  // namespace
}  // namespace tolvar
