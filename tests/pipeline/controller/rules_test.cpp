// The controller's pure rules: which framework log lines are forwarded and how they read.
#include <gtest/gtest.h>

#include "pipeline/controller.h"

namespace tolvar::pipeline {
namespace {

// Runs a table of log lines through FormatGstLogLine. Dropping depends on level and text together,
// and a null or empty function name leaves out the "name: " part, so TRACE with "" and "y" gives
// "[gst log] y", under the same label as LOG.
TEST(GstLog, NoiseIsDroppedAndLinesAreFormatted) {
  struct Case {
    GstDebugLevel level;
    const char* function;
    const char* message;
    // No value means the line is dropped.
    std::optional<std::string> want;
  } cases[] = {
      {GST_LEVEL_WARNING, "f", "Latency query failed", std::nullopt},
      {GST_LEVEL_ERROR, "f", "Called from wrong thread", std::nullopt},
      {GST_LEVEL_FIXME, "", "Creating random stream-id, consider implementing a deterministic way of creating a stream-id",
       std::nullopt},
      // Same text at another level is kept.
      {GST_LEVEL_INFO, "f", "Latency query failed", "[gst info] f: Latency query failed"},
      {GST_LEVEL_DEBUG, "gst_pad_push", "pushing", "[gst debug] gst_pad_push: pushing"},
      {GST_LEVEL_LOG, nullptr, "x", "[gst log] x"},
      {GST_LEVEL_TRACE, "", "y", "[gst log] y"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatGstLogLine(tc.level, tc.function, tc.message), tc.want) << tc.message;
}

// NewSource must report an unknown request type as an error result, with the job id set so that
// the type is the field at fault.
TEST(SourceKind, UnknownKindIsInvalidInput) {
  config::PipelineConfig c;
  c.RequestType = "bogus";
  c.Info->set_tolvar_id("TV_abc");
  auto s = NewSource(Context::Background(), c, std::make_shared<gstreamer::Callbacks>(),
                     std::make_shared<source::TrackEvents>(), source::SourceEnv{});
  // Stops here on success, since the checks below read the error.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "request has missing or invalid field: request");
  EXPECT_EQ(s.error().code(), "invalid_argument");
}

}  // namespace
}  // namespace tolvar::pipeline
