// Job configuration from start requests: one table per request kind with its main paths and every
// refusal (exact message and code), completion by the room source, URL validation, and the
// handler's YAML text rebuilding the same record as the service.
#include "config/pipeline_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/job_fixture.h"

namespace tolvar::config {
namespace {

using testing::InvalidField;
using testing::JobCase;
using testing::kTime;
using testing::kTolvarID;
using testing::kUTC;

// The auto parameter makes this a template, so one helper serves the room composite, web,
// participant and track composite messages, each of which has its own generated type but the same
// add_file_outputs method. The returned pointer belongs to the request: a caller may change the
// output through it but must not delete it or use it after the request is gone.
orvanta::EncodedFileOutput* addFile(auto* req, orvanta::EncodedFileType type, const std::string& path) {
  auto* f = req->add_file_outputs();
  f->set_file_type(type);
  f->set_filepath(path);
  return f;
}

// An empty prefix or playlist name is a legal argument, and several cases pass one to see how the
// other name fills the gap. The output is returned so a caller can chain the less common settings,
// such as the segment duration or the live playlist name, onto the call.
orvanta::SegmentedFileOutput* addSegments(auto* req, const std::string& prefix, const std::string& playlist) {
  auto* s = req->add_segment_outputs();
  s->set_filename_prefix(prefix);
  s->set_playlist_name(playlist);
  return s;
}

// The protocol is fixed to RTMP, so a case that wants another URL scheme refused only has to pass
// such a URL. An empty list still adds a stream output, one without URLs, and two cases below
// depend on that difference between no stream and a stream with nothing in it.
orvanta::StreamOutput* addStream(auto* req, std::vector<std::string> urls) {
  auto* s = req->add_stream_outputs();
  s->set_protocol(orvanta::RTMP);
  for (auto& u : urls) s->add_urls(u);
  return s;
}

::rpc::StartTolvarRequest roomCompositeRequest() {
  ::rpc::StartTolvarRequest req;
  // Base request of the room composite tests. It is valid as it stands, so a refusal in a case
  // comes from that case's own change. The file path ends in a slash on purpose: it names a
  // directory only, and the file name has to be derived from the room name and the time.
  req.set_tolvar_id(kTolvarID);
  req.set_room_id("RM_1");
  auto* rc = req.mutable_room_composite();
  rc->set_room_name("demo");
  rc->set_layout("grid");
  addFile(rc, orvanta::MP4, "recordings/");
  return req;
}

// Adds nothing to JobFixture and exists to give the tests their suite name. The members used below
// without a declaration, such as Validate, Run, CaseDir, Staging, conf_ and case_root_, are
// inherited.
class PipelineConfigTest : public testing::JobFixture {};

TEST_F(PipelineConfigTest, RoomComposite) {
  // Where a job's files go while they wait for upload: a directory of their own under the staging
  // root, named by the job ID. The check lambdas capture this string by reference, so it has to
  // outlive the Run call at the end of the test.
  const std::string staged = Staging() + "/" + kTolvarID + "/";
  // Columns are the case name, the change to the base request, the expected error text, the
  // expected error code, the check of the accepted record, and the change to the service
  // configuration. Null means no change or no check. An empty error text means the request must be
  // accepted, and rows that stop after the error text leave the remaining columns at their
  // defaults.
  std::vector<JobCase> cases = {
      {"defaults with an mp4 file", nullptr, "", "",
       [&](const PipelineConfig& p) {
         EXPECT_EQ(p.RequestType, "room_composite");
         EXPECT_EQ(p.source.SourceType, "web");
         EXPECT_TRUE(p.source.AwaitStartSignal);
         EXPECT_EQ(p.source.Layout, "grid");
         EXPECT_EQ(p.source.BaseUrl, "http://127.0.0.1:7980/");
         EXPECT_EQ(p.base.ws_url, "wss://media.example");
         // The request carries no token, so one is made from the configured API key and secret. A
         // signed JWT has three parts joined by dots, so counting two dots shows that a token was
         // built without pinning its content. The token is printed on failure because the count
         // alone would explain little.
         EXPECT_EQ(std::count(p.source.Token.begin(), p.source.Token.end(), '.'), 2) << p.source.Token;
         EXPECT_TRUE(p.audio.AudioEnabled && p.audio.AudioTranscoding && p.video.VideoEnabled &&
                     p.video.VideoDecoding && p.video.VideoEncoding);
         EXPECT_EQ(p.source.AudioInCodec, "audio/x-raw");
         EXPECT_EQ(p.source.VideoInCodec, "video/x-raw");
         EXPECT_EQ(p.audio.AudioOutCodec, "audio/aac");
         EXPECT_EQ(p.video.VideoOutCodec, "video/h264");
         EXPECT_EQ(p.video.VideoProfile, "main");
         EXPECT_EQ(p.video.Width, 1280);
         EXPECT_EQ(p.video.Height, 720);
         EXPECT_EQ(p.video.Depth, 24);
         EXPECT_EQ(p.video.Framerate, 30);
         EXPECT_EQ(p.video.VideoBitrate, 3000);
         EXPECT_EQ(p.audio.AudioBitrate, 128);
         EXPECT_EQ(p.audio.AudioFrequency, 44100);
         // Zero means no key frame interval is forced. That holds for a file alone; adding a
         // stream output changes it to 4, as a later case shows.
         EXPECT_EQ(p.video.KeyFrameInterval, 0);
         EXPECT_EQ(p.OutputCount, 1);
         EXPECT_TRUE(p.FinalizationRequired);
         auto file = p.GetFileConfig();
         // The assertion ends this lambda on a null config before the lines below dereference it.
         // It returns from the lambda only, which works because the lambda returns void.
         ASSERT_TRUE(file);
         EXPECT_EQ(file->OutputType, "video/mp4");
         // Derived name: the requested "recordings/" keeps its directory, then come the room name
         // "demo", a dash, the time and the extension of the output type.
         EXPECT_EQ(file->StorageFilepath, std::string("recordings/demo-") + kTime + ".mp4");
         // No upload destination is configured here, so the file is written directly at its final
         // place and the local path is the storage path under the case root. With an upload the
         // local path lies in the staging directory instead, as the S3 case checks.
         EXPECT_EQ(file->LocalFilepath, (case_root_ / file->StorageFilepath).string());
         EXPECT_TRUE(file->WrittenInPlace);
         EXPECT_TRUE(CaseDir("recordings"));
         EXPECT_EQ(p.Info->tolvar_id(), kTolvarID);
         EXPECT_EQ(p.Info->room_id(), "RM_1");
         EXPECT_EQ(p.Info->room_name(), "demo");
         EXPECT_EQ(p.Info->status(), orvanta::TOLVAR_STARTING);
         EXPECT_EQ(p.Info->updated_at(), 1716212701234000000LL);
         EXPECT_EQ(p.Info->room_composite().layout(), "grid");
         ASSERT_EQ(p.Info->file_results_size(), 1);
         // With a single output the result is reported twice, in the repeated file_results and in
         // the older single-result field. Jobs with more than one output leave the older field
         // unset, so the two must be checked separately.
         EXPECT_EQ(p.Info->file().filename(), file->StorageFilepath);
         // Compares addresses, not contents. The output config has to point at the entry inside
         // Info, so that what is later written through FileInfo shows up in the reported record.
         // Equal values in a separate copy would not be enough.
         EXPECT_EQ(file->FileInfo, &p.Info->file_results(0));
       }},
      {"custom base url",
       [](auto& r) { r.mutable_room_composite()->set_custom_base_url("https://layouts.example/x"); }, "", "",
       [](const PipelineConfig& p) { EXPECT_EQ(p.source.BaseUrl, "https://layouts.example/x"); }},
      {"custom base url without scheme",
       [](auto& r) { r.mutable_room_composite()->set_custom_base_url("layouts.example/x"); },
       InvalidField("template base url")},
      {"template base with ftp scheme", nullptr, InvalidField("template base url"), "invalid_argument",
       nullptr, [](ServiceConfig& c) { c.template_base = "ftp://host/"; }},
      {"audio only and video only",
       [](auto& r) {
         r.mutable_room_composite()->set_audio_only(true);
         r.mutable_room_composite()->set_video_only(true);
       },
       InvalidField("audio_only and video_only")},
      {"audio only with an open file type takes ogg and opus",
       [](auto& r) {
         // The path has no extension and the type is left open, so both must follow from the
         // tracks: without video the result is ogg with opus, and "{room_name}/{time}" becomes
         // "demo/" plus the time plus ".ogg".
         r.mutable_room_composite()->set_audio_only(true);
         r.mutable_room_composite()->mutable_file_outputs(0)->set_file_type(orvanta::DEFAULT_FILETYPE);
         r.mutable_room_composite()->mutable_file_outputs(0)->set_filepath("{room_name}/{time}");
       },
       "", "",
       [](const PipelineConfig& p) {
         EXPECT_FALSE(p.video.VideoEnabled);
         EXPECT_EQ(p.audio.AudioOutCodec, "audio/opus");
         EXPECT_EQ(p.GetFileConfig()->OutputType, "audio/ogg");
         EXPECT_EQ(p.GetFileConfig()->StorageFilepath, std::string("demo/") + kTime + ".ogg");
         EXPECT_EQ(p.Info->file().filename(), p.GetFileConfig()->StorageFilepath);
       }},
      {"audio only asking for aac with an open file type takes mp4",
       [](auto& r) {
         // The requested codec decides the container here. The same audio-only job with an open
         // type would take ogg by default, but ogg does not go with aac, so the type becomes
         // video/mp4 even though video is off.
         auto* rc = r.mutable_room_composite();
         rc->set_audio_only(true);
         rc->mutable_file_outputs(0)->set_file_type(orvanta::DEFAULT_FILETYPE);
         rc->mutable_advanced()->set_audio_codec(orvanta::AAC);
       },
       "", "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.audio.AudioOutCodec, "audio/aac");
         EXPECT_EQ(p.GetFileConfig()->OutputType, "video/mp4");
       }},
      {"video only", [](auto& r) { r.mutable_room_composite()->set_video_only(true); }, "", "",
       [](const PipelineConfig& p) {
         EXPECT_FALSE(p.audio.AudioEnabled);
         EXPECT_TRUE(p.audio.AudioOutCodec.empty());
         EXPECT_TRUE(p.video.VideoEnabled);
       }},
      {"portrait 1080p60 preset",
       [](auto& r) { r.mutable_room_composite()->set_preset(orvanta::PORTRAIT_H264_1080P_60); }, "", "",
       [](const PipelineConfig& p) {
         // The preset replaces the default 1280x720 at 30 frames and 3000 for the video bitrate.
         // Portrait swaps the sides, so the width is 1080 and the height 1920. Audio bitrate and
         // depth keep their default values.
         EXPECT_EQ(p.video.Width, 1080);
         EXPECT_EQ(p.video.Height, 1920);
         EXPECT_EQ(p.video.Framerate, 60);
         EXPECT_EQ(p.video.VideoBitrate, 6000);
         EXPECT_EQ(p.audio.AudioBitrate, 128);
         EXPECT_EQ(p.video.Depth, 24);
       }},
      {"image output on an audio-only job",
       [](auto& r) {
         // The base request already has a file that could carry audio alone, so the refusal is
         // caused by the image output, which needs video to capture from.
         r.mutable_room_composite()->set_audio_only(true);
         r.mutable_room_composite()->add_image_outputs();
       },
       InvalidField("audio_only")},
      {"images take the video size",
       [](auto& r) {
         // The image output sets no size, so it must follow the preset's 1920x1080 and not the
         // 1280x720 default. Its prefix is split at the last slash: "shots/{room_name}" gives the
         // directory "shots/" and the name prefix "demo".
         auto* rc = r.mutable_room_composite();
         rc->set_preset(orvanta::H264_1080P_30);
         rc->add_image_outputs()->set_filename_prefix("shots/{room_name}");
       },
       "", "",
       [this](const PipelineConfig& p) {
         auto images = p.GetImageConfigs();
         ASSERT_EQ(images.size(), 1u);
         EXPECT_EQ(images[0]->Width, 1920);
         EXPECT_EQ(images[0]->Height, 1080);
         EXPECT_EQ(images[0]->CaptureInterval, 10u);
         EXPECT_EQ(images[0]->StorageDir, "shots/");
         EXPECT_EQ(images[0]->ImagePrefix, "demo");
         EXPECT_EQ(images[0]->ImageExtension, ".jpeg");
         EXPECT_EQ(images[0]->OutputType, "image/jpeg");
         // Only the length of the ID is checked, since its content is not fixed by the request.
         EXPECT_EQ(images[0]->Id.size(), 12u);
         EXPECT_EQ(p.OutputCount, 2);
         EXPECT_EQ(p.Info->image_results_size(), 1);
         // A file and an image output together make two results, so the older single-result field
         // stays unset and readers have to use the repeated lists.
         EXPECT_EQ(p.Info->result_case(), orvanta::TolvarInfo::RESULT_NOT_SET);
         EXPECT_TRUE(CaseDir("shots"));
       }},
      {"room name missing", [](auto& r) { r.mutable_room_composite()->clear_room_name(); },
       InvalidField("room_name")},
      {"no token and no api secret", nullptr, InvalidField("token or api key/secret"), "invalid_argument",
       nullptr, [](ServiceConfig& c) { c.api_secret.clear(); }},
      {"request token without api key", [](auto& r) { r.set_token("tok"); }, "", "",
       [](const PipelineConfig& p) { EXPECT_EQ(p.source.Token, "tok"); },
       [](ServiceConfig& c) { c.api_key.clear(); }},
      {"no ws url", nullptr, InvalidField("ws_url"), "invalid_argument", nullptr,
       [](ServiceConfig& c) { c.ws_url.clear(); }},
      {"request ws url wins", [](auto& r) { r.set_ws_url("wss://other.example"); }, "", "",
       [](const PipelineConfig& p) { EXPECT_EQ(p.base.ws_url, "wss://other.example"); }},
      {"missing tolvar id", [](auto& r) { r.clear_tolvar_id(); }, InvalidField("tolvarID")},
      {"tolvar id with a separator", [](auto& r) { r.set_tolvar_id("../../etc"); }, InvalidField("tolvarID")},
      {"tolvar id dot dot", [](auto& r) { r.set_tolvar_id(".."); }, InvalidField("tolvarID")},
      {"tolvar id with a name token", [](auto& r) { r.set_tolvar_id("TV{track_type}_tc"); },
       InvalidField("tolvarID")},
      {"tolvar id too long", [](auto& r) { r.set_tolvar_id(std::string(300, 'a')); },
       InvalidField("tolvarID")},
      {"no output", [](auto& r) { r.mutable_room_composite()->clear_file_outputs(); },
       InvalidField("output")},
      {"two file outputs", [](auto& r) { addFile(r.mutable_room_composite(), orvanta::MP4, "b.mp4"); },
       InvalidField("multiple file outputs")},
      {"two stream outputs",
       [](auto& r) {
         // The limit is on stream outputs, not on URLs. These two are refused although each holds
         // one valid URL, while a later case puts two URLs into one output and is accepted.
         addStream(r.mutable_room_composite(), {"rtmp://h/live/a"});
         addStream(r.mutable_room_composite(), {"rtmp://h/live/b"});
       },
       InvalidField("multiple stream outputs")},
      {"two segment outputs",
       [](auto& r) {
         addSegments(r.mutable_room_composite(), "a", "a.m3u8");
         addSegments(r.mutable_room_composite(), "b", "b.m3u8");
       },
       InvalidField("multiple segmented file outputs")},
      {"only a stream without urls",
       [](auto& r) {
         // The file is removed first because a stream without URLs is refused only when nothing
         // else is produced. Beside a file the same stream is accepted, as the next case shows.
         r.mutable_room_composite()->clear_file_outputs();
         addStream(r.mutable_room_composite(), {});
       },
       InvalidField("stream url")},
      {"a stream without urls beside a file", [](auto& r) { addStream(r.mutable_room_composite(), {}); }, "",
       "",
       [](const PipelineConfig& p) {
         // The empty stream still gets its config, but it adds nothing to OutputCount, which stays
         // at 1 for the file. Its presence alone already sets the key frame interval to 4.
         ASSERT_TRUE(p.GetStreamConfig());
         EXPECT_TRUE(p.GetStreamConfig()->Urls.empty());
         EXPECT_EQ(p.OutputCount, 1);
         EXPECT_EQ(p.video.KeyFrameInterval, 4);
       }},
      {"stream urls are redacted in results",
       [](auto& r) {
         addStream(r.mutable_room_composite(), {"rtmp://host/live/streamkey123", "mux://abcdefghij"});
       },
       "", "",
       [](const PipelineConfig& p) {
         auto stream = p.GetStreamConfig();
         // The mux shorthand is expanded before it is stored, so the full rtmps address is both
         // the entry in Urls and the key in StreamInfo. Looking up the short form or the redacted
         // form would throw from at(). The url() of each entry is the redacted form: a
         // 12-character key such as streamkey123 keeps three characters at each end, giving
         // {str...123}.
         ASSERT_EQ(stream->Urls.size(), 2u);
         EXPECT_EQ(stream->Urls[1], "rtmps://global-live.mux.com:443/app/abcdefghij");
         EXPECT_EQ(stream->StreamInfo.at("rtmp://host/live/streamkey123")->url(), "rtmp://host/live/{str...123}");
         EXPECT_EQ(stream->StreamInfo.at(stream->Urls[1])->url(), "rtmps://global-live.mux.com:443/app/{abc...hij}");
         // Each URL counts as an output of its own: one file plus two URLs makes 3, though the
         // request has a single stream output.
         EXPECT_EQ(p.OutputCount, 3);
         EXPECT_EQ(p.Info->stream_results_size(), 2);
         // Info also holds a copy of the request, a second place where a stream key could be
         // reported. Searching for the whole key there catches a redaction that covers the results
         // but not this copy.
         for (const auto& url : p.Info->room_composite().stream_outputs(0).urls()) {
           EXPECT_EQ(url.find("streamkey123"), std::string::npos) << url;
         }
       }},
      {"rtmp stream with an http url",
       [](auto& r) { addStream(r.mutable_room_composite(), {"http://host/live/key"}); },
       "invalid url http://host/live/{k...y}: rtmp urls must be of format "
       "rtmp(s)://{host}(/{path})/{app}/{stream_key}( live=1)"},
      {"opus with segments",
       [](auto& r) {
         r.mutable_room_composite()->clear_file_outputs();
         r.mutable_room_composite()->mutable_advanced()->set_audio_codec(orvanta::OPUS);
         addSegments(r.mutable_room_composite(), "seg", "");
       },
       "format application/x-mpegurl incompatible with codec audio/opus"},
      {"opus with an ogg file and a stream",
       [](auto& r) {
         // The ogg file and the opus codec agree with each other, so the stream is what breaks the
         // job. It needs aac, and the error therefore names audio/aac as the codec that ogg cannot
         // hold, not the opus that was requested.
         auto* rc = r.mutable_room_composite();
         rc->set_audio_only(true);
         rc->mutable_file_outputs(0)->set_file_type(orvanta::OGG);
         rc->mutable_advanced()->set_audio_codec(orvanta::OPUS);
         addStream(rc, {"rtmp://h/live/key"});
       },
       "format audio/ogg incompatible with codec audio/aac"},
      {"legacy segments only",
       [](auto& r) {
         // Uses the single-output field in place of the repeated one. No filename prefix is given,
         // so it is taken from the playlist: "a/list.m3u8" loses its directory and extension and
         // leaves "list".
         r.mutable_room_composite()->clear_file_outputs();
         r.mutable_room_composite()->mutable_segments()->set_playlist_name("a/list.m3u8");
       },
       "", "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.Info->result_case(), orvanta::TolvarInfo::kSegments);
         EXPECT_EQ(p.Info->segments().playlist_name(), "a/list.m3u8");
         EXPECT_EQ(p.GetSegmentConfig()->SegmentPrefix, "list");
       }},
      {"legacy stream beside a repeated file keeps both",
       [](auto& r) { r.mutable_room_composite()->mutable_stream()->add_urls("rtmp://h/live/key"); }, "", "",
       [](const PipelineConfig& p) {
         // The base request fills the repeated file list and the case adds the older stream field.
         // Neither hides the other: both count, which makes two outputs, and with two the
         // single-result field is left unset.
         EXPECT_TRUE(p.GetFileConfig());
         ASSERT_TRUE(p.GetStreamConfig());
         EXPECT_EQ(p.OutputCount, 2);
         EXPECT_EQ(p.Info->result_case(), orvanta::TolvarInfo::RESULT_NOT_SET);
       }},
      {"request s3 upload is staged and redacted in the record",
       [](auto& r) {
         auto* s3 = r.mutable_room_composite()->mutable_file_outputs(0)->mutable_s3();
         s3->set_access_key("AKID");
         s3->set_secret("SECRET");
         s3->set_bucket("b");
       },
       "", "",
       [&](const PipelineConfig& p) {
         auto file = p.GetFileConfig();
         // The upload is merged from two places: credentials and bucket from the request, retry
         // count and log level from the service. std::get throws when the variant holds another
         // type, so a wrong destination also fails the case here.
         const auto& upload = std::get<TolvarS3Upload>(file->UploadConfig);
         EXPECT_EQ(upload.s3.access_key(), "AKID");
         EXPECT_EQ(upload.max_retries, 7);
         EXPECT_EQ(upload.aws_log_level, "LogDebug");
         EXPECT_EQ(file->LocalFilepath, staged + "demo-" + kTime + ".mp4");
         EXPECT_TRUE(std::filesystem::is_directory(staged));
         // The requested directory must not appear under the case root. With an upload pending,
         // "recordings/" is part of the remote name only, and the local file sits in the staging
         // directory.
         EXPECT_FALSE(CaseDir("recordings"));
         // Only the reported copy of the request is redacted. The real key must survive in
         // UploadConfig, as checked above, or the upload could not sign in; hence redaction has to
         // work on the copy and not on the values the job uses.
         const auto& reported = p.Info->room_composite().file_outputs(0).s3();
         EXPECT_EQ(reported.access_key(), "{access_key}");
         EXPECT_EQ(reported.secret(), "{secret}");
       },
       [](ServiceConfig& c) {
         c.s3.emplace();
         c.s3->max_retries = 7;
         c.s3->aws_log_level = "LogDebug";
       }},
      {"service storage is the default destination", nullptr, "", "",
       [](const PipelineConfig& p) {
         EXPECT_TRUE(std::holds_alternative<orvanta::AzureBlobUpload>(p.GetFileConfig()->UploadConfig));
       },
       [](ServiceConfig& c) { c.azure.emplace().container_name = "c"; }},
      {"room name cannot steer paths",
       [](auto& r) {
         // Values put into a path template must stay single path elements. Slashes in the room
         // name become underscores, so "../../etc/x" turns into ".._.._etc_x", and the room ID
         // ".." followed by ".mp4" becomes the plain file name "...mp4". The slashes written in
         // the template itself still separate directories.
         r.mutable_room_composite()->set_room_name("../../etc/x");
         r.mutable_room_composite()->mutable_file_outputs(0)->set_filepath("recordings/{room_name}/{room_id}.mp4");
         r.set_room_id("..");
       },
       "", "",
       [this](const PipelineConfig& p) {
         EXPECT_EQ(p.GetFileConfig()->LocalFilepath, (case_root_ / "recordings/.._.._etc_x/...mp4").string());
         EXPECT_TRUE(CaseDir("recordings/.._.._etc_x"));
       }},
      {"request path is cleaned",
       [](auto& r) { r.mutable_room_composite()->mutable_file_outputs(0)->set_filepath("a//./b/x.mp4"); }, "",
       "", [](const PipelineConfig& p) { EXPECT_EQ(p.GetFileConfig()->StorageFilepath, "a/b/x.mp4"); }},
  };
  // The cases count on starting from an unchanged base request each time: one clears the room
  // name, for example, and later ones need it again.
  Run(roomCompositeRequest(), cases);
}

TEST_F(PipelineConfigTest, RoomCompositeKeyFramesAndSegments) {
  // Interval and duration are the request's values, zero meaning not given. The want fields are
  // what the accepted record must hold after the two have been reconciled.
  struct Row {
    double interval;
    uint32_t duration;
    bool stream;
    int64_t want_duration;
    double want_interval;
  };
  // With a stream, a segment may not be longer than the key frame interval. An interval of 0
  // counts as 4; 2.7 is cut to 2 whole seconds; 0.4 would be cut to 0 and is raised to 1; 8 leaves
  // the requested 6 alone because it is already shorter. Without a stream an interval of 2 does
  // not shorten the 6 seconds. In every row the interval ends at 0, since segments are among the
  // outputs.
  for (const Row& row : std::vector<Row>{{0, 0, true, 4, 0},
                                         {2.7, 6, true, 2, 0},
                                         {0.4, 6, true, 1, 0},
                                         {8, 6, true, 6, 0},
                                         {2, 6, false, 6, 0}}) {
    SCOPED_TRACE(row.interval);
    auto req = roomCompositeRequest();
    auto* rc = req.mutable_room_composite();
    rc->clear_file_outputs();
    rc->mutable_advanced()->set_key_frame_interval(row.interval);
    addSegments(rc, "seg", "")->set_segment_duration(row.duration);
    if (row.stream) addStream(rc, {"rtmp://h/live/key"});
    auto p = Validate(req);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->GetSegmentConfig()->SegmentDuration, row.want_duration);
    EXPECT_EQ(p->video.KeyFrameInterval, row.want_interval);
  }
}

TEST_F(PipelineConfigTest, AdvancedOptions) {
  // The set function fills the options and field names the one the error must report. The check
  // function is called for accepted rows only, so refused rows leave it empty; calling it for them
  // would throw bad_function_call.
  struct Row {
    std::string name;
    std::function<void(orvanta::EncodingOptions&)> set;
    std::string field;  // empty: accepted
    std::function<void(const PipelineConfig&)> check;
  };
  // NaN compares false with everything, so a range check written only as "less than zero" or
  // "greater than the limit" would let it through. It needs a row of its own beside the negative
  // interval.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Refused values are chosen to hit one rule at a time. Width 16386 is even, so only the upper
  // limit can reject it, while 1281 lies between accepted widths and fails for being odd. An audio
  // bitrate of 2147484 times 1000 is 2147484000 bits per second, just over the 32-bit limit of
  // 2147483647. A key frame interval of 1e9 seconds at 30 frames per second is a distance of 3e10
  // frames, also beyond 32 bits.
  std::vector<Row> rows = {
      {"width 15", [](auto& o) { o.set_width(15); }, "width"},
      {"width 1281", [](auto& o) { o.set_width(1281); }, "width"},
      {"negative width", [](auto& o) { o.set_width(-5); }, "width"},
      {"width past the encoder", [](auto& o) { o.set_width(16386); }, "width"},
      {"height 17", [](auto& o) { o.set_height(17); }, "height"},
      {"negative height", [](auto& o) { o.set_height(-2); }, "height"},
      {"depth 32", [](auto& o) { o.set_depth(32); }, "depth"},
      {"negative framerate", [](auto& o) { o.set_framerate(-1); }, "framerate"},
      {"negative video bitrate", [](auto& o) { o.set_video_bitrate(-1); }, "video_bitrate"},
      {"video bitrate past the encoder", [](auto& o) { o.set_video_bitrate(2048001); }, "video_bitrate"},
      {"negative audio bitrate", [](auto& o) { o.set_audio_bitrate(-1); }, "audio_bitrate"},
      {"audio bitrate overflowing bits per second", [](auto& o) { o.set_audio_bitrate(2147484); }, "audio_bitrate"},
      {"opus bitrate past the encoder",
       [](auto& o) {
         // The codec is set in the same row so that the bitrate is judged by the limit for opus
         // and not by that for the default aac.
         o.set_audio_codec(orvanta::OPUS);
         o.set_audio_bitrate(700);
       },
       "audio_bitrate"},
      {"negative audio frequency", [](auto& o) { o.set_audio_frequency(-1); }, "audio_frequency"},
      {"aac at an odd sample rate", [](auto& o) { o.set_audio_frequency(12345); }, "audio_frequency"},
      {"negative key frame interval", [](auto& o) { o.set_key_frame_interval(-1); }, "key_frame_interval"},
      {"NaN key frame interval", [nan](auto& o) { o.set_key_frame_interval(nan); }, "key_frame_interval"},
      {"key frame distance past the encoder", [](auto& o) { o.set_key_frame_interval(1e9); }, "key_frame_interval"},
      {"all set",
       [](auto& o) {
         // Every value differs from its default, so an option that is ignored shows up in the
         // check. The base request has only a file, which is why the key frame interval of 2 can
         // be kept; segments would reset it to 0.
         o.set_width(1920);
         o.set_height(1080);
         o.set_depth(16);
         o.set_framerate(25);
         o.set_audio_bitrate(96);
         o.set_audio_frequency(48000);
         o.set_video_bitrate(5000);
         o.set_key_frame_interval(2);
         o.set_video_codec(orvanta::H264_HIGH);
       },
       "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.video.Width, 1920);
         EXPECT_EQ(p.video.Height, 1080);
         EXPECT_EQ(p.video.Depth, 16);
         EXPECT_EQ(p.video.Framerate, 25);
         EXPECT_EQ(p.audio.AudioBitrate, 96);
         EXPECT_EQ(p.audio.AudioFrequency, 48000);
         EXPECT_EQ(p.video.VideoBitrate, 5000);
         EXPECT_EQ(p.video.KeyFrameInterval, 2);
         EXPECT_EQ(p.video.VideoProfile, "high");
       }},
      {"zeros keep the defaults", [](auto&) {}, "",
       [](const PipelineConfig& p) {
         // The row's setter does nothing, but the loop has already created the options message
         // through mutable_advanced. The request therefore carries an options message full of
         // zeros, and each zero must be read as "not given" and not as a value.
         EXPECT_EQ(p.video.Width, 1280);
         EXPECT_EQ(p.video.Depth, 24);
         EXPECT_EQ(p.audio.AudioFrequency, 44100);
       }},
      {"baseline profile", [](auto& o) { o.set_video_codec(orvanta::H264_BASELINE); }, "",
       [](const PipelineConfig& p) { EXPECT_EQ(p.video.VideoProfile, "baseline"); }},
      {"vp8 encodes h264", [](auto& o) { o.set_video_codec(orvanta::VP8); }, "",
       [](const PipelineConfig& p) { EXPECT_EQ(p.video.VideoOutCodec, "video/h264"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh request for each row keeps one row's options from leaking into the next.
    auto req = roomCompositeRequest();
    row.set(*req.mutable_room_composite()->mutable_advanced());
    auto p = Validate(req);
    if (!row.field.empty()) {
      // This assertion has to come before error() is read, since there is no error in an accepted
      // result. It also leaves the whole test, so the rows after a wrongly accepted one are not
      // run.
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), InvalidField(row.field));
      EXPECT_EQ(p.error().code(), "invalid_argument");
      // A refused row ends here. Going on would dereference a result that holds no record.
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    row.check(*p);
  }
}

::rpc::StartTolvarRequest webRequest() {
  ::rpc::StartTolvarRequest req;
  // Base request of the web tests. The empty file path leaves the whole name to be derived, and
  // with no room to name it after, the result is "web-" plus the time plus ".mp4".
  req.set_tolvar_id(kTolvarID);
  auto* web = req.mutable_web();
  web->set_url("https://example.com/page");
  addFile(web, orvanta::MP4, "");
  return req;
}

TEST_F(PipelineConfigTest, Web) {
  std::vector<JobCase> cases = {
      {"defaults, no token needed", nullptr, "", "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.RequestType, "web");
         EXPECT_EQ(p.source.SourceType, "web");
         EXPECT_FALSE(p.source.AwaitStartSignal);
         EXPECT_EQ(p.source.WebUrl, "https://example.com/page");
         EXPECT_TRUE(p.source.Token.empty());
         EXPECT_TRUE(p.Info->room_name().empty());
         EXPECT_EQ(p.Info->web().url(), "https://example.com/page");
         EXPECT_EQ(p.GetFileConfig()->StorageFilepath, std::string("web-") + kTime + ".mp4");
       },
       [](ServiceConfig& c) {
         // Clearing the key, the secret and the server URL shows that a plain page needs none of
         // them. For a room composite, a missing secret or server URL is an error.
         c.api_key.clear();
         c.api_secret.clear();
         c.ws_url.clear();
       }},
      {"await start signal", [](auto& r) { r.mutable_web()->set_await_start_signal(true); }, "", "",
       [](const PipelineConfig& p) { EXPECT_TRUE(p.source.AwaitStartSignal); }},
      {"ftp url", [](auto& r) { r.mutable_web()->set_url("ftp://example.com/x"); }, InvalidField("web url")},
      {"unparsable url", [](auto& r) { r.mutable_web()->set_url("http://[::1"); }, InvalidField("web url")},
      {"url past the length bound",
       [](auto& r) { r.mutable_web()->set_url("https://example.com/?" + std::string(kMaxUrlLength, 'x')); },
       InvalidField("web url")},
      {"more image outputs than the bound",
       [](auto& r) {
         // The comparison is "less than or equal", so the loop adds exactly one output more than
         // the bound allows.
         for (size_t i = 0; i <= kMaxImageOutputs; ++i) r.mutable_web()->add_image_outputs();
       },
       InvalidField("image outputs")},
      {"more stream urls than the bound",
       [](auto& r) {
         auto* stream = r.mutable_web()->add_stream_outputs();
         // Again one more than the bound. The number at the end makes each URL distinct and
         // otherwise valid, so only the count can be the reason for the refusal.
         for (size_t i = 0; i <= kMaxStreamUrls; ++i) stream->add_urls("rtmp://host/live/key" + std::to_string(i));
       },
       InvalidField("stream urls")},
      {"audio only and video only",
       [](auto& r) {
         r.mutable_web()->set_audio_only(true);
         r.mutable_web()->set_video_only(true);
       },
       InvalidField("audio_only and video_only")},
      {"room tokens are not available",
       [](auto& r) { r.mutable_web()->mutable_file_outputs(0)->set_filepath("{room_name}/{utc}.mp4"); }, "", "",
       [](const PipelineConfig& p) {
         // A web job has no room, so {room_name} is left in the path as literal text and is not
         // replaced by an empty string. {utc} does not depend on a room and is filled in as usual.
         EXPECT_EQ(p.GetFileConfig()->StorageFilepath, std::string("{room_name}/") + kUTC + ".mp4");
       }},
      {"segments with images",
       [](auto& r) {
         auto* web = r.mutable_web();
         web->clear_file_outputs();
         addSegments(web, "a/seg", "a/list.m3u8")->set_live_playlist_name("a/live.m3u8");
         // Only the width is set. The two sides fall back separately, so the height still comes
         // from the video's 720 and the aspect ratio is not kept.
         web->add_image_outputs()->set_width(320);
       },
       "", "",
       [](const PipelineConfig& p) {
         auto seg = p.GetSegmentConfig();
         // The playlist path "a/list.m3u8" supplies the directory for the whole output. The other
         // names lose the same "a/", which leaves "live.m3u8" and "seg", while the reported names
         // below keep the full path.
         EXPECT_EQ(seg->StorageDir, "a/");
         EXPECT_EQ(seg->PlaylistFilename, "list.m3u8");
         EXPECT_EQ(seg->LivePlaylistFilename, "live.m3u8");
         EXPECT_EQ(seg->SegmentPrefix, "seg");
         EXPECT_EQ(seg->SegmentDuration, 4);
         EXPECT_EQ(p.Info->segment_results(0).live_playlist_name(), "a/live.m3u8");
         auto image = p.GetImageConfigs().at(0);
         EXPECT_EQ(image->Width, 320);
         EXPECT_EQ(image->Height, 720);
         EXPECT_EQ(image->ImagePrefix, std::string("web-") + kTime);
         EXPECT_EQ(p.Info->result_case(), orvanta::TolvarInfo::RESULT_NOT_SET);
       }},
      {"live playlist in another directory",
       [](auto& r) {
         r.mutable_web()->clear_file_outputs();
         // All playlists of one output share a storage directory, so "a/x" and "b/y" cannot go
         // together even though the names themselves are valid.
         addSegments(r.mutable_web(), "", "a/x")->set_live_playlist_name("b/y");
       },
       InvalidField("live_playlist_name must be in same directory as playlist_name")},
      {"live playlist named like the playlist",
       [](auto& r) {
         r.mutable_web()->clear_file_outputs();
         // "x" and "x.m3u8" differ as written but name the same file once the missing extension is
         // added. The comparison therefore has to be made on the completed names.
         addSegments(r.mutable_web(), "", "x")->set_live_playlist_name("x.m3u8");
       },
       InvalidField("live_playlist_name cannot be identical to playlist_name")},
      {"image codec out of range",
       [](auto& r) { r.mutable_web()->add_image_outputs()->set_image_codec(static_cast<orvanta::ImageCodec>(5)); },
       "no supported codec is compatible with all outputs"},
      {"negative image width", [](auto& r) { r.mutable_web()->add_image_outputs()->set_width(-1); },
       InvalidField("width")},
      {"image height past the encoder", [](auto& r) { r.mutable_web()->add_image_outputs()->set_height(70000); },
       InvalidField("height")},
      {"capture interval past the caps", [](auto& r) {
         // 3000000000 fits the unsigned request field but is larger than 2147483647, so it would
         // turn negative where a signed 32-bit value is needed.
         r.mutable_web()->add_image_outputs()->set_capture_interval(3000000000u);
       }, InvalidField("capture_interval")},
  };
  Run(webRequest(), cases);
}

::rpc::StartTolvarRequest participantRequest() {
  ::rpc::StartTolvarRequest req;
  req.set_tolvar_id(kTolvarID);
  auto* p = req.mutable_participant();
  p->set_room_name("demo");
  p->set_identity("alice");
  // The identity token is used in both a file name and a directory, so that completion by the room
  // source is tested in both positions.
  addFile(p, orvanta::MP4, "rec/{publisher_identity}.mp4");
  addSegments(p, "hls/{publisher_identity}/seg", "hls/{publisher_identity}/list");
  return req;
}

TEST_F(PipelineConfigTest, Participant) {
  std::vector<JobCase> cases = {
      {"defaults", nullptr, "", "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.RequestType, "participant");
         // Tracks are received directly here, not through a rendered page. That is why the
         // incoming audio codec is still empty: it depends on the published track, whereas a room
         // composite knows from the start that it gets raw audio.
         EXPECT_EQ(p.source.SourceType, "sdk");
         EXPECT_EQ(p.source.Identity, "alice");
         EXPECT_TRUE(p.audio.AudioEnabled && p.audio.AudioTranscoding && p.video.VideoEnabled && p.video.VideoDecoding);
         EXPECT_TRUE(p.source.AudioInCodec.empty());
         EXPECT_EQ(p.OutputCount, 2);
         EXPECT_EQ(p.Info->participant().identity(), "alice");
       }},
      {"identity missing", [](auto& r) { r.mutable_participant()->clear_identity(); }, InvalidField("identity")},
      {"room name missing", [](auto& r) { r.mutable_participant()->clear_room_name(); }, InvalidField("room_name")},
      {"no token and no key", nullptr, InvalidField("token or api key/secret"), "invalid_argument", nullptr,
       [](ServiceConfig& c) { c.api_key.clear(); }},
      {"images wait for the track size", [](auto& r) { r.mutable_participant()->add_image_outputs(); }, "", "",
       [](const PipelineConfig& p) {
         // Zero marks a size that is still open. The default video size must not be filled in
         // here, because the picture takes its size from the track once that is known.
         EXPECT_EQ(p.GetImageConfigs().at(0)->Width, 0);
         EXPECT_EQ(p.GetImageConfigs().at(0)->Height, 0);
       }},
  };
  Run(participantRequest(), cases);
}

TEST_F(PipelineConfigTest, ParticipantCompletedByRoomSource) {
  auto req = participantRequest();
  req.mutable_participant()->add_image_outputs()->set_filename_prefix("img/{publisher_identity}/");
  // Completion takes two steps in a fixed order. Validate builds the record with its path tokens,
  // then UpdateInfoFromSDK replaces the tokens and fills in the track's size, which the test
  // passes as 640 by 480.
  auto p = Validate(req);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(p->UpdateInfoFromSDK("alice", {{"{publisher_identity}", "alice"}, {"{track_id}", "TR_1"}}, 640, 480).ok());
  EXPECT_EQ(p->GetFileConfig()->StorageFilepath, "rec/alice.mp4");
  // The reported name must change together with the config's path. Updating only one would leave
  // the record pointing at a file that was never written under that name.
  EXPECT_EQ(p->Info->file_results(0).filename(), "rec/alice.mp4");
  auto seg = p->GetSegmentConfig();
  EXPECT_EQ(seg->StorageDir, "hls/alice/");
  EXPECT_EQ(seg->LocalDir, dir_.str() + "/hls/alice/");
  EXPECT_EQ(seg->SegmentPrefix, "seg");
  EXPECT_EQ(p->Info->segment_results(0).playlist_name(), "hls/alice/list.m3u8");
  // The directories must exist under their final names after the update, because the identity is
  // part of the path.
  EXPECT_TRUE(IsDir("hls/alice"));
  auto image = p->GetImageConfigs().at(0);
  EXPECT_EQ(image->StorageDir, "img/alice/");
  EXPECT_EQ(image->Width, 640);
  EXPECT_EQ(image->Height, 480);
  EXPECT_TRUE(IsDir("img/alice"));

  // An identity with separators stays one path element.
  auto q = Validate(participantRequest());
  ASSERT_TRUE(q.ok());
  // The path is built from the replacement map and not from the first argument: "../../root"
  // appears as ".._.._root", and "../x" does not appear at all. The job has no image output, so a
  // size of 0 by 0 is enough.
  ASSERT_TRUE(q->UpdateInfoFromSDK("../x", {{"{publisher_identity}", "../../root"}}, 0, 0).ok());
  EXPECT_EQ(q->GetFileConfig()->LocalFilepath, dir_.str() + "/rec/.._.._root.mp4");
  EXPECT_EQ(q->GetSegmentConfig()->StorageDir, "hls/.._.._root/");
}

::rpc::StartTolvarRequest trackCompositeRequest() {
  ::rpc::StartTolvarRequest req;
  req.set_tolvar_id(kTolvarID);
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("demo");
  tc->set_audio_track_id("TR_audio");
  tc->set_video_track_id("TR_video");
  // Type and extension are both left open, so the cases can watch them follow from which of the
  // two track IDs is present.
  addFile(tc, orvanta::DEFAULT_FILETYPE, "tracks/{room_name}");
  return req;
}

TEST_F(PipelineConfigTest, TrackComposite) {
  std::vector<JobCase> cases = {
      {"audio and video", nullptr, "", "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.RequestType, "track_composite");
         EXPECT_EQ(p.source.AudioTrackID, "TR_audio");
         EXPECT_EQ(p.source.VideoTrackID, "TR_video");
         EXPECT_EQ(p.GetFileConfig()->OutputType, "video/mp4");
         EXPECT_EQ(p.GetFileConfig()->StorageFilepath, "tracks/demo.mp4");
       }},
      {"video only", [](auto& r) { r.mutable_track_composite()->clear_audio_track_id(); }, "", "",
       [](const PipelineConfig& p) {
         // A missing track ID is what turns that medium off; the request has no separate flag for
         // it. Clearing the video ID instead leaves audio alone, and the open file type then
         // becomes ogg.
         EXPECT_FALSE(p.audio.AudioEnabled);
         EXPECT_FALSE(p.audio.AudioTranscoding);
         EXPECT_TRUE(p.video.VideoEnabled && p.video.VideoDecoding);
       }},
      {"audio only takes ogg", [](auto& r) { r.mutable_track_composite()->clear_video_track_id(); }, "", "",
       [](const PipelineConfig& p) {
         EXPECT_FALSE(p.video.VideoEnabled);
         EXPECT_EQ(p.GetFileConfig()->StorageFilepath, "tracks/demo.ogg");
       }},
      {"no track",
       [](auto& r) {
         r.mutable_track_composite()->clear_audio_track_id();
         r.mutable_track_composite()->clear_video_track_id();
       },
       InvalidField("audio_track_id or video_track_id")},
      {"legacy file", [](auto& r) {
         // The repeated list is emptied so that the older field is the only output. ".final" is
         // not an extension the file type knows, so ".mp4" is appended and the given name is kept
         // whole.
         r.mutable_track_composite()->clear_file_outputs();
         r.mutable_track_composite()->mutable_file()->set_filepath("old.final");
         r.mutable_track_composite()->mutable_file()->set_file_type(orvanta::MP4);
       }, "", "", [](const PipelineConfig& p) {
         EXPECT_EQ(p.Info->file().filename(), "old.final.mp4");
       }},
      {"room name missing", [](auto& r) { r.mutable_track_composite()->clear_room_name(); },
       InvalidField("room_name")},
  };
  Run(trackCompositeRequest(), cases);
}

::rpc::StartTolvarRequest trackRequest() {
  ::rpc::StartTolvarRequest req;
  req.set_tolvar_id(kTolvarID);
  auto* t = req.mutable_track();
  t->set_room_name("demo");
  t->set_track_id("TR_1");
  // The path has no extension and the request has no file type, so the name cannot be finished
  // until the track's codec is known.
  t->mutable_file()->set_filepath("tracks/{room_name}-{track_id}");
  return req;
}

TEST_F(PipelineConfigTest, Track) {
  std::vector<JobCase> cases = {
      {"file waits for the codec", nullptr, "", "",
       [](const PipelineConfig& p) {
         EXPECT_EQ(p.RequestType, "track");
         EXPECT_EQ(p.source.TrackID, "TR_1");
         auto file = p.GetFileConfig();
         // An empty output type means the container is still undecided. The path is half finished
         // for the same reason: {room_name} is already replaced, while {track_id} stays as a token
         // although the request names the track, and no extension has been added.
         EXPECT_TRUE(file->OutputType.empty());
         EXPECT_EQ(file->StorageFilepath, "tracks/demo-{track_id}");
         EXPECT_TRUE(p.audio.AudioOutCodec.empty());
         EXPECT_EQ(p.OutputCount, 1);
         EXPECT_EQ(p.Info->result_case(), orvanta::TolvarInfo::kFile);
       }},
      {"websocket", [](auto& r) { r.mutable_track()->set_websocket_url("ws://127.0.0.1:9/audio"); }, "", "",
       [](const PipelineConfig& p) {
         auto ws = p.GetWebsocketConfig();
         ASSERT_TRUE(ws);
         EXPECT_EQ(ws->OutputType, "audio/x-raw");
         EXPECT_EQ(ws->Urls, std::vector<std::string>{"ws://127.0.0.1:9/audio"});
         EXPECT_EQ(p.audio.AudioOutCodec, "audio/x-raw");
         // Raw audio is sent on as it arrives and leaves nothing to complete afterwards, unlike
         // the file jobs, where finalization is required.
         EXPECT_FALSE(p.FinalizationRequired);
         EXPECT_EQ(p.Info->stream().info(0).url(), "ws://127.0.0.1:9/audio");
       }},
      {"websocket with an http url", [](auto& r) { r.mutable_track()->set_websocket_url("http://h/x"); },
       "invalid url http://h/x: invalid scheme"},
      {"no output", [](auto& r) { r.mutable_track()->clear_output(); }, InvalidField("output")},
      {"track id missing", [](auto& r) { r.mutable_track()->clear_track_id(); }, InvalidField("track_id")},
      {"room name missing", [](auto& r) { r.mutable_track()->clear_room_name(); }, InvalidField("room_name")},
      {"no request at all", [](auto& r) { r.clear_request(); }, InvalidField("request")},
  };
  Run(trackRequest(), cases);
}

TEST_F(PipelineConfigTest, TrackCompletedByRoomSource) {
  auto p = Validate(trackRequest());
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto file = p->GetFileConfig();
  // Stands in for the room source, which learns the codec. It has to happen before the update,
  // because the ".webm" extension is derived from the output type. The assignment also relies on
  // GetFileConfig returning the job's own config and not a copy.
  file->OutputType = types::TrackOutputTypes().at("video/vp8");
  ASSERT_TRUE(p->UpdateInfoFromSDK("TR_1", {{"{track_id}", "TR_1"}, {"{track_type}", "video"}}, 0, 0).ok());
  // Read through the pointer taken before the update, so this also shows that the config was
  // changed in place and not replaced.
  EXPECT_EQ(file->StorageFilepath, "tracks/demo-TR_1.webm");
  EXPECT_EQ(p->Info->file().filename(), "tracks/demo-TR_1.webm");
  EXPECT_TRUE(IsDir("tracks"));
}

TEST_F(PipelineConfigTest, ValidateUrl) {
  // The type column selects the rules the URL is judged by. Refused rows leave both want columns
  // empty, and an empty error column marks a row that must be accepted.
  struct Row {
    std::string url, type, want_url, want_redacted, error;
  };
  const std::string rtmp_format =
      "rtmp urls must be of format rtmp(s)://{host}(/{path})/{app}/{stream_key}( live=1)";
  // The longer the key, the more of it stays readable: three characters at each end for 10 or 12,
  // two for 6 or 8, one for 3 or 5, and none for 1 or 2. The " live=1" suffix is not part of the
  // key and stays outside the braces. In the row with \x01 the escape ends before the "s", which
  // is not a hex digit, so the host contains one control character.
  for (const Row& row : std::vector<Row>{
           {"rtmp://host/live/abcdefghij", "rtmp", "rtmp://host/live/abcdefghij", "rtmp://host/live/{abc...hij}"},
           {"rtmp://host/live/abcdefgh", "rtmp", "rtmp://host/live/abcdefgh", "rtmp://host/live/{ab...gh}"},
           {"rtmp://host/live/abcde", "rtmp", "rtmp://host/live/abcde", "rtmp://host/live/{a...e}"},
           {"rtmp://host/live/ab", "rtmp", "rtmp://host/live/ab", "rtmp://host/live/{...}"},
           {"rtmps://a/b/c/key live=1", "rtmp", "rtmps://a/b/c/key live=1", "rtmps://a/b/c/{k...y} live=1"},
           {"mux://stream", "rtmp", "rtmps://global-live.mux.com:443/app/stream",
            "rtmps://global-live.mux.com:443/app/{st...am}"},
           // A refused URL is named in its redacted form: without an app part the key is still there.
           {"rtmp://host/streamkey123", "rtmp", "", "", "invalid url rtmp://host/{str...123}: " + rtmp_format},
           {"rtmp://ho\x01st/a/b", "rtmp", "", "", "invalid url rtmp://ho\x01st/a/{...}: invalid control character in URL"},
           {"wss://h/x", "audio/x-raw", "wss://h/x", "wss://h/x"},
           {"wss://h/x?token=abcdefghij", "audio/x-raw", "wss://h/x?token=abcdefghij", "wss://h/x?token={abc...hij}"},
           {"rtmp://h/a/b?t=abcdefghij", "audio/x-raw", "", "", "invalid url rtmp://h/a/b?t={abc...hij}: invalid scheme"},
           {"wss://h/x", "video/mp4", "", "", InvalidField("stream output type")},
           {"rtmp://host/live/" + std::string(kMaxUrlLength, 'k'), "rtmp", "", "", InvalidField("url")},
       }) {
    SCOPED_TRACE(row.url);
    auto got = ValidateUrl(row.url, row.type);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), row.error);
      EXPECT_EQ(got.error().code(), "invalid_argument");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The two results have different uses: url keeps the full key and is what the stream connects
    // to, redacted is the form for records and messages. Swapping them would either break the
    // connection or expose the key.
    EXPECT_EQ(got->url, row.want_url);
    EXPECT_EQ(got->redacted, row.want_redacted);
  }
}

// The service writes its shared configuration as the handler's YAML text; the handler's record
// built from that text equals the one the service validated.
TEST_F(PipelineConfigTest, HandlerYAMLRebuildsTheSameConfig) {
  // Settings from several sections are moved away from their usual values before anything is
  // validated. If one were dropped on the way through the text, both sides would differ, whereas a
  // lost default could go unnoticed.
  conf_.s3.emplace();
  conf_.s3->bucket = "bucket";
  conf_.s3->max_retries = 5;
  conf_.backup_storage = "/backup";
  conf_.session_limits.file_output_max_duration = std::chrono::hours(1);
  conf_.debug.log_keyframes = true;
  conf_.enable_chrome_sandbox = true;

  auto req = roomCompositeRequest();
  // File, segments and stream together, so that each kind of output config is rebuilt and
  // compared.
  addSegments(req.mutable_room_composite(), "hls/seg", "hls/{room_name}");
  addStream(req.mutable_room_composite(), {"rtmp://host/live/key"});
  auto service_side = Validate(req);
  ASSERT_TRUE(service_side.ok()) << service_side.error().text();

  // The handler ID and temporary directory are passed beside the shared configuration because they
  // belong to one handler and not to the service.
  const std::string yaml = BaseConfigToYAML(conf_, "TVH_handler", "/tmp/TVH_handler");
  auto handler_side = NewPipelineConfig(yaml, req, Env());
  ASSERT_TRUE(handler_side.ok()) << handler_side.error().text();
  const PipelineConfig& a = *service_side;
  const PipelineConfig& b = *handler_side;

  EXPECT_EQ(b.HandlerID, "TVH_handler");
  EXPECT_EQ(b.TmpDir, "/tmp/TVH_handler");
  // Both sides are written with the same placeholder ID and directory, so the handler's own values
  // drop out and only the shared settings are compared. Comparing the text covers every setting
  // that is written, without naming each one here.
  EXPECT_EQ(BaseConfigToYAML(a.base, "h", "t"), BaseConfigToYAML(b.base, "h", "t"));
  // Equal bytes cover the whole reported record, including the update time and the file name with
  // the time in it. Both builds therefore have to see the same time.
  EXPECT_EQ(a.Info->SerializeAsString(), b.Info->SerializeAsString());
  EXPECT_EQ(a.RequestType, b.RequestType);
  // Each side makes its own token, since the request has none. They are equal only when key,
  // secret, claims and time agree, so this also shows that the credentials came through the text
  // intact.
  EXPECT_EQ(a.source.Token, b.source.Token);
  EXPECT_EQ(a.source.BaseUrl, b.source.BaseUrl);
  EXPECT_EQ(a.audio.AudioOutCodec, b.audio.AudioOutCodec);
  EXPECT_EQ(a.video.VideoOutCodec, b.video.VideoOutCodec);
  EXPECT_EQ(a.video.KeyFrameInterval, b.video.KeyFrameInterval);
  EXPECT_EQ(a.OutputCount, b.OutputCount);
  EXPECT_EQ(a.GetFileConfig()->LocalFilepath, b.GetFileConfig()->LocalFilepath);
  // The bucket was set only in the service configuration, so finding it here shows that the
  // default storage reached the handler through the text.
  EXPECT_EQ(std::get<TolvarS3Upload>(a.GetFileConfig()->UploadConfig).s3.bucket(),
            std::get<TolvarS3Upload>(b.GetFileConfig()->UploadConfig).s3.bucket());
  EXPECT_EQ(a.GetSegmentConfig()->PlaylistFilename, b.GetSegmentConfig()->PlaylistFilename);
  EXPECT_EQ(a.GetSegmentConfig()->SegmentPrefix, b.GetSegmentConfig()->SegmentPrefix);
  EXPECT_EQ(a.GetStreamConfig()->Urls, b.GetStreamConfig()->Urls);

  // The open bracket makes this invalid YAML, so parsing itself has to fail, before the request is
  // looked at.
  auto broken = NewPipelineConfig("backup_storage: [unclosed", req, Env());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code(), "invalid_argument");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The remainder of the message is not pinned, and the full text is printed if the check
  // fails.
  EXPECT_EQ(broken.error().message().rfind("could not parse config", 0), 0u) << broken.error().text();
}

}  // namespace
}  // namespace tolvar::config
