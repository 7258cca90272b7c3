// Ends imposed on a running web job: an element that swallows end-of-stream makes the job fail as
// frozen after the watchdog's limit, its recording rebuilt from the muxer's recovery file; a session limit ends an active job as LIMIT_REACHED with a
// playable file.
#include <filesystem>
#include <thread>

#include "web_job.h"

namespace tolvar::pipeline::testing {
namespace {

// Swallows end-of-stream and lets every other event through, so the stream starts and runs
// normally and only its end is lost.
GstPadProbeReturn dropEOS(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  return GST_EVENT_TYPE(ev) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

TEST_F(WebJobTest, SwallowedEndOfStreamIsFrozen) {
  auto req = Request("tone.html?audio=0", false);
  req.mutable_web()->set_video_only(true);
  AddFile(req, orvanta::MP4, "f.mp4");
  // With profiling on, a frozen job leaves its diagnostics (no debug storage: kept locally).
  config::ServiceConfig service;
  service.debug.enable_profiling = true;
  service.debug.path_prefix = out_.str() + "/debug";
  auto conf = Config(req, service);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The muxer never sees end-of-stream, so the file never finishes.
  GstElement* file = gst_bin_get_by_name(GST_BIN((*c)->GetPipeline()->GetBin()), "file");
  ASSERT_TRUE(file);
  GstIterator* it = gst_bin_iterate_sinks(GST_BIN(file));
  GValue v = G_VALUE_INIT;
  ASSERT_EQ(gst_iterator_next(it, &v), GST_ITERATOR_OK);
  GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&v)), "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, dropEOS, nullptr, nullptr);
  gst_object_unref(pad);
  g_value_unset(&v);
  gst_iterator_free(it);
  gst_object_unref(file);

  auto controller = *c;
  std::atomic<int64_t> stopped_at{0};
  std::thread stopper([&] {
    ASSERT_TRUE(WaitUntil([&] { return controller->Info().status() == orvanta::TOLVAR_ACTIVE; },
                          std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stopped_at = tolvar::info::NowNanos();
    controller->SendEOS(tolvar::Context::Background());
  });
  auto info = controller->Run(tolvar::Context::Background());
  stopper.join();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
  // The failure is the freeze; the recording whose end never arrived is rebuilt from its
  // recovery file, plays, and the record says it ends at the cut.
  EXPECT_EQ(info.error(), "pipeline frozen");
  EXPECT_NE(info.details().find("recording incomplete"), std::string::npos) << info.details();
  const std::string recording = out_.str() + "/f.mp4";
  EXPECT_GT(ProbeFile(recording).duration(), 0.5) << ProbeFile(recording).json.dump();
  EXPECT_FALSE(std::filesystem::exists(recording + ".recovery"));
  EXPECT_EQ(info.error_code(), 500);
  const double after = (info.ended_at() - stopped_at.load()) / 1e9;
  EXPECT_GT(after, 29.0);
  EXPECT_LT(after, 40.0);
  for (const char* ext : {".dot", ".prof"}) {
    const auto path = std::filesystem::path(out_.str()) / "debug" / (id_ + ext);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    if (std::filesystem::exists(path)) {
      EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
  }
}

TEST_F(WebJobTest, SessionLimitEndsActiveJob) {
  auto req = Request("tone.html", false);
  AddFile(req, orvanta::MP4, "l.mp4");
  config::ServiceConfig service;
  service.session_limits.file_output_max_duration = std::chrono::seconds(10);
  auto conf = Config(req, service);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(tolvar::Context::Background());
  EXPECT_EQ(info.status(), orvanta::TOLVAR_LIMIT_REACHED);
  EXPECT_EQ(info.error(), "Session limit reached");
  EXPECT_EQ(info.error_code(), 413);
  EXPECT_EQ(Updates(), (std::vector<orvanta::TolvarStatus>{orvanta::TOLVAR_ACTIVE, orvanta::TOLVAR_LIMIT_REACHED}));
  const std::string path = out_.str() + "/l.mp4";
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"}));
  EXPECT_GT(probe.duration(), 7.0);
  EXPECT_LT(probe.duration(), 10.5);
  int status = -1;
  RunCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(info.file_results_size(), 1);
  EXPECT_GT(info.file_results(0).size(), 0);
}

}  // namespace
}  // namespace tolvar::pipeline::testing

namespace tolvar::pipeline::testing {
namespace {

TEST_F(WebJobTest, SessionLimitBeforeStartSignalIsAborted) {
  auto req = Request("tone.html?audio=0", true);  // never signals
  AddFile(req, orvanta::MP4, "w.mp4");
  config::ServiceConfig service;
  service.session_limits.file_output_max_duration = std::chrono::seconds(3);
  auto conf = Config(req, service);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(tolvar::Context::Background());
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Session limit reached before start signal");
  EXPECT_TRUE(Updates().empty());
}

}  // namespace
}  // namespace tolvar::pipeline::testing
