// Wire contract of the schemas: messages encoded here are decoded by protoc from the schema files
// (by name, and raw by field number), and every start-request kind survives the canonical JSON
// mapping used for the handler's request text.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <fstream>

#include "internal/bus.pb.h"
#include "ipc/ipc.pb.h"
#include "orvanta/rtc.pb.h"
#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"
#include "support/support.h"

namespace tolvar {
namespace {

// Runs protoc on the encoded message; `decode` is "--decode=<type>" or "--decode_raw".
std::string protocDecode(const google::protobuf::Message& msg, const std::string& decode, const std::string& file) {
  testing::TempDir dir;
  const std::string bin = dir.str() + "/msg.bin";
  {
    // The inner scope closes the stream, and so flushes it, before protoc opens the file.
    std::ofstream out(bin, std::ios::binary);
    EXPECT_TRUE(msg.SerializeToOstream(&out));
  }
  const std::string proto_dir = std::string(TOLVAR_SOURCE_DIR) + "/proto";
  // Starts as a failure value, so a run that never sets it cannot pass the check for 0.
  int status = -1;
  // With sh -c the first argument after the script is $0, so decode, proto_dir, file and bin
  // arrive as $0 to $3. $2 is left unquoted so that an empty file name, as raw decoding passes,
  // disappears instead of becoming an empty argument. exec puts protoc in the shell's place, which
  // makes the exit status protoc's own.
  std::string text = testing::RunCommand(
      {"sh", "-c", "exec protoc \"$0\" -I \"$1\" $2 < \"$3\"", decode, proto_dir, file, bin}, &status);
  EXPECT_EQ(status, 0) << text;
  return text;
}

// Shared by the by-name and the raw test, so that both describe the same bytes. A value changed
// here has to be changed in both expected texts.
orvanta::TolvarInfo sampleInfo() {
  orvanta::TolvarInfo info;
  info.set_tolvar_id("TV_abc");
  info.set_room_id("RM_1");
  info.set_room_name("standup");
  // Appears as TOLVAR_COMPLETE when decoded by name and as 3 when decoded raw. The preset below
  // likewise appears as 6.
  info.set_status(orvanta::TOLVAR_COMPLETE);
  info.set_started_at(1000);
  info.set_ended_at(3000);
  info.set_updated_at(3001);
  info.set_details("service terminated by deployment");
  info.set_error_code(412);
  // The room name is set in the nested message as well as in the outer one, so the expected texts
  // show it twice, under field 13 and under field 1 of field 19.
  auto* p = info.mutable_participant();
  p->set_room_name("standup");
  p->set_identity("alice");
  p->set_preset(orvanta::PORTRAIT_H264_1080P_30);
  auto* file = info.add_file_results();
  file->set_filename("a.mp4");
  file->set_duration(2000);
  file->set_size(42);
  info.add_image_results()->set_image_count(7);
  return info;
}

TEST(Wire, TolvarInfoDecodesByName) {
  // Fields are printed in order of their numbers, not in the order of the setters: room_name is
  // set third but has number 13, so it follows ended_at with number 11.
  EXPECT_EQ(protocDecode(sampleInfo(), "--decode=orvanta.TolvarInfo", "orvanta/tolvar.proto"),
            R"(tolvar_id: "TV_abc"
room_id: "RM_1"
status: TOLVAR_COMPLETE
started_at: 1000
ended_at: 3000
room_name: "standup"
file_results {
  filename: "a.mp4"
  size: 42
  duration: 2000
}
updated_at: 3001
participant {
  room_name: "standup"
  identity: "alice"
  preset: PORTRAIT_H264_1080P_30
}
image_results {
  image_count: 7
}
details: "service terminated by deployment"
error_code: 412
)");
}

// Renumbering a field in the schema would change encoder and by-name decoder together and go
// unnoticed there. The literal numbers here are what catches it.
TEST(Wire, FieldNumbersOfTheTables) {
  // Raw decoding shows field numbers only, independent of the schema files.
  EXPECT_EQ(protocDecode(sampleInfo(), "--decode_raw", ""),
            R"(1: "TV_abc"
2: "RM_1"
3: 3
10: 1000
11: 3000
13: "standup"
16 {
  1: "a.mp4"
  4: 42
  6: 2000
}
18: 3001
19 {
  1: "standup"
  2: "alice"
  4: 6
}
20 {
  1: 7
}
21: "service terminated by deployment"
22: 412
)");

  rpc::UpdateMetricsRequest metrics;
  metrics.mutable_info()->set_tolvar_id("TV_abc");
  metrics.set_avg_cpu_usage(1.5f);
  metrics.set_max_cpu_usage(2.0f);
  // Raw decoding does not know that a 32-bit field is a float and prints its bits. 1.5 has
  // exponent 127 and the top fraction bit set, giving 0x3fc00000, and 2.0 has exponent 128 and no
  // fraction, giving 0x40000000.
  EXPECT_EQ(protocDecode(metrics, "--decode_raw", ""), "1 {\n  1: \"TV_abc\"\n}\n3: 0x3fc00000\n4: 0x40000000\n");

  rpc::StartTolvarRequest start;
  start.set_tolvar_id("TV_abc");
  start.set_room_id("RM_1");
  start.set_token("tok");
  start.set_ws_url("wss://media");
  // Built three messages deep so that one expected text pins the numbers along the whole path:
  // track 7, file 3, s3 2, then bucket 5, metadata 7 and proxy 10.
  auto* track = start.mutable_track();
  track->set_room_name("r");
  track->set_track_id("TR_1");
  auto* s3 = track->mutable_file()->mutable_s3();
  s3->set_bucket("b");
  (*s3->mutable_metadata())["k"] = "v";
  s3->mutable_proxy()->set_password("p");
  // A map entry is encoded as a nested message with the key as field 1 and the value as field 2,
  // which is why metadata appears as a block. A single entry also avoids depending on map order,
  // which protobuf leaves open.
  EXPECT_EQ(protocDecode(start, "--decode_raw", ""),
            R"(1: "TV_abc"
3: "RM_1"
7 {
  1: "r"
  2: "TR_1"
  3 {
    2 {
      5: "b"
      7 {
        1: "k"
        2: "v"
      }
      10 {
        3: "p"
      }
    }
  }
}
8: "tok"
9: "wss://media"
)");
}

TEST(Wire, EnvelopesAndSignallingDecodeByName) {
  internal::Request req;
  req.set_request_id("REQ_123456789012");
  req.set_client_id("CLI_abcdefghijkl");
  req.set_sent_at(5);
  req.set_expiry(6);
  (*req.mutable_metadata())["trace"] = "x";
  // The hex escape ends at 'z', which is no hex digit, so these are three bytes: 0x0a, 0x01 and
  // 'z'. They would themselves parse as a message with field 1 set to "z", but by name the field
  // is printed as escaped bytes.
  req.set_raw_request("\x0a\x01z");
  EXPECT_EQ(protocDecode(req, "--decode=internal.Request", "internal/bus.proto"),
            R"(request_id: "REQ_123456789012"
client_id: "CLI_abcdefghijkl"
sent_at: 5
expiry: 6
metadata {
  key: "trace"
  value: "x"
}
raw_request: "\n\001z"
)");

  orvanta::SignalRequest sig;
  auto* sub = sig.mutable_subscription();
  sub->set_subscribe(true);
  auto* pt = sub->add_participant_tracks();
  pt->set_participant_sid("PA_1");
  pt->add_track_sids("TR_1");
  // A raw varint has no type, so the true of subscribe is printed as 1.
  EXPECT_EQ(protocDecode(sig, "--decode_raw", ""), "6 {\n  2: 1\n  3 {\n    1: \"PA_1\"\n    2: \"TR_1\"\n  }\n}\n");

  orvanta::SignalResponse resp;
  auto* join = resp.mutable_join();
  join->mutable_room()->set_sid("RM_1");
  join->set_subscriber_primary(true);
  join->mutable_client_configuration()->set_force_relay(orvanta::ENABLED);
  // Filled before the participants but printed after them, since the output follows field numbers.
  auto* ice = join->add_ice_servers();
  ice->add_urls("turn:127.0.0.1:3478");
  ice->set_username("u");
  auto* other = join->add_other_participants();
  other->set_sid("PA_2");
  // The enum is nested in ParticipantInfo in C++, yet the text format prints just the value's
  // name, ACTIVE.
  other->set_state(orvanta::ParticipantInfo::ACTIVE);
  auto* t = other->add_tracks();
  t->set_sid("TR_2");
  t->set_type(orvanta::VIDEO);
  t->set_source(orvanta::SCREEN_SHARE);
  t->set_mime_type("video/VP8");
  EXPECT_EQ(protocDecode(resp, "--decode=orvanta.SignalResponse", "orvanta/rtc.proto"),
            R"(join {
  room {
    sid: "RM_1"
  }
  other_participants {
    sid: "PA_2"
    state: ACTIVE
    tracks {
      sid: "TR_2"
      type: VIDEO
      source: SCREEN_SHARE
      mime_type: "video/VP8"
    }
  }
  ice_servers {
    urls: "turn:127.0.0.1:3478"
    username: "u"
  }
  subscriber_primary: true
  client_configuration {
    force_relay: ENABLED
  }
}
)");

  ipc::HandlerFinishedRequest fin;
  fin.set_tolvar_id("TV_abc");
  fin.set_metrics("# TYPE x gauge\n");
  fin.mutable_info()->set_status(orvanta::TOLVAR_FAILED);
  // The newline inside the metrics is printed as backslash and n, hence the doubled backslash.
  // info shows only its status because unset fields are left out.
  EXPECT_EQ(protocDecode(fin, "--decode=ipc.HandlerFinishedRequest", "ipc/ipc.proto"),
            "tolvar_id: \"TV_abc\"\nmetrics: \"# TYPE x gauge\\n\"\ninfo {\n  status: TOLVAR_FAILED\n}\n");
}

// The order is part of the contract: the member name test reads element 0 and expects the room
// composite there. The samples vary outputs, storage targets and enums so that the round trip
// passes through many nested types.
std::vector<rpc::StartTolvarRequest> oneOfEachKind() {
  std::vector<rpc::StartTolvarRequest> reqs(5);
  for (auto& r : reqs) {
    r.set_tolvar_id("TV_json");
    r.set_room_id("RM_1");
    r.set_token("tok");
    r.set_ws_url("wss://media.example");
  }
  auto* rc = reqs[0].mutable_room_composite();
  rc->set_room_name("r");
  rc->set_layout("speaker");
  // video_only stays unset beside it, which the member name test uses to show that defaults are
  // omitted.
  rc->set_audio_only(true);
  rc->set_preset(orvanta::H264_1080P_60);
  auto* f = rc->add_file_outputs();
  f->set_file_type(orvanta::OGG);
  f->set_filepath("{room_name}.ogg");
  // The JSON member for this field is "aliOSS", not the "alioss" that the accessor suggests, and
  // the member name test pins that.
  f->mutable_alioss()->set_bucket("b");
  rc->mutable_stream()->add_urls("rtmp://h/a/k");  // legacy single output

  auto* web = reqs[1].mutable_web();
  web->set_url("https://example.com/page");
  web->set_await_start_signal(true);
  auto* adv = web->mutable_advanced();
  adv->set_width(1920);
  adv->set_audio_codec(orvanta::OPUS);
  adv->set_video_codec(orvanta::H264_HIGH);
  // 2.5 is exact in binary, so the text form brings back the identical value.
  adv->set_key_frame_interval(2.5);
  auto* seg = web->add_segment_outputs();
  seg->set_protocol(orvanta::HLS_PROTOCOL);
  seg->set_segment_duration(6);
  seg->set_filename_suffix(orvanta::TIMESTAMP);
  seg->set_live_playlist_name("live.m3u8");
  (*seg->mutable_s3()->mutable_metadata())["owner"] = "ops";

  auto* part = reqs[2].mutable_participant();
  part->set_room_name("r");
  part->set_identity("alice");
  part->set_screen_share(true);
  auto* img = part->add_image_outputs();
  img->set_capture_interval(5);
  img->set_image_codec(orvanta::IC_JPEG);
  img->set_filename_suffix(orvanta::IMAGE_SUFFIX_TIMESTAMP);
  img->mutable_gcp()->mutable_proxy()->set_url("http://proxy:3128");

  auto* tc = reqs[3].mutable_track_composite();
  tc->set_room_name("r");
  tc->set_audio_track_id("TR_a");
  tc->set_video_track_id("TR_v");
  // The repeated form of stream output, beside the single one in the room composite.
  auto* so = tc->add_stream_outputs();
  so->set_protocol(orvanta::RTMP);
  so->add_urls("rtmps://h/app/key live=1");

  auto* track = reqs[4].mutable_track();
  track->set_room_name("r");
  track->set_track_id("TR_a");
  track->set_websocket_url("ws://127.0.0.1:9/audio");
  return reqs;
}

// Encodes to JSON, parses that into a fresh message and compares the two, so a field lost in
// either direction shows up as a difference.
TEST(Json, EveryKindRoundTrips) {
  namespace util = google::protobuf::util;
  for (const auto& req : oneOfEachKind()) {
    std::string json;
    ASSERT_TRUE(util::MessageToJsonString(req, &json).ok());
    // A round trip alone would also pass with other member names, so one camel-case name is
    // checked in the text itself.
    EXPECT_NE(json.find("\"tolvarId\":\"TV_json\""), std::string::npos) << json;
    rpc::StartTolvarRequest back;
    ASSERT_TRUE(util::JsonStringToMessage(json, &back).ok()) << json;
    // Compares field by field through reflection, since generated messages have no operator==.
    EXPECT_TRUE(util::MessageDifferencer::Equals(req, back)) << json;
  }
}

TEST(Json, CanonicalMemberNamesAndEnumNames) {
  namespace util = google::protobuf::util;
  const auto reqs = oneOfEachKind();
  std::string json;
  ASSERT_TRUE(util::MessageToJsonString(reqs[0], &json).ok());
  for (const char* member : {"\"roomComposite\"", "\"fileOutputs\"", "\"fileType\":\"OGG\"", "\"aliOSS\"",
                             "\"preset\":\"H264_1080P_60\"", "\"wsUrl\""})
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  // The printer runs with its default options, which leave out fields without presence that hold
  // their default value. The stream after the condition is shown only on failure.
  EXPECT_EQ(json.find("\"videoOnly\""), std::string::npos) << "defaults are omitted";

  // The handler's request text as another implementation writes it: 64-bit integers as strings.
  rpc::StartTolvarRequest parsed;
  // Members left out are accepted and keep their defaults, and the enum is read by its name.
  ASSERT_TRUE(util::JsonStringToMessage(R"({"tolvarId":"TV_1","trackComposite":{"roomName":"r",
      "segmentOutputs":[{"segmentDuration":4,"filenameSuffix":"TIMESTAMP"}]}})", &parsed).ok());
  EXPECT_EQ(parsed.track_composite().segment_outputs(0).filename_suffix(), orvanta::TIMESTAMP);
  orvanta::TolvarInfo info;
  ASSERT_TRUE(util::JsonStringToMessage(R"({"tolvarId":"TV_1","startedAt":"1700000000000000000",
      "status":"TOLVAR_ACTIVE","errorCode":412})", &info).ok());
  // This value is above 2 to the power 53, so a parser going through a double could not promise
  // every digit. A quoted integer must keep them all.
  EXPECT_EQ(info.started_at(), 1'700'000'000'000'000'000);
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ACTIVE);
}

}  // namespace
}  // namespace tolvar
