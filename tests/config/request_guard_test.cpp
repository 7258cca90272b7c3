// Hostile start requests against the service-side validation: job ids that would inject into log
// lines, paths or topics; request paths that climb out of their directory or hide a NUL; outputs
// outside the operator's allowed roots (symbolic links included); S3 header values with line
// breaks; encoder settings no encoder or player handles. Each row gives its exact field error;
// accepted rows show where the output lands (the configured output directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/address_guard.h"
#include "config/encoding.h"
#include "config/job_fixture.h"
#include "config/pipeline_config.h"

namespace tolvar::config {
namespace {

using testing::InvalidField;
using testing::JobCase;
using testing::kTime;

::rpc::StartTolvarRequest webRequest() {
  ::rpc::StartTolvarRequest req;
  // The base request is valid as it stands, so a refused row fails because of what its own change
  // did to it. AllowedRoots expects this id again as the directory name of a staged upload.
  req.set_tolvar_id("TV_guard");
  auto* web = req.mutable_web();
  web->set_url("https://192.0.2.10/page");  // a literal: no name look-up in the tests
  auto* file = web->add_file_outputs();
  file->set_file_type(orvanta::MP4);
  // A relative path, so rows without a change of their own still test where relative outputs land:
  // accepted under an output directory inside the roots, refused under one outside them.
  file->set_filepath("rec/x.mp4");
  return req;
}

// Needs a file output at index 0, which webRequest() supplies. A row that clears the file outputs
// must not call this afterwards, because the index would be out of range.
orvanta::EncodedFileOutput& fileOf(::rpc::StartTolvarRequest& r) { return *r.mutable_web()->mutable_file_outputs(0); }

// Appends a new segment output on each call and returns it, so a row can override one name and
// keep the other valid. Both default names share the directory hls/, which is where the LocalDir
// and StorageDir expectations come from.
orvanta::SegmentedFileOutput& addSegments(::rpc::StartTolvarRequest& r) {
  auto* s = r.mutable_web()->add_segment_outputs();
  s->set_filename_prefix("hls/seg");
  s->set_playlist_name("hls/list.m3u8");
  return *s;
}

// Out() and Root() are sibling directories below the fixture's temporary directory. Allowing
// Root() therefore does not allow Out(), and the AllowedRoots rows depend on that.
class RequestGuardTest : public testing::JobFixture {
 protected:
  std::string Out() const { return dir_.str() + "/out"; }
  std::string Root() const { return dir_.str() + "/root"; }
};

TEST_F(RequestGuardTest, JobIDs) {
  std::vector<JobCase> cases;
  // The NUL string passes its length, 3, because building it from the literal alone would stop at
  // x and leave nothing to refuse. The 129 letters are one more than the longest accepted id,
  // tested below.
  for (std::string bad : {std::string("a\"b"), std::string("a\nb"), std::string("a b"), std::string("$(id)"),
                          std::string("50%d"), std::string("a/b"), std::string("."), std::string(".."),
                          std::string("{room_name}"), std::string("x\0y", 3), std::string(129, 'a'), std::string()}) {
    // The id is captured by value because the row runs later, inside Run, when the loop variable
    // no longer exists.
    cases.push_back({"refused id " + bad, [bad](auto& r) { r.set_tolvar_id(bad); }, InvalidField("tolvarID")});
  }
  // 127 letters plus the dash make exactly 128 characters, the upper edge that pairs with the
  // refused 129.
  cases.push_back({"128 characters of the id alphabet", [](auto& r) { r.set_tolvar_id(std::string(127, 'A') + "-"); },
                   "", ""});
  cases.push_back({"dots, dashes and underscores", [](auto& r) { r.set_tolvar_id("TV_a.b-c"); }, "", ""});
  Run(webRequest(), cases);
  // The predicate is also called directly, so that a wrong answer from it can be told apart from a
  // request check that does not use it properly.
  EXPECT_TRUE(IsValidTolvarID("TV_abc"));
  EXPECT_FALSE(IsValidTolvarID("TV abc"));
}

TEST_F(RequestGuardTest, RequestPaths) {
  // Passed as the last element of a row to set the output directory for that row's service
  // configuration. Rows that expect a refusal or look at the storage path alone leave it out.
  auto outDir = [this](ServiceConfig& c) { c.output_directory = Out(); };
  // The NUL row gives the length 18: five characters in rec/x, the NUL, and twelve in the rest.
  // Without the length the path would end at rec/x, and the row would lose both the NUL and the
  // parent elements behind it.
  std::vector<JobCase> cases = {
      {"parent elements in a file path", [](auto& r) { fileOf(r).set_filepath("../../etc/x.mp4"); },
       InvalidField("filepath")},
      {"parent element in the middle", [](auto& r) { fileOf(r).set_filepath("rec/../../x.mp4"); },
       InvalidField("filepath")},
      {"parent element of an absolute path", [](auto& r) { fileOf(r).set_filepath("/srv/../etc/x.mp4"); },
       InvalidField("filepath")},
      {"NUL in a file path", [](auto& r) { fileOf(r).set_filepath(std::string("rec/x\0/../../y.mp4", 18)); },
       InvalidField("filepath")},
      {"parent element in a segment prefix", [](auto& r) { addSegments(r).set_filename_prefix("../seg"); },
       InvalidField("filename_prefix")},
      {"parent element in a playlist", [](auto& r) { addSegments(r).set_playlist_name("a/../../list"); },
       InvalidField("playlist_name")},
      {"parent element in a live playlist", [](auto& r) { addSegments(r).set_live_playlist_name(".."); },
       InvalidField("live_playlist_name")},
      {"parent element in an image prefix",
       [](auto& r) { r.mutable_web()->add_image_outputs()->set_filename_prefix("../../shots/"); },
       InvalidField("filename_prefix")},
      {"a name that only starts with dots is a name", [](auto& r) { fileOf(r).set_filepath("rec/..x.mp4"); }, "", "",
       [](const PipelineConfig& p) { EXPECT_EQ(p.GetFileConfig()->StorageFilepath, "rec/..x.mp4"); }},
      {"relative paths land in the output directory",
       [](auto& r) {
         // The base file output stays in place, so this one request has a file, a segment and an
         // image output, and all three must resolve against the same output directory.
         addSegments(r);
         r.mutable_web()->add_image_outputs()->set_filename_prefix("shots/");
       },
       "", "",
       [this](const PipelineConfig& p) {
         // The storage path keeps the requested relative form, while the local path gets the
         // output directory in front of it. The reported result carries the storage form, so the
         // service's own directory does not show up there.
         auto file = p.GetFileConfig();
         EXPECT_EQ(file->StorageFilepath, "rec/x.mp4");
         EXPECT_EQ(p.Info->file_results(0).filename(), "rec/x.mp4");
         EXPECT_EQ(file->LocalFilepath, Out() + "/rec/x.mp4");
         // Both directory values come from the hls/ part of the segment names and end with a
         // slash, so a file name can be appended directly.
         EXPECT_EQ(p.GetSegmentConfig()->LocalDir, Out() + "/hls/");
         EXPECT_EQ(p.GetSegmentConfig()->StorageDir, "hls/");
         EXPECT_EQ(p.GetImageConfigs().at(0)->LocalDir, Out() + "/shots/");
         // Building the configuration already creates the parent directories, before any media is
         // written. For rec/x.mp4 that is Out() + "/rec".
         EXPECT_TRUE(std::filesystem::is_directory(Out() + "/rec"));
         EXPECT_TRUE(std::filesystem::is_directory(Out() + "/hls"));
         EXPECT_FALSE(CaseDir("rec"));  // nothing in the working directory
       },
       outDir},
      {"a default name lands in the output directory", [](auto& r) { fileOf(r).set_filepath(""); }, "", "",
       [this](const PipelineConfig& p) {
         // With an empty path the name is made from the request kind, the fixture's fixed time and
         // the extension of the MP4 file type. A fixed time is what lets the test compare the full
         // name.
         EXPECT_EQ(p.GetFileConfig()->LocalFilepath, Out() + "/web-" + kTime + ".mp4");
       },
       outDir},
      {"absolute paths stay absolute without roots", [this](auto& r) { fileOf(r).set_filepath(Root() + "/a.mp4"); },
       "", "", [this](const PipelineConfig& p) { EXPECT_EQ(p.GetFileConfig()->LocalFilepath, Root() + "/a.mp4"); },
       outDir},
  };
  Run(webRequest(), cases);
}

TEST_F(RequestGuardTest, AllowedRoots) {
  // The root has to exist before the link is made inside it, since create_symlink does not create
  // missing parent directories.
  std::filesystem::create_directories(Root());
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // The first argument is the target and the second the link. The path root/link/a.mp4 looks as if
  // it lies inside the root, but it resolves to elsewhere/a.mp4, so comparing the text of the path
  // is not enough.
  std::filesystem::create_symlink(dir_.path() / "elsewhere", dir_.path() / "root" / "link");
  // The output directory lies inside the allowed root, so relative paths pass in these rows and a
  // refusal comes from the absolute path or link under test.
  auto roots = [this](ServiceConfig& c) {
    c.output_directory = Root() + "/jobs";
    c.allowed_output_roots = {Root()};
  };
  // Here the output directory itself is outside the root. The unchanged rec/x.mp4 must then be
  // refused, which shows that relative paths are checked after they are resolved.
  auto rootsOutsideOutput = [this](ServiceConfig& c) {
    c.output_directory = Out();
    c.allowed_output_roots = {Root()};
  };
  // In the prefix row the path is Root() + "x/a.mp4", a sibling directory whose name begins with
  // the root's name. A plain string prefix test would accept it; the comparison has to stop at a
  // path separator.
  std::vector<JobCase> cases = {
      {"absolute file outside the roots", [](auto& r) { fileOf(r).set_filepath("/etc/cron.d/x.mp4"); },
       InvalidField("filepath"), "invalid_argument", nullptr, roots},
      {"a root's name as a prefix is not the root", [this](auto& r) { fileOf(r).set_filepath(Root() + "x/a.mp4"); },
       InvalidField("filepath"), "invalid_argument", nullptr, roots},
      {"symbolic link out of the root", [this](auto& r) { fileOf(r).set_filepath(Root() + "/link/a.mp4"); },
       InvalidField("filepath"), "invalid_argument", nullptr, roots},
      {"segments outside the roots",
       [](auto& r) {
         // The filename prefix stays at its relative default, so the playlist is the one name
         // outside the roots and the error must name that field.
         addSegments(r).set_playlist_name("/var/tmp/list.m3u8");
         // Leaves the segments as the sole output of the request.
         r.mutable_web()->clear_file_outputs();
       },
       InvalidField("playlist_name"), "invalid_argument", nullptr, roots},
      {"images outside the roots",
       [](auto& r) { r.mutable_web()->add_image_outputs()->set_filename_prefix("/var/tmp/shot"); },
       InvalidField("filename_prefix"), "invalid_argument", nullptr, roots},
      {"relative paths under an output directory outside the roots", nullptr, InvalidField("filepath"),
       "invalid_argument", nullptr, rootsOutsideOutput},
      {"absolute file inside a root", [this](auto& r) { fileOf(r).set_filepath(Root() + "/a/b.mp4"); }, "", "",
       [this](const PipelineConfig& p) { EXPECT_EQ(p.GetFileConfig()->LocalFilepath, Root() + "/a/b.mp4"); }, roots},
      {"relative file under the output directory", nullptr, "", "",
       [this](const PipelineConfig& p) { EXPECT_EQ(p.GetFileConfig()->LocalFilepath, Root() + "/jobs/rec/x.mp4"); },
       roots},
      {"an uploaded output's absolute key is only a key",
       [](auto& r) {
         fileOf(r).set_filepath("/etc/x.mp4");
         // Setting a bucket turns the output into an upload. The same kind of absolute path that
         // is refused for a local file is then an object key and is not held against the roots.
         fileOf(r).mutable_s3()->set_bucket("b");
       },
       "", "",
       [this](const PipelineConfig& p) {
         EXPECT_EQ(p.GetFileConfig()->StorageFilepath, "/etc/x.mp4");
         // The local copy uses just the last element of the key, x.mp4, in a staging directory
         // named after the job. Nothing of /etc reaches the local path.
         EXPECT_EQ(p.GetFileConfig()->LocalFilepath, Staging() + "/TV_guard/x.mp4");
         EXPECT_FALSE(p.GetFileConfig()->WrittenInPlace);
       },
       roots},
  };
  Run(webRequest(), cases);
  // Checked after all rows have run: the refused link row must not have touched the target before
  // its refusal. The emptiness check also catches a leftover directory or a file of another name.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere" / "a.mp4"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(RequestGuardTest, UploadHeaders) {
  // The return type is written out because a lambda without it would return a copy, and the row's
  // change would be lost. The bucket makes the upload complete apart from the field under test.
  auto s3 = [](::rpc::StartTolvarRequest& r) -> orvanta::S3Upload& {
    auto& up = *fileOf(r).mutable_s3();
    up.set_bucket("b");
    return up;
  };
  // The tagging value with a NUL passes its length, 4, to keep the b after it. The delete
  // character is 0x7f, which a check for codes below 0x20 would miss.
  std::vector<JobCase> cases = {
      {"line break in a metadata value", [&](auto& r) { (*s3(r).mutable_metadata())["k"] = "v\r\nX-Amz-Acl: public"; },
       InvalidField("metadata")},
      {"space in a metadata key", [&](auto& r) { (*s3(r).mutable_metadata())["a b"] = "v"; },
       InvalidField("metadata")},
      {"colon in a metadata key", [&](auto& r) { (*s3(r).mutable_metadata())["a:b"] = "v"; },
       InvalidField("metadata")},
      {"line break in tagging", [&](auto& r) { s3(r).set_tagging("a=b\nX: y"); }, InvalidField("tagging")},
      {"NUL in tagging", [&](auto& r) { s3(r).set_tagging(std::string("a=\0b", 4)); }, InvalidField("tagging")},
      {"line break in content disposition", [&](auto& r) { s3(r).set_content_disposition("inline\r\n"); },
       InvalidField("content_disposition")},
      {"delete character in content disposition", [&](auto& r) { s3(r).set_content_disposition("a\x7f"); },
       InvalidField("content_disposition")},
      {"ordinary header values",
       [&](auto& r) {
         // The counterpart of the refusals: spaces, commas, quotes and letters outside ASCII are
         // allowed in values, although a space is refused in a metadata key.
         auto& up = s3(r);
         (*up.mutable_metadata())["x-room"] = "demo room, ünïcode";
         up.set_tagging("team=a&kind=b");
         up.set_content_disposition("attachment; filename=\"x.mp4\"");
       },
       "", ""},
  };
  Run(webRequest(), cases);
}

TEST_F(RequestGuardTest, EncoderRanges) {
  // Turns a setter on the advanced options into a change on the whole request. The setter is
  // captured by value because the returned function outlives this call.
  auto advanced = [](auto set) {
    return [set](::rpc::StartTolvarRequest& r) { set(*r.mutable_web()->mutable_advanced()); };
  };
  std::vector<JobCase> cases = {
      {"frame rate 100000", advanced([](auto& o) { o.set_framerate(100000); }), InvalidField("framerate")},
      {"frame rate past the bound", advanced([](auto& o) { o.set_framerate(kMaxFramerate + 1); }),
       InvalidField("framerate")},
      {"16384 x 16384", advanced([](auto& o) {
         // Both sides are too large, and the error names width, so width is reported ahead of
         // height.
         o.set_width(16384);
         o.set_height(16384);
       }),
       InvalidField("width")},
      {"8192 x 8192 is too many pixels", advanced([](auto& o) {
         // Here the error names height, so a width of 8192 passes by itself. The product is
         // 67,108,864 pixels, while the accepted 7680 x 4320 below has 33,177,600.
         o.set_width(8192);
         o.set_height(8192);
       }),
       InvalidField("height")},
      {"video bit rate 1", advanced([](auto& o) { o.set_video_bitrate(1); }), InvalidField("video_bitrate")},
      {"video bit rate past the bound", advanced([](auto& o) { o.set_video_bitrate(kMaxVideoBitrate + 1); }),
       InvalidField("video_bitrate")},
      {"audio frequency 1", advanced([](auto& o) { o.set_audio_frequency(1); }), InvalidField("audio_frequency")},
      {"audio bit rate past the bound", advanced([](auto& o) { o.set_audio_bitrate(kMaxAudioBitrate + 1); }),
       InvalidField("audio_bitrate")},
      {"segment duration 2^32-1", [](auto& r) { addSegments(r).set_segment_duration(4294967295u); },
       InvalidField("segment_duration")},
      {"segment duration past the bound", [](auto& r) { addSegments(r).set_segment_duration(kMaxSegmentDuration + 1); },
       InvalidField("segment_duration")},
      {"the bounds themselves", [&](auto& r) {
         // advanced returns a function, which is called on r at once; the segment output is then
         // added to the same request. The bit rate sits at its minimum and the frame rate at its
         // maximum, so both kinds of edge count as inside the range.
         advanced([](auto& o) {
           o.set_width(7680);
           o.set_height(4320);
           o.set_framerate(kMaxFramerate);
           o.set_video_bitrate(kMinVideoBitrate);
         })(r);
         addSegments(r).set_segment_duration(kMaxSegmentDuration);
       },
       "", "",
       [](const PipelineConfig& p) {
         // Accepted edge values must arrive unchanged in the pipeline configuration, neither
         // clamped nor replaced by a default.
         EXPECT_EQ(p.video.Width, 7680);
         EXPECT_EQ(p.video.Framerate, kMaxFramerate);
         EXPECT_EQ(p.GetSegmentConfig()->SegmentDuration, kMaxSegmentDuration);
       }},
  };
  Run(webRequest(), cases);
}

TEST_F(RequestGuardTest, WebURLs) {
  // The text is captured by value, since the returned function runs after the argument is gone.
  auto url = [](std::string u) { return [u](::rpc::StartTolvarRequest& r) { r.mutable_web()->set_url(u); }; };
  auto allow = [](ServiceConfig& c) { c.allow_link_local_web_urls = true; };
  std::vector<JobCase> cases = {
      {"cloud metadata", url("http://169.254.169.254/latest/meta-data/"), InvalidField("web url")},
      {"link-local", url("https://169.254.10.20:8443/x"), InvalidField("web url")},
      {"metadata as one number", url("http://2852039166/"), InvalidField("web url")},
      {"metadata in hexadecimal", url("http://0xA9.0xFE.0xA9.0xFE/"), InvalidField("web url")},
      {"link-local IPv6", url("http://[fe80::1]/"), InvalidField("web url")},
      {"link-local IPv6 with a zone", url("http://[fe80::1%25eth0]/"), InvalidField("web url")},
      {"IPv6 metadata", url("http://[fd00:ec2::254]/"), InvalidField("web url")},
      {"IPv4-mapped link-local", url("http://[::ffff:169.254.169.254]/"), InvalidField("web url")},
      {"file scheme", url("file:///etc/passwd"), InvalidField("web url")},
      {"javascript scheme", url("javascript:alert(1)"), InvalidField("web url")},
      {"loopback stays allowed", url("http://127.0.0.1:7980/page"), "", ""},
      {"loopback IPv6 stays allowed", url("http://[::1]:7980/page"), "", ""},
      {"private networks are not link-local", url("http://10.1.2.3/page"), "", ""},
      {"an operator may allow link-local pages", url("http://169.254.169.254/"), "", "", nullptr, allow},
  };
  Run(webRequest(), cases);

  ::rpc::StartTolvarRequest room;
  room.set_tolvar_id("TV_room");
  room.mutable_room_composite()->set_room_name("demo");
  // A room composite loads its layout page from this address, so it must be refused like a web
  // url, but the error names the template base url. The request is wrong as built, hence the row
  // without a change.
  room.mutable_room_composite()->set_custom_base_url("http://169.254.169.254/");
  room.mutable_room_composite()->add_file_outputs()->set_filepath("rec/x.mp4");
  Run(room, std::vector<JobCase>{{"custom layout page on the metadata address", nullptr,
                                  InvalidField("template base url")}});
}

TEST(AddressGuardTest, Addresses) {
  struct Row {
    std::string host;
    bool refused;
  };
  for (const Row& row : std::vector<Row>{{"169.254.169.254", true},
                                         {"169.254.0.1", true},
                                         {"169.255.0.1", false},
                                         {"fe80::1", true},
                                         {"febf::1", true},
                                         {"fec0::1", false},
                                         {"fd00:ec2::254", true},
                                         {"fd00:ec2::253", false},
                                         {"::ffff:169.254.1.1", true},
                                         {"127.0.0.1", false},
                                         {"::1", false},
                                         {"localhost", false},
                                         {"192.168.1.1", false},
                                         {"", false}}) {
    EXPECT_EQ(ResolvesToRefusedAddress(row.host), row.refused) << row.host;
  }
  // Zones are not part of URLs (browsers refuse them too): no host, and the URL check refuses it.
  EXPECT_EQ(URLHost("http://[fe80::1%25eth0]:80/x"), "");
  // User information, port, path and query are cut off, and the letter case of the host is kept.
  EXPECT_EQ(URLHost("https://user:pw@Example.COM:8443/x?y"), "Example.COM");
  EXPECT_EQ(URLHost("not a url"), "");
}

}  // namespace
}  // namespace tolvar::config
