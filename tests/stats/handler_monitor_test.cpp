// Handler metrics: names, help texts, labels and buckets as exposed, fed by a real uploader whose
// upload fails into the backup directory, and the segment queue gauges.
#include "stats/handler_monitor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "promtool.h"
#include "stats/metrics.h"
#include "support/support.h"

namespace tolvar::stats {
namespace {

// Feeds a handler monitor from two sides, by direct calls and through an uploader that reports its
// failure and backup write to it, then gathers the metrics as text and looks for exact lines.
// Counts add up over the test, so each expected value depends on all calls made before the
// gathering. Resetting the monitor has to remove its series, after which a second monitor can be
// created in the same process.
TEST(HandlerMonitor, UploadsBackupsAndQueuesAsExposed) {
  auto m = HandlerMonitor::NewHandlerMonitor("NE_h", "cl", "TV_job");
  ASSERT_TRUE(m.ok()) << m.error().text();
  (*m)->IncUploadCountSuccess("segment", 1900);
  (*m)->IncUploadCountSuccess("segment", 5);
  // The gauge callback holds a reference to this, so it must live until the monitor is reset.
  std::atomic<int> queued{3};
  (*m)->RegisterSegmentsChannelSizeGauge("NE_h", "cl", "TV_job", [&] { return double(queued.load()); });
  (*m)->RegisterPlaylistChannelSizeGauge("NE_h", "cl", "TV_job", [] { return 1.0; });

  // A real S3 uploader against a closed port: one failure, then the file goes to the backup directory.
  testing::TempDir dir;
  const std::string local = dir.str() + "/seg.ts";
  std::ofstream(local) << "payload";
  std::filesystem::create_directories(dir.path() / "backup");
  config::TolvarS3Upload s3;
  // Nothing listens on this port, so the connection is refused without leaving the machine.
  s3.s3.set_endpoint("http://127.0.0.1:" + std::to_string(testing::FreePort()));
  s3.s3.set_bucket("b");
  s3.s3.set_region("us-east-1");
  s3.s3.set_access_key("k");
  s3.s3.set_secret("s");
  s3.s3.set_force_path_style(true);
  // Without retries the upload fails once, which gives the single failure expected below.
  s3.max_retries = 0;
  // The uploader gets a bare pointer to the monitor, so no upload may run after the reset.
  auto up = uploader::New(config::UploadConfig(s3), (dir.path() / "backup").string(), m->get());
  ASSERT_TRUE(up.ok()) << up.error().text();
  // The result is OK although S3 failed, because the backup took the file; backed_up tells the two
  // outcomes apart.
  auto r = (*up)->Upload(local, "out/seg.ts", "video/MP2T", false, "segment");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->backed_up);

  const std::string text = GatherText();
  const std::string ids = "cluster_id=\"cl\",node_id=\"NE_h\"";
  // Buckets are cumulative. The successful uploads took 1900 and 5 ms, so the 1000 bucket holds 1
  // and those for 2000 and 30000 hold 2.
  for (const std::string& line : {
           std::string("# HELP orvanta_tolvar_pipeline_uploads Number of uploads per pipeline with type and status labels"),
           std::string("# TYPE orvanta_tolvar_pipeline_uploads counter"),
           "orvanta_tolvar_pipeline_uploads{" + ids + ",status=\"success\",tolvar_id=\"TV_job\",type=\"segment\"} 2",
           "orvanta_tolvar_pipeline_uploads{" + ids + ",status=\"failure\",tolvar_id=\"TV_job\",type=\"segment\"} 1",
           std::string("# HELP orvanta_tolvar_pipline_upload_response_time_ms A histogram of latencies for upload "
                       "requests in milliseconds."),
           "orvanta_tolvar_pipline_upload_response_time_ms_bucket{" + ids +
               ",status=\"success\",tolvar_id=\"TV_job\",type=\"segment\",le=\"1000\"} 1",
           "orvanta_tolvar_pipline_upload_response_time_ms_bucket{" + ids +
               ",status=\"success\",tolvar_id=\"TV_job\",type=\"segment\",le=\"2000\"} 2",
           "orvanta_tolvar_pipline_upload_response_time_ms_bucket{" + ids +
               ",status=\"success\",tolvar_id=\"TV_job\",type=\"segment\",le=\"30000\"} 2",
           std::string("# HELP orvanta_tolvar_backup_storage_writes number of writes to backup storage location by output type"),
           "orvanta_tolvar_backup_storage_writes{" + ids + ",output_type=\"video/MP2T\",tolvar_id=\"TV_job\"} 1",
           std::string("# HELP orvanta_tolvar_segments_uploads_channel_size number of segment uploads pending in channel"),
           "orvanta_tolvar_segments_uploads_channel_size{" + ids + ",tolvar_id=\"TV_job\"} 3",
           std::string("# HELP orvanta_tolvar_playlist_uploads_channel_size number of playlist updates pending in channel"),
           "orvanta_tolvar_playlist_uploads_channel_size{" + ids + ",tolvar_id=\"TV_job\"} 1",
       }) {
    // The added newline makes the value match in full: a count of 2 does not match 20.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  for (double bound : UploadResponseTimeBuckets()) {
    EXPECT_NE(text.find(fmt::format("le=\"{}\"", bound)), std::string::npos) << bound;
  }
  // Fixes the number of bounds, since the loop above would also pass with a shorter list.
  EXPECT_EQ(UploadResponseTimeBuckets().size(), 13u);
  EXPECT_EQ(testing::PromtoolProblems(text), "") << text;

  // Gone with the monitor, and a new one registers the names again.
  m->reset();
  // The gauge callbacks must go with the monitor, or a later gathering could call into objects
  // that no longer exist.
  EXPECT_EQ(GatherText().find("orvanta_tolvar_segments_uploads_channel_size"), std::string::npos);
  auto again = HandlerMonitor::NewHandlerMonitor("NE_h", "cl", "TV_next");
  ASSERT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
}  // namespace tolvar::stats
