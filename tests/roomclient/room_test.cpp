// The room client against the in-process room simulator on loopback: join, chosen subscriptions,
// RTP of each codec, PLI, event order, deferred tracks, resume, full reconnect and final leave.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "roomclient/room.h"
#include "sim_room.h"
#include "support/support.h"

namespace tolvar::roomclient {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::WaitUntil;

// Records every callback as one line, in arrival order.
struct Recorder {
  // Guards events and tracks, which the callbacks write while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, TrackPtr> tracks;  // by publication SID

  void clear() {
    std::scoped_lock lock(mu);
    events.clear();
    tracks.clear();
  }
  void add(std::string e) {
    std::scoped_lock lock(mu);
    events.push_back(std::move(e));
  }
  int count(const std::string& e) {
    std::scoped_lock lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  TrackPtr track(const std::string& sid) {
    std::scoped_lock lock(mu);
    auto it = tracks.find(sid);
    return it == tracks.end() ? nullptr : it->second;
  }
  // Events that mention `who`, in order.
  std::vector<std::string> about(const std::string& who) {
    std::scoped_lock lock(mu);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.find(who) != std::string::npos) out.push_back(e);
    return out;
  }

  // The callbacks capture this recorder by pointer, so it has to outlive any room that was given
  // them.
  RoomCallbacks callbacks() {
    RoomCallbacks cb;
    cb.OnTrackSubscribed = [this](TrackPtr t, PublicationPtr pub, ParticipantPtr p) {
      {
        // The inner scope gives the lock back before add() takes it again. std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::scoped_lock lock(mu);
        // Stored before the event is recorded, so a test that has seen "subscribed" will find the
        // track. A second delivery for the same SID replaces the first, which the full rejoin test
        // relies on.
        tracks[pub->SID()] = t;
      }
      add("subscribed " + p->Identity() + " " + pub->TrackInfo().name());
    };
    cb.OnTrackUnsubscribed = [this](TrackPtr, PublicationPtr pub, ParticipantPtr p) {
      add("unsubscribed " + p->Identity() + " " + pub->TrackInfo().name());
    };
    cb.OnTrackPublished = [this](PublicationPtr pub, ParticipantPtr p) {
      add("published " + p->Identity() + " " + pub->TrackInfo().name());
    };
    cb.OnTrackUnpublished = [this](PublicationPtr pub, ParticipantPtr p) {
      add("unpublished " + p->Identity() + " " + pub->TrackInfo().name());
    };
    cb.OnTrackMuted = [this](PublicationPtr pub, ParticipantPtr p) { add("muted " + p->Identity() + " " + pub->TrackInfo().name()); };
    cb.OnTrackUnmuted = [this](PublicationPtr pub, ParticipantPtr p) { add("unmuted " + p->Identity() + " " + pub->TrackInfo().name()); };
    cb.OnParticipantConnected = [this](ParticipantPtr p) { add("connected " + p->Identity()); };
    cb.OnParticipantDisconnected = [this](ParticipantPtr p) { add("disconnected " + p->Identity()); };
    // The one track event that names the SID instead of participant and track name, so tests
    // search for "failed " plus the SID.
    cb.OnTrackSubscriptionFailed = [this](const std::string& sid, ParticipantPtr) { add("failed " + sid); };
    cb.OnReconnecting = [this] { add("reconnecting"); };
    cb.OnReconnected = [this] { add("reconnected"); };
    cb.OnDisconnected = [this] { add("room disconnected"); };
    return cb;
  }
};

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = roomsim::SimRoom::Start({});
    ASSERT_TRUE(sim.ok()) << sim.error().text();
    sim_ = std::move(sim).value();
  }
  void TearDown() override {
    // The room is null when a test never joined or its join failed. It is closed before the
    // simulator goes, so ordinary teardown does not look like a lost server.
    if (room_) room_->Disconnect();
    room_.reset();
    sim_.reset();
  }

  // An ASSERT here only returns from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop before using a null room_. The auto_subscribe argument
  // overrides the value in options.
  void Join(const std::string& identity, bool auto_subscribe, ConnectOptions options = {}) {
    options.auto_subscribe = auto_subscribe;
    auto room = ConnectToRoomWithToken(sim_->URL(), sim_->Token(identity), rec_.callbacks(), options);
    ASSERT_TRUE(room.ok()) << room.error().text();
    room_ = *room;
  }

  // The simulator's counters for one client ("stats"); an empty object when it has none.
  nlohmann::json Stats(const std::string& client) {
    std::string answer = sim_->Execute("stats " + client);
    if (answer.rfind("ok ", 0) != 0) return nlohmann::json::object();
    auto j = nlohmann::json::parse(answer.substr(3), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  int FramesSent(const std::string& client, const std::string& track_sid) {
    for (const auto& s : Stats(client).value("senders", nlohmann::json::array()))
      if (s.value("track", "") == track_sid) return s.value("frames", 0);
    return 0;
  }
  int Pongs(const std::string& client) { return Stats(client).value("pongs", 0); }

  // Null while the participant is still unknown, which lets tests wait on the result. The SID
  // comes from the simulator, so the lookup does not depend on what the client has been told.
  PublicationPtr Publication(const std::string& identity, const std::string& codec) {
    auto p = room_->GetParticipantByIdentity(identity);
    if (!p) return nullptr;
    return p->GetTrackPublication(sim_->TrackSID(identity, codec));
  }

  // Reads packets until `n` arrive or the time is up; returns how many arrived.
  static int ReadPackets(const TrackPtr& track, int n, std::chrono::milliseconds within, int* payload_type = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + within;
    int got = 0;
    while (got < n && std::chrono::steady_clock::now() < deadline) {
      // Short read deadlines let the loop look at the overall limit about every 200 ms, even when
      // no packets come.
      track->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      auto pkt = track->ReadRTP();
      if (!pkt.ok()) {
        // Only the end of the track stops the loop early. Other errors, such as a passed deadline,
        // lead to another try.
        if (pkt.error().Is(ErrEndOfFile())) break;
        continue;
      }
      // The second byte of an RTP header holds the marker in its top bit and the payload type in
      // the lower seven: 0xe0 gives 96 with the marker set.
      if (payload_type && pkt->data.size() > 1) *payload_type = pkt->data[1] & 0x7f;
      ++got;
    }
    return got;
  }

  // Members are destroyed in reverse order, so even without TearDown the room would go before the
  // recorder its callbacks point to, and the simulator last.
  std::unique_ptr<roomsim::SimRoom> sim_;
  Recorder rec_;
  std::shared_ptr<Room> room_;
};

TEST(RoomURLTest, DialAddressAndValidationErrors) {
  auto url = BuildRTCURL("https://media.example.com", false, false);
  ASSERT_TRUE(url.ok());
  // https becomes wss, and reconnect is missing from the query because it is false. The next check
  // shows it as reconnect=1, placed before sdk.
  EXPECT_EQ(*url, "wss://media.example.com/rtc?protocol=12&version=2.1.1&auto_subscribe=0&sdk=tolvar-cpp&os=linux");
  EXPECT_EQ(*BuildRTCURL("ws://h:7880", true, true),
            "ws://h:7880/rtc?protocol=12&version=2.1.1&auto_subscribe=1&reconnect=1&sdk=tolvar-cpp&os=linux");
  EXPECT_EQ(BuildRTCURL("", false, false).error().text(), "URL was not provided");
  // The validation address is derived from the dial address: the scheme goes back to https,
  // /validate is added to the path and the query stays unchanged.
  EXPECT_EQ(ValidationURL(*url), "https://media.example.com/rtc/validate?protocol=12&version=2.1.1&auto_subscribe=0&sdk=tolvar-cpp&os=linux");
  // A status of 200 means the token was accepted, so the given message is dropped and the
  // connection is blamed. 401, 404 and 503 put a prefix before the message, and 500 leaves it
  // bare.
  struct Case { int status; const char* want; } cases[] = {
      {200, "could not establish signal connection"}, {401, "unauthorized: invalid token"},
      {404, "not found: invalid token"}, {503, "unavailable: invalid token"}, {500, "invalid token"}};
  for (const auto& c : cases) EXPECT_EQ(ValidationError(c.status, "invalid token").text(), c.want) << c.status;
}

TEST(RoomURLTest, CandidateInitJSONRoundTrip) {
  ICECandidateInit c{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "video0", 2, "abcd"};
  auto back = ICECandidateInit::FromJSON(c.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdp_mid, "video0");
  EXPECT_EQ(back->sdp_mline_index, 2);
  EXPECT_EQ(back->username_fragment, "abcd");
  // Text that is not JSON has to come back as an error, not as an empty candidate.
  EXPECT_FALSE(ICECandidateInit::FromJSON("not json").ok());
}

TEST_F(RoomTest, RejectedTokenIsExplainedByTheValidationRequest) {
  // The right key with a wrong secret, so the signature is the only thing at fault.
  std::string bad = roomsim::CreateToken("devkey", "wrong-secret", "rec", "room");
  auto room = ConnectToRoomWithToken(sim_->URL(), bad, {}, {});
  ASSERT_FALSE(room.ok());
  // The prefix comes from the validation request's status and the rest from its reply, so this
  // pins both halves of the text.
  EXPECT_EQ(room.error().text(), "unauthorized: invalid token: signature is invalid");
  std::string other_room = roomsim::CreateToken("devkey", "secret", "rec", "elsewhere");
  auto missing = ConnectToRoomWithToken(sim_->URL(), other_room, {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "not found: requested room does not exist: elsewhere");
  // A negative lifetime gives a token that ended two minutes ago, though its signature is valid.
  std::string expired = roomsim::CreateToken("devkey", "secret", "rec", "room", std::chrono::seconds(-120));
  auto late = ConnectToRoomWithToken(sim_->URL(), expired, {}, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "unauthorized: invalid token: token is expired");
  // Nobody listens on the free port, so the validation request cannot get an answer either and the
  // plain dial error remains.
  auto nowhere = ConnectToRoomWithToken("http://127.0.0.1:" + std::to_string(tolvar::testing::FreePort()), bad, {}, {});
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().text(), "could not dial signal connection");
}

TEST_F(RoomTest, FirstResponseOtherThanJoinFailsTheJoin) {
  // Makes the simulator answer the next join with some other message first.
  ASSERT_EQ(sim_->Execute("misjoin"), "ok");
  auto room = ConnectToRoomWithToken(sim_->URL(), sim_->Token("rec"), {}, {});
  ASSERT_FALSE(room.ok());
  // Only the kind of the message is named: a refresh carries a token.
  EXPECT_EQ(room.error().text(), "unexpected response: refresh_token");
}

TEST_F(RoomTest, SubscribesToChosenTracksAndReceivesEachCodec) {
  // The answer carries more text after "ok", so only its first two characters are compared.
  ASSERT_EQ(sim_->Execute("add alice vp8,opus").substr(0, 2), "ok");
  ASSERT_EQ(sim_->Execute("add bob h264,opus").substr(0, 2), "ok");
  ASSERT_NO_FATAL_FAILURE(Join("rec", /*auto_subscribe=*/false));
  ASSERT_TRUE(WaitUntil([&] { return Publication("bob", "h264") != nullptr; }, 5s));
  // Checked without waiting: alice was added before bob, and her track has to be reported by the
  // time bob's is visible.
  EXPECT_EQ(rec_.count("published alice vp8"), 1);

  struct Want { std::string identity, codec, mime; uint32_t clock; std::string kind; } wants[] = {
      {"alice", "vp8", "video/VP8", 90000, "video"},
      {"bob", "h264", "video/H264", 90000, "video"},
      {"alice", "opus", "audio/opus", 48000, "audio"}};
  // All subscriptions are requested before any is awaited, so the tracks are set up together and
  // not one after another.
  for (const auto& w : wants) ASSERT_TRUE(Publication(w.identity, w.codec)->SetSubscribed(true).ok());
  for (const auto& w : wants) {
    std::string sid = sim_->TrackSID(w.identity, w.codec);
    ASSERT_TRUE(WaitUntil([&] { return rec_.track(sid) != nullptr; }, 15s)) << w.codec;
    auto track = rec_.track(sid);
    // The track's ID has to equal the publication SID, which ties the incoming media to what was
    // announced.
    EXPECT_EQ(track->ID(), sid);
    EXPECT_EQ(track->Kind(), w.kind);
    EXPECT_EQ(track->GetCodec().mime_type, w.mime);
    EXPECT_EQ(track->GetCodec().clock_rate, w.clock);
    EXPECT_NE(track->SSRC(), 0u);
    EXPECT_TRUE(Publication(w.identity, w.codec)->IsSubscribed());
    int pt = -1;
    EXPECT_EQ(ReadPackets(track, 20, 5s, &pt), 20) << w.codec;
    // Compares the type in the received packets with the one negotiated for the track, not with a
    // fixed number.
    EXPECT_EQ(pt, track->GetCodec().payload_type) << w.codec;
  }
  // bob's audio was never asked for: no track, and the simulator never encoded it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec_.track(sim_->TrackSID("bob", "opus")), nullptr);
  // -1 means there is no encoder for this subscriber and track. Once there is one, the count is 0
  // or more.
  EXPECT_EQ(sim_->KeyFrameRequests("rec", sim_->TrackSID("bob", "opus")), -1);

  // A PLI reaches the publishing encoder, for both video codecs.
  for (const auto& w : {wants[0], wants[1]}) {
    std::string sid = sim_->TrackSID(w.identity, w.codec);
    int before = sim_->KeyFrameRequests("rec", sid);
    auto participant = room_->GetParticipantByIdentity(w.identity);
    // The request goes through the participant but names the stream by its SSRC, so the client has
    // to send it on the right connection.
    ASSERT_TRUE(participant->WritePLI(rec_.track(sid)->SSRC()).ok());
    EXPECT_TRUE(WaitUntil([&] { return sim_->KeyFrameRequests("rec", sid) > before; }, 5s)) << w.codec;
  }
}

// Each announcement is awaited before the next command, so the expected list has one valid order.
// The later commands are sent in a row to show that the client itself keeps their order.
TEST_F(RoomTest, ParticipantAndTrackEventsArriveInOrder) {
  ASSERT_NO_FATAL_FAILURE(Join("rec", false));
  sim_->Execute("add dave vp8");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("published dave vp8") == 1; }, 5s));
  sim_->Execute("publish dave opus");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("published dave opus") == 1; }, 5s));
  ASSERT_TRUE(Publication("dave", "vp8")->SetSubscribed(true).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("subscribed dave vp8") == 1; }, 15s));
  for (const char* cmd : {"mute dave vp8", "unmute dave vp8", "unpublish dave opus", "unpublish dave vp8", "remove dave"})
    ASSERT_EQ(sim_->Execute(cmd), "ok") << cmd;
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("disconnected dave") == 1; }, 5s));
  // The video was subscribed, so its removal gives "unsubscribed" and then "unpublished". The
  // audio never was, so it only gives "unpublished".
  std::vector<std::string> want = {"connected dave",      "published dave vp8",   "published dave opus",
                                   "subscribed dave vp8", "muted dave vp8",       "unmuted dave vp8",
                                   "unpublished dave opus", "unsubscribed dave vp8", "unpublished dave vp8",
                                   "disconnected dave"};
  EXPECT_EQ(rec_.about("dave"), want);
}

// A track unpublished and another of its codec published, as a server sends them: the old m-line
// turns inactive and then carries the new track (new SSRC and msid), the new media possibly ahead of
// the offer that announces it. The new track is subscribed under its own SID and its packets arrive;
// the client neither fails its answer nor hands the stream to the media engine before it is named.
TEST_F(RoomTest, TrackPublishedAgainOnTheOldMLineIsReceived) {
  sim_->Execute("add fay vp8");
  ASSERT_NO_FATAL_FAILURE(Join("rec", false));
  ASSERT_TRUE(WaitUntil([&] { return Publication("fay", "vp8") != nullptr; }, 5s));
  const std::string first = sim_->TrackSID("fay", "vp8");
  ASSERT_TRUE(Publication("fay", "vp8")->SetSubscribed(true).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec_.track(first) != nullptr; }, 15s));
  ASSERT_EQ(ReadPackets(rec_.track(first), 10, 5s), 10);
  const uint32_t old_ssrc = rec_.track(first)->SSRC();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string gone = sim_->TrackSID("fay", "vp8");
    ASSERT_EQ(sim_->Execute("unpublish fay " + gone), "ok");
    ASSERT_TRUE(WaitUntil([&] { return rec_.count("unpublished fay vp8") == round + 1; }, 5s));
    ASSERT_EQ(sim_->Execute("publish fay vp8").substr(0, 2), "ok");
    const std::string again = sim_->TrackSID("fay", "vp8");
    ASSERT_NE(again, gone);
    ASSERT_TRUE(WaitUntil([&] { return Publication("fay", "vp8") != nullptr; }, 5s));
    ASSERT_TRUE(Publication("fay", "vp8")->SetSubscribed(true).ok());
    ASSERT_TRUE(WaitUntil([&] { return rec_.track(again) != nullptr; }, 15s));
    auto track = rec_.track(again);
    EXPECT_EQ(track->ID(), again);
    EXPECT_NE(track->SSRC(), old_ssrc);
    EXPECT_EQ(ReadPackets(track, 30, 5s), 30);
  }
  EXPECT_EQ(sim_->MLines("rec"), 1) << "the simulator added m-lines instead of reusing the one it had";
}

TEST_F(RoomTest, TrackBeforeItsParticipantIsDeliveredOnTheUpdate) {
  ASSERT_NO_FATAL_FAILURE(Join("rec", /*auto_subscribe=*/true));
  sim_->Execute("hold rec");
  sim_->Execute("add erin vp8");
  std::string sid = sim_->TrackSID("erin", "vp8");
  // The simulator sends the track while the client has not heard of erin yet.
  ASSERT_TRUE(WaitUntil([&] { return sim_->KeyFrameRequests("rec", sid) >= 0; }, 5s));
  // A second and a half of its pictures reaches the client, which keeps them back.
  const int frames = FramesSent("rec", sid) + sim_->Config().video_fps * 3 / 2;
  ASSERT_TRUE(WaitUntil([&] { return FramesSent("rec", sid) >= frames; }, 10s));
  EXPECT_EQ(rec_.track(sid), nullptr);
  sim_->Execute("release rec");
  ASSERT_TRUE(WaitUntil([&] { return rec_.track(sid) != nullptr; }, 10s));
  EXPECT_EQ(rec_.about("erin"), (std::vector<std::string>{"connected erin", "published erin vp8", "subscribed erin vp8"}));
  EXPECT_EQ(rec_.count("failed " + sid), 0);
}

TEST_F(RoomTest, DroppedSignallingResumesAndTracksKeepFlowing) {
  sim_->Execute("add alice vp8");
  ASSERT_NO_FATAL_FAILURE(Join("rec", false));
  ASSERT_TRUE(WaitUntil([&] { return Publication("alice", "vp8") != nullptr; }, 5s));
  ASSERT_TRUE(Publication("alice", "vp8")->SetSubscribed(true).ok());
  std::string sid = sim_->TrackSID("alice", "vp8");
  ASSERT_TRUE(WaitUntil([&] { return rec_.track(sid) != nullptr; }, 15s));
  auto track = rec_.track(sid);
  // Shows that packets flow before the drop, so a later failure points at the resume.
  ASSERT_EQ(ReadPackets(track, 10, 5s), 10);

  ASSERT_EQ(sim_->Execute("drop rec"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("reconnected") == 1; }, 15s));
  EXPECT_EQ(rec_.count("reconnecting"), 1);
  // A resume is counted apart from a join: one resume, and still only the original join.
  EXPECT_EQ(sim_->Resumes("rec"), 1);
  EXPECT_EQ(sim_->Joins("rec"), 1);
  // Reads from the track object obtained before the drop, which therefore has to stay usable
  // across the resume.
  EXPECT_EQ(ReadPackets(track, 30, 5s), 30);
  EXPECT_EQ(rec_.track(sid), track);  // the same track, never unsubscribed
  EXPECT_EQ(rec_.count("unsubscribed alice vp8"), 0);
}

TEST_F(RoomTest, ServerLeaveWithReconnectRejoins) {
  sim_->Execute("add alice vp8");
  ASSERT_NO_FATAL_FAILURE(Join("rec", false));
  ASSERT_TRUE(WaitUntil([&] { return Publication("alice", "vp8") != nullptr; }, 5s));
  ASSERT_EQ(sim_->Execute("leave rec reconnect"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("reconnected") == 1; }, 20s));
  EXPECT_EQ(rec_.count("reconnecting"), 1);
  EXPECT_EQ(rec_.count("room disconnected"), 0);
  // The original join and the rejoin, in contrast to a resume, which leaves this count at 1.
  EXPECT_EQ(sim_->Joins("rec"), 2);
  // The rejoined room knows alice again and can subscribe.
  ASSERT_TRUE(WaitUntil([&] { return Publication("alice", "vp8") != nullptr; }, 5s));
  // Nothing was subscribed before the leave, so the subscription is made for the first time on the
  // new session.
  ASSERT_TRUE(Publication("alice", "vp8")->SetSubscribed(true).ok());
  EXPECT_TRUE(WaitUntil([&] { return rec_.track(sim_->TrackSID("alice", "vp8")) != nullptr; }, 15s));
}

TEST_F(RoomTest, ServerLeaveWithoutReconnectEndsTheRoomOnce) {
  ASSERT_NO_FATAL_FAILURE(Join("rec", false));
  ASSERT_EQ(sim_->Execute("leave rec"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("room disconnected") == 1; }, 10s));
  // Gives a second, wrong notification time to arrive before the count is checked again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec_.count("room disconnected"), 1);
  EXPECT_EQ(rec_.count("reconnecting"), 0);
}

TEST_F(RoomTest, ExhaustedReconnectionEndsTheRoom) {
  ConnectOptions options;
  // Tiny waits keep the full series of failing attempts well inside the 60 s limit.
  options.reconnect_backoff = 5ms;
  options.join_timeout = 2s;
  ASSERT_NO_FATAL_FAILURE(Join("rec", false, options));
  sim_.reset();  // the server goes away for good
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("room disconnected") == 1; }, 60s));
  // Reported once for the whole series, not once for each attempt.
  EXPECT_EQ(rec_.count("reconnecting"), 1);
  EXPECT_EQ(rec_.count("reconnected"), 0);
}

}  // namespace
}  // namespace tolvar::roomclient

namespace tolvar::roomclient {
namespace {

// A server that accepts the WebSocket upgrade and then says nothing: the join gives up after the
// first-response time-out, and a cancel from the caller cuts the wait short.
TEST_F(RoomTest, SilentServerFailsTheJoinInTimeOrOnCancel) {
  struct Case {
    const char* name;
    bool cancel;
    std::string_view want;
  } cases[] = {{"time-out", false, code::kDeadlineExceeded}, {"cancel", true, code::kCanceled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sim_->Execute("stall 1"), "ok");
    ConnectOptions options;
    options.first_response_timeout = c.cancel ? 60s : 2s;
    options.cancel = std::make_shared<Latch>();
    auto joined = std::async(std::launch::async, [&] {
      return ConnectToRoomWithToken(sim_->URL(), sim_->Token("rec"), {}, options);
    });
    if (c.cancel) {
      // The server holds the connection: the join waits for its first response.
      EXPECT_TRUE(WaitUntil([&] { return sim_->StalledConnections() > 0; }, 10s));
      options.cancel->Raise();
    }
    if (joined.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the join is still blocked";
      sim_.reset();  // unblocks it
      joined.wait();
      return;
    }
    auto room = joined.get();
    ASSERT_FALSE(room.ok());
    EXPECT_EQ(room.error().code(), c.want) << room.error().text();
  }
}

// A resume whose server stays silent is one failed attempt; the next one resumes.
TEST_F(RoomTest, SilentResumeIsRetried) {
  ConnectOptions options;
  // Keeps the silent attempt short. It applies to the first join too, which is not stalled.
  options.first_response_timeout = 2s;
  ASSERT_NO_FATAL_FAILURE(Join("rec", false, options));
  // Armed only after the join, so the silence hits the first resume attempt.
  ASSERT_EQ(sim_->Execute("stall 1"), "ok");
  ASSERT_EQ(sim_->Execute("drop rec"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return rec_.count("reconnected") == 1; }, 30s));
  // The stalled attempt is not counted, so the one resume is the retry that worked.
  EXPECT_EQ(sim_->Resumes("rec"), 1);
  EXPECT_EQ(rec_.count("room disconnected"), 0);
}

// A full rejoin keeps what is still there: the subscribed track comes again for the same
// publication, nothing is reported unsubscribed, and only the participant who left meanwhile is
// reported gone.
TEST_F(RoomTest, FullRejoinReportsOnlyWhatIsGone) {
  ConnectOptions options;
  options.first_response_timeout = 2s;
  sim_->Execute("add alice vp8");
  sim_->Execute("add bob opus");
  ASSERT_NO_FATAL_FAILURE(Join("rec", false, options));
  ASSERT_TRUE(WaitUntil([&] { return Publication("alice", "vp8") != nullptr; }, 5s));
  // Kept to compare later: the rejoin has to reuse this very object and not create an equal one.
  auto pub = Publication("alice", "vp8");
  ASSERT_TRUE(pub->SetSubscribed(true).ok());
  std::string sid = sim_->TrackSID("alice", "vp8");
  ASSERT_TRUE(WaitUntil([&] { return rec_.track(sid) != nullptr; }, 15s));
  auto first = rec_.track(sid);

  // The first rejoin attempt meets a silent server, so bob's departure happens while away.
  ASSERT_EQ(sim_->Execute("stall 1"), "ok");
  ASSERT_EQ(sim_->Execute("leave rec reconnect"), "ok");
  // Once this is seen the client is away, so bob's removal cannot reach it over the old session.
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("reconnecting") == 1; }, 5s));
  ASSERT_EQ(sim_->Execute("remove bob"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("reconnected") == 1; }, 30s));
  EXPECT_EQ(sim_->Joins("rec"), 2);
  // The client was not there to be told, so it has to work out the departure by comparing the new
  // join with what it knew.
  EXPECT_EQ(rec_.count("disconnected bob"), 1);
  EXPECT_EQ(rec_.count("disconnected alice"), 0);
  EXPECT_EQ(rec_.count("unsubscribed alice vp8"), 0);
  EXPECT_EQ(rec_.count("unpublished alice vp8"), 0);
  EXPECT_EQ(rec_.count("room disconnected"), 0);
  // Delivered again on the new session, to the same publication.
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("subscribed alice vp8") == 2; }, 15s));
  // Compares pointers, so a handle the application kept before the rejoin stays valid for later
  // calls.
  EXPECT_EQ(Publication("alice", "vp8"), pub);
  auto second = rec_.track(sid);
  // The media belongs to a new peer connection, so the track object has to be new although the
  // publication is the same.
  ASSERT_NE(second, first);
  EXPECT_EQ(ReadPackets(second, 20, 5s), 20);
}

// A participant who rejoins under the same identity stays when the departure of the earlier
// session arrives after the new one.
TEST_F(RoomTest, LateDepartureOfAnEarlierSessionIsIgnored) {
  sim_->Execute("add alice vp8");
  ASSERT_NO_FATAL_FAILURE(Join("rec", false));
  ASSERT_TRUE(WaitUntil([&] { return Publication("alice", "vp8") != nullptr; }, 5s));
  // Read before the rejoin, as the simulator gives alice a new SID then.
  const std::string old_sid = sim_->ParticipantSID("alice");
  auto answer = sim_->Execute("rejoin alice");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  // Skips "ok " to leave the new participant SID.
  const std::string new_sid = answer.substr(3);
  // The second "published" belongs to the new session, as the first was recorded after the join.
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("published alice vp8") == 2; }, 5s));
  // An update after both: once it is seen, the stale departure has been handled too.
  sim_->Execute("add carol opus");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("connected carol") == 1; }, 5s));
  auto alice = room_->GetParticipantByIdentity("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->SID(), new_sid);
  // Both lookups have to agree on the new session, and the old SID must no longer lead anywhere.
  EXPECT_EQ(room_->GetParticipantBySID(new_sid), alice);
  EXPECT_EQ(room_->GetParticipantBySID(old_sid), nullptr);
  // Replacing the session under the same identity is not reported as alice leaving.
  EXPECT_EQ(rec_.count("disconnected alice"), 0);
  EXPECT_NE(Publication("alice", "vp8"), nullptr);
}

// After the last failed attempt the room ends at once: the back-off only separates attempts.
TEST_F(RoomTest, NoBackOffAfterTheLastAttempt) {
  ConnectOptions options;
  options.reconnect_backoff = 50ms;  // the last wait would be 81 units, 4 s
  ASSERT_NO_FATAL_FAILURE(Join("rec", false, options));
  // Far more refusals than the client makes attempts, so every dial fails.
  ASSERT_EQ(sim_->Execute("refuse 100"), "ok");
  ASSERT_EQ(sim_->Execute("drop rec"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return rec_.count("room disconnected") == 1; }, 60s));
  auto ended = std::chrono::steady_clock::now();
  // One entry for each refused dial, in time order, so back() is the last attempt.
  auto dials = sim_->RefusedDials();
  ASSERT_EQ(dials.size(), 10u);
  // The limit lies between an immediate end and the wait that would otherwise follow: 81 times 50
  // ms is 4.05 s.
  EXPECT_LT(ended - dials.back(), 2s);
}

// A network that goes silent breaks no socket: the signalling connection stays open and carries
// nothing. Unanswered pings show it; the client resumes, and when the server stays out of reach it
// ends the room, so a job on a cut-off machine ends instead of waiting forever. Answered pings keep
// a connection with nothing else to say.
TEST_F(RoomTest, SilentSignallingIsResumedOrEndsTheRoom) {
  struct Case {
    const char* name;
    bool reachable;  // the server can be dialled again
  } cases[] = {{"network back", true}, {"network gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.clear();
    ConnectOptions options;
    options.reconnect_backoff = 5ms;
    options.ping_interval = 200ms;
    options.ping_timeout = 1500ms;
    ASSERT_NO_FATAL_FAILURE(Join("rec", false, options));
    // Longer than the time-out, with only pongs coming: twelve of them, 2.4 s of pings.
    const int pongs = Pongs("rec") + 12;
    ASSERT_TRUE(WaitUntil([&] { return Pongs("rec") >= pongs; }, 20s));
    EXPECT_EQ(rec_.count("reconnecting"), 0);
    if (!c.reachable) {
      ASSERT_EQ(sim_->Execute("refuse 100"), "ok");
    }
    ASSERT_EQ(sim_->Execute("silence rec"), "ok");
    const char* outcome = c.reachable ? "reconnected" : "room disconnected";
    ASSERT_TRUE(WaitUntil([&] { return rec_.count(outcome) == 1; }, 30s)) << outcome;
    EXPECT_EQ(rec_.count("reconnecting"), 1);
    EXPECT_EQ(rec_.count(c.reachable ? "room disconnected" : "reconnected"), 0);
    room_->Disconnect();
    room_.reset();
    sim_->Execute("refuse 0");
  }
}

// Disconnect waits for a callback in progress on another thread, so its owner may go right after.
TEST_F(RoomTest, DisconnectWaitsForCallbacksInProgress) {
  // Stands for an object that the callback uses and that its user destroys right after Disconnect.
  struct Owner {
    std::atomic<int> reconnecting{0};
  };
  auto owner = std::make_unique<Owner>();
  Latch entered;
  std::atomic<bool> running{false};
  RoomCallbacks cb;
  // The callback gets a plain pointer, so nothing but the wait inside Disconnect keeps the owner
  // alive long enough.
  Owner* raw = owner.get();
  cb.OnReconnecting = [raw, &entered, &running] {
    // Set before the latch is raised, so whoever wakes from the latch already sees the callback as
    // running.
    running = true;
    entered.Raise();
    std::this_thread::sleep_for(500ms);
    raw->reconnecting.fetch_add(1);  // touches the owner after the wait
    running = false;
  };
  auto room = ConnectToRoomWithToken(sim_->URL(), sim_->Token("rec"), cb, {});
  ASSERT_TRUE(room.ok()) << room.error().text();
  ASSERT_EQ(sim_->Execute("leave rec reconnect"), "ok");
  // Makes sure that the callback has begun, so that Disconnect normally meets it inside its 500 ms
  // sleep.
  ASSERT_TRUE(entered.WaitFor(10s));
  (*room)->Disconnect();
  // False only if the callback has reached its last statement, after its access to the owner.
  EXPECT_FALSE(running.load());
  // The owner goes before the room does, so Disconnect alone has to guarantee that no callback
  // still uses it.
  owner.reset();
  room->reset();
}

}  // namespace
}  // namespace tolvar::roomclient
