// The room simulator: one room with synthetic participants publishing test tracks, and the
// signalling sessions of the real clients that join it. Every client gets its own sending peer
// connection, with its own encoders for the tracks it subscribed to (an offer per change).
// Scripted changes arrive as text commands (Execute), from the control channel, a script or a test.
//
// Lock order: SimRoom::mu_ before SimSession::mu_; no lock is held across a webrtcbin call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/rtc.pb.h"
#include "roomclient/peer_connection.h"
#include "roomclient/websocket.h"
#include "token.h"
#include "track_sender.h"
#include "types/tasks.h"
#include "ws_server.h"

namespace tolvar::roomsim {

struct SimTrack {
  std::string sid;
  std::string codec;  // "vp8", "vp9", "h264", "opus"
  orvanta::TrackSource source = orvanta::CAMERA;
  bool muted = false;
};

struct SimParticipant {
  std::string sid, identity, metadata;
  uint32_t color = 0xff202020;
  std::vector<SimTrack> tracks;
};

struct SimConfig {
  int port = 0;  // 0: a free port
  // Listening address: loopback by default; a test network's own address lets hosts in other
  // network namespaces join.
  std::string host = "127.0.0.1";
  std::string api_key = "devkey";
  std::string api_secret = "secret";
  std::string room = "room";
  std::string static_dir;  // served over plain GET when set
  // Files served over plain GET by path (e.g. the embedded layout page); static_dir wins.
  const std::map<std::string, std::string_view>* files = nullptr;
  std::chrono::seconds resume_window{30};  // how long a dropped session waits for a resume
  // Camera and screen tracks (a real camera sends 1280x720 at 30 frames/s, about 1.5 Mbit/s).
  int video_width = 320, video_height = 240, video_fps = 15, video_bitrate_kbps = 400;
  // Microphones beep 100 ms a second (the A/V marker); false: a steady tone, so that any digital
  // silence in a recording was made by the recorder.
  bool audio_marker = true;
};

class SimSession;

class SimRoom {
 public:
  static Result<std::unique_ptr<SimRoom>> Start(SimConfig config);
  ~SimRoom();

  int Port() const;
  std::string URL() const;  // ws://host:port
  const SimConfig& Config() const { return config_; }
  std::string Token(const std::string& identity, const std::string& metadata = "") const;

  // Runs one command and returns its answer ("ok ..." or "error ..."). Commands:
  //   add IDENTITY [CODEC[,CODEC...]]        a participant (default vp8,opus) with camera/mic tracks
  //   remove IDENTITY                         the participant leaves
  //   publish IDENTITY CODEC [screen]         a new track (camera/microphone, or screen share)
  //   unpublish IDENTITY CODEC|TRACK_SID
  //   mute|unmute IDENTITY CODEC|TRACK_SID
  //   metadata IDENTITY TEXT                  of a participant or of a connected client
  //   leave CLIENT|* [reconnect]              server-initiated leave (can_reconnect when "reconnect")
  //   rejoin IDENTITY                         the participant comes back under a new SID (new track
  //                                           SIDs); its old session's departure arrives afterwards
  //   stall [N]                               the next N signalling connections are accepted, never answered
  //   refuse [N]                              the next N signalling dials are declined (503)
  //   impair CLIENT CODEC|TRACK_SID [loss=P] [jitter=MIN-MAX] [reorder]   network faults on one sender
  //   drop CLIENT|*                           break the signalling connection
  //   refresh CLIENT                          send a refresh token
  //   hold|release CLIENT                     withhold participant updates from a client, then send them
  //   silence CLIENT                          the signalling connection stays open and carries nothing
  //                                           more either way, as across a lost network
  //   misjoin                                 answer the next join with a refresh_token instead
  //   list                                    participants and tracks, one per line
  //   stats CLIENT                            JSON: joins, resumes, pings answered, senders with frames
  //                                           and PLIs
  std::string Execute(const std::string& line);

  // Introspection for tests.
  int KeyFrameRequests(const std::string& client, const std::string& track_sid);
  // The sender of a track to one client steps its RTP timestamps back (see TrackSender::Rewind).
  bool RewindTrack(const std::string& client, const std::string& track_sid, std::chrono::milliseconds by);
  int Joins(const std::string& client);
  // Signalling connections that "stall" accepted and holds unanswered.
  int StalledConnections();
  // How many media m-lines the simulator's connection to a client carries (live and idle senders).
  int MLines(const std::string& client);
  // When each dial declined by "refuse" arrived.
  std::vector<std::chrono::steady_clock::time_point> RefusedDials();
  int Resumes(const std::string& client);
  std::string TrackSID(const std::string& identity, const std::string& codec);
  std::string ParticipantSID(const std::string& identity);

  // Internal: sessions call back.
  std::vector<orvanta::ParticipantInfo> participantInfos();
  bool findTrack(const std::string& sid, SimParticipant* owner, SimTrack* track);
  void sessionEnded(SimSession* session);

 private:
  explicit SimRoom(SimConfig config);
  HTTPReply authorize(const HTTPRequest& req, TokenClaims* claims);
  HTTPReply onHTTP(const HTTPRequest& req);
  void onSession(std::unique_ptr<roomclient::WSConnection> conn, const HTTPRequest& req);
  void broadcast(const orvanta::ParticipantInfo& info);
  orvanta::ParticipantInfo infoOf(const SimParticipant& p) const;
  std::shared_ptr<SimSession> sessionOf(const std::string& identity);
  void reap();

  SimConfig config_;
  std::unique_ptr<WSServer> server_;
  std::string room_sid_;

  std::mutex mu_;
  std::map<std::string, SimParticipant> participants_;  // by identity, synthetic
  std::map<std::string, std::shared_ptr<SimSession>> sessions_;  // by client identity
  std::vector<std::shared_ptr<SimSession>> retired_;
  int next_color_ = 0;
  bool misjoin_ = false;
  int stall_ = 0;
  int refuse_ = 0;
  std::vector<std::chrono::steady_clock::time_point> refused_at_;
  std::vector<std::unique_ptr<roomclient::WSConnection>> stalled_;  // held open, never answered
  std::map<std::string, int> joins_, resumes_;  // by client identity, across sessions

  std::atomic<bool> stopping_{false};
  std::thread reaper_;
};

// One client's signalling connection (replaceable on resume) and its sending peer connection.
class SimSession : public std::enable_shared_from_this<SimSession> {
 public:
  SimSession(SimRoom* room, TokenClaims claims, bool auto_subscribe);
  ~SimSession();

  const std::string& Identity() const { return claims_.identity; }
  const std::string& SID() const { return sid_; }
  orvanta::ParticipantInfo Info();
  void SetMetadata(const std::string& metadata);

  // First connection: join response, peer connection, first offer.
  Status Begin(std::unique_ptr<roomclient::WSConnection> conn, const orvanta::JoinResponse& join);
  // A resumed connection: reconnect response; the peer connection stays.
  Status Resume(std::unique_ptr<roomclient::WSConnection> conn);

  Status Send(const orvanta::SignalResponse& resp);
  void SendLeave(bool can_reconnect, orvanta::DisconnectReason reason);
  void Drop();   // breaks the signalling connection only
  // From now on nothing is sent to the client and what it sends is ignored (pings unanswered);
  // its connection stays open, as one across a network that went away.
  void Silence();
  void Close();  // ends everything

  // Publications changed: subscribed tracks that vanished stop, mute flags apply.
  void OnTracksChanged();
  // While held, participant updates queue up; Release sends them in order.
  void Hold();
  void Release();
  Status SendUpdate(const orvanta::SignalResponse& resp);
  void Subscribe(const std::vector<std::string>& track_sids, bool subscribe);

  bool Connected();
  std::chrono::steady_clock::time_point DroppedAt();
  int KeyFrameRequests(const std::string& track_sid);
  int MLines();
  bool RewindTrack(const std::string& track_sid, std::chrono::milliseconds by);
  bool Impair(const std::string& track_sid, const Impairment& impairment);
  std::string Stats();

 private:
  void readLoop(std::shared_ptr<roomclient::WSConnection> conn);
  void startReader(std::shared_ptr<roomclient::WSConnection> conn);
  void onRequest(const orvanta::SignalRequest& req);
  void renegotiate();
  bool addSender(const std::string& track_sid);

  SimRoom* room_;
  TokenClaims claims_;
  std::string sid_;
  bool auto_subscribe_;

  std::mutex mu_;
  std::shared_ptr<roomclient::WSConnection> conn_;
  std::mutex send_mu_;
  std::chrono::steady_clock::time_point dropped_at_ = std::chrono::steady_clock::time_point::max();
  std::string metadata_;
  std::shared_ptr<roomclient::PeerConnection> pc_;
  std::map<std::string, std::unique_ptr<TrackSender>> senders_;  // by track SID
  // Senders of unpublished tracks: their m-lines are inactive and carry the next track of their codec.
  std::vector<std::unique_ptr<TrackSender>> idle_;
  std::map<std::string, bool> subscribed_;
  // Media payload types count down from 127; webrtcbin gives retransmission streams the lowest free
  // types from 96 up, so the two never meet in one bundle.
  int next_pt_ = 127;
  bool held_ = false;
  bool silent_ = false;
  int pongs_ = 0;  // pings answered, across connections
  std::vector<orvanta::SignalResponse> held_updates_;
  bool closed_ = false;
  // Readers: Close waits for them (a reader closing its own session does not wait for itself).
  std::unique_ptr<TaskRunner> readers_ = std::make_unique<TaskRunner>("sim-read");

  std::mutex negotiate_mu_;  // one offer in flight at a time
  bool awaiting_answer_ = false;
  bool pending_offer_ = false;
};

}  // namespace tolvar::roomsim
