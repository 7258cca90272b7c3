// Web jobs with one kind of media: audio-only MP4 and OGG (Opus) files hold only audio, a
// video-only MP4 only video.
#include "web_job.h"

namespace tolvar::pipeline::testing {
namespace {

struct StreamCase {
  const char* name;
  bool audio_only, video_only;
  orvanta::EncodedFileType type;
  const char* file;
  std::vector<std::string> codecs;
};

class WebStreamsTest : public WebJobTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(WebStreamsTest, FileHoldsOnlyThatMedia) {
  const auto& tc = GetParam();
  auto req = Request("tone.html?start=500&end=3000", true);
  req.mutable_web()->set_audio_only(tc.audio_only);
  req.mutable_web()->set_video_only(tc.video_only);
  AddFile(req, tc.type, tc.file);
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(tolvar::Context::Background());
  EXPECT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  const std::string path = out_.str() + "/" + tc.file;
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), tc.codecs) << probe.json.dump();
  // The audio server delivers its first monitor samples up to about a second after capture
  // starts; the audio path fills that lead-in with silence, so audio-only files cover the recorded
  // interval like video-only ones. That interval runs from the pipeline's start to the end signal:
  // the page's 3 s less however long the pipeline took to start after the start signal (half a
  // second on a loaded machine), so the file is held against the job's record, not the page.
  ASSERT_EQ(info.file_results_size(), 1);
  const double recorded = static_cast<double>(info.file_results(0).duration()) / 1e9;
  EXPECT_NEAR(probe.duration(), recorded, 0.5) << probe.json.dump();
  if (tc.audio_only) {
    EXPECT_GT(MeanVolume(path), -40.0);
  }
  EXPECT_EQ(info.file_results(0).location(), path);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WebStreamsTest,
                         ::testing::Values(StreamCase{"AudioMP4", true, false, orvanta::MP4, "a.mp4", {"audio:aac"}},
                                           StreamCase{"VideoMP4", false, true, orvanta::MP4, "v.mp4", {"video:h264"}},
                                           StreamCase{"AudioOGG", true, false, orvanta::OGG, "a.ogg", {"audio:opus"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvar::pipeline::testing
