// Join, server messages, participant bookkeeping and track delivery of the room client.
// Remote tracks are matched to publications by their stream id "participantSID|trackSID"; a track
// whose participant is not known yet waits in `deferred_` until that participant appears, and one
// whose publication is missing is looked up again every 50 ms for a bounded time. Participants are
// matched by identity, and a DISCONNECTED record only counts for the SID it names: a participant who
// rejoined under the same identity stays when the old session's departure arrives late.
#include "roomclient/room.h"

#include <set>

#include "logging/logger.h"

namespace tolvar::roomclient {
namespace {

// Only the kind of a signal response goes into error texts: its fields can hold tokens (a join
// refresh carries a new one).
std::string responseKind(const orvanta::SignalResponse& response) {
  // Reads the set field through protobuf reflection, so a new message kind needs no change here.
  // Either lookup can yield null, when the schema has no oneof called "message" or when none of
  // its fields is set; both cases end as "empty message".
  const auto* oneof = response.GetDescriptor()->FindOneofByName("message");
  const auto* field = oneof ? response.GetReflection()->GetOneofFieldDescriptor(response, oneof) : nullptr;
  return field ? std::string(field->name()) : std::string("empty message");
}

logging::Logger log() { return logging::Named("room"); }

constexpr auto kPrimaryPoll = std::chrono::milliseconds(10);
constexpr auto kPublicationPoll = std::chrono::milliseconds(50);

// Translates the server's ICE list for both connections. jitter_latency_ms is not touched, so it
// keeps its default of 20.
PeerConfig peerConfigOf(const google::protobuf::RepeatedPtrField<orvanta::ICEServer>& servers,
                        const orvanta::ClientConfiguration& client_config, bool relay_only) {
  PeerConfig config;
  for (const auto& s : servers) {
    ICEServer server;
    server.urls.assign(s.urls().begin(), s.urls().end());
    server.username = s.username();
    server.credential = s.credential();
    config.ice_servers.push_back(std::move(server));
  }
  // Either the caller or the server can force relaying; a server that does not ask for it cannot
  // undo the caller's relay_only.
  config.relay_only = relay_only || client_config.force_relay() == orvanta::ENABLED;
  return config;
}

// Called on webrtcbin threads and the room's own tasks: when the room's last owner let go
// meanwhile, the room must not be destroyed here (tearing down a pipeline from its own streaming
// thread deadlocks, and a room waits for its own tasks). The last reference goes to a task of a
// process-wide runner instead, which ends with the process.
void releaseOffThread(std::shared_ptr<Room>&& room) {
  static TaskRunner releaser("room-release");
  // Null is accepted because callers pass the result of weak.lock() straight in. With a count
  // above one, this reference is dropped in place and the hand-over is skipped.
  if (!room || room.use_count() != 1) {
    room.reset();
    return;
  }
  // The extra shared_ptr layer lets copies of the lambda share a single room reference, so
  // holder->reset() gives it up inside the task whatever copies still exist. It also keeps the
  // room reachable here when Spawn refuses, in which case the reference is released on this
  // thread.
  auto holder = std::make_shared<std::shared_ptr<Room>>(std::move(room));
  if (!releaser.Spawn("room-release", [holder] { holder->reset(); })) holder->reset();
}

}  // namespace

// Makes no connection: the peer handlers need weak_from_this(), which is empty until a shared_ptr
// owns the room, so that work waits for join. The ping values start from the options and may be
// replaced by the server's.
Room::Room(std::string url, std::string token, RoomCallbacks callbacks, ConnectOptions options)
    : callbacks_(std::move(callbacks)),
      options_(options),
      url_(std::move(url)),
      token_(std::move(token)),
      ping_interval_(options.ping_interval),
      ping_timeout_(options.ping_timeout) {}

// closeAll comes first because the ping and delivery tasks pause on stop_, and waiting for them
// before it is raised would last as long as their timers. The wait must finish before the members
// go, since the ping task holds only a raw pointer.
Room::~Room() {
  closeAll();
  tasks_.Close();
  tasks_.WaitOthers();
}

// Runs fn on a task that owns a reference to the room, so fn may capture a plain `this`. False
// means fn will not run. The room must already be held by a shared_ptr, or shared_from_this
// throws.
bool Room::spawn(const char* name, std::function<void()> fn) {
  if (closed_) return false;
  return tasks_.Spawn(name, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    // Destroys what fn captured, such as a track, while the room still exists; only then is the
    // room reference handed on.
    fn = nullptr;
    releaseOffThread(std::move(self));
  });
}

// Blocks until the primary connection is up or the join fails. The keep-alive task starts after a
// successful join, and the caller's options alone decide whether it runs: ping values from the
// server are stored by join but do not switch it on.
Result<std::shared_ptr<Room>> ConnectToRoomWithToken(const std::string& url, const std::string& token,
                                                     RoomCallbacks callbacks, ConnectOptions options) {
  EnsureGstInit();
  std::shared_ptr<Room> room(new Room(url, token, std::move(callbacks), options));
  auto st = room->join(false);
  if (!st.ok()) {
    room->Disconnect();  // also waits for tasks the join started: none may call back later
    return st.error();
  }
  // Holds no reference: the room's end raises stop_, which ends it, and the room waits for it.
  if (room->options_.ping_interval.count() > 0 && room->options_.ping_timeout.count() > 0)
    room->tasks_.Spawn("room-ping", [r = room.get()] { r->keepAlive(); });
  return room;
}

std::string Room::SID() const {
  std::scoped_lock lock(conf_mu_);
  return room_info_.sid();
}
std::string Room::Name() const {
  std::scoped_lock lock(conf_mu_);
  return room_info_.name();
}
std::string Room::Metadata() const {
  std::scoped_lock lock(conf_mu_);
  return room_info_.metadata();
}
orvanta::ParticipantInfo Room::LocalParticipant() const {
  std::scoped_lock lock(conf_mu_);
  return local_;
}

// Returns a snapshot, so callers can loop over it without mu_ and remove participants on the way,
// as removeParticipantsMissingFrom does.
std::vector<ParticipantPtr> Room::GetRemoteParticipants() const {
  std::shared_lock lock(mu_);
  std::vector<ParticipantPtr> out;
  for (const auto& [identity, p] : participants_) out.push_back(p);
  return out;
}

ParticipantPtr Room::GetParticipantByIdentity(const std::string& identity) const {
  std::shared_lock lock(mu_);
  auto it = participants_.find(identity);
  return it == participants_.end() ? nullptr : it->second;
}

// Takes two steps, SID to identity and identity to participant. After a rejoin under a new SID the
// old SID's entry is erased, so looking up the old one gives null.
ParticipantPtr Room::GetParticipantBySID(const std::string& sid) const {
  std::shared_lock lock(mu_);
  auto it = sid_to_identity_.find(sid);
  if (it == sid_to_identity_.end()) return nullptr;
  auto p = participants_.find(it->second);
  return p == participants_.end() ? nullptr : p->second;
}

std::shared_ptr<PeerConnection> Room::subscriber() const {
  std::scoped_lock lock(pc_mu_);
  return subscriber_;
}
std::shared_ptr<PeerConnection> Room::publisher() const {
  std::scoped_lock lock(pc_mu_);
  return publisher_;
}
std::shared_ptr<PeerConnection> Room::primary() const {
  // The flag is copied out first so that conf_mu_ is released before subscriber() or publisher()
  // takes pc_mu_; the two locks are not nested here.
  bool sub_primary;
  {
    std::scoped_lock lock(conf_mu_);
    sub_primary = subscriber_primary_;
  }
  return sub_primary ? subscriber() : publisher();
}

Status Room::sendRequest(const orvanta::SignalRequest& req) { return signal_.Send(req); }

Status Room::writePLI(uint32_t ssrc) {
  // The subscriber is null before the first join and while configurePeers is replacing the pair,
  // so callers must expect kUnavailable then. The local shared_ptr keeps the connection alive
  // during the call.
  auto sub = subscriber();
  if (!sub) return Error("client is not connected", code::kUnavailable);
  return sub->WritePLI(ssrc);
}

// ---- join

Result<orvanta::SignalResponse> Room::dialSignal(bool resume) {
  // Works on copies so that conf_mu_ is not held while connecting. A token refreshed by the server
  // has replaced token_ by then, so a later dial uses the new one.
  std::string url, token;
  {
    std::scoped_lock lock(conf_mu_);
    url = url_;
    token = token_;
  }
  return signal_.Connect(url, token, options_.auto_subscribe, resume, options_.first_response_timeout, &stop_,
                         options_.cancel.get());
}

Status Room::join(bool reconnecting) {
  // The steps depend on their order: the first response supplies the configuration, the peers must
  // exist before the reader handles offers, and participants are applied after the primary
  // connection is up. Tracks that arrive in between wait in deferred_ until updateParticipants
  // runs them.
  TOLVAR_ASSIGN_OR_RETURN(auto first, dialSignal(false));
  if (first.message_case() != orvanta::SignalResponse::kJoin)
    return Errorf(code::kInternal, "unexpected response: {}", responseKind(first));
  const auto& join = first.join();
  heard();
  // Both values must be positive to count. A join with 10 and 20 sets 10 s and 20 s; one with 10
  // and 0 leaves both fields as they were.
  if (join.ping_interval() > 0 && join.ping_timeout() > 0) {
    std::scoped_lock lock(conf_mu_);
    ping_interval_ = std::chrono::seconds(join.ping_interval());
    ping_timeout_ = std::chrono::seconds(join.ping_timeout());
  }
  // Must precede startReader: with no subscriber in place, onSubscriberOffer returns without
  // answering and the server's offer would be lost.
  TOLVAR_RETURN_IF_ERROR(configurePeers(join));
  startReader();
  bool sub_primary;
  {
    std::scoped_lock lock(conf_mu_);
    sub_primary = subscriber_primary_;
  }
  // When the publisher is primary, this side has to offer, or the wait below would have no
  // negotiation to complete. When the subscriber is primary, the server's offer arrives through
  // the reader instead.
  if (!sub_primary) {
    if (auto pub = publisher()) {
      auto offer = pub->CreateOffer();
      if (!offer.ok()) return offer.error();
      orvanta::SignalRequest req;
      req.mutable_offer()->set_type("offer");
      req.mutable_offer()->set_sdp(*offer);
      TOLVAR_RETURN_IF_ERROR(signal_.Send(req));
    }
  }
  TOLVAR_RETURN_IF_ERROR(waitPrimaryConnected());
  has_connected_ = true;
  // Fills local_ before updateParticipants, which compares records with it to tell the local
  // participant from remote ones.
  applyRoomInfo(join);
  // On a rejoin, those who left meanwhile go first, then newcomers are announced. On a first join
  // the people already present raise no OnParticipantConnected, though their tracks still raise
  // OnTrackPublished.
  if (reconnecting) removeParticipantsMissingFrom(join.other_participants());
  updateParticipants(join.other_participants(), /*connected_callback=*/reconnecting);
  if (reconnecting) resubscribe();
  return OK();
}

Status Room::configurePeers(const orvanta::JoinResponse& join) {
  PeerConfig config = peerConfigOf(join.ice_servers(), join.client_configuration(), options_.relay_only);
  {
    std::scoped_lock lock(conf_mu_);
    peer_config_ = config;
    subscriber_primary_ = join.subscriber_primary();
  }
  // The old pair is moved out under the lock and closed outside it, so that subscriber() and
  // publisher() do not block meanwhile. They return null until the new pair is stored at the end,
  // and stay null if a step in between fails.
  std::shared_ptr<PeerConnection> old_pub, old_sub;
  {
    std::scoped_lock lock(pc_mu_);
    old_pub = std::move(publisher_);
    old_sub = std::move(subscriber_);
  }
  if (old_pub) old_pub->Close();
  if (old_sub) old_sub->Close();

  // The connections belong to the room and keep these handlers, so a shared_ptr here would form a
  // cycle and the room would not be destroyed. Each handler locks the weak pointer for one call
  // and gives the reference back through releaseOffThread.
  std::weak_ptr<Room> weak = weak_from_this();
  auto trickle = [weak](const ICECandidateInit& c, orvanta::SignalTarget target) {
    auto room = weak.lock();
    if (!room || room->closed_) return releaseOffThread(std::move(room));
    orvanta::SignalRequest req;
    req.mutable_trickle()->set_candidateinit(c.ToJSON());
    req.mutable_trickle()->set_target(target);
    auto st = room->signal_.Send(req);
    if (!st.ok()) log().Debugw("could not send ICE candidate", "error", st.error().text());
    releaseOffThread(std::move(room));
  };
  bool sub_primary = join.subscriber_primary();

  PeerConnection::Handlers pub_handlers;
  pub_handlers.on_ice_candidate = [trickle](const ICECandidateInit& c) { trickle(c, orvanta::PUBLISHER); };
  // Only the primary connection reports its ICE state to the room; the other one gets no state
  // handler.
  if (!sub_primary) {
    pub_handlers.on_ice_state = [weak](ICEState s) {
      auto room = weak.lock();
      if (room) room->onPrimaryICEState(s);
      releaseOffThread(std::move(room));
    };
  }
  PeerConnection::Handlers sub_handlers;
  sub_handlers.on_ice_candidate = [trickle](const ICECandidateInit& c) { trickle(c, orvanta::SUBSCRIBER); };
  sub_handlers.on_track = [weak](std::shared_ptr<RemoteTrack> t) {
    auto room = weak.lock();
    if (room) room->onRemoteTrack(t);
    releaseOffThread(std::move(room));
  };
  if (sub_primary) {
    sub_handlers.on_ice_state = [weak](ICEState s) {
      auto room = weak.lock();
      if (room) room->onPrimaryICEState(s);
      releaseOffThread(std::move(room));
    };
  }

  TOLVAR_ASSIGN_OR_RETURN(std::shared_ptr<PeerConnection> pub,
                          PeerConnection::Create("publisher", config, std::move(pub_handlers)));
  TOLVAR_ASSIGN_OR_RETURN(std::shared_ptr<PeerConnection> sub,
                          PeerConnection::Create("subscriber", config, std::move(sub_handlers)));
  // Both channels are created before join can make an offer, so that the publisher's first offer
  // already includes a data section.
  TOLVAR_RETURN_IF_ERROR(pub->CreateDataChannel("_lossy", true, 1));
  TOLVAR_RETURN_IF_ERROR(pub->CreateDataChannel("_reliable", true, -1));
  // The pair becomes visible in one step, after both connections and the data channels have been
  // made without error.
  std::scoped_lock lock(pc_mu_);
  publisher_ = std::move(pub);
  subscriber_ = std::move(sub);
  return OK();
}

Status Room::waitPrimaryConnected() {
  // Polls the primary connection until the deadline and looks it up afresh on each turn. A
  // join_timeout of zero gives kDeadlineExceeded without checking the connection at all.
  auto deadline = std::chrono::steady_clock::now() + options_.join_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (closed_) return Error("room closed", code::kCanceled);
    if (options_.cancel && options_.cancel->IsRaised()) return Error("canceled", code::kCanceled);
    auto pc = primary();
    if (pc && pc->IsConnected()) return OK();
    // Waiting on stop_ rather than sleeping lets a closing room cut the pause short. The caller's
    // cancel flag is looked at once a turn, so it is noticed after about 10 ms at the latest.
    stop_.WaitFor(kPrimaryPoll);
  }
  return Error("could not connect after timeout", code::kDeadlineExceeded);
}

void Room::startReader() {
  std::weak_ptr<Room> weak = weak_from_this();
  signal_.StartReader(
      [weak](const orvanta::SignalResponse& resp) {
        auto room = weak.lock();
        if (room) {
          // Noted before the message is handled, whatever its kind, so a slow handler does not
          // delay the sign of life.
          room->heard();
          room->onMessage(resp);
        }
        releaseOffThread(std::move(room));
      },
      [weak] {
        auto room = weak.lock();
        if (room) room->handleDisconnect(false);
        releaseOffThread(std::move(room));
      });
}

void Room::applyRoomInfo(const orvanta::JoinResponse& join) {
  std::scoped_lock lock(conf_mu_);
  room_info_ = join.room();
  local_ = join.participant();
}

// ---- server messages (reader task)

void Room::onMessage(const orvanta::SignalResponse& resp) {
  // Messages that still arrive after the room has closed are dropped, so they raise no further
  // callbacks.
  if (closed_) return;
  switch (resp.message_case()) {
    case orvanta::SignalResponse::kOffer:
      onSubscriberOffer(resp.offer());
      break;
    case orvanta::SignalResponse::kAnswer:
      // Answers belong to the publisher, because that is the connection this client makes offers
      // on; the server's own offers go to the subscriber.
      if (auto pub = publisher()) {
        auto st = pub->SetRemoteDescription("answer", resp.answer().sdp());
        if (!st.ok()) log().Warnw("could not set remote description", st.error());
      }
      break;
    case orvanta::SignalResponse::kTrickle:
      onTrickle(resp.trickle());
      break;
    case orvanta::SignalResponse::kUpdate:
      updateParticipants(resp.update().participants(), true);
      break;
    case orvanta::SignalResponse::kLeave:
      onLeave(resp.leave());
      break;
    case orvanta::SignalResponse::kRefreshToken: {
      std::scoped_lock lock(conf_mu_);
      // Kept for the next dialSignal; the current signal connection is left as it is.
      token_ = resp.refresh_token();
      break;
    }
    case orvanta::SignalResponse::kRoomUpdate: {
      std::scoped_lock lock(conf_mu_);
      room_info_ = resp.room_update().room();
      break;
    }
    default:
      break;
  }
}

void Room::onSubscriberOffer(const orvanta::SessionDescription& offer) {
  auto sub = subscriber();
  if (!sub) return;
  log().Debugw("received offer for subscriber");
  // The offer has to be set before CreateAnswer, which builds on it. If either step fails, the
  // error is logged, no answer goes out and the connection stays in place.
  if (auto st = sub->SetRemoteDescription("offer", offer.sdp()); !st.ok()) {
    log().Warnw("could not set remote description", st.error());
    return;
  }
  auto answer = sub->CreateAnswer();
  if (!answer.ok()) {
    // CreateAnswer also sets the local description; either step's failure lands here.
    log().Warnw("could not create answer", answer.error());
    return;
  }
  orvanta::SignalRequest req;
  req.mutable_answer()->set_type("answer");
  req.mutable_answer()->set_sdp(*answer);
  if (auto st = signal_.Send(req); !st.ok()) log().Warnw("could not send answer for subscriber", st.error());
}

void Room::onTrickle(const orvanta::TrickleRequest& trickle) {
  auto candidate = ICECandidateInit::FromJSON(trickle.candidateinit());
  if (!candidate.ok()) {
    log().Warnw("could not add ICE candidate", candidate.error());
    return;
  }
  // Candidates must reach the connection they were gathered for. A target other than PUBLISHER is
  // treated as the subscriber.
  auto pc = trickle.target() == orvanta::PUBLISHER ? publisher() : subscriber();
  if (!pc) return;
  if (auto st = pc->AddICECandidate(*candidate); !st.ok()) log().Warnw("could not add ICE candidate", st.error());
}

void Room::onLeave(const orvanta::LeaveRequest& leave) {
  // A leave that allows reconnecting goes to handleDisconnect and does not end the room here;
  // otherwise the room is ended for good.
  if (leave.can_reconnect()) {
    handleDisconnect(true);
    return;
  }
  log().Infow("server initiated leave", "reason", orvanta::DisconnectReason_Name(leave.reason()), "canReconnect",
              leave.can_reconnect());
  endRoom("leave requested by room");
}

// ---- participants

void Room::updateParticipants(const google::protobuf::RepeatedPtrField<orvanta::ParticipantInfo>& infos,
                              bool connected_callback) {
  for (const auto& info : infos) {
    // Checked for each record because a callback raised for an earlier one may have closed the
    // room.
    if (closed_) return;
    bool local = false;
    {
      std::scoped_lock lock(conf_mu_);
      // Either match is enough, so the local participant is still recognised when its SID has
      // changed. A matching record updates local_ and skips the rest, and so does not enter
      // participants_.
      if (info.sid() == local_.sid() || info.identity() == local_.identity()) {
        local_ = info;
        local = true;
      }
    }
    if (local) {
      if (callbacks_.OnLocalParticipantUpdated) callbacks_.OnLocalParticipantUpdated(info);
      continue;
    }
    ParticipantPtr p = GetParticipantByIdentity(info.identity());
    if (info.state() == orvanta::ParticipantInfo::DISCONNECTED) {
      // If "alice" is now PA_2 and a late departure names PA_1, the record is skipped and PA_2
      // stays. A departure of someone unknown falls through and does nothing.
      if (p && p->SID() != info.sid()) {
        log().Debugw("ignoring departure of an earlier session", "participant", info.identity(), "sid", info.sid(),
                     "current", p->SID());
        continue;
      }
      if (p) {
        removeParticipant(p);
        if (callbacks_.OnParticipantDisconnected) callbacks_.OnParticipantDisconnected(p);
      }
      continue;
    }
    if (p) {
      // Read before info_ is replaced, since the old SID is the key of the map entry to erase if
      // the participant came back under a new one.
      std::string old_sid = p->SID();
      {
        std::scoped_lock lock(p->mu_);
        p->info_ = info;
      }
      if (old_sid != info.sid()) {
        {
          std::unique_lock lock(mu_);
          sid_to_identity_.erase(old_sid);
          sid_to_identity_[info.sid()] = info.identity();
        }
        // Tracks of the new session may have arrived before this record and been parked under the
        // new SID.
        runDeferred(info.sid());
      }
      updatePublications(p, info);
      continue;
    }
    p = std::make_shared<RemoteParticipant>(info, weak_from_this());
    {
      std::unique_lock lock(mu_);
      participants_[info.identity()] = p;
      sid_to_identity_[info.sid()] = info.identity();
    }
    // Called before the publications' callbacks so that a participant is always known first.
    if (connected_callback && callbacks_.OnParticipantConnected) callbacks_.OnParticipantConnected(p);
    updatePublications(p, info);
    // Must follow the insertion into sid_to_identity_, or the retried tracks would find no
    // participant and be deferred again.
    runDeferred(info.sid());
  }
}

void Room::updatePublications(const ParticipantPtr& p, const orvanta::ParticipantInfo& info) {
  // Changes are collected under p->mu_ and reported after it is released, so callbacks can use the
  // participant. With TR_a and TR_b known and TR_b and TR_c listed, TR_c is created and TR_a is
  // gone. A new track that is already muted raises only OnTrackPublished.
  std::vector<PublicationPtr> created, muted, unmuted;
  std::vector<std::string> gone;
  {
    std::scoped_lock lock(p->mu_);
    std::set<std::string> listed;
    for (const auto& track : info.tracks()) {
      listed.insert(track.sid());
      auto it = p->publications_.find(track.sid());
      if (it == p->publications_.end()) {
        auto pub = std::make_shared<RemoteTrackPublication>(track.sid(), info.sid(), weak_from_this());
        pub->updateInfo(track);
        p->publications_[track.sid()] = pub;
        created.push_back(pub);
      } else if (it->second->updateInfo(track)) {
        (track.muted() ? muted : unmuted).push_back(it->second);
      }
    }
    for (const auto& [sid, pub] : p->publications_)
      if (!listed.count(sid)) gone.push_back(sid);
  }
  for (auto& pub : muted)
    if (callbacks_.OnTrackMuted) callbacks_.OnTrackMuted(pub, p);
  for (auto& pub : unmuted)
    if (callbacks_.OnTrackUnmuted) callbacks_.OnTrackUnmuted(pub, p);
  for (auto& pub : created)
    if (callbacks_.OnTrackPublished) callbacks_.OnTrackPublished(pub, p);
  // Done last from a list of SIDs, because unpublish takes p->mu_ itself and erases from the map
  // that was being walked above.
  for (auto& sid : gone) unpublish(p, sid);
}

void Room::unpublish(const ParticipantPtr& p, const std::string& sid) {
  PublicationPtr pub;
  {
    // Erasing under the lock means one caller gets the publication; a second call for the same SID
    // finds nothing, logs a warning and raises no callbacks.
    std::scoped_lock lock(p->mu_);
    auto it = p->publications_.find(sid);
    if (it != p->publications_.end()) {
      pub = it->second;
      p->publications_.erase(it);
    }
  }
  if (!pub) {
    log().Warnw("could not find track to unpublish", nullptr, "track", sid);
    return;
  }
  // The track is closed first, which ends a reader waiting in ReadRTP. Callbacks then run from the
  // inside out: unsubscribed before unpublished.
  if (auto track = pub->takeTrack()) {
    track->close();
    if (callbacks_.OnTrackUnsubscribed) callbacks_.OnTrackUnsubscribed(track, pub, p);
  }
  if (callbacks_.OnTrackUnpublished) callbacks_.OnTrackUnpublished(pub, p);
}

void Room::removeParticipant(const ParticipantPtr& p) {
  // Tracks go before the map entries, so the participant can still be looked up from the unpublish
  // callbacks. The callers raise OnParticipantDisconnected afterwards, when it no longer can.
  for (const auto& pub : p->TrackPublications()) unpublish(p, pub->SID());
  std::unique_lock lock(mu_);
  participants_.erase(p->Identity());
  sid_to_identity_.erase(p->SID());
}

void Room::removeParticipantsMissingFrom(
    const google::protobuf::RepeatedPtrField<orvanta::ParticipantInfo>& infos) {
  // Compares identities, not SIDs: someone who rejoined under a new SID counts as present and is
  // updated later. A record marked DISCONNECTED counts as absent.
  std::set<std::string> present;
  for (const auto& info : infos)
    if (info.state() != orvanta::ParticipantInfo::DISCONNECTED) present.insert(info.identity());
  for (const auto& p : GetRemoteParticipants()) {
    if (closed_) return;
    if (present.count(p->Identity())) continue;
    removeParticipant(p);
    if (callbacks_.OnParticipantDisconnected) callbacks_.OnParticipantDisconnected(p);
  }
}

void Room::resubscribe() {
  // The new session knows nothing of the old one's subscriptions. With automatic subscription the
  // server sends everything again by itself.
  if (options_.auto_subscribe) return;
  // IsSubscribed still tells what was wanted in the old session, so it picks the tracks to ask for
  // again. A failure is logged and the loop goes on.
  for (const auto& p : GetRemoteParticipants())
    for (const auto& pub : p->TrackPublications())
      if (pub->IsSubscribed())
        if (auto st = pub->SetSubscribed(true); !st.ok())
          log().Warnw("could not subscribe again after rejoin", st.error(), "track", pub->SID());
}

// ---- track delivery

void Room::onRemoteTrack(const TrackPtr& track) {
  // Streaming thread: the delivery may wait, so it gets a task of its own.
  if (!spawn("room-deliver", [this, track] { deliverTrack(track); }))
    log().Debugw("room closing, track not delivered", "track", track->ID());
}

// Runs on its own task and may block for up to about publication_wait. A stream id "PA_x|TR_y"
// gives participant PA_x and track TR_y; with "PA_x|cam" the track keeps its own id, and without a
// bar the whole stream id is taken as the participant SID.
void Room::deliverTrack(const TrackPtr& track) {
  const std::string& stream_id = track->StreamID();
  std::string participant_sid = stream_id, track_sid = track->ID();
  // A delivery that runs again (deferred) already carries its SID as id.
  if (auto bar = stream_id.find('|'); bar != std::string::npos) {
    participant_sid = stream_id.substr(0, bar);
    std::string second = stream_id.substr(bar + 1);
    if (second.rfind("TR_", 0) == 0) track_sid = second;
  }
  ParticipantPtr p;
  {
    // Lookup and deferral share one lock. updateParticipants adds the SID under the same mutex
    // before it calls runDeferred, so a track either finds the entry or is parked in time to be
    // picked up.
    std::unique_lock lock(mu_);
    auto it = sid_to_identity_.find(participant_sid);
    if (it != sid_to_identity_.end()) p = participants_[it->second];
    if (!p) {
      log().Debugw("could not find participant, deferring track update", "participant", participant_sid, "track",
                   track_sid);
      deferred_[participant_sid].push_back(track);
      return;
    }
  }
  // The lookup comes before the deadline test, so it happens at least once even with a wait of
  // zero. A wait of one second allows about 20 tries.
  auto deadline = std::chrono::steady_clock::now() + options_.publication_wait;
  for (;;) {
    if (closed_) return;
    if (auto pub = p->GetTrackPublication(track_sid)) {
      // Renamed before setTrack and the callback, so whoever receives the track sees its final id.
      track->setID(track_sid);  // writers and app sources are named after the publication's SID
      pub->setTrack(track);
      log().Infow("track subscribed", "participant", p->Identity(), "track", track_sid, "kind", track->Kind());
      if (callbacks_.OnTrackSubscribed) callbacks_.OnTrackSubscribed(track, pub, p);
      (void)pub->sendSettings();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A raised stop_ ends the task without OnTrackSubscriptionFailed: a closing room is not
    // reported as a failed subscription.
    if (stop_.WaitFor(kPublicationPoll)) return;
  }
  if (closed_) return;
  if (callbacks_.OnTrackSubscriptionFailed) callbacks_.OnTrackSubscriptionFailed(track_sid, p);
}

void Room::runDeferred(const std::string& participant_sid) {
  std::vector<TrackPtr> waiting;
  {
    std::unique_lock lock(mu_);
    auto it = deferred_.find(participant_sid);
    if (it == deferred_.end()) return;
    // The list is moved out and its entry erased under the lock, so a track is taken from it once.
    // Delivery starts after the lock is released, because deliverTrack needs mu_ and may put the
    // track back.
    waiting = std::move(it->second);
    deferred_.erase(it);
  }
  for (auto& t : waiting) onRemoteTrack(t);
}

}  // namespace tolvar::roomclient
