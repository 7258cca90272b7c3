// Output naming rules one record at a time: file paths and extensions, segment directories and
// playlists, image prefixes, staging of uploaded outputs, against a fixed clock. Directory creation
// is recorded instead of performed, so every row shows exactly which directory it would make.
#include "config/output_config.h"

#include <gtest/gtest.h>

#include "config/job_fixture.h"
#include "types/tolvar_errors.h"

namespace tolvar::config {
namespace {

using testing::kTime;

// Replaces directory creation with a list: the environment appends each requested directory to
// `dirs` and reports success. Its callback captures `this`, so a Recorder has to stay alive and in
// place while its environment is in use. The table tests make a fresh one per row, so `dirs`
// starts empty.
struct Recorder {
  std::vector<std::string> dirs;
  NamingEnv Env() {
    NamingEnv env;
    env.now = testing::FixedTime;
    env.staging_dir = "/stage";
    env.make_dirs = [this](const std::string& d) {
      dirs.push_back(d);
      return OK();
    };
    return env;
  }
};

// The name and time here also build the fallback name: a row that gives no file name expects
// `demo-` followed by this time.
FilenameInfo demoNames() {
  return FilenameInfo{"demo", {{"{room_name}", "demo"}, {"{room_id}", "RM_1"}, {"{time}", kTime}}, kTime};
}

TEST(OutputConfigTest, FileNames) {
  struct Row {
    std::string path;
    types::OutputType type;
    bool upload;
    std::string storage, local, dir;
  };
  const std::string t = kTime;
  // A path that is empty or ends in a slash gets the default name. The extension of another output
  // type is replaced (`out.ogg` becomes `out.mp4`), while an unknown one stays part of the name
  // (`out.final` becomes `out.final.mp4`). With no output type, nothing is appended. An upload
  // keeps `a/` in the storage path but stages the bare file name under the job's own directory.
  for (const Row& row : std::vector<Row>{
           {"recordings/", "video/mp4", false, "recordings/demo-" + t + ".mp4", "recordings/demo-" + t + ".mp4",
            "recordings/"},
           {"out.ogg", "video/mp4", false, "out.mp4", "out.mp4", ""},
           {"out.final", "video/mp4", false, "out.final.mp4", "out.final.mp4", ""},
           {"out.mp4", "video/mp4", false, "out.mp4", "out.mp4", ""},
           {"", "audio/ogg", false, "demo-" + t + ".ogg", "demo-" + t + ".ogg", ""},
           {"{room_name}/{time}", "video/mp4", false, "demo/" + t + ".mp4", "demo/" + t + ".mp4", "demo/"},
           {"a/{room_id}.mp4", "video/mp4", true, "a/RM_1.mp4", "/stage/TV_abcdefgh/RM_1.mp4", "/stage/TV_abcdefgh/"},
           {"a/b", "", false, "a/b", "a/b", "a/"},
       }) {
    SCOPED_TRACE(row.path);
    Recorder rec;
    orvanta::FileInfo info;
    FileConfig file;
    file.FileInfo = &info;
    file.OutputType = row.type;
    // Clean has to keep a trailing slash: without it `recordings/` would read as a file called
    // `recordings` instead of a directory that still needs a file name.
    file.StorageFilepath = Clean(row.path);
    if (row.upload) file.UploadConfig = orvanta::GCPUpload{};
    ASSERT_TRUE(updateFilepath(file, testing::kTolvarID, demoNames(), rec.Env()).ok());
    EXPECT_EQ(file.StorageFilepath, row.storage);
    EXPECT_EQ(info.filename(), row.storage);
    EXPECT_EQ(file.LocalFilepath, row.local);
    // An empty `dir` column means make_dirs is not called at all, rather than called with an empty
    // string. Comparing the whole list also catches a directory requested twice.
    EXPECT_EQ(rec.dirs, row.dir.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.dir});
  }
}

TEST(OutputConfigTest, SegmentNames) {
  struct Row {
    std::string prefix, playlist, live;
    bool upload;
    std::string storage_dir, playlist_file, live_file, segment_prefix, local_dir, made, error;
  };
  const std::string def = std::string("demo-") + kTime;
  // The playlist's directory becomes the storage directory and the prefix is kept relative to it:
  // beside `a/list.m3u8`, `a/seg` shrinks to `seg`, while `b/seg` stays whole and needs `a/b/`. An
  // empty name is taken from the other one, or from the default if both are empty. `x` collides
  // with `x.m3u8` because the comparison sees the finished names.
  for (const Row& row : std::vector<Row>{
           {"a/seg", "a/list.m3u8", "", false, "a/", "list.m3u8", "", "seg", "a/", "a/"},
           {"b/seg", "a/list.m3u8", "", false, "a/", "list.m3u8", "", "b/seg", "a/", "a/b/"},
           {"seg", "", "", false, "", "seg.m3u8", "", "seg", "", ""},
           {"hls/seg", "", "", false, "hls/", "seg.m3u8", "", "seg", "hls/", "hls/"},
           {"", "", "", false, "", def + ".m3u8", "", def, "", ""},
           {"", "list", "live", true, "", "list.m3u8", "live.m3u8", "list", "/stage/TV_abcdefgh/",
            "/stage/TV_abcdefgh/"},
           {"{room_name}/s", "{room_name}/p", "", false, "demo/", "p.m3u8", "", "s", "demo/", "demo/"},
           {"", "a/x", "b/y", false, "", "", "", "", "", "", "live_playlist_name must be in same directory as playlist_name"},
           {"", "x", "x.m3u8", false, "", "", "", "", "", "", "live_playlist_name cannot be identical to playlist_name"},
       }) {
    SCOPED_TRACE(row.prefix + " | " + row.playlist + " | " + row.live);
    Recorder rec;
    orvanta::SegmentsInfo info;
    SegmentConfig seg;
    seg.SegmentsInfo = &info;
    if (row.upload) seg.UploadConfig = orvanta::AzureBlobUpload{};
    auto st = updatePrefixAndPlaylist(seg, testing::kTolvarID, demoNames(), rec.Env(), Clean(row.prefix),
                                      Clean(row.playlist), Clean(row.live));
    // Refused rows leave their result columns empty, so the loop has to move on before the checks
    // below.
    if (!row.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "request has missing or invalid field: " + row.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(seg.StorageDir, row.storage_dir);
    EXPECT_EQ(seg.PlaylistFilename, row.playlist_file);
    EXPECT_EQ(seg.LivePlaylistFilename, row.live_file);
    EXPECT_EQ(seg.SegmentPrefix, row.segment_prefix);
    EXPECT_EQ(seg.LocalDir, row.local_dir);
    EXPECT_EQ(info.playlist_name(), row.storage_dir + row.playlist_file);
    EXPECT_EQ(info.live_playlist_name(), row.live_file.empty() ? "" : row.storage_dir + row.live_file);
    EXPECT_EQ(rec.dirs, row.made.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.made});
  }
}

TEST(OutputConfigTest, ImageNames) {
  struct Row {
    std::string prefix;
    bool upload;
    std::string storage_dir, image_prefix, local_dir;
  };
  for (const Row& row : std::vector<Row>{
           {"shots/{room_name}-", false, "shots/", "demo-", "shots/"},
           {"shots/", false, "shots/", std::string("demo-") + kTime, "shots/"},
           {"", false, "", std::string("demo-") + kTime, ""},
           {"x/img", true, "x/", "img", "/stage/TV_abcdefgh/IMAGEID12345/"},
       }) {
    SCOPED_TRACE(row.prefix);
    Recorder rec;
    ImageConfig image;
    // The Id is set by hand because it forms a directory level in the staged path, as the upload
    // row shows; without an upload the images go straight to the storage directory.
    image.Id = "IMAGEID12345";
    image.ImagePrefix = Clean(row.prefix);
    if (row.upload) image.UploadConfig = orvanta::AliOSSUpload{};
    ASSERT_TRUE(updatePrefix(image, testing::kTolvarID, demoNames(), rec.Env()).ok());
    EXPECT_EQ(image.StorageDir, row.storage_dir);
    EXPECT_EQ(image.ImagePrefix, row.image_prefix);
    EXPECT_EQ(image.LocalDir, row.local_dir);
    EXPECT_EQ(image.ImageExtension, ".jpeg");
    EXPECT_EQ(rec.dirs, row.local_dir.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.local_dir});
  }
}

TEST(OutputConfigTest, DirectoryFailuresAreReturned) {
  NamingEnv env;
  env.now = testing::FixedTime;
  // No staging directory is set, since a file without an upload does not need one. The path
  // already ends in `.mp4`, so the refused directory is the one thing that can fail, and its text
  // must come back unchanged.
  env.make_dirs = [](const std::string& d) -> Status { return Error("mkdir " + d + ": Permission denied"); };
  FileConfig file;
  file.OutputType = types::kOutputTypeMP4;
  file.StorageFilepath = "locked/x.mp4";
  auto st = updateFilepath(file, testing::kTolvarID, demoNames(), env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "mkdir locked/: Permission denied");
}

}  // namespace
}  // namespace tolvar::config
