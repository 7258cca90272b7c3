// The room client: joins a room of the media server as a receive-only participant, follows its
// participants and track publications, delivers subscribed tracks, and resumes or rejoins after a
// lost connection. Callbacks run on the client's own threads (signal reader, track delivery,
// reconnection) and never with the room's locks held; none runs after the room has ended, and
// Disconnect returns only once every callback in progress (but the caller's own) has returned, so
// the callbacks may hold raw pointers to their owner. A full rejoin keeps participants and
// publications that are still there (their tracks are delivered again through OnTrackSubscribed
// with the same publication) and reports only what is really gone.
//
//   auto room = ConnectToRoomWithToken(url, token, callbacks, {.auto_subscribe = false});
//   pub->SetSubscribed(true);  // the track arrives later through OnTrackSubscribed
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvanta/rtc.pb.h"
#include "roomclient/peer_connection.h"
#include "roomclient/signal_client.h"
#include "types/errors.h"
#include "types/latch.h"
#include "types/tasks.h"

namespace tolvar::roomclient {

class Room;
class RemoteParticipant;

class RemoteTrackPublication {
 public:
  const std::string& SID() const { return sid_; }
  std::string Kind() const;  // "audio" or "video"
  orvanta::TrackInfo TrackInfo() const;
  bool IsSubscribed() const;
  bool IsMuted() const;
  std::shared_ptr<RemoteTrack> Track() const;
  const std::string& ParticipantSID() const { return participant_sid_; }

  // Asks the server to (un)subscribe; the track itself arrives later. Only the send can fail.
  Status SetSubscribed(bool subscribed);
  // Sends the track settings (disabled flag, quality, size) for this publication.
  Status SetEnabled(bool enabled);
  // Handler for RTCP packets received for this track; kept across (re)deliveries.
  void OnRTCP(std::function<void(const RTCPPacket&)> handler);

  RemoteTrackPublication(std::string sid, std::string participant_sid, std::weak_ptr<Room> room)
      : sid_(std::move(sid)), participant_sid_(std::move(participant_sid)), room_(std::move(room)) {}

 private:
  friend class Room;
  // Returns true when the muted flag changed.
  bool updateInfo(const orvanta::TrackInfo& info);
  void setTrack(std::shared_ptr<RemoteTrack> track);
  std::shared_ptr<RemoteTrack> takeTrack();
  Status sendSettings();

  const std::string sid_;
  std::string participant_sid_;
  std::weak_ptr<Room> room_;
  mutable std::mutex mu_;
  orvanta::TrackInfo info_;
  bool muted_ = false;
  bool subscribed_ = false;
  bool disabled_ = false;
  std::shared_ptr<RemoteTrack> track_;
  std::function<void(const RTCPPacket&)> rtcp_;
};

class RemoteParticipant {
 public:
  std::string Identity() const;
  std::string SID() const;
  std::string Metadata() const;
  orvanta::ParticipantInfo Info() const;
  std::vector<std::shared_ptr<RemoteTrackPublication>> TrackPublications() const;
  std::shared_ptr<RemoteTrackPublication> GetTrackPublication(const std::string& sid) const;
  // Sends an RTCP picture-loss indication for `ssrc` over the subscriber connection.
  Status WritePLI(uint32_t ssrc);

  RemoteParticipant(orvanta::ParticipantInfo info, std::weak_ptr<Room> room)
      : info_(std::move(info)), room_(std::move(room)) {}

 private:
  friend class Room;
  mutable std::mutex mu_;
  orvanta::ParticipantInfo info_;
  std::weak_ptr<Room> room_;
  std::map<std::string, std::shared_ptr<RemoteTrackPublication>> publications_;
};

using TrackPtr = std::shared_ptr<RemoteTrack>;
using PublicationPtr = std::shared_ptr<RemoteTrackPublication>;
using ParticipantPtr = std::shared_ptr<RemoteParticipant>;

struct RoomCallbacks {
  std::function<void(TrackPtr, PublicationPtr, ParticipantPtr)> OnTrackSubscribed;
  std::function<void(const std::string& track_sid, ParticipantPtr)> OnTrackSubscriptionFailed;
  std::function<void(TrackPtr, PublicationPtr, ParticipantPtr)> OnTrackUnsubscribed;
  std::function<void(PublicationPtr, ParticipantPtr)> OnTrackPublished;
  std::function<void(PublicationPtr, ParticipantPtr)> OnTrackUnpublished;
  std::function<void(PublicationPtr, ParticipantPtr)> OnTrackMuted;
  std::function<void(PublicationPtr, ParticipantPtr)> OnTrackUnmuted;
  std::function<void(ParticipantPtr)> OnParticipantConnected;
  std::function<void(ParticipantPtr)> OnParticipantDisconnected;
  std::function<void()> OnReconnecting;
  std::function<void()> OnReconnected;
  std::function<void()> OnDisconnected;
  // The local participant's own record changed (metadata and the like).
  std::function<void(const orvanta::ParticipantInfo&)> OnLocalParticipantUpdated;
};

struct ConnectOptions {
  bool auto_subscribe = true;
  bool relay_only = false;  // ICE transport policy "relay" even when the server does not force it
  std::chrono::milliseconds join_timeout{15000};
  // Unit of the reconnection back-off: after failed attempt n the client waits n² units.
  std::chrono::milliseconds reconnect_backoff{300};
  // Time a delivered track waits for its publication before OnTrackSubscriptionFailed.
  std::chrono::milliseconds publication_wait{5000};
  // Time the server has to send its first message on a new signalling connection (join or resume).
  std::chrono::milliseconds first_response_timeout{10000};
  // Signalling liveness: a ping every ping_interval, and a connection that carried nothing for
  // ping_timeout (a network gone silent, which no socket error reports) is taken as lost and
  // resumed. The server's own values in its join response win.
  std::chrono::milliseconds ping_interval{5000};
  std::chrono::milliseconds ping_timeout{15000};
  // Raised when the caller gives up: a join in progress ends at once with "canceled". Optional.
  std::shared_ptr<Latch> cancel;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::string SID() const;
  std::string Name() const;
  std::string Metadata() const;
  orvanta::ParticipantInfo LocalParticipant() const;
  std::vector<ParticipantPtr> GetRemoteParticipants() const;
  ParticipantPtr GetParticipantByIdentity(const std::string& identity) const;
  ParticipantPtr GetParticipantBySID(const std::string& sid) const;

  // Sends leave and releases the connection and both peer connections. No callback follows, and
  // every callback in progress on another thread has returned.
  void Disconnect();

  // Test hook: drops the signalling connection as a network failure would.
  void SimulateSignalLoss();

  // Internal, used by publications and participants.
  Status sendRequest(const orvanta::SignalRequest& req);
  Status writePLI(uint32_t ssrc);
  bool autoSubscribe() const { return options_.auto_subscribe; }

 private:
  friend Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string&, const std::string&,
                                                              RoomCallbacks, ConnectOptions);
  Room(std::string url, std::string token, RoomCallbacks callbacks, ConnectOptions options);

  Status join(bool reconnecting);
  // Dials the signalling server with the current URL and token and returns its first response;
  // `resume` asks to resume the session instead of joining anew.
  Result<orvanta::SignalResponse> dialSignal(bool resume);
  Status configurePeers(const orvanta::JoinResponse& join);
  Status waitPrimaryConnected();
  void startReader();
  void onMessage(const orvanta::SignalResponse& resp);
  void onSubscriberOffer(const orvanta::SessionDescription& offer);
  void onTrickle(const orvanta::TrickleRequest& trickle);
  void onLeave(const orvanta::LeaveRequest& leave);
  void applyRoomInfo(const orvanta::JoinResponse& join);
  void updateParticipants(const google::protobuf::RepeatedPtrField<orvanta::ParticipantInfo>& infos,
                          bool connected_callback);
  void updatePublications(const ParticipantPtr& p, const orvanta::ParticipantInfo& info);
  void removeParticipant(const ParticipantPtr& p);
  void unpublish(const ParticipantPtr& p, const std::string& sid);
  // After a full rejoin: participants missing from `infos` are gone for good.
  void removeParticipantsMissingFrom(const google::protobuf::RepeatedPtrField<orvanta::ParticipantInfo>& infos);
  // After a full rejoin: asks the new session again for every publication that was subscribed.
  void resubscribe();
  // Runs `fn` on a room task that keeps the room alive; false when the room is closing.
  bool spawn(const char* name, std::function<void()> fn);

  void onRemoteTrack(const TrackPtr& track);
  void deliverTrack(const TrackPtr& track);
  void runDeferred(const std::string& participant_sid);

  void onPrimaryICEState(ICEState state);
  void handleDisconnect(bool full);
  void reconnectLoop(bool full);
  Status resume(int attempt);
  Status restart(int attempt);
  void sendSyncState();
  // Pings the server and resumes a connection gone silent, until the room closes.
  void keepAlive();
  void heard() { last_heard_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  void endRoom(const std::string& reason);
  void closeAll();

  std::shared_ptr<PeerConnection> subscriber() const;
  std::shared_ptr<PeerConnection> publisher() const;
  std::shared_ptr<PeerConnection> primary() const;

  RoomCallbacks callbacks_;
  ConnectOptions options_;
  SignalClient signal_;

  mutable std::mutex conf_mu_;  // url, token, ICE configuration, room and local participant records
  std::string url_, token_;
  PeerConfig peer_config_;
  bool subscriber_primary_ = true;
  orvanta::Room room_info_;
  orvanta::ParticipantInfo local_;

  mutable std::mutex pc_mu_;
  std::shared_ptr<PeerConnection> publisher_, subscriber_;

  mutable std::shared_mutex mu_;  // participants and deferred deliveries
  std::map<std::string, ParticipantPtr> participants_;  // by identity
  std::map<std::string, std::string> sid_to_identity_;
  std::map<std::string, std::vector<TrackPtr>> deferred_;  // participant SID -> waiting tracks

  std::atomic<bool> has_connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> requires_full_reconnect_{false};
  std::atomic<bool> disconnected_called_{false};
  std::atomic<bool> published_{false};
  std::atomic<int64_t> last_heard_{0};  // steady clock: the last message from the server
  std::chrono::milliseconds ping_interval_, ping_timeout_;  // under conf_mu_
  Latch stop_;  // raised when the room closes: cuts every wait short

  // Reconnection, ICE-failure and delivery tasks; declared last so it goes first.
  TaskRunner tasks_{"room"};
};

// Joins the room at `url` with `token`; returns the connected room or the join's error.
Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string& url, const std::string& token,
                                                     RoomCallbacks callbacks, ConnectOptions options = {});

}  // namespace tolvar::roomclient
