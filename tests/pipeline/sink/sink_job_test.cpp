// Whole web jobs whose outputs meet storage faults: the controller drives the real sinks against the
// S3 emulator (or an address where nothing listens), with the staging directory on a real
// filesystem that can fill up. What reaches storage, what stays on disk and what the record says.
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pipeline/controller/web_job.h"
#include "pipeline/sink/storage_peers.h"
#include "pipeline/sink/uploader/crypto.h"
#include "types/latch.h"

namespace tolvar::pipeline::testing {
namespace {

namespace fs = std::filesystem;

class SinkJobTest : public WebJobTest {
 protected:
  // The emulator is the job's peer: it goes before the fixture checks that nothing outlived the job.
  void SetUp() override {
    WebJobTest::SetUp();
    s3_ = tolvar::testing::StartS3Peer();
  }
  void TearDown() override {
    s3_.reset();
    WebJobTest::TearDown();
  }
  void S3(orvanta::S3Upload* s3, int port = 0) {
    tolvar::testing::S3EmulatorUpload(s3, port ? port : s3_->port());
  }
  std::string Object(const std::string& key) const {
    return tolvar::testing::GetText(s3_->url() + "/bucket/" + uploader::UriEncode(key, true));
  }
  bool Missing(const std::string& key) const { return Object(key).find("NoSuchKey") != std::string::npos; }
  std::string Staging() const { return out_.str() + "/staging/" + id_ + "/"; }

  std::unique_ptr<tolvar::testing::NodePeer> s3_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The file's storage is down and there is no backup: the job fails with the file's error, yet the
// segment output still closes (last segment, ended playlist, manifest), and the recording that
// exists nowhere else survives the segment output's cleanup of the shared staging directory.
TEST_F(SinkJobTest, FailedFileUploadLeavesOtherOutputsWholeAndTheRecordingKept) {
  auto req = Request("tone.html?start=500&end=4500", true);
  auto* f = req.mutable_web()->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(id_ + "/rec.mp4");
  S3(f->mutable_s3(), tolvar::testing::FreePort());
  auto* seg = req.mutable_web()->add_segment_outputs();
  seg->set_filename_prefix(id_ + "/hls/seg");
  seg->set_playlist_name(id_ + "/hls/playlist.m3u8");
  seg->set_segment_duration(1);
  S3(seg->mutable_s3());
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(tolvar::Context::Background());

  EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info.error().rfind("S3 upload failed", 0), 0u) << info.error();
  EXPECT_NE(info.error_code(), 500) << "an upload failure must not drain the node";
  auto playlist = Lines(Object(id_ + "/hls/playlist.m3u8"));
  ASSERT_GT(playlist.size(), 6u);
  EXPECT_EQ(playlist.back(), "#EXT-X-ENDLIST");
  auto manifest = nlohmann::json::parse(Object(id_ + "/hls/playlist.m3u8.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_GE(manifest.value("segment_count", 0), 3);
  ASSERT_EQ(info.segment_results_size(), 1);
  EXPECT_EQ(info.segment_results(0).segment_count(), manifest.value("segment_count", 0));

  const std::string kept = Staging() + "rec.mp4";
  ASSERT_TRUE(fs::exists(kept)) << "the only copy of the recording was removed";
  auto probe = ProbeFile(kept);
  EXPECT_GT(probe.duration(), 3.0) << probe.json.dump();
  EXPECT_FALSE(fs::exists(Staging() + "seg_00000.ts"));  // uploaded segments do not linger
}

// A tiny filesystem under the staging directory fills while recording. The cut MP4 (its muxer never
// wrote the index) is never uploaded as if it were whole: with no room anywhere to rebuild it, it
// stays where it was written and the job's error names the recording; with a backup directory on
// another disk, it is rebuilt there from the muxer's recovery file, uploaded to the requested key,
// and the record says it ends at the cut.
TEST_F(SinkJobTest, FullStagingDiskNeverUploadsABrokenRecording) {
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "backup directory on another disk" : "no backup directory");
    const std::string staging = out_.str() + "/staging";
    fs::create_directories(staging);
    if (mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=192k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
      std::string dir;
      ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{staging};

    const std::string name = backup ? "rebuilt.mp4" : "full.mp4";
    auto req = Request("tone.html?start=500&end=4500", true);
    auto* f = req.mutable_web()->add_file_outputs();
    f->set_file_type(orvanta::MP4);
    f->set_filepath(id_ + "/" + name);
    S3(f->mutable_s3());
    config::ServiceConfig service;
    if (backup) service.backup_storage = out_.str() + "/backup";
    auto conf = Config(req, service);
    ASSERT_TRUE(conf);
    auto c = Controller::New(Context::Background(), conf, Options());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto info = (*c)->Run(Context::Background());

    EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
    ASSERT_EQ(info.file_results_size(), 1);
    if (!backup) {
      EXPECT_NE(info.error().find("recording " + id_ + "/full.mp4 is incomplete"), std::string::npos) << info.error();
      EXPECT_TRUE(Missing(id_ + "/full.mp4")) << "a cut recording was uploaded as if it were whole";
      EXPECT_TRUE(Missing(id_ + "/full.mp4.json"));
      EXPECT_EQ(info.file_results(0).location(), "");
      // What was recorded stays where it was written.
      EXPECT_TRUE(fs::exists(Staging() + "full.mp4"));
      continue;
    }
    EXPECT_NE(info.error().find("No space left"), std::string::npos) << info.error();
    EXPECT_NE(info.details().find("recording incomplete"), std::string::npos) << info.details() << "\n" << info.error();
    EXPECT_NE(info.file_results(0).location().find(id_ + "/rebuilt.mp4"), std::string::npos)
        << info.file_results(0).location();
    const std::string object = out_.str() + "/object.mp4";
    {
      std::ofstream out(object, std::ios::binary);
      out << Object(id_ + "/rebuilt.mp4");
    }
    auto probe = ProbeFile(object);
    EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
    EXPECT_GT(probe.duration(), 0.5) << probe.json.dump();
    EXPECT_FALSE(Missing(id_ + "/rebuilt.mp4.json"));
    EXPECT_TRUE(fs::is_empty(out_.str() + "/backup")) << "the rebuilt copy stays after its upload";
  }
}

// Storage that accepts every request and never answers: the upload phase ends at the configured
// bound, the recording and its manifest go to the backup directory, and the job ends COMPLETE with
// the record saying where they are (it stayed ENDING for minutes before).
TEST_F(SinkJobTest, HangingStorageEndsTheJobAtTheUploadBound) {
  auto proxy = tolvar::testing::StartFaultProxy(s3_->port());
  tolvar::testing::QueueFault(proxy->url(), "/__faults", "hold=1&count=1000");
  auto req = Request("tone.html?start=500&end=3500", true);
  auto* f = req.mutable_web()->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(id_ + "/held.mp4");
  S3(f->mutable_s3(), proxy->port());
  config::ServiceConfig service;
  service.backup_storage = out_.str() + "/backup";
  service.upload_timeout = std::chrono::seconds(3);
  auto conf = Config(req, service);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  orvanta::TolvarInfo info;
  Latch done;
  std::thread runner([&] {
    info = (*c)->Run(tolvar::Context::Background());
    done.Raise();
  });
  // Without the bound the held upload alone waits out the transfer's 60 s stall limit, then the
  // manifest does the same.
  const bool ended = done.WaitFor(std::chrono::seconds(90));
  if (!ended) proxy->Stop();
  runner.join();
  ASSERT_TRUE(ended) << "the job was still ending long after its upload bound";
  EXPECT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  const std::string kept = service.backup_storage + "/" + id_ + "/held.mp4";
  ASSERT_EQ(info.file_results_size(), 1);
  EXPECT_EQ(info.file_results(0).location(), kept);
  EXPECT_NE(info.details().find("file kept in backup storage at " + kept), std::string::npos) << info.details();
  EXPECT_GT(ProbeFile(kept).duration(), 2.0);
  EXPECT_TRUE(fs::exists(kept + ".json"));
  proxy.reset();
}

}  // namespace
}  // namespace tolvar::pipeline::testing
