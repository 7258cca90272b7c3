// A room video track behind the input selector, checked on decoded frames: muting shows the black
// test picture from the mute until the unmute time and the track afterwards; removing a muted
// track while its unmute is pending leaves the picture running (black, without gaps). The black test
// source makes pictures only while they can be shown.
#include <gtest/gtest.h>

#include <sstream>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"
#include "pipeline/builder/rtp_feeder.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::PipelineRunner;
using testing::RtpFeeder;

struct Frame {
  double pts;
  double luma;
};

std::vector<Frame> decodedLuma(const std::string& path) {
  std::string out = tolvar::testing::RunCommand(
      {"ffmpeg", "-v", "error", "-i", path, "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
       "-f", "null", "-"});
  std::vector<Frame> frames;
  auto number_after = [](const std::string& line, const std::string& key) -> double {
    size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size());
  };
  std::istringstream lines(out);
  std::string line;
  double pts = -1;
  while (std::getline(lines, line)) {
    if (double t = number_after(line, "pts_time:"); t >= 0) pts = t;
    if (double y = number_after(line, "YAVG="); y >= 0 && pts >= 0) frames.push_back({pts, y});
  }
  return frames;
}

// Streaming thread of the file bin's video input: remembers the first buffer's running time,
// which the MP4 file counts as its time 0.
GstPadProbeReturn recordFirstPTS(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* first = static_cast<std::atomic<int64_t>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (buffer && event && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    first->store(static_cast<int64_t>(gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))));
  }
  if (event) gst_event_unref(event);
  return GST_PAD_PROBE_REMOVE;
}

// The black test source's streaming thread: counts the pictures that left the source.
GstPadProbeReturn countPictures(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

GstElement* testSource(GstElement* pipeline) {
  GstElement* bin = gst_bin_get_by_name(GST_BIN(pipeline), kVideoTestSrcName);
  if (!bin) return nullptr;
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string(GST_OBJECT_NAME(f)) == "videotestsrc") found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  gst_object_unref(bin);
  return found;
}

TEST(Mute, BlackExactlyWhileMutedAndNoFreezeWhenRemovedDuringPendingUnmute) {
  tolvar::testing::TempDir dir;
  std::string path = dir.str() + "/mute.mp4";
  config::PipelineConfig conf;
  testing::RoomSource(conf, false, true);
  conf.video.Width = 320;
  conf.video.Height = 240;
  testing::AddFile(conf, types::kOutputTypeMP4, path);
  auto built = testing::BuildAll(conf);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto& pipeline = built->pipeline;

  std::atomic<int64_t> first_pts{-1};
  gst_pad_add_probe(built->file->GhostPad("video").get(), GST_PAD_PROBE_TYPE_BUFFER, recordFirstPTS, &first_pts,
                    nullptr);
  // The black pictures are made only while they can be shown.
  std::atomic<int> pictures{0};
  GstElement* black_src = testSource(pipeline->GetBin());
  ASSERT_NE(black_src, nullptr);
  {
    GstPad* out = gst_element_get_static_pad(black_src, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, countPictures, &pictures, nullptr);
    gst_object_unref(out);
    gst_object_unref(black_src);
  }
  PipelineRunner runner(pipeline);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(1s));

  auto track = std::make_shared<config::TrackSource>();
  track->TrackID = "TR_video";
  track->Kind = "video";
  track->MimeType = types::kMimeTypeVP8;
  track->PayloadType = 96;
  track->ClockRate = 90000;
  track->AppSrc = gst_element_factory_make("appsrc", "app_TR_video");
  built->tracks->OnTrackAdded(track);
  ASSERT_EQ(built->video->SelectedPad(), "TR_video_0");
  RtpFeeder feeder(
      "videotestsrc is-live=true pattern=white ! video/x-raw,width=320,height=240,framerate=30/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=15 ! rtpvp8pay pt=96 ! appsink name=out sync=false",
      track->AppSrc, pipeline->GetBin());

  ASSERT_TRUE(runner.WaitRunningTime(3s));
  const int before_shown = pictures.load();
  ASSERT_TRUE(runner.WaitRunningTime(10s));
  // At most the one picture the source held when the track took over.
  EXPECT_LE(pictures.load() - before_shown, 1) << "black pictures made while the track was shown";
  double muted_at = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  built->tracks->OnTrackMuted("TR_video");
  built->tracks->OnTrackUnmuted("TR_video", 20 * static_cast<int64_t>(GST_SECOND));
  EXPECT_EQ(built->video->SelectedPad(), kVideoTestSrcName);

  ASSERT_TRUE(runner.WaitRunningTime(12s));
  const int before_muted = pictures.load();
  ASSERT_TRUE(runner.WaitRunningTime(19s));
  EXPECT_GT(pictures.load() - before_muted, 100) << "black pictures made while muted";
  ASSERT_TRUE(runner.WaitRunningTime(22s));
  EXPECT_EQ(built->video->SelectedPad(), "TR_video_0");
  double removed_at = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  built->tracks->OnTrackMuted("TR_video");
  // The unmute falls due after the track has gone: the switch must be dropped, not retried forever.
  built->tracks->OnTrackUnmuted("TR_video", static_cast<int64_t>((removed_at + 1) * GST_SECOND));
  built->tracks->OnTrackRemoved("TR_video");

  ASSERT_TRUE(runner.WaitRunningTime(25s));
  ASSERT_TRUE(runner.Finish());
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  auto frames = decodedLuma(path);
  ASSERT_GT(frames.size(), 600u);
  ASSERT_GE(first_pts.load(), 0);
  for (auto& f : frames) f.pts += static_cast<double>(first_pts.load()) / GST_SECOND;  // running time
  const double frame = 1.0 / 30;
  auto black = [](const Frame& f) { return f.luma < 40; };
  auto white = [](const Frame& f) { return f.luma > 200; };
  // Transitions may fall on the frame in flight when the call was made; at the unmute time a
  // track frame stamped up to one frame earlier may pass once the switch is made.
  const double margin = 0.25;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    // From the track's start-up on (its first decoded frame may come a frame late).
    if (i > 0 && f.pts > 2) {
      ASSERT_LE(f.pts - frames[i - 1].pts, frame * 1.5) << "gap before " << f.pts;
    }
    bool want_white = (f.pts > 2 && f.pts < muted_at - margin) || (f.pts >= 20 + 2 * frame && f.pts < removed_at - margin);
    bool want_black = (f.pts > muted_at + margin && f.pts < 20 - 1.5 * frame) || f.pts > removed_at + margin;
    if (want_white) {
      EXPECT_TRUE(white(f)) << f.pts << " " << f.luma;
    }
    if (want_black) {
      EXPECT_TRUE(black(f)) << f.pts << " " << f.luma;
    }
  }
  EXPECT_GT(frames.back().pts, 24.0);
}

}  // namespace
}  // namespace tolvar::builder
