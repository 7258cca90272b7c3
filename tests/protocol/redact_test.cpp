// Redaction of credentials and stream keys, and the request/output kind names.
#include "protocol/redact.h"

#include <gtest/gtest.h>

#include "protocol/request_types.h"

namespace tolvar::protocol {
namespace {

TEST(RedactIdentifier, KeepsFewerCharactersOfShorterTexts) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"abcdefghij", "{abc...hij}"}, {"abcdefghi", "{abc...ghi}"}, {"abcdefgh", "{ab...gh}"}, {"abcdef", "{ab...ef}"},
      {"abcde", "{a...e}"},          {"abc", "{a...c}"},           {"ab", "{...}"},         {"", "{...}"},
      // Code points, not bytes: the result stays valid UTF-8.
      {"\xc3\xa9\xc3\xa9\xc3\xa9xyz\xc3\xa8\xc3\xa8\xc3\xa8", "{\xc3\xa9\xc3\xa9\xc3\xa9...\xc3\xa8\xc3\xa8\xc3\xa8}"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "{\xe2\x82\xac...\xe2\x82\xac}"},
  };
  for (const auto& r : rows) EXPECT_EQ(RedactIdentifier(r.in), r.out) << r.in;
}

TEST(RedactStreamUrl, RedactsKeysOfEveryAcceptedForm) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"rtmp://host/live/streamkey123", "rtmp://host/live/{str...123}"},
      {"rtmps://a/b/c/key live=1", "rtmps://a/b/c/{k...y} live=1"},
      {"rtmp://host:1935/path/to/app/abcdef", "rtmp://host:1935/path/to/app/{ab...ef}"},
      {"rtmp://host/app/", "rtmp://host/app/{...}"},
      {"rtmp://host/key", "rtmp://host/key"},  // no application part: not a stream URL
      {"https://host/app/key", "https://host/app/key"},
      {"RTMP://host/live/streamkey123", "RTMP://host/live/{str...123}"},
      {"mux://abcdefghij", "mux://{abc...hij}"},
      {"rtmp://user:hunter22@host/live/key123", "rtmp://user:{password}@host/live/{ke...23}"},
      {"rtmp://user@host/live/key123", "rtmp://user@host/live/{ke...23}"},
      {"rtmp://user:pw@host/key", "rtmp://user:{password}@host/key"},
  };
  for (const auto& r : rows) EXPECT_EQ(RedactStreamUrl(r.in), r.out) << r.in;
}

// Any URL in an error or a log: passwords, query values, fragments and (for stream URLs) the last
// path element are reduced; text that does not parse is still handled.
TEST(RedactUrl, ReducesEveryPlaceACredentialSits) {
  struct Row {
    std::string_view in;
    bool key_in_path;
    std::string_view out;
  } rows[] = {
      {"rtmp://host/streamkey123", true, "rtmp://host/{str...123}"},
      {"rtmp://host/", true, "rtmp://host/"},
      {"rtmp://host", true, "rtmp://host"},
      {"mux://streamkey123", true, "mux://{str...123}"},
      {"rtmp://u:pw@host/key123", true, "rtmp://u:{password}@host/{ke...23}"},
      {"wss://host/audio?token=abcdefghij&room=x", false, "wss://host/audio?token={abc...hij}&room={...}"},
      {"wss://host/audio?secretvalue&=&a=", false, "wss://host/audio?{sec...lue}&=&a="},
      {"https://host/p#access_token=abcdefghij", false, "https://host/p#{acc...hij}"},
      {"https://host/a/b", false, "https://host/a/b"},
      {"not a url at all", false, "{not...all}"},
      {"", false, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(RedactUrl(r.in, r.key_in_path), r.out) << r.in;
}

TEST(RedactedStartRequest, WebSocketAndServerURLsLoseTheirTokens) {
  rpc::StartTolvarRequest req;
  req.set_ws_url("wss://media.example?access_token=abcdefghij");
  req.mutable_track()->set_websocket_url("wss://sink.example/in?token=abcdefghij");
  auto copy = RedactedStartRequest(req);
  EXPECT_EQ(copy.ws_url(), "wss://media.example?access_token={abc...hij}");
  EXPECT_EQ(copy.track().websocket_url(), "wss://sink.example/in?token={abc...hij}");
  EXPECT_EQ(req.track().websocket_url(), "wss://sink.example/in?token=abcdefghij");

  rpc::StartTolvarRequest web;
  web.mutable_web()->set_url("https://page.example/view?key=abcdefghij");
  EXPECT_EQ(RedactedStartRequest(web).web().url(), "https://page.example/view?key={abc...hij}");
}

orvanta::S3Upload s3Upload(const std::string& bucket) {
  orvanta::S3Upload s3;
  s3.set_access_key("AKIA123");
  s3.set_secret("s3cr3t");
  s3.set_bucket(bucket);
  s3.set_region("eu-west-1");
  s3.mutable_proxy()->set_url("http://proxyuser:proxypass@proxy:3128");
  s3.mutable_proxy()->set_username("proxyuser");
  s3.mutable_proxy()->set_password("proxypass");
  return s3;
}

TEST(RedactUpload, BlanksCredentialsOfEachStorageKind) {
  orvanta::EncodedFileOutput s3;
  *s3.mutable_s3() = s3Upload("b");
  RedactUpload(s3);
  EXPECT_EQ(s3.s3().access_key(), "{access_key}");
  EXPECT_EQ(s3.s3().secret(), "{secret}");
  EXPECT_EQ(s3.s3().bucket(), "b");
  EXPECT_EQ(s3.s3().region(), "eu-west-1");
  EXPECT_EQ(s3.s3().proxy().username(), "proxyuser");
  EXPECT_EQ(s3.s3().proxy().password(), "{password}");
  EXPECT_EQ(s3.s3().proxy().url(), "http://proxyuser:{password}@proxy:3128");

  orvanta::SegmentedFileOutput gcp;
  gcp.mutable_gcp()->set_credentials("{\"private_key\":\"x\"}");
  gcp.mutable_gcp()->set_bucket("g");
  RedactUpload(gcp);
  EXPECT_EQ(gcp.gcp().credentials(), "{credentials}");
  EXPECT_EQ(gcp.gcp().bucket(), "g");
  EXPECT_FALSE(gcp.gcp().has_proxy());

  orvanta::DirectFileOutput azure;
  azure.mutable_azure()->set_account_name("acct");
  azure.mutable_azure()->set_account_key("key");
  azure.mutable_azure()->set_container_name("c");
  RedactUpload(azure);
  EXPECT_EQ(azure.azure().account_name(), "{account_name}");
  EXPECT_EQ(azure.azure().account_key(), "{account_key}");
  EXPECT_EQ(azure.azure().container_name(), "c");

  orvanta::ImageOutput oss;
  oss.mutable_alioss()->set_access_key("ak");
  oss.mutable_alioss()->set_secret("sk");
  oss.mutable_alioss()->set_endpoint("oss.example");
  RedactUpload(oss);
  EXPECT_EQ(oss.alioss().access_key(), "{access_key}");
  EXPECT_EQ(oss.alioss().secret(), "{secret}");
  EXPECT_EQ(oss.alioss().endpoint(), "oss.example");

  orvanta::EncodedFileOutput local;
  local.set_filepath("out.mp4");
  RedactUpload(local);
  EXPECT_EQ(local.output_case(), orvanta::EncodedFileOutput::OUTPUT_NOT_SET);
}

TEST(RedactEncodedOutputs, EveryListAndTheLegacyOutput) {
  orvanta::RoomCompositeTolvarRequest req;
  *req.add_image_outputs()->mutable_s3() = s3Upload("one");
  *req.add_image_outputs()->mutable_s3() = s3Upload("two");
  *req.add_file_outputs()->mutable_s3() = s3Upload("f");
  *req.add_segment_outputs()->mutable_s3() = s3Upload("s");
  req.add_stream_outputs()->add_urls("rtmp://host/live/streamkey123");
  *req.mutable_segments()->mutable_s3() = s3Upload("legacy");
  RedactEncodedOutputs(req);
  for (const auto& o : req.image_outputs()) {
    EXPECT_EQ(o.s3().access_key(), "{access_key}");
    EXPECT_EQ(o.s3().secret(), "{secret}");
  }
  EXPECT_EQ(req.image_outputs(1).s3().bucket(), "two");
  EXPECT_EQ(req.file_outputs(0).s3().secret(), "{secret}");
  EXPECT_EQ(req.segment_outputs(0).s3().secret(), "{secret}");
  EXPECT_EQ(req.stream_outputs(0).urls(0), "rtmp://host/live/{str...123}");
  EXPECT_EQ(req.segments().s3().secret(), "{secret}");

  orvanta::WebTolvarRequest web;
  web.mutable_stream()->add_urls("rtmps://a/b/c/key live=1");
  RedactEncodedOutputs(web);
  EXPECT_EQ(web.stream().urls(0), "rtmps://a/b/c/{k...y} live=1");

  orvanta::TrackTolvarRequest track;
  track.mutable_file()->mutable_azure()->set_account_key("k");
  RedactDirectOutputs(track);
  EXPECT_EQ(track.file().azure().account_key(), "{account_key}");
}

TEST(RedactedStartRequest, LeavesTheOriginalUntouched) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id("TV_1");
  req.set_token("eyJhbGciOiJIUzI1NiJ9.payload.signature");
  *req.mutable_participant()->add_file_outputs()->mutable_s3() = s3Upload("b");
  const auto copy = RedactedStartRequest(req);
  EXPECT_EQ(copy.participant().file_outputs(0).s3().secret(), "{secret}");
  EXPECT_EQ(copy.token(), "{eyJ...ure}");
  EXPECT_EQ(req.participant().file_outputs(0).s3().secret(), "s3cr3t");
  EXPECT_EQ(req.token(), "eyJhbGciOiJIUzI1NiJ9.payload.signature");
}

TEST(GetTypes, KindAndOutputNames) {
  struct Row {
    std::string name;
    rpc::StartTolvarRequest req;
    std::string request_type, output_type;
  };
  std::vector<Row> rows(8);
  rows[0] = {"web file+stream", {}, "web", "multiple"};
  rows[0].req.mutable_web()->add_file_outputs();
  rows[0].req.mutable_web()->add_stream_outputs();
  rows[1] = {"room composite legacy segments", {}, "room_composite", "segments"};
  rows[1].req.mutable_room_composite()->mutable_segments();
  rows[2] = {"track without output", {}, "track", "unknown"};
  rows[2].req.mutable_track()->set_track_id("TR_1");
  rows[3] = {"track websocket", {}, "track", "stream"};
  rows[3].req.mutable_track()->set_websocket_url("ws://localhost/x");
  rows[4] = {"track file", {}, "track", "file"};
  rows[4].req.mutable_track()->mutable_file();
  rows[5] = {"participant images", {}, "participant", "images"};
  rows[5].req.mutable_participant()->add_image_outputs();
  rows[6] = {"track composite lists win over legacy", {}, "track_composite", "stream"};
  rows[6].req.mutable_track_composite()->add_stream_outputs();
  rows[6].req.mutable_track_composite()->mutable_file();
  rows[7] = {"no request", {}, "unknown", "unknown"};
  for (const auto& r : rows) {
    const auto t = GetTypes(r.req);
    EXPECT_EQ(t.request_type, r.request_type) << r.name;
    EXPECT_EQ(t.output_type, r.output_type) << r.name;
  }
  orvanta::TolvarInfo info;
  info.mutable_web()->add_segment_outputs();
  EXPECT_EQ(GetTypes(info).request_type, "web");
  EXPECT_EQ(GetTypes(info).output_type, "segments");
  EXPECT_EQ(GetOutputType(orvanta::ParticipantTolvarRequest{}), "unknown");
}

}  // namespace
}  // namespace tolvar::protocol
