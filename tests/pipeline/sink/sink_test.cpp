// Sinks driven the way the controller drives them: real files written by real GStreamer pipelines
// (splitmuxsink fragments, multifilesink images), their real element messages, and uploads to the S3
// emulator. Playlists are checked line by line, by a strict HLS parser and by decoding them.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pipeline/sink/file_sink.h"
#include "pipeline/sink/image_sink.h"
#include "pipeline/sink/m3u8/playlist_writer.h"
#include "pipeline/sink/manifest.h"
#include "pipeline/sink/segment_sink.h"
#include "pipeline/sink/sink.h"
#include "pipeline/sink/storage_peers.h"
#include "info/tolvar_info.h"
#include "pipeline/sink/uploader/crypto.h"

// GLib keeps a few process-lifetime allocations (type system, plugin registry) that the leak
// checker of sanitizer builds cannot see through; their stacks end inside libglib without frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace tolvar::sink {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Clock = std::chrono::system_clock;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Splits on '\n' and keeps empty lines in the middle. A final newline adds no extra entry:
// "a\nb\n" gives {"a", "b"}, because pos reaches 4, the size of the text, and the loop ends. The
// line counts checked in the playlist tests rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // An unterminated last line runs to the end of the text; pos then lands one past the size,
    // which also ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Builds a time point from UTC calendar fields. timegm reads them as UTC whatever the machine's
// time zone, where mktime would apply the local one. The milliseconds are added afterwards because
// time_t holds whole seconds.
Clock::time_point UTC(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 goes in as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Collects what reaches the job's error handler.
struct ErrorLog {
  gstreamer::Callbacks callbacks;
  // Guards errors, since the handler can run on a sink's worker while the test thread reads the
  // size.
  std::mutex mu;
  std::vector<std::string> errors;
  ErrorLog() {
    // The handler captures this, so the log must stay where it is and outlive every sink that was
    // given &callbacks. The tests declare it before the sink, which makes the sink go first.
    callbacks.SetOnError([this](const Error& e) {
      std::scoped_lock lock(mu);
      errors.push_back(e.text());
    });
  }
  size_t size() {
    std::scoped_lock lock(mu);
    return errors.size();
  }
};

// Keeps the gauge functions the segment sink registers and counts upload outcomes.
struct GaugeMonitor : SinkMonitor {
  // The counters are atomic because uploads finish on the sink's threads while the test reads the
  // values from its own.
  void IncUploadCountSuccess(std::string_view, int64_t) override { ++success; }
  void IncUploadCountFailure(std::string_view, int64_t) override { ++failure; }
  void IncBackupStorageWrites(std::string_view) override {}
  void RegisterSegmentsChannelSizeGauge(const std::string&, const std::string&, const std::string& id,
                                        std::function<double()> value) override {
    // Keeps the function itself, not a value, so the test can sample the queue length whenever it
    // wants. It reads the sink's state and may be called only while that sink exists.
    segments = std::move(value);
    tolvar_id = id;
  }
  void RegisterPlaylistChannelSizeGauge(const std::string&, const std::string&, const std::string&,
                                        std::function<double()> value) override {
    playlists = std::move(value);
  }
  std::function<double()> segments, playlists;
  std::string tolvar_id;
  std::atomic<int> success{0}, failure{0};
};

// One S3 emulator serves the whole suite, while gtest builds a new fixture, and so a new dir_, for
// every test. Objects therefore outlive the test that stored them: tests that do reach the
// emulator use storage prefixes of their own, so that an object left by an earlier test cannot
// satisfy a later check.
class SinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // The static pointer takes over ownership from the returned smart pointer; TearDownTestSuite
    // deletes it, so the peer ends with the suite and not during static destruction.
    s3_ = testing::StartS3Peer().release();
  }
  static void TearDownTestSuite() { delete s3_; }

  // Port 0 selects the running emulator. Passing testing::FreePort() instead gives storage where
  // nothing listens, which is how the tests make every upload fail.
  static config::UploadConfig S3(int port = 0) {
    config::TolvarS3Upload c;
    testing::S3EmulatorUpload(&c.s3, port ? port : s3_->port());
    // Without retries a failing upload is reported after its first try, which keeps the failure
    // tests quick and makes a single faulty reply enough to fail one. The deadline test raises
    // this again on its own copy.
    c.max_retries = 0;
    return c;
  }
  // The backup directory is where files go once their upload has failed; without one the failure
  // comes back to the sink as an error.
  static std::shared_ptr<uploader::Uploader> Uploader(const config::UploadConfig& c, const std::string& backup = "") {
    auto u = uploader::New(c, backup, nullptr, {});
    EXPECT_TRUE(u.ok());
    return *u;
  }
  // Reads an object back over HTTP and returns whatever body the emulator sends. For a key that
  // does not exist the body is S3's error document, so absence is tested by searching for
  // "NoSuchKey". The key is encoded because some names hold a space, such as "rooms/no
  // manifest.mp4".
  static std::string Object(const std::string& key) {
    return testing::GetText(s3_->url() + "/bucket/" + uploader::UriEncode(key, true));
  }
  // Runs a gst-launch description to its end, handing every element message to `on_message`.
  static void RunPipeline(const std::string& description,
                          const std::function<void(GstMessage*)>& on_message) {
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
    // A fatal assertion leaves only this helper, not the test that called it. The caller carries
    // on, and its own count of handled messages then shows that the pipeline did not run through.
    ASSERT_TRUE(pipeline) << (err ? err->message : "");
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (bool running = true; running;) {
      // The 30 s limit applies to each wait, not to the whole run. Messages of other types are
      // dropped by the filtered pop while it waits.
      GstMessage* msg = gst_bus_timed_pop_filtered(
          bus, 30 * GST_SECOND,
          static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      ASSERT_TRUE(msg) << "pipeline timed out";
      // The callback runs on the test's thread before the message is released, so the structure it
      // takes from the message is valid during the call but must not be kept. EOS and an error
      // both end the loop.
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) on_message(msg);
      else running = false;
      // Not fatal, so that after a pipeline error the message is still released and the pipeline
      // is still brought down below.
      EXPECT_NE(GST_MESSAGE_TYPE(msg), GST_MESSAGE_ERROR);
      gst_message_unref(msg);
    }
    // An element has to be in the NULL state before its last reference goes; this also stops the
    // streaming threads, so no more files are written once the helper returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }

  // Fills in the record fields that end up in manifests. The times are constants 60 s apart, which
  // lets the file sink test compare a whole manifest as one string.
  static void WebJob(config::PipelineConfig& conf) {
    conf.Info->set_tolvar_id("TV_web1");
    conf.Info->set_room_name("demo");
    conf.Info->set_started_at(1700000000000000000);
    conf.Info->set_ended_at(1700000060000000000);
    conf.RequestType = types::kRequestTypeWeb;
    conf.source.WebUrl = "https://example.com/page";
  }

  static testing::NodePeer* s3_;
  TempDir dir_;
};
testing::NodePeer* SinkTest::s3_ = nullptr;

// Fractions of a second lose their trailing zeros and vanish when they are zero: 500 ms becomes
// ".5", 120 ms ".12", and a whole second has no point at all. Segment durations are the opposite
// and keep three decimals, so 6.0 is "6.000" and 2.0333 is cut to "2.033".
TEST(PlaylistFormatTest, DatesAndDurations) {
  EXPECT_EQ(m3u8::FormatProgramDateTime(UTC(2024, 3, 1, 12, 0, 6)), "2024-03-01T12:00:06Z");
  EXPECT_EQ(m3u8::FormatProgramDateTime(UTC(2024, 3, 1, 12, 0, 8, 500)), "2024-03-01T12:00:08.5Z");
  EXPECT_EQ(m3u8::FormatProgramDateTime(UTC(2024, 3, 1, 12, 0, 8, 120)), "2024-03-01T12:00:08.12Z");
  EXPECT_EQ(m3u8::FormatSegmentDuration(2.0333), "2.033");
  EXPECT_EQ(m3u8::FormatSegmentDuration(6.0), "6.000");
}

// Feeds the same seven segments to both playlist writers and compares the text on disk. The event
// playlist keeps all of them, the live one a sliding window of the last five.
TEST(PlaylistFormatTest, EventAndLiveText) {
  TempDir dir;
  auto event = m3u8::NewEventPlaylistWriter(dir.str() + "/e.m3u8", 6);
  ASSERT_TRUE(event.ok());
  auto live = m3u8::NewLivePlaylistWriter(dir.str() + "/l.m3u8", 6);
  for (int i = 0; i < 7; ++i) {
    // Segment i starts 6 * i seconds after noon, so the last of the seven is dated 12:00:36 and
    // all stay within one minute.
    ASSERT_TRUE((*event)->Append(UTC(2024, 3, 1, 12, 0, 6 * i), 6.0, fmt::format("s{}.ts", i + 1)).ok());
    ASSERT_TRUE(live->Append(UTC(2024, 3, 1, 12, 0, 6 * i), 6.0, fmt::format("s{}.ts", i + 1)).ok());
  }
  // Only the event playlist is closed. The live file is read with its writer still open, so its
  // text must be complete on disk after each Append.
  ASSERT_TRUE((*event)->Close().ok());
  auto lines = Lines(ReadFile(dir.str() + "/e.m3u8"));
  std::vector<std::string> head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"#EXTM3U", "#EXT-X-VERSION:4", "#EXT-X-PLAYLIST-TYPE:EVENT",
                                            "#EXT-X-ALLOW-CACHE:NO", "#EXT-X-TARGETDURATION:6",
                                            "#EXT-X-MEDIA-SEQUENCE:0"}));
  EXPECT_EQ(lines[6], "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T12:00:00Z");
  EXPECT_EQ(lines[7], "#EXTINF:6.000,");
  EXPECT_EQ(lines[8], "s1.ts");
  EXPECT_EQ(lines[9], "#EXT-X-PROGRAM-DATE-TIME:2024-03-01T12:00:06Z");
  // Six header lines, three lines per segment (date, duration, name) and the end tag: 6 + 21 + 1 =
  // 28.
  EXPECT_EQ(lines.size(), 6u + 7 * 3 + 1);
  EXPECT_EQ(lines.back(), "#EXT-X-ENDLIST");

  auto live_lines = Lines(ReadFile(dir.str() + "/l.m3u8"));
  // The live header is one line shorter because it has no playlist type. Seven segments less a
  // window of five puts the media sequence at 2, which tells players that two segments have left
  // the list.
  std::vector<std::string> live_head(live_lines.begin(), live_lines.begin() + 5);
  EXPECT_EQ(live_head, (std::vector<std::string>{"#EXTM3U", "#EXT-X-VERSION:4", "#EXT-X-ALLOW-CACHE:NO",
                                                 "#EXT-X-TARGETDURATION:6", "#EXT-X-MEDIA-SEQUENCE:2"}));
  // After 5 header lines come the date, the duration and then the name, so index 7 is the first
  // listed name: s3.ts, since s1 and s2 were dropped.
  EXPECT_EQ(live_lines[7], "s3.ts");
  // No end tag follows the last name because this writer was never closed.
  EXPECT_EQ(live_lines.back(), "s7.ts");
  EXPECT_EQ(live_lines.size(), 5u + 5 * 3);
}

// Takes real splitmuxsink output through the sink and checks the result at three depths: exact
// playlist text, a separate HLS parser, and decoding what was uploaded.
TEST_F(SinkTest, SegmentRunPublishesPlaylistsThatParseAndDecode) {
  config::PipelineConfig conf;
  WebJob(conf);
  orvanta::SegmentsInfo info;
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  seg->SegmentsInfo = &info;
  seg->LocalDir = dir_.str() + "/";
  seg->StorageDir = "hls/";
  seg->PlaylistFilename = "playlist.m3u8";
  seg->LivePlaylistFilename = "live.m3u8";
  seg->SegmentDuration = 1;
  ErrorLog log;
  auto sink = NewSegmentSink(Uploader(S3()), &conf, seg, &log.callbacks, nullptr);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  ASSERT_TRUE((*sink)->Start().ok());

  const auto start = UTC(2024, 3, 1, 12, 0, 0);
  // Stands for the message that carries the wall-clock date of the stream's start. It is fed
  // before the pipeline runs because the dates expected below are this start plus each fragment's
  // offset; without it they would have no known base.
  GstStructure* first = gst_structure_new(
      "FirstSampleMetadata", "StartDate", G_TYPE_INT64,
      static_cast<gint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()),
      nullptr);
  Status st;
  // The return value says whether the message was meant for the segment sink, the status how
  // handling it went. The structure stays with the caller, which frees it right after.
  EXPECT_TRUE(HandleSegmentMessage(**sink, first, &st));
  gst_structure_free(first);
  int fragments = 0;
  // 210 frames at 30 per second make 7 s of video. A fragment can begin only at a key frame, and
  // key-int-max=30 gives one each second, so the 1 s limit of splitmuxsink cuts exactly seven
  // fragments.
  RunPipeline("videotestsrc num-buffers=210 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
              "x264enc key-int-max=30 speed-preset=ultrafast tune=zerolatency ! h264parse ! "
              "splitmuxsink muxer=mpegtsmux max-size-time=1000000000 location=" + dir_.str() + "/seg_%05d.ts",
              [&](GstMessage* msg) {
                Status s;
                // Element messages that are not about fragments return false here and stay out of
                // the count.
                if (HandleSegmentMessage(**sink, gst_message_get_structure(msg), &s)) {
                  EXPECT_TRUE(s.ok()) << s.error().text();
                  ++fragments;
                }
              });
  EXPECT_EQ(fragments, 14);  // 7 fragments opened and closed
  // Closing finishes the pending uploads and the final playlists, so the record and the stored
  // objects can be read only after it.
  ASSERT_TRUE((*sink)->Close().ok());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(info.segment_count(), 7);
  EXPECT_GT(info.size(), 0);
  EXPECT_EQ(info.playlist_location(), s3_->url() + "/bucket/hls/playlist.m3u8");
  EXPECT_EQ(info.live_playlist_location(), s3_->url() + "/bucket/hls/live.m3u8");
  EXPECT_FALSE(fs::exists(dir_.str() + "/seg_00000.ts"));  // uploaded and deleted

  // The uploaded playlists: exact event lines, strict parsing, live window and sequence.
  std::string event = Object("hls/playlist.m3u8"), live = Object("hls/live.m3u8");
  auto lines = Lines(event);
  ASSERT_EQ(lines.size(), 6u + 7 * 3 + 1);
  EXPECT_EQ(lines[2], "#EXT-X-PLAYLIST-TYPE:EVENT");
  EXPECT_EQ(lines[4], "#EXT-X-TARGETDURATION:1");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[6 + 3 * i], "#EXT-X-PROGRAM-DATE-TIME:" + m3u8::FormatProgramDateTime(start + std::chrono::seconds(i)));
    EXPECT_EQ(lines[8 + 3 * i], fmt::format("seg_{:05}.ts", i));
  }
  EXPECT_EQ(lines[7], "#EXTINF:1.000,");
  TempDir copies;
  ASSERT_TRUE(WriteTextFile(copies.str() + "/event.m3u8", event).ok());
  ASSERT_TRUE(WriteTextFile(copies.str() + "/live.m3u8", live).ok());
  int status = 0;
  // Hands both playlists to a parser outside this code base, so a mistake shared by the writer and
  // the checks above would still show. It prints a JSON array in argument order: j[0] is the event
  // playlist, j[1] the live one.
  std::string parsed = testing::RunCommand(
      {"node", std::string(TOLVAR_SOURCE_DIR) + "/tests/pipeline/sink/check_hls.js",
       std::string(TOLVAR_SOURCE_DIR) + "/tools/peers/node_modules", copies.str() + "/event.m3u8",
       copies.str() + "/live.m3u8"},
      &status);
  ASSERT_EQ(status, 0) << parsed;
  auto j = nlohmann::json::parse(parsed);
  EXPECT_EQ(j[0]["segments"].size(), 7u);
  EXPECT_EQ(j[0]["playlistType"], "EVENT");
  EXPECT_TRUE(j[0]["endlist"].get<bool>());
  // Seven segments with a window of five: the first two have left, so the sequence base is 2 and
  // the list starts at seg_00002.ts.
  EXPECT_EQ(j[1]["mediaSequenceBase"], 2);
  EXPECT_EQ(j[1]["segments"], (std::vector<std::string>{"seg_00002.ts", "seg_00003.ts", "seg_00004.ts",
                                                         "seg_00005.ts", "seg_00006.ts"}));
  // The sink's Close ends the live playlist as well, so a player stops polling it.
  EXPECT_TRUE(j[1]["endlist"].get<bool>());
  for (const auto& playlist : {"playlist.m3u8", "live.m3u8"}) {
    // Reading the playlist by its URL makes ffmpeg resolve the relative segment names against the
    // bucket, so this also proves that the segments were stored under the names the playlist
    // lists. Decoding to the null output writes nothing; the exit status is the result.
    testing::RunCommand({"ffmpeg", "-v", "error", "-i", s3_->url() + "/bucket/hls/" + playlist, "-map", "0", "-f",
                         "null", "-"},
                        &status);
    EXPECT_EQ(status, 0) << playlist;
  }
  // The manifest is named after the playlist and counts the uploaded segments.
  auto manifest = nlohmann::ordered_json::parse(Object("hls/playlist.m3u8.json"));
  EXPECT_EQ(manifest["segment_count"], 7);
  (*sink)->Cleanup();
  // LocalDir is the test's own temporary directory here, and Cleanup removes the directory along
  // with its contents.
  EXPECT_FALSE(fs::exists(dir_.path()));
  fs::create_directories(dir_.path());  // for TempDir's own removal
}

// Covers the reports the sink refuses at once, the limit of its queue, and what remains when
// neither storage nor a backup takes the files. The order matters: the queue is filled before
// Start, while no worker takes anything from it.
TEST_F(SinkTest, SegmentReportsAndFailures) {
  config::PipelineConfig conf;
  WebJob(conf);
  orvanta::SegmentsInfo info;
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  seg->SegmentsInfo = &info;
  seg->LocalDir = dir_.str() + "/";
  seg->StorageDir = "fail/";
  seg->PlaylistFilename = "playlist.m3u8";
  seg->SegmentDuration = 4;
  ErrorLog log;
  // Storage is down and there is no backup: every upload fails.
  GaugeMonitor monitor;
  auto sink = NewSegmentSink(*uploader::New(S3(testing::FreePort()), "", &monitor, {}), &conf, seg, &log.callbacks,
                             &monitor);
  ASSERT_TRUE(sink.ok());
  auto& s = **sink;
  // A fragment must lie under LocalDir, since its storage name is derived from its place there.
  EXPECT_EQ(s.FragmentOpened("/elsewhere/a.ts", 0).error().text(), "invalid filepath");
  ASSERT_TRUE(s.FragmentOpened(seg->LocalDir + "a.ts", 0).ok());
  // A name stays taken while its segment is open; a second opening is refused even with another
  // start time.
  EXPECT_EQ(s.FragmentOpened(seg->LocalDir + "a.ts", 5).error().text(), "segment with this name already started");
  std::ofstream(seg->LocalDir + "a.ts") << "not really a segment";
  // Not started yet: the closed-segment queue takes 100 reports, then refuses without waiting.
  for (size_t i = 0; i < kMaxPendingUploads; ++i) ASSERT_TRUE(s.FragmentClosed(seg->LocalDir + "a.ts", 4).ok());
  // b.ts was never opened, yet the refusal is about the full queue: a closing report is matched
  // with its open segment only when a worker handles it. That is also why a.ts could be queued a
  // hundred times above.
  auto full = s.FragmentClosed(seg->LocalDir + "b.ts", 8);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "b.ts upload failed: segment upload job queue is full");
  EXPECT_EQ(full.error().code(), code::kUnavailable);
  ASSERT_TRUE(monitor.segments && monitor.playlists);
  EXPECT_EQ(monitor.tolvar_id, "TV_web1");
  // Exactly 100, so the refused report left nothing behind in the queue.
  EXPECT_EQ(monitor.segments(), 100.0);
  EXPECT_EQ(monitor.playlists(), 0.0);

  // The worker now meets the hundred queued reports for a.ts. The first one uses up the open
  // segment, so the next finds none and yields the "no open segment" error looked for below.
  ASSERT_TRUE(s.Start().ok());
  EXPECT_FALSE(s.Close().ok());  // the final playlist upload fails too
  // The first report is listed although its upload failed; the second has no open segment and
  // stops the playlist worker.
  auto lines = Lines(ReadFile(seg->LocalDir + "playlist.m3u8"));
  EXPECT_EQ(lines[8], "a.ts");
  EXPECT_EQ(lines.back(), "#EXT-X-ENDLIST");
  // The two errors come from different steps of the sink, so the test looks for each anywhere in
  // the log and does not fix their order.
  bool no_open = false, upload_failed = false;
  for (const auto& e : log.errors) {
    no_open |= e == "no open segment with the name a.ts";
    upload_failed |= e.rfind("S3 upload failed", 0) == 0;
  }
  EXPECT_TRUE(no_open);
  EXPECT_TRUE(upload_failed);
  // The count covers stored segments, not listed ones: a.ts is in the playlist and still counts as
  // nothing.
  EXPECT_EQ(info.segment_count(), 0);
  EXPECT_GT(monitor.failure.load(), 0);
  EXPECT_EQ(monitor.success.load(), 0);
  // Nothing reached storage: cleanup keeps the local files.
  s.Cleanup();
  EXPECT_TRUE(fs::exists(seg->LocalDir + "a.ts"));
}

TEST_F(SinkTest, SegmentBackupKeepsPlaylistsGrowing) {
  // Storage is down but a backup directory is set: segments move there, and the playlists are
  // linked or copied there after each change while the local playlist keeps growing.
  config::PipelineConfig conf;
  WebJob(conf);
  orvanta::SegmentsInfo info;
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  seg->SegmentsInfo = &info;
  // The staging directory is a subdirectory so that the backup next to it survives Cleanup, which
  // removes the staging directory whole.
  seg->LocalDir = dir_.str() + "/stage/";
  seg->StorageDir = "hls/";
  seg->PlaylistFilename = "playlist.m3u8";
  seg->LivePlaylistFilename = "live.m3u8";
  seg->SegmentDuration = 2;
  seg->DisableManifest = true;
  fs::create_directories(seg->LocalDir);
  const std::string backup = dir_.str() + "/backup";
  ErrorLog log;
  auto sink = NewSegmentSink(Uploader(S3(testing::FreePort()), backup), &conf, seg, &log.callbacks, nullptr);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE((*sink)->Start().ok());
  for (int i = 0; i < 3; ++i) {
    std::string path = seg->LocalDir + fmt::format("seg_{:05}.ts", i);
    std::ofstream(path) << "segment " << i;
    // Running times are in nanoseconds and adjoin: segment 1 opens at 2 s, where segment 0 closed,
    // and closes at 4 s.
    ASSERT_TRUE((*sink)->FragmentOpened(path, i * 2000000000LL).ok());
    ASSERT_TRUE((*sink)->FragmentClosed(path, (i + 1) * 2000000000LL).ok());
  }
  ASSERT_TRUE((*sink)->Close().ok());
  // With a backup in place a failed upload is no job error: the log stays empty, the segments
  // count, and the record's location names the backup path.
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(info.segment_count(), 3);
  EXPECT_EQ(info.playlist_location(), backup + "/hls/playlist.m3u8");
  auto lines = Lines(ReadFile(backup + "/hls/playlist.m3u8"));
  ASSERT_EQ(lines.size(), 6u + 3 * 3 + 1);
  // Index 14 is the name line of the third segment: 6 + 3 * 2 + 2.
  EXPECT_EQ(lines[14], "seg_00002.ts");
  EXPECT_EQ(ReadFile(backup + "/hls/seg_00001.ts"), "segment 1");
  // The search text stops before the segment's last digit, so it holds for whichever of the three
  // segments the record names.
  EXPECT_NE(conf.Info->details().find("segments kept in backup storage at " + backup + "/hls/seg_0000"),
            std::string::npos)
      << conf.Info->details();
  (*sink)->Cleanup();
  EXPECT_FALSE(fs::exists(seg->LocalDir));
  EXPECT_TRUE(fs::exists(backup + "/hls/live.m3u8"));
}

// Used on /proc/self/maps, where every memory mapping of the process is one line.
size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}
// Linux keeps one directory entry per live thread under /proc/self/task, so this counts the whole
// process, including threads the libraries started.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A long HLS run must not grow the process: a few hundred segments, each uploaded, leave the
// sink's threads and the process's memory mappings where they were once it is started.
TEST_F(SinkTest, ManySegmentsKeepThreadsAndMappingsFlat) {
  constexpr int kSegments = 300;
  config::PipelineConfig conf;
  WebJob(conf);
  orvanta::SegmentsInfo info;
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  seg->SegmentsInfo = &info;
  seg->LocalDir = dir_.str() + "/";
  seg->StorageDir = "long/";
  seg->PlaylistFilename = "playlist.m3u8";
  seg->SegmentDuration = 1;
  seg->DisableManifest = true;
  ErrorLog log;
  auto sink = NewSegmentSink(Uploader(S3()), &conf, seg, &log.callbacks, nullptr);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE((*sink)->Start().ok());
  // Waits until n segments are fully handled. Empty queues alone would not do, as an entry already
  // taken out may still be in work, so the local playlist must also have all its lines: 6 + 3 * n,
  // or 66 for 20 segments. There is no end tag to count because the sink is still open.
  auto uploaded = [&](int64_t n) {
    return testing::WaitUntil([&] { return (*sink)->PendingSegmentUploads() == 0 && (*sink)->PendingPlaylistUpdates() == 0 &&
                                           info.playlist_location().size() > 0 && Lines(ReadFile(seg->LocalDir + "playlist.m3u8")).size() == 6 + 3 * static_cast<size_t>(n); },
                               std::chrono::seconds(120));
  };
  // Takes absolute segment numbers, so the second batch continues the names and times of the
  // first, which keeps the playlist one unbroken run.
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string path = seg->LocalDir + fmt::format("seg_{:05}.ts", i);
      std::ofstream(path) << "segment " << i;
      ASSERT_TRUE((*sink)->FragmentOpened(path, i * 1000000000LL).ok());
      // The queue takes 100 reports; a real splitting sink closes one per second.
      ASSERT_TRUE(testing::WaitUntil([&] { return (*sink)->PendingSegmentUploads() < kMaxPendingUploads / 2; },
                                     std::chrono::seconds(60)));
      ASSERT_TRUE((*sink)->FragmentClosed(path, (i + 1) * 1000000000LL).ok());
    }
  };
  // A first batch brings every thread the sink uses into being; the rest must add none.
  feed(0, 20);
  ASSERT_TRUE(uploaded(20));
  // The baseline is taken with the sink warm and idle; taken earlier, threads that are started on
  // first use would look like growth.
  const size_t threads = ThreadCount(), mappings = CountLines("/proc/self/maps");
  feed(20, kSegments);
  ASSERT_TRUE(uploaded(kSegments));
  EXPECT_LE(ThreadCount(), threads);
  // Each thread started and not yet joined keeps its stack and guard page mapped.
  EXPECT_LT(CountLines("/proc/self/maps"), mappings + 50) << "from " << mappings;
  ASSERT_TRUE((*sink)->Close().ok());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(info.segment_count(), kSegments);
}

// Uploads the same kind of file for a web job, a track job and a job without a manifest, and
// compares the stored manifest byte for byte.
TEST_F(SinkTest, FileSinkUploadsFileAndManifest) {
  struct Case {
    std::string name;
    bool disable_manifest;
    bool track_job;
  } cases[] = {{"web", false, false}, {"track", false, true}, {"no manifest", true, false}};
  for (const auto& c : cases) {
    config::PipelineConfig conf;
    WebJob(conf);
    if (c.track_job) {
      conf.RequestType = types::kRequestTypeTrack;
      conf.source.TrackID = "TR_1";
      conf.source.TrackKind = "audio";
      conf.source.TrackSource = "microphone";
    }
    orvanta::FileInfo info;
    auto file = std::make_shared<config::FileConfig>();
    file->OutputType = types::kOutputTypeMP4;
    file->FileInfo = &info;
    // Made anew for each case, because the Cleanup at the end of the previous one removed it.
    fs::create_directories(dir_.str() + "/job1");
    file->LocalFilepath = dir_.str() + "/job1/out.mp4";
    file->StorageFilepath = "rooms/" + c.name + ".mp4";
    file->DisableManifest = c.disable_manifest;
    testing::WriteRandomFile(file->LocalFilepath, 300000, 7);
    FileSink sink(Uploader(S3()), &conf, file);
    ASSERT_TRUE(sink.Start().ok());
    ASSERT_TRUE(sink.Close().ok()) << c.name;
    // The recorded location is a URL, so it holds the encoded name; the case name with a space in
    // it shows the difference.
    EXPECT_EQ(info.location(), s3_->url() + "/bucket/rooms/" + uploader::UriEncode(c.name, true) + ".mp4");
    EXPECT_EQ(info.size(), 300000);
    std::string manifest = Object(file->StorageFilepath + ".json");
    if (c.disable_manifest) {
      // No manifest was stored, so the body is the emulator's error document for a missing key.
      EXPECT_NE(manifest.find("NoSuchKey"), std::string::npos);
    } else {
      // Comparing the text and not parsed JSON fixes the order of the keys and the lack of spaces
      // too. A web job has its url before the times, a track job has its three track fields after
      // them.
      EXPECT_EQ(manifest, c.track_job ? "{\"tolvar_id\":\"TV_web1\",\"room_name\":\"demo\","
                                        "\"started_at\":1700000000000000000,\"ended_at\":1700000060000000000,"
                                        "\"track_id\":\"TR_1\",\"track_kind\":\"audio\",\"track_source\":\"microphone\"}"
                                      : "{\"tolvar_id\":\"TV_web1\",\"room_name\":\"demo\","
                                        "\"url\":\"https://example.com/page\",\"started_at\":1700000000000000000,"
                                        "\"ended_at\":1700000060000000000}");
    }
    sink.Cleanup();
    EXPECT_FALSE(fs::exists(dir_.str() + "/job1"));
  }
}

// The same failed upload with and without a backup directory: with one, closing succeeds and the
// local copy may go; without one, closing fails and Cleanup must leave the file alone.
TEST_F(SinkTest, FileSinkFailureKeepsOrBacksUp) {
  struct Case {
    std::string name;
    bool backup;
  } cases[] = {{"no backup", false}, {"backup", true}};
  for (const auto& c : cases) {
    config::PipelineConfig conf;
    WebJob(conf);
    orvanta::FileInfo info;
    auto file = std::make_shared<config::FileConfig>();
    file->OutputType = types::kOutputTypeMP4;
    file->FileInfo = &info;
    // Each case has its own directory, job-0 and job-1, since the case without a backup runs first
    // and leaves its file behind.
    std::string job = dir_.str() + "/job-" + std::to_string(c.backup);
    fs::create_directories(job);
    file->LocalFilepath = job + "/out.mp4";
    file->StorageFilepath = "rooms/out.mp4";
    file->DisableManifest = true;
    std::ofstream(file->LocalFilepath) << "recording";
    std::string backup = dir_.str() + "/backup";
    FileSink sink(Uploader(S3(testing::FreePort()), c.backup ? backup : ""), &conf, file);
    auto st = sink.Close();
    if (c.backup) {
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(info.location(), backup + "/rooms/out.mp4");
      // The whole text of the details is compared, so nothing else may have been noted for this
      // job.
      EXPECT_EQ(conf.Info->details(), "upload failed, file kept in backup storage at " + backup + "/rooms/out.mp4");
      sink.Cleanup();
      EXPECT_FALSE(fs::exists(job));
      EXPECT_EQ(ReadFile(backup + "/rooms/out.mp4"), "recording");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(info.location().empty());
      sink.Cleanup();
      EXPECT_EQ(ReadFile(file->LocalFilepath), "recording");  // its only copy stays
    }
  }
}

// When the local and the storage path are the same, the recording already is where it belongs.
// Cleanup must then not treat it as a staging copy, or it would delete the job's only result.
TEST_F(SinkTest, FileSinkLocalOnlyIsNotDeleted) {
  config::PipelineConfig conf;
  orvanta::FileInfo info;
  auto file = std::make_shared<config::FileConfig>();
  file->OutputType = types::kOutputTypeMP4;
  file->FileInfo = &info;
  file->LocalFilepath = file->StorageFilepath = dir_.str() + "/local.mp4";
  file->DisableManifest = true;
  std::ofstream(file->LocalFilepath) << "x";
  FileSink sink(Uploader(config::UploadConfig{}), &conf, file);
  ASSERT_TRUE(sink.Close().ok());
  EXPECT_EQ(info.location(), file->LocalFilepath);
  sink.Cleanup();
  EXPECT_TRUE(fs::exists(file->LocalFilepath));
}

// Runs real captures through the image sink for both kinds of name suffix and with the manifest
// turned off, then checks names, stored objects and the manifest's layout.
TEST_F(SinkTest, ImageSinkNamesDatesAndManifest) {
  config::PipelineConfig conf;
  WebJob(conf);
  // The manifest leaves out times that are not set, which is why the keys expected below end with
  // "images" and include neither start nor end.
  conf.Info->clear_started_at();
  conf.Info->clear_ended_at();
  struct Case {
    orvanta::ImageFileSuffix suffix;
    bool disable_manifest;
  } cases[] = {{orvanta::IMAGE_SUFFIX_INDEX, false}, {orvanta::IMAGE_SUFFIX_TIMESTAMP, false},
               {orvanta::IMAGE_SUFFIX_INDEX, true}};
  int run = 0;
  for (const auto& c : cases) {
    orvanta::ImagesInfo info;
    auto img = std::make_shared<config::ImageConfig>();
    img->OutputType = types::kOutputTypeJPEG;
    // The Id is also part of the multifilesink's element name further down, which is how a message
    // finds its sink.
    img->Id = fmt::format("IMG{:09}", run);
    img->ImagesInfo = &info;
    img->LocalDir = dir_.str() + "/" + img->Id + "/";
    // run is raised only here, after the Id above has used it, so both carry the same number
    // within a case.
    img->StorageDir = fmt::format("images{}/", run++);
    img->ImagePrefix = "snap";
    img->ImageSuffix = c.suffix;
    img->DisableManifest = c.disable_manifest;
    fs::create_directories(img->LocalDir);
    const auto first = Clock::now();
    ErrorLog log;
    // The last argument supplies the date of the first image. Fixing it to first makes each later
    // date computable: image i is taken at first + 10 * i seconds.
    auto sink = std::make_shared<ImageSink>(Uploader(S3()), &conf, img, &log.callbacks, [first] { return first; });
    ASSERT_TRUE(sink->Start().ok());
    std::vector<std::shared_ptr<ImageSink>> sinks = {sink};
    int handled = 0;
    // Three captures 10 s apart in stream time, as the image bin's multifilesink writes them.
    RunPipeline("videotestsrc num-buffers=3 ! video/x-raw,width=160,height=120,framerate=1/10 ! jpegenc ! "
                "multifilesink name=multifilesink_" + img->Id + " post-messages=true location=" + img->LocalDir +
                    "snap_%05d.jpeg",
                [&](GstMessage* msg) {
                  Status st;
                  // The sink is picked from the list by the name of the element that posted the
                  // message; one pipeline can thus serve several image outputs.
                  if (HandleImageMessage(sinks, GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), gst_message_get_structure(msg),
                                         &st)) {
                    EXPECT_TRUE(st.ok());
                    ++handled;
                  }
                });
    EXPECT_EQ(handled, 3);
    ASSERT_TRUE(sink->Close().ok());
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(info.image_count(), 3);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      auto date = first + std::chrono::seconds(10 * i);
      // The index suffix keeps the name multifilesink wrote, the timestamp suffix renames the
      // image after its date, so the expected names are built in both ways.
      names.push_back(c.suffix == orvanta::IMAGE_SUFFIX_INDEX ? fmt::format("snap_{:05}.jpeg", i)
                                                               : ImageSink::TimestampName("snap", date, ".jpeg"));
      // "JFIF" stands in the header of a JPEG file, so finding it shows that the body is the image
      // and not the error document of a missing key.
      EXPECT_NE(Object(img->StorageDir + names.back()).find("JFIF"), std::string::npos) << names.back();
    }
    std::string manifest = Object(img->StorageDir + "snap.json");
    if (c.disable_manifest) {
      EXPECT_FALSE(fs::exists(img->LocalDir + "snap.json"));
      // The checks on the manifest's content below have nothing to read in this case.
      continue;
    }
    auto j = nlohmann::ordered_json::parse(manifest);
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order of the text, which makes this a check of the order
    // as well; the plain json type would sort them.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tolvar_id", "room_name", "url", "images"}));
    ASSERT_EQ(j["images"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto& e = j["images"][i];
      std::vector<std::string> ekeys;
      for (const auto& [k, v] : e.items()) ekeys.push_back(k);
      EXPECT_EQ(ekeys, (std::vector<std::string>{"name", "timestamp", "size"}));
      EXPECT_EQ(e["name"], names[i]);
      EXPECT_EQ(e["timestamp"], FormatLocalRFC3339Nano(first + std::chrono::seconds(10 * i)));
      EXPECT_GT(e["size"].get<int64_t>(), 0);
    }
    sink->Cleanup();
    EXPECT_FALSE(fs::exists(img->LocalDir));
  }
}

// The expected name is in local time, and mktime builds the input from local fields as well, so
// the test holds in any time zone. 09:15:00 plus 2500 ms is 09:15:02.500, which gives the digits
// 091502500 after the date.
TEST(ImageNamingTest, TimestampSuffixUsesLocalTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 15;
  // -1 leaves it to mktime to find out whether daylight saving applies on that date; a fixed value
  // could shift the hour.
  tm.tm_isdst = -1;
  auto first = Clock::from_time_t(mktime(&tm));
  EXPECT_EQ(ImageSink::TimestampName("prefix", first + std::chrono::milliseconds(2500), ".jpeg"),
            "prefix_20240605091502500.jpeg");
  // The date and time up to the seconds take 19 characters, so the fraction starts at index 19 in
  // any time zone. 1.5 s after the epoch leaves ".5", with the trailing zeros dropped.
  EXPECT_EQ(FormatLocalRFC3339Nano(Clock::time_point(std::chrono::nanoseconds(1500000000))).substr(19, 2), ".5");
}

// After the first failed upload the sink takes up no further images: three are queued, one error
// is reported, and the two that follow are never tried.
TEST_F(SinkTest, ImageSinkStopsOnFirstFailure) {
  config::PipelineConfig conf;
  orvanta::ImagesInfo info;
  auto img = std::make_shared<config::ImageConfig>();
  img->OutputType = types::kOutputTypeJPEG;
  img->Id = "IMGFAIL00000";
  img->ImagesInfo = &info;
  img->LocalDir = dir_.str() + "/";
  img->StorageDir = "x/";
  img->ImagePrefix = "snap";
  ErrorLog log;
  ImageSink sink(Uploader(S3(testing::FreePort())), &conf, img, &log.callbacks);
  ASSERT_TRUE(sink.Start().ok());
  EXPECT_EQ(sink.NewImage("/other/snap_00000.jpeg", 0).error().text(), "invalid filepath");
  for (int i = 0; i < 3; ++i) {
    std::ofstream(img->LocalDir + fmt::format("snap_{:05}.jpeg", i)) << "jpeg";
    // Succeeds although storage is down, because NewImage only queues the image; the upload fails
    // later, on the sink's side.
    ASSERT_TRUE(sink.NewImage(img->LocalDir + fmt::format("snap_{:05}.jpeg", i), i * 1000000000LL).ok());
  }
  // Image failures go to the error handler and not into the result of Close, so a good status here
  // does not mean that the images were stored.
  ASSERT_TRUE(sink.Close().ok());
  EXPECT_EQ(log.size(), 1u);
  // The image whose upload failed is counted, the two behind it are not. The segment count
  // differs: it leaves failed uploads out.
  EXPECT_EQ(info.image_count(), 1);
  sink.Cleanup();
  EXPECT_TRUE(fs::exists(img->LocalDir + "snap_00000.jpeg"));  // not uploaded, not deleted
}

// One job's outputs share its staging directory (the images in a subdirectory of it). Whichever
// output fails to upload, with no backup, keeps its files through every other output's cleanup, and
// every output still closes (its playlists and manifest reach storage) whatever the others answered.
TEST_F(SinkTest, SharedStagingKeepsWhatAnotherOutputFailedToUpload) {
  // The value selects which output gets dead storage in a pass; kNone is the control pass, in
  // which all of the staging directory has to go.
  enum Failing { kNone, kFile, kSegments, kImages };
  for (Failing failing : {kFile, kSegments, kImages, kNone}) {
    SCOPED_TRACE(::testing::Message() << "failing output " << failing);
    config::PipelineConfig conf;
    WebJob(conf);
    // The failing output's number is part of both the staging path and the storage prefix, so a
    // pass cannot find files or objects of an earlier one.
    const std::string staging = dir_.str() + fmt::format("/staging{}/TV_web1/", static_cast<int>(failing));
    const std::string prefix = fmt::format("shared{}/", static_cast<int>(failing));
    // Gives the failing output an uploader to a port where nothing listens and the others one to
    // the emulator, so exactly one output fails in a pass.
    auto up = [&](Failing output) { return Uploader(S3(output == failing ? testing::FreePort() : 0)); };
    orvanta::FileInfo fileInfo;
    auto file = std::make_shared<config::FileConfig>();
    file->OutputType = types::kOutputTypeMP4;
    file->FileInfo = &fileInfo;
    file->LocalFilepath = staging + "out.mp4";
    file->StorageFilepath = prefix + "out.mp4";
    orvanta::SegmentsInfo segInfo;
    auto seg = std::make_shared<config::SegmentConfig>();
    seg->OutputType = types::kOutputTypeHLS;
    seg->SegmentsInfo = &segInfo;
    // The segments lie in the staging directory itself, next to the recording. The segment sink's
    // Cleanup therefore works on a directory that holds another output's file.
    seg->LocalDir = staging;
    seg->StorageDir = prefix + "hls/";
    seg->PlaylistFilename = "playlist.m3u8";
    seg->SegmentDuration = 2;
    orvanta::ImagesInfo imgInfo;
    auto img = std::make_shared<config::ImageConfig>();
    img->OutputType = types::kOutputTypeJPEG;
    img->Id = "IMGSHARED000";
    img->ImagesInfo = &imgInfo;
    img->LocalDir = staging + img->Id + "/";
    img->StorageDir = prefix + "img/";
    img->ImagePrefix = "snap";
    // Creates the staging directory too, as the images' directory lies inside it; the recording is
    // written there on the next line.
    fs::create_directories(img->LocalDir);
    testing::WriteRandomFile(file->LocalFilepath, 100000, 3);

    ErrorLog log;
    SinkSet sinks;
    sinks[types::kTolvarTypeFile].push_back(std::make_shared<FileSink>(up(kFile), &conf, file));
    auto segSink = NewSegmentSink(up(kSegments), &conf, seg, &log.callbacks, nullptr);
    ASSERT_TRUE(segSink.ok());
    sinks[types::kTolvarTypeSegments].push_back(*segSink);
    auto imgSink = std::make_shared<ImageSink>(up(kImages), &conf, img, &log.callbacks);
    sinks[types::kTolvarTypeImages].push_back(imgSink);
    for (auto& [kind, list] : sinks)
      for (auto& s : list) ASSERT_TRUE(s->Start().ok());
    for (int i = 0; i < 2; ++i) {
      std::string path = staging + fmt::format("seg_{:05}.ts", i);
      testing::WriteRandomFile(path, 2000, i);
      ASSERT_TRUE((*segSink)->FragmentOpened(path, i * 2000000000LL).ok());
      ASSERT_TRUE((*segSink)->FragmentClosed(path, (i + 1) * 2000000000LL).ok());
    }
    testing::WriteRandomFile(img->LocalDir + "snap_00000.jpeg", 1000, 9);
    ASSERT_TRUE(imgSink->NewImage(img->LocalDir + "snap_00000.jpeg", 0).ok());

    // Closes all the sinks even after one has failed and returns a failure afterwards, so the
    // checks below can ask the other outputs for complete results.
    auto closed = CloseSinks(sinks);
    EXPECT_EQ(closed.ok(), failing == kNone || failing == kImages);  // images report through OnError
    if (failing == kFile) {
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error().text().rfind("S3 upload failed", 0), 0u) << closed.error().text();
    }
    // The outputs that did not fail finished in full although an earlier one failed to close.
    if (failing != kSegments) {
      EXPECT_EQ(Lines(Object(seg->StorageDir + "playlist.m3u8")).back(), "#EXT-X-ENDLIST");
      EXPECT_EQ(nlohmann::json::parse(Object(seg->StorageDir + "playlist.m3u8.json"))["segment_count"], 2);
    }
    // A missing object would have returned the error document, so not finding "NoSuchKey" shows
    // that the image was stored.
    if (failing != kImages) {
      EXPECT_EQ(Object(img->StorageDir + "snap_00000.jpeg").find("NoSuchKey"), std::string::npos);
    }

    for (auto& [kind, list] : sinks)
      for (auto& s : list) s->Cleanup();
    // In each of these checks the file must remain exactly when its own output failed, and be gone
    // in the other three passes.
    EXPECT_EQ(fs::exists(file->LocalFilepath), failing == kFile);
    EXPECT_EQ(fs::exists(staging + "seg_00000.ts"), failing == kSegments);
    EXPECT_EQ(fs::exists(staging + "playlist.m3u8"), failing == kSegments);
    EXPECT_EQ(fs::exists(img->LocalDir + "snap_00000.jpeg"), failing == kImages);
    EXPECT_FALSE(fs::exists(file->LocalFilepath + ".json"));
    EXPECT_EQ(fs::exists(staging), failing != kNone);  // the last cleanup takes the empty directory
  }
}

// Every upload failure reaches the job's record with a status of its own: storage that cannot be
// reached, a reply the uploader does not know, a local file the stat of which fails for another
// reason than its absence. None leaves error_code unset, none is a 500 (which drains the node);
// a refusal for a reason of the request keeps its 4xx.
TEST_F(SinkTest, UploadFailuresCarryAJobLevelCode) {
  // Sits in front of the emulator and answers with whatever fault is queued on it; further
  // requests pass through.
  auto proxy = testing::StartFaultProxy(s3_->port());
  struct Case {
    std::string name;
    std::string fault;  // queued on the proxy
    bool local;         // the local uploader, with a path that cannot be stat'ed
    int error_code;
  } cases[] = {
      {"storage down", "", false, 503},
      {"reply 405", "status=405&count=1", false, 503},
      {"reply 500", "status=500&count=1", false, 503},
      {"reply 403", "status=403&count=1", false, 403},
      {"local stat ENOTDIR", "", true, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::PipelineConfig conf;
    WebJob(conf);
    orvanta::FileInfo info;
    auto file = std::make_shared<config::FileConfig>();
    file->OutputType = types::kOutputTypeMP4;
    file->FileInfo = &info;
    file->DisableManifest = true;
    std::shared_ptr<uploader::Uploader> up;
    if (c.local) {
      // A plain file takes the place of a directory in the path, so stat fails with ENOTDIR and
      // not with the ENOENT of a file that is merely absent.
      std::ofstream(dir_.str() + "/plain") << "a file, not a directory";
      file->LocalFilepath = file->StorageFilepath = dir_.str() + "/plain/out.mp4";
      up = Uploader(config::UploadConfig{});
    } else {
      file->LocalFilepath = dir_.str() + "/out.mp4";
      file->StorageFilepath = "codes/out.mp4";
      std::ofstream(file->LocalFilepath) << "recording";
      // Queued for a single reply. As the uploader does not retry, that reply fails the upload,
      // and none is left over for the next case.
      if (!c.fault.empty()) testing::QueueFault(proxy->url(), "/__faults", c.fault);
      up = Uploader(c.fault.empty() ? S3(testing::FreePort()) : S3(proxy->port()));
    }
    FileSink sink(up, &conf, file);
    auto st = sink.Close();
    ASSERT_FALSE(st.ok());
    orvanta::TolvarInfo record;
    // Goes the way a job's error takes into its record, so the check covers the mapping of the
    // error as well as the uploader's own code.
    info::SetFailed(record, st.error());
    EXPECT_EQ(record.error_code(), c.error_code) << st.error().text() << " (" << st.error().code() << ")";
  }
}

// Storage that accepts every request and never answers: once the upload phase's deadline has
// passed, requests in flight are cut, none is retried, and the files go to the backup directory,
// so closing ends soon after the deadline and the record says where the files are.
TEST_F(SinkTest, UploadDeadlineEndsHangingUploadsInBackup) {
  auto proxy = testing::StartFaultProxy(s3_->port());
  // Holds far more requests than the test can send, so no retry gets through by using up the
  // fault.
  testing::QueueFault(proxy->url(), "/__faults", "hold=1&count=1000");
  config::PipelineConfig conf;
  WebJob(conf);
  orvanta::FileInfo fileInfo;
  auto file = std::make_shared<config::FileConfig>();
  file->OutputType = types::kOutputTypeMP4;
  file->FileInfo = &fileInfo;
  file->LocalFilepath = dir_.str() + "/stage/rec.mp4";
  file->StorageFilepath = "held/rec.mp4";
  fs::create_directories(dir_.str() + "/stage");
  testing::WriteRandomFile(file->LocalFilepath, 200000, 5);
  orvanta::SegmentsInfo segInfo;
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  seg->SegmentsInfo = &segInfo;
  seg->LocalDir = dir_.str() + "/stage/";
  seg->StorageDir = "held/hls/";
  seg->PlaylistFilename = "playlist.m3u8";
  seg->SegmentDuration = 2;
  const std::string backup = dir_.str() + "/backup";
  // Shared by every uploader made from these options. It is not armed yet, so the first segment's
  // upload hangs without a limit until the test sets one below.
  auto deadline = std::make_shared<uploader::UploadDeadline>();
  uploader::UploaderOptions options;
  options.deadline = deadline;
  auto s3 = S3(proxy->port());
  // S3() turned retries off; here they are wanted. newUploader captures s3 by reference and is
  // called later, so it sees the new value.
  std::get<config::TolvarS3Upload>(s3).max_retries = 5;  // retries must not outlast the deadline either
  auto newUploader = [&] { return *uploader::New(s3, backup, nullptr, options); };
  ErrorLog log;
  SinkSet sinks;
  sinks[types::kTolvarTypeFile].push_back(std::make_shared<FileSink>(newUploader(), &conf, file));
  auto segSink = NewSegmentSink(newUploader(), &conf, seg, &log.callbacks, nullptr);
  ASSERT_TRUE(segSink.ok());
  sinks[types::kTolvarTypeSegments].push_back(*segSink);
  ASSERT_TRUE((*segSink)->Start().ok());
  std::string path = seg->LocalDir + "seg_00000.ts";
  testing::WriteRandomFile(path, 5000, 1);
  ASSERT_TRUE((*segSink)->FragmentOpened(path, 0).ok());
  ASSERT_TRUE((*segSink)->FragmentClosed(path, 2000000000LL).ok());
  // The segment's upload is held by now (or soon): the closing below meets it in flight.
  ASSERT_TRUE(testing::WaitUntil([&] { return nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"))["held"].get<int>() > 0; },
                                 std::chrono::seconds(30)));

  // Armed only after an upload is known to be held, so the test covers a request cut in flight and
  // not just requests refused once the time is up.
  deadline->Arm(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  Latch closed;
  Status result;
  // Closing runs on its own thread so that the test can give up waiting and stop the proxy if the
  // deadline does not work. result is read only after the join.
  std::thread closer([&] {
    result = CloseSinks(sinks);
    closed.Raise();
  });
  // Without the deadline each held request waits for the transfer's 60 s stall limit, per try.
  const bool ended = closed.WaitFor(std::chrono::seconds(45));
  if (!ended) proxy->Stop();  // let the closing end so the test can report
  // Joined before the assertion below, since a fatal assertion returns from the test and
  // destroying a thread that is still joinable terminates the process.
  closer.join();
  ASSERT_TRUE(ended) << "closing did not end after the upload deadline";
  // Files kept in the backup count as delivered, so closing succeeds although no upload did.
  EXPECT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(fileInfo.location(), backup + "/held/rec.mp4");
  // A SHA-256 digest in hex has 64 characters; getting one shows that the kept file can be read in
  // its new place.
  EXPECT_EQ(testing::FileSha256(backup + "/held/rec.mp4").size(), 64u);
  EXPECT_TRUE(fs::exists(backup + "/held/hls/seg_00000.ts"));
  EXPECT_TRUE(fs::exists(backup + "/held/hls/playlist.m3u8"));
  EXPECT_EQ(segInfo.playlist_location(), backup + "/held/hls/playlist.m3u8");
  EXPECT_NE(conf.Info->details().find("file kept in backup storage at " + backup + "/held/rec.mp4"), std::string::npos)
      << conf.Info->details();

  // Without a backup directory the same closing fails with the deadline in its error (code 408).
  orvanta::FileInfo again;
  file->FileInfo = &again;
  // The options still hold the deadline that has passed, so this upload is refused without waiting
  // for the hanging storage.
  FileSink bare(*uploader::New(s3, "", nullptr, options), &conf, file);
  // Written again because the first closing handed the recording to the backup.
  testing::WriteRandomFile(file->LocalFilepath, 1000, 6);
  auto st = bare.Close();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("upload time limit reached"), std::string::npos) << st.error().text();
  EXPECT_EQ(st.error().http_status(), 408);
}

// Sinks come out grouped by output kind and, within a kind, in the order of the configuration.
// Stream outputs write no files and get no sink.
TEST(CreateSinksTest, KindsAndOrder) {
  TempDir dir;
  config::PipelineConfig conf;
  auto file = std::make_shared<config::FileConfig>();
  file->LocalFilepath = file->StorageFilepath = dir.str() + "/f.mp4";
  auto img1 = std::make_shared<config::ImageConfig>(), img2 = std::make_shared<config::ImageConfig>();
  img1->Id = "AAAAAAAAAAAA";
  img2->Id = "BBBBBBBBBBBB";
  conf.Outputs[types::kTolvarTypeFile] = {file};
  conf.Outputs[types::kTolvarTypeImages] = {img1, img2};
  conf.Outputs[types::kTolvarTypeStream] = {std::make_shared<config::StreamConfig>()};
  gstreamer::Callbacks callbacks;
  auto sinks = CreateSinks(&conf, &callbacks, nullptr, {});
  ASSERT_TRUE(sinks.ok()) << sinks.error().text();
  // Three kinds are configured but only two appear: the stream output does not even leave an empty
  // list.
  EXPECT_EQ(sinks->size(), 2u);
  ASSERT_EQ(sinks->at("file").size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<FileSink>(sinks->at("file")[0]));
  ASSERT_EQ(sinks->at("images").size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<ImageSink>(sinks->at("images")[0])->Id(), "AAAAAAAAAAAA");
  EXPECT_EQ(std::dynamic_pointer_cast<ImageSink>(sinks->at("images")[1])->Id(), "BBBBBBBBBBBB");
  EXPECT_EQ(ImageSinksOf(*sinks).size(), 2u);
  // Asking for a kind that the job does not have gives null, so callers must check before they use
  // the segment sink.
  EXPECT_EQ(SegmentSinkOf(*sinks), nullptr);

  config::PipelineConfig streams;
  streams.Outputs[types::kTolvarTypeStream] = {std::make_shared<config::StreamConfig>()};
  // A job that only streams is valid: the result is an empty set and not an error.
  auto none = CreateSinks(&streams, &callbacks, nullptr, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tolvar::sink
