// Real pipelines built from job configurations, read back with ffprobe: MP4 (H.264 + AAC) and
// OGG (Opus) files, 6 s HLS segments named by index and by timestamp, and JPEG captures.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "gstreamer/harness.h"
#include "gstreamer/mp4_recovery.h"
#include "gstreamer/task_cleanup.h"
#include "pipeline/builder/builder_fixture.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::FFProbe;
using tolvar::testing::PipelineRunner;
using tolvar::testing::StreamOfType;
using tolvar::testing::ToDouble;
namespace fs = std::filesystem;

// Runs short recordings through real pipelines and checks the files they leave. A recording test
// fills a configuration, calls BuildAll, starts a PipelineRunner, waits for a running time, and
// calls Finish before it probes the output, since an MP4 gets its closing index only then. The
// image test differs: it puts its own finite source in place of the video bin and waits with Join
// for the stream to end by itself. The naming tests call the name functions alone, without a
// pipeline. Small helpers sort pad and file names so that results can be compared by position.
std::vector<std::string> sinkPadNames(GstElement* e) {
  std::vector<std::string> pads;
  GstIterator* it = gst_element_iterate_sink_pads(e);
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    pads.push_back(GST_PAD_NAME(g_value_get_object(&v)));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  std::sort(pads.begin(), pads.end());
  return pads;
}

// `ext` includes the dot, as path::extension() returns it. Directory order is unspecified, so the
// names are sorted; with zero-padded numbers or timestamps that is also the order of writing.
std::vector<std::string> filesIn(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ext) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One container to test. `name` becomes the test's suffix, `audio_codec` is the MIME type put in
// the configuration, while `expect_audio` and `sample_rate` are what ffprobe must report for the
// finished file.
struct FileCase {
  std::string name;
  std::string type;
  bool video;
  std::string audio_codec;
  std::string expect_audio;
  int sample_rate;
};

class FileOutput : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileOutput, WritesConfiguredStreams) {
  const auto& c = GetParam();
  tolvar::testing::TempDir dir;
  std::string path = dir.str() + "/out" + types::FileExtensionFor(c.type);
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, c.video);
  // Has to come after RoomSource, which sets AAC for every job; the OGG case needs Opus here.
  conf.audio.AudioOutCodec = c.audio_codec;
  conf.video.Width = 640;
  conf.video.Height = 360;
  conf.video.Framerate = 25;
  conf.video.VideoProfile = "high";
  testing::AddFile(conf, c.type, path);
  auto built = testing::BuildAll(conf);
  ASSERT_TRUE(built.ok()) << built.error().text();

  // Relies on the muxer being the first element of the file bin.
  GstElement* mux = built->file->Elements().front().get();
  // One request pad per source from the "audio_%u" / "video_%u" templates (oggmux numbers its
  // pads by stream serial).
  auto pads = sinkPadNames(mux);
  ASSERT_EQ(pads.size(), c.video ? 2u : 1u);
  for (size_t i = 0; i < pads.size(); ++i) {
    const char* kind = i == 0 ? "audio_" : "video_";
    // rfind with position 0 is a prefix test: it gives 0 when the name starts with `kind` and npos
    // otherwise. Sorting put "audio_" before "video_", so index 0 is the audio pad.
    EXPECT_EQ(pads[i].rfind(kind, 0), 0u) << pads[i];
    // gst_element_get_static_pad returns a new reference, which Adopt takes over so that it is
    // released at the end of the turn.
    PadPtr pad = PadPtr::Adopt(gst_element_get_static_pad(mux, pads[i].c_str()));
    EXPECT_STREQ(GST_PAD_TEMPLATE_NAME_TEMPLATE(GST_PAD_PAD_TEMPLATE(pad.get())), i == 0 ? "audio_%u" : "video_%u");
  }

  // The running time each stream covered when it entered the file bin.
  tolvar::testing::StreamSpan audio_span(built->file->GhostPad("audio").get());
  // A pointer because the audio-only case has no video pad to measure; it stays null there, and
  // the audio span then serves as the reference.
  std::unique_ptr<tolvar::testing::StreamSpan> video_span;
  if (c.video) video_span = std::make_unique<tolvar::testing::StreamSpan>(built->file->GhostPad("video").get());
  PipelineRunner runner(built->pipeline);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(3s));
  // Read before Finish, so the streams may still run on a little; hence the wide tolerance of 1 s
  // below. The closer duration checks use the measured spans instead.
  double wall = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  ASSERT_TRUE(runner.Finish());
  double running = video_span ? video_span->Seconds() : audio_span.Seconds();
  EXPECT_NEAR(running, wall, 1.0);  // the streams ran for the recording, not some other span
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  auto probe = FFProbe(path);
  const auto* audio = StreamOfType(probe, "audio");
  ASSERT_NE(audio, nullptr) << probe.dump();
  EXPECT_EQ((*audio)["codec_name"], c.expect_audio);
  EXPECT_EQ(ToDouble(*audio, "sample_rate"), c.sample_rate);
  double frame = 1.0 / 25;
  if (c.video) {
    const auto* video = StreamOfType(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"], "h264");
    EXPECT_EQ((*video)["profile"], "High");
    EXPECT_EQ((*video)["width"], 640);
    EXPECT_EQ((*video)["height"], 360);
    EXPECT_EQ((*video)["r_frame_rate"], "25/1");
    EXPECT_NEAR(ToDouble(*video, "duration"), running, frame) << "video";
  }
  EXPECT_NEAR(ToDouble(*audio, "duration"), audio_span.Seconds(), 0.03) << "audio";  // one audio frame
  // A container lasts as long as its longest stream. The tolerance adds one video frame and one
  // audio frame: 0.04 + 0.03 = 0.07 s.
  double longest = std::max(running, audio_span.Seconds());
  EXPECT_NEAR(ToDouble(probe["format"], "duration"), longest, frame + 0.03) << "container";
}

// The OGG case expects 48000 because Opus is decoded at 48 kHz. The last argument names the tests
// "mp4" and "ogg" instead of by number.
INSTANTIATE_TEST_SUITE_P(Containers, FileOutput,
                         ::testing::Values(FileCase{"mp4", types::kOutputTypeMP4, true, types::kMimeTypeAAC, "aac", 44100},
                                           FileCase{"ogg", types::kOutputTypeOGG, false, types::kMimeTypeOpus, "opus", 48000}),
                         [](const auto& info) { return info.param.name; });

// An MP4 copied while the muxer writes it, with its recovery file (what a killed handler leaves on
// disk), rebuilds into a file that plays to within 2 s of the copy; the same recording ended
// normally is an ordinary file (one complete moov after the media, no fragments, every frame in
// the index); its recovery file stays for the file sink to remove once the whole job has finished.
TEST(MP4File, CutAnyTimeRecoversAndCleanEndIsOrdinary) {
  tolvar::testing::TempDir dir;
  const std::string path = dir.str() + "/out.mp4";
  const std::string cut = dir.str() + "/cut.mp4";
  const std::string cut_recovery = dir.str() + "/cut.recovery";
  const std::string fixed = dir.str() + "/fixed.mp4";
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, true);
  conf.video.Width = 640;
  conf.video.Height = 360;
  conf.video.Framerate = 25;
  conf.video.VideoProfile = "high";
  testing::AddFile(conf, types::kOutputTypeMP4, path);
  auto built = testing::BuildAll(conf);
  ASSERT_TRUE(built.ok()) << built.error().text();
  PipelineRunner runner(built->pipeline);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(6s));
  // The recovery file first: it never lists samples the copied recording lacks.
  fs::copy_file(gstreamer::MP4RecoveryPath(path), cut_recovery);
  // Taken between the two copies: the recording copied next reaches at least about this time, so
  // the recovered length can be measured against it.
  const double cut_at = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  fs::copy_file(path, cut);
  // The recording goes on after the copies, so the same run also gives a file that was ended
  // normally.
  ASSERT_TRUE(runner.WaitRunningTime(8s));
  const double ended_at = static_cast<double>(runner.RunningTime()) / GST_SECOND;
  ASSERT_TRUE(runner.Finish());
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  auto recovered = gstreamer::RecoverMP4(cut, cut_recovery, fixed);
  ASSERT_TRUE(recovered.ok()) << recovered.error().text();
  // With a cut at 6.1 s, for example, the last video frame must be at 4.1 s or later.
  EXPECT_GE(tolvar::testing::LastVideoFrameSeconds(fixed), cut_at - 2) << "cut at " << cut_at;
  // The rebuilt file ends with the media data, while the normally ended one below ends with its
  // moov.
  EXPECT_EQ(tolvar::testing::MP4TopBoxes(fixed).back(), "mdat");
  EXPECT_EQ(tolvar::testing::DecodeErrors(fixed), "");

  auto boxes = tolvar::testing::MP4TopBoxes(path);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.front(), "ftyp");
  EXPECT_EQ(boxes.back(), "moov");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  auto probe = FFProbe(path, {"-count_frames"});
  const auto* video = StreamOfType(probe, "video");
  ASSERT_NE(video, nullptr) << probe.dump();
  // nb_frames comes from the file's index and nb_read_frames from counting while reading, which is
  // why the probe is run with -count_frames.
  EXPECT_EQ((*video)["nb_frames"], (*video)["nb_read_frames"]);  // the index lists every frame
  EXPECT_NEAR(ToDouble(probe["format"], "duration"), ended_at, 1.0);
}

// Turns a local date and time into nanoseconds since the epoch. std::tm counts years from 1900 and
// months from 0, so March 2024 becomes 124 and 2. With tm_isdst at -1, mktime itself works out
// whether daylight saving applies. The cast to 64 bits comes before the multiplication, which
// would overflow 32 bits.
int64_t localEpochNanos(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000000000;
}

TEST(SegmentName, IndexAndTimestampForms) {
  int64_t start = localEpochNanos(2024, 3, 1, 12, 0, 0);
  // 12:00:00 plus 2500 ms gives 12:00:02.500, written as 120002500. The index 3 has no effect in
  // this form, just as the start time has none in the two below.
  EXPECT_EQ(SegmentFileName("seg", orvanta::TIMESTAMP, start, 2500 * GST_MSECOND, 3), "seg_20240301120002500.ts");
  EXPECT_EQ(SegmentFileName("seg", orvanta::INDEX, start, 0, 0), "seg_00000.ts");
  EXPECT_EQ(SegmentFileName("seg", orvanta::INDEX, start, 0, 12), "seg_00012.ts");
}

// Two jobs run side by side: one names by index, one by timestamp from a fixed start date.
TEST(SegmentOutput, SixSecondSegmentsStartOnKeyFrames) {
  const int64_t fixed_now = localEpochNanos(2024, 3, 1, 12, 0, 0);
  // Members are destroyed in reverse order, so the runner goes first, then the built bins, and the
  // directory outlives both. Keep `runner` below `built` and `dir` above them.
  struct Job {
    orvanta::SegmentedFileSuffix suffix;
    tolvar::testing::TempDir dir;
    config::PipelineConfig conf;
    testing::Built built;  // keeps the bins' hooks alive
    std::unique_ptr<PipelineRunner> runner;
  };
  std::vector<std::unique_ptr<Job>> jobs;
  for (auto suffix : {orvanta::INDEX, orvanta::TIMESTAMP}) {
    auto job = std::make_unique<Job>();
    job->suffix = suffix;
    testing::RoomSource(job->conf, true, true);
    job->conf.video.Width = 320;
    job->conf.video.Height = 240;
    testing::AddSegments(job->conf, job->dir.str(), suffix, 6);
    // A clock that stands still makes the timestamp names depend on the fixed start and the
    // stream's own time, not on when the test runs.
    auto built = testing::BuildAll(job->conf, [fixed_now] { return fixed_now; });
    ASSERT_TRUE(built.ok()) << built.error().text();
    job->built = *built;
    job->runner = std::make_unique<PipelineRunner>(job->built.pipeline);
    job->runner->Start();
    jobs.push_back(std::move(job));
  }
  // 13 s covers segment starts at 0, 6 and 12 s, hence at least three files. Both jobs are already
  // running, so the second wait adds little.
  for (auto& job : jobs) ASSERT_TRUE(job->runner->WaitRunningTime(13s));
  for (auto& job : jobs) {
    ASSERT_TRUE(job->runner->Finish());
    ASSERT_TRUE(job->runner->Errors().empty()) << job->runner->Errors().front();
    // Expected once per job, not once per segment.
    EXPECT_EQ(job->runner->ElementMessages("FirstSampleMetadata").size(), 1u);

    auto names = filesIn(job->dir.str(), ".ts");
    ASSERT_GE(names.size(), 3u);
    if (job->suffix == orvanta::INDEX) {
      for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], fmt::format("seg_{:05d}.ts", i));
    } else {
      EXPECT_EQ(names[0], "seg_20240301120000000.ts");
      // The first 18 characters are "seg_" and the 14 digits down to the second; the milliseconds
      // are left out of the comparison. The first name is compared whole, as it starts exactly at
      // the fixed time.
      EXPECT_EQ(names[1].substr(0, 18), "seg_20240301120006");
      EXPECT_EQ(names[2].substr(0, 18), "seg_20240301120012");
    }
    const double frame = 1.0 / 30;
    for (size_t i = 0; i + 1 < names.size(); ++i) {  // the last one is cut short by EOS
      std::string path = job->dir.str() + "/" + names[i];
      auto frames = tolvar::testing::VideoFrames(path);
      ASSERT_FALSE(frames.empty()) << path;
      EXPECT_TRUE(frames.front().key) << path;
      // The last frame's own duration is added, since timestamps mark where frames begin: 180
      // frames at 30 per second span 179/30 + 1/30 = 6 s.
      double span = frames.back().pts - frames.front().pts + frame;
      EXPECT_NEAR(span, 6.0, frame + 1e-3) << path;
    }
  }
}

TEST(ImageOutput, LocationEscapesPercent) {
  // The result is a printf-style pattern, so a literal percent sign in the directory or prefix is
  // doubled, and only the final %05d takes the image number.
  EXPECT_EQ(ImageLocationPattern("/tmp/a%b/", "p%05d", ".jpeg"), "/tmp/a%%b/p%%05d_%05d.jpeg");
  EXPECT_EQ(ImageLocationPattern("/tmp/x/", "img", ".jpeg"), "/tmp/x/img_%05d.jpeg");
}

// A fast, non-live 30 s source feeds two image outputs with a 10 s interval.
TEST(ImageOutput, ThirtySecondsGiveThreeOrFourImagesPerOutput) {
  tolvar::testing::TempDir dir;
  config::PipelineConfig conf;
  testing::RoomSource(conf, false, true);
  // The "%d" in this prefix takes the escaping through to real files, and the two sizes differ so
  // that a mix-up between the outputs would show.
  auto a = testing::AddImages(conf, "AAAAAAAAAAAA", dir.str() + "/a", "img%d", 10, 160, 120);
  auto b = testing::AddImages(conf, "BBBBBBBBBBBB", dir.str() + "/b", "shot", 10, 64, 48);
  fs::create_directories(a->LocalDir);
  fs::create_directories(b->LocalDir);

  auto pipeline = *gstreamer::NewPipeline("pipeline", gstreamer::kLatency, std::make_shared<gstreamer::Callbacks>());
  auto video = *pipeline->NewBin("video");
  auto src = *gstreamer::MakeElement("videotestsrc");
  // 900 frames at 30 per second are 30 s of stream time, after which the source ends the stream.
  g_object_set(src.get(), "num-buffers", 900, nullptr);
  auto caps = *MakeCapsFilter("video/x-raw,format=I420,width=320,height=240,framerate=30/1");
  auto tee = *gstreamer::MakeElement("tee");
  // The tee comes last so that one source can feed both image bins. This bin takes the place of
  // the one BuildVideoBin would make, and its name "video" begins the queue names checked below.
  ASSERT_TRUE(video->AddElements({src.get(), caps.get(), tee.get()}).ok());
  ASSERT_TRUE(pipeline->AddSourceBin(video).ok());
  auto bins = BuildImageBins(pipeline, conf);
  ASSERT_TRUE(bins.ok()) << bins.error().text();
  ASSERT_EQ(bins->size(), 2u);
  for (auto& bin : *bins) {
    ASSERT_TRUE(pipeline->AddSinkBin(bin).ok());
    // Non-live input: write as fast as it comes.
    g_object_set(bin->Elements().back().get(), "sync", FALSE, nullptr);
  }
  ASSERT_TRUE(pipeline->Link().ok());
  EXPECT_TRUE(pipeline->Queue("video_image_AAAAAAAAAAAA_queue"));
  EXPECT_TRUE(pipeline->Queue("video_image_BBBBBBBBBBBB_queue"));

  PipelineRunner runner(pipeline);
  runner.Start();
  // No Finish here: the end of the stream stops the pipeline, and 60 s is only the limit for the
  // wait.
  ASSERT_TRUE(runner.Join(60s));
  ASSERT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  for (const auto& [img, prefix] : {std::pair{a, std::string("img%d")}, std::pair{b, std::string("shot")}}) {
    auto names = filesIn(img->LocalDir, ".jpeg");
    ASSERT_GE(names.size(), 3u) << img->Id;
    // Captures at 0, 10 and 20 s give three images; a fourth is allowed at the 30 s boundary.
    ASSERT_LE(names.size(), 4u) << img->Id;
    EXPECT_EQ(names[0], prefix + "_00000.jpeg");
    // ffprobe reads "%" in a name as a sequence pattern: probe a copy.
    fs::copy_file(img->LocalDir + names[0], img->LocalDir + "probe.jpg");
    auto probe = FFProbe(img->LocalDir + "probe.jpg");
    const auto* v = StreamOfType(probe, "video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)["width"], img->Width);
    EXPECT_EQ((*v)["height"], img->Height);
  }
  // One message is expected per image written. The probe copies end in ".jpg", so filesIn does not
  // count them.
  EXPECT_EQ(runner.ElementMessages("GstMultiFileSink").size(), filesIn(a->LocalDir, ".jpeg").size() +
                                                                 filesIn(b->LocalDir, ".jpeg").size());
}

}  // namespace
}  // namespace tolvar::builder
