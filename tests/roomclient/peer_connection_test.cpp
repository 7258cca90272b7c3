// Two webrtcbin peer connections in one process over loopback: the simulator's sending side and the
// client's receiving side, exchanging descriptions and candidates directly.
#include <gtest/gtest.h>

#include <thread>

#include "roomclient/peer_connection.h"
#include "support/support.h"
#include "types/latch.h"
#include "types/tasks.h"
#include "track_sender.h"

namespace tolvar::roomclient {
namespace {

using namespace std::chrono_literals;

struct Pair {
  // Candidates are added off the signalling thread that found them; none runs once the pair goes.
  TaskRunner candidates{"candidates"};
  ~Pair() {
    candidates.Close();
    candidates.Wait();
  }
  std::unique_ptr<PeerConnection> sender, receiver;
  std::mutex mu;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
};

void Connect(Pair& p) {
  PeerConnection::Handlers sh, rh;
  sh.on_ice_candidate = [&p](const ICECandidateInit& c) {
    auto j = ICECandidateInit::FromJSON(c.ToJSON());
    p.candidates.Spawn("candidate", [&p, c = *j] { if (p.receiver) (void)p.receiver->AddICECandidate(c); });
  };
  rh.on_ice_candidate = [&p](const ICECandidateInit& c) {
    p.candidates.Spawn("candidate", [&p, c] { if (p.sender) (void)p.sender->AddICECandidate(c); });
  };
  rh.on_track = [&p](std::shared_ptr<RemoteTrack> t) {
    std::scoped_lock lock(p.mu);
    p.tracks.push_back(t);
  };
  p.sender = std::move(PeerConnection::Create("sender", {}, sh).value());
  p.receiver = std::move(PeerConnection::Create("receiver", {}, rh).value());
}

TEST(PeerConnectionTest, SendsTestTracksWithStreamIdsAndAnswersPLI) {
  Pair p;
  Connect(p);
  ASSERT_TRUE(p.sender->CreateDataChannel("_reliable", true, -1).ok());
  auto vp8 = roomsim::TrackSender::Add(*p.sender, {"vp8", "alice"}, "PA_a|TR_v1", "TR_v1", 96);
  ASSERT_TRUE(vp8.ok()) << vp8.error().text();
  auto opus = roomsim::TrackSender::Add(*p.sender, {"opus", "alice"}, "PA_a|TR_a1", "TR_a1", 111);
  ASSERT_TRUE(opus.ok()) << opus.error().text();
  auto h264 = roomsim::TrackSender::Add(*p.sender, {"h264", "bob"}, "PA_b|TR_v2", "TR_v2", 102);
  ASSERT_TRUE(h264.ok()) << h264.error().text();

  // Every sender has to report ready before the offer is created, and each gets up to 5 s.
  for (auto* t : {vp8->get(), opus->get(), h264->get()}) ASSERT_TRUE(t->WaitReady(5s));
  auto offer = p.sender->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  // The order is fixed by the offer and answer exchange: the receiver can only answer an offer it
  // already holds, and the sender takes the answer last.
  ASSERT_TRUE(p.receiver->SetRemoteDescription("offer", *offer).ok());
  auto answer = p.receiver->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_TRUE(p.sender->SetRemoteDescription("answer", *answer).ok());

  ASSERT_TRUE(testing::WaitUntil([&] { return p.receiver->IsConnected(); }, 15s));
  ASSERT_TRUE(testing::WaitUntil([&] { std::scoped_lock l(p.mu); return p.tracks.size() == 3; }, 15s)) << p.tracks.size() << " frames " << (*vp8)->Frames() << " " << (*h264)->Frames();
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  {
    std::scoped_lock l(p.mu);
    // Works on a copy so that the blocking reads below do not hold the lock the track handler
    // needs.
    tracks = p.tracks;
  }
  for (auto& t : tracks) {
    std::cerr << t->ID() << " " << t->StreamID() << " " << t->Kind() << " " << t->GetCodec().mime_type << " pt "
              << t->GetCodec().payload_type << " " << t->GetCodec().clock_rate << " ssrc " << t->SSRC() << "\n";
    // Bounds the read, so a track without packets fails the test instead of hanging it.
    t->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto pkt = t->ReadRTP();
    ASSERT_TRUE(pkt.ok()) << pkt.error().text();
  }
  for (auto& t : tracks) {
    if (t->GetCodec().mime_type == "video/VP8") {
      // Compared with an earlier count because requests may have come in before this one. Only a
      // rise after WritePLI proves anything.
      int before = (*vp8)->KeyFrameRequests();
      ASSERT_TRUE(p.receiver->WritePLI(t->SSRC()).ok());
      EXPECT_TRUE(testing::WaitUntil([&] { return (*vp8)->KeyFrameRequests() > before; }, 5s));
    }
  }
  // Atomic because the RTCP callback raises it while this thread polls it.
  std::atomic<int> srs{0};
  tracks[0]->OnRTCP([&](const RTCPPacket& pkt) { if (pkt.has_sender_report) srs++; });
  EXPECT_TRUE(testing::WaitUntil([&] { return srs > 0; }, 10s));
  p.receiver->Close();
  p.sender->Close();
}

// A packet with sequence number `sn`, the marker bit when `marker`.
RTPPacket Packet(uint16_t sn, bool marker) {
  RTPPacket p;
  p.data = {0x80, static_cast<uint8_t>(marker ? 0xE0 : 0x60), static_cast<uint8_t>(sn >> 8),
            static_cast<uint8_t>(sn & 0xFF), 0, 0, 0, 0, 0, 0, 0, 1, 0x10};
  return p;
}

uint16_t SequenceNumber(const RTPPacket& p) { return static_cast<uint16_t>(p.data[2] << 8 | p.data[3]); }

// A reader woken only at frame ends still gets every packet in order: a frame's last packet wakes
// it, a deadline hands over what waits unwoken, and a run of unmarked packets wakes it all the same.
TEST(RemoteTrackTest, FrameEndWakesDeliverEveryPacketInOrder) {
  RemoteTrack track("TR_v", "PA_x|TR_v", "video", 1, Codec{"video/VP8", 96, 90000}, nullptr);
  track.WakeReaderAtFrameEnds(true);
  uint16_t next = 0;
  auto readAll = [&](uint16_t upTo) {
    while (next < upTo) {
      auto p = track.ReadRTP();
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ(SequenceNumber(*p), next);
      next++;
    }
  };

  // A frame of four packets, pushed while the reader waits without a deadline.
  Latch read;
  std::thread reader([&] {
    readAll(4);
    read.Raise();
  });
  for (uint16_t sn = 0; sn < 4; sn++) track.pushPacket(Packet(sn, sn == 3));
  EXPECT_TRUE(read.WaitFor(testing::ScaledTimeout(10s)));
  reader.join();

  // The start of a frame whose end never comes: the deadline hands it over, then the read times out.
  track.SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
  std::thread cut([&] { readAll(6); });
  track.pushPacket(Packet(4, false));
  track.pushPacket(Packet(5, false));
  cut.join();
  auto none = track.ReadRTP();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrReadTimeout()));

  // A sender that never marks a frame's end: enough waiting packets wake a reader without a deadline.
  track.SetReadDeadline(std::chrono::steady_clock::time_point::max());
  Latch woken;
  std::thread waiting([&] {
    auto p = track.ReadRTP();
    if (p.ok() && SequenceNumber(*p) == 6) woken.Raise();
  });
  for (uint16_t sn = 6; sn < 6 + 64; sn++) track.pushPacket(Packet(sn, false));
  EXPECT_TRUE(woken.WaitFor(testing::ScaledTimeout(10s)));
  track.close();  // a reader that was never woken ends with the track
  waiting.join();
}

}  // namespace
}  // namespace tolvar::roomclient
