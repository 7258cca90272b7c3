// Encoding presets and the codec rules on hand-built job records: which codec sets survive the
// outputs, which container an open file output gets, and which codecs are finally chosen.
#include "config/encoding.h"

#include <gtest/gtest.h>

#include "config/job_fixture.h"

namespace tolvar::config {
namespace {

// Each row goes into a fresh PipelineConfig, so no value can carry over from the preset before it.
TEST(EncodingTest, Presets) {
  struct Row {
    orvanta::EncodingOptionsPreset preset;
    // The initialisers run width, height, frame rate, video bitrate; a portrait row is its
    // landscape twin with the first two swapped and the rest equal.
    PresetSettings want;
  };
  for (const Row& row : std::vector<Row>{{orvanta::H264_720P_30, {1280, 720, 30, 3000}},
                                         {orvanta::H264_720P_60, {1280, 720, 60, 4500}},
                                         {orvanta::H264_1080P_30, {1920, 1080, 30, 4500}},
                                         {orvanta::H264_1080P_60, {1920, 1080, 60, 6000}},
                                         {orvanta::PORTRAIT_H264_720P_30, {720, 1280, 30, 3000}},
                                         {orvanta::PORTRAIT_H264_720P_60, {720, 1280, 60, 4500}},
                                         {orvanta::PORTRAIT_H264_1080P_30, {1080, 1920, 30, 4500}},
                                         {orvanta::PORTRAIT_H264_1080P_60, {1080, 1920, 60, 6000}}}) {
    PipelineConfig p;
    // Set before the preset is applied, so the checks below show that applyPreset leaves both
    // fields as they were.
    p.video.Depth = 16;
    p.video.KeyFrameInterval = 2;
    p.applyPreset(row.preset);
    EXPECT_EQ(p.video.Width, row.want.Width);
    EXPECT_EQ(p.video.Height, row.want.Height);
    EXPECT_EQ(p.video.Framerate, row.want.Framerate);
    EXPECT_EQ(p.video.VideoBitrate, row.want.VideoBitrate);
    EXPECT_EQ(p.video.Depth, 16);
    EXPECT_EQ(p.video.KeyFrameInterval, 2);
    EXPECT_EQ(p.audio.AudioBitrate, 128);
  }
  // For a value outside the enum, PresetFor returns nothing, yet applyPreset still has to leave a
  // usable width of 1280.
  PipelineConfig p;
  p.applyPreset(static_cast<orvanta::EncodingOptionsPreset>(42));
  EXPECT_EQ(p.video.Width, 1280);
  EXPECT_FALSE(PresetFor(static_cast<orvanta::EncodingOptionsPreset>(42)).has_value());
}

TEST(EncodingTest, CodecRules) {
  struct Row {
    std::string name;
    bool audio, video;
    // Empty leaves the choice to the rules. A codec given here is binding: opus with HLS is an
    // error, not a silent change to AAC.
    types::MimeType audio_codec;  // chosen before the rules run
    // The kind is also the key in p.Outputs, and any kind other than "file" or "segments" is built
    // as a StreamConfig, the websocket row included.
    std::vector<std::pair<std::string, types::OutputType>> outputs;  // kind, type ("" = open file)
    // When set, the row ends after the error checks, which is why failing rows leave out the want
    // fields.
    std::string error;
    types::MimeType want_audio, want_video;
    types::OutputType want_file_type;
  };
  // An output can narrow the choice for its neighbours: audio alone in an open file gives opus in
  // audio/ogg, but with HLS beside it the codec becomes AAC and the same file becomes video/mp4.
  std::vector<Row> rows = {
      {"audio only, open file", true, false, "", {{"file", ""}}, "", "audio/opus", "", "audio/ogg"},
      {"video only, open file", false, true, "", {{"file", ""}}, "", "", "video/h264", "video/mp4"},
      {"audio and video, open file", true, true, "", {{"file", ""}}, "", "audio/aac", "video/h264", "video/mp4"},
      {"opus in mp4", true, true, "audio/opus", {{"file", "video/mp4"}}, "", "audio/opus", "video/h264", "video/mp4"},
      {"open file beside hls", true, false, "", {{"file", ""}, {"segments", "application/x-mpegurl"}}, "",
       "audio/aac", "", "video/mp4"},
      {"opus in hls", true, true, "audio/opus", {{"segments", "application/x-mpegurl"}},
       "format application/x-mpegurl incompatible with codec audio/opus"},
      {"aac in ogg", true, false, "audio/aac", {{"file", "audio/ogg"}}, "format audio/ogg incompatible with codec audio/aac"},
      {"no codec fits ogg and rtmp", true, false, "", {{"file", "audio/ogg"}, {"stream", "rtmp"}},
       "no supported codec is compatible with all outputs"},
      {"video into ogg", false, true, "", {{"file", "audio/ogg"}}, "no supported codec is compatible with all outputs"},
      {"raw audio websocket", true, false, "audio/x-raw", {{"websocket", "audio/x-raw"}}, "", "audio/x-raw", "", ""},
      {"images only", true, true, "", {}, "", "audio/aac", "video/h264", ""},
  };
  // The expected file name holds kTime, which is written in UTC; tzset makes the C library pick up
  // the new zone before any name is built.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PipelineConfig p;
    bool open_file = false;
    p.Info->set_tolvar_id(testing::kTolvarID);
    p.Naming.now = testing::FixedTime;
    // Stands in for directory creation, so the rules run without touching the disk.
    p.Naming.make_dirs = [](const std::string&) { return OK(); };
    p.audio.AudioEnabled = row.audio;
    p.video.VideoEnabled = row.video;
    p.audio.AudioOutCodec = row.audio_codec;
    for (const auto& [kind, type] : row.outputs) {
      std::shared_ptr<OutputConfig> out;
      if (kind == "file") {
        auto f = std::make_shared<FileConfig>();
        f->OutputType = type;
        // Remembers the type as given, since validation fills in an empty one. A later file output
        // would overwrite this, so a row should hold at most one.
        open_file = type.empty();
        out = f;
      } else if (kind == "segments") {
        auto s = std::make_shared<SegmentConfig>();
        s->OutputType = type;
        out = s;
      } else {
        auto s = std::make_shared<StreamConfig>();
        s->OutputType = type;
        out = s;
      }
      p.Outputs[kind].push_back(out);
    }
    // Works in place: the chosen codecs, file type and storage path are read back from p
    // afterwards.
    auto st = p.validateAndUpdateOutputParams();
    if (!row.error.empty()) {
      // Must be fatal, because the next lines read the error; it also ends the whole test, so
      // later rows do not run.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), row.error);
      EXPECT_EQ(st.error().code(), "invalid_argument");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(p.audio.AudioOutCodec, row.want_audio);
    EXPECT_EQ(p.video.VideoOutCodec, row.want_video);
    // Rows without a file output skip this block, so their want_file_type is not compared.
    if (auto file = p.GetFileConfig()) {
      EXPECT_EQ(file->OutputType, row.want_file_type);
      if (open_file) {
        // With only an id set on the record, nothing precedes the dash: the first row expects
        // "-2024-05-20T134501" followed by the extension for audio/ogg.
        EXPECT_EQ(file->StorageFilepath, "-" + std::string(testing::kTime) + types::FileExtensionFor(row.want_file_type));
      }
    }
  }
}

}  // namespace
}  // namespace tolvar::config
