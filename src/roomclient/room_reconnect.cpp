// Ending and recovering a room connection. One disconnect handling runs at a time on its own task:
// up to 10 attempts, each a resume (same peer connections, new signalling connection) or a full
// restart (leave, rejoin, new peer connections), with n² back-off units between attempts and none
// after the last. A full restart keeps the participants: the rejoin reports only what is gone.
// A ping task watches the signalling: a connection silent past the ping time-out (a network that
// went away breaks no socket) is broken and resumed like a failed one.
#include "logging/logger.h"
#include "roomclient/room.h"

namespace tolvar::roomclient {
namespace {

logging::Logger log() { return logging::Named("room"); }

constexpr int kMaxReconnectAttempts = 10;
// A back-off above this limit is not shortened to fit; it ends the loop. With a unit of 1 s,
// failed attempt 8 would wait 64 s, so the room ends after nine attempts.
constexpr auto kMaxReconnectWait = std::chrono::seconds(60);

}  // namespace

void Room::onPrimaryICEState(ICEState state) {
  if (state == ICEState::kConnected) log().Infow("ICE connected");
  if (state == ICEState::kDisconnected) log().Infow("ICE disconnected");
  // Only a failed state starts recovery; a disconnected one is merely logged, since ICE can
  // recover from it without help.
  if (state == ICEState::kFailed) {
    // webrtcbin thread: the handling runs elsewhere.
    spawn("room-ice", [this] { handleDisconnect(false); });
  }
}

void Room::handleDisconnect(bool full) {
  // Before the first successful join there is nothing to recover.
  if (closed_ || !has_connected_) return;
  // The exchange lets one caller own the recovery. A later caller starts no second task; it can
  // only upgrade the running one to a full restart.
  if (reconnecting_.exchange(true)) {
    if (full) requires_full_reconnect_ = true;
    return;
  }
  // The flag stays set for the whole loop. If the room is closing and no task starts, it is
  // released here instead.
  if (!spawn("room-reconnect", [this, full] {
        reconnectLoop(full);
        reconnecting_ = false;
      }))
    reconnecting_ = false;
}

void Room::reconnectLoop(bool full) {
  if (full) requires_full_reconnect_ = true;
  for (int attempt = 0; attempt < kMaxReconnectAttempts && !closed_; ++attempt) {
    // Read again for each attempt, so a request for a full restart that arrives during a resume
    // takes effect on the next attempt. Once set, it stays until an attempt succeeds.
    bool is_full = requires_full_reconnect_.load();
    if (attempt == 0 && callbacks_.OnReconnecting) callbacks_.OnReconnecting();
    Status st = is_full ? restart(attempt) : resume(attempt);
    if (closed_) return;
    if (st.ok()) {
      requires_full_reconnect_ = false;
      return;
    }
    log().Warnw(is_full ? "restart connection failed" : "resume connection failed", st.error(), "reconnectCount",
                attempt);
    if (attempt + 1 >= kMaxReconnectAttempts) break;  // nothing left to wait for
    // With the default 300 ms unit the waits run 0, 0.3, 1.2, 2.7 s and so on up to 19.2 s after
    // attempt 8, about 61 s in total. The first retry is immediate.
    auto wait = options_.reconnect_backoff * (attempt * attempt);
    if (wait > kMaxReconnectWait) break;
    if (stop_.WaitFor(wait)) return;
  }
  if (!closed_) endRoom("connection to room failed");
}

Status Room::resume(int attempt) {
  log().Infow("resuming connection...", "reconnectCount", attempt);
  TOLVAR_ASSIGN_OR_RETURN(auto first, dialSignal(true));
  heard();
  std::optional<orvanta::SignalResponse> held;
  switch (first.message_case()) {
    case orvanta::SignalResponse::kReconnect: {
      // webrtcbin cannot change its ICE servers in place; the new ones apply to the next rejoin.
      std::scoped_lock lock(conf_mu_);
      peer_config_ = PeerConfig{};
      for (const auto& s : first.reconnect().ice_servers()) {
        ICEServer server;
        server.urls.assign(s.urls().begin(), s.urls().end());
        server.username = s.username();
        server.credential = s.credential();
        peer_config_.ice_servers.push_back(std::move(server));
      }
      peer_config_.relay_only =
          options_.relay_only || first.reconnect().client_configuration().force_relay() == orvanta::ENABLED;
      break;
    }
    case orvanta::SignalResponse::kLeave: {
      auto reason = orvanta::DisconnectReason_Name(first.leave().reason());
      onLeave(first.leave());
      return Errorf(code::kUnavailable, "reconnect received left, reason: {}", reason);
    }
    default:
      held = first;
      break;
  }
  startReader();
  if (held) onMessage(*held);
  bool sub_primary;
  {
    std::scoped_lock lock(conf_mu_);
    sub_primary = subscriber_primary_;
  }
  if (!sub_primary || published_) {
    if (auto pub = publisher()) {
      auto offer = pub->CreateOffer(true);
      if (offer.ok()) {
        orvanta::SignalRequest req;
        req.mutable_offer()->set_type("offer");
        req.mutable_offer()->set_sdp(*offer);
        (void)signal_.Send(req);
      }
    }
  }
  TOLVAR_RETURN_IF_ERROR(waitPrimaryConnected());
  if (callbacks_.OnReconnected) callbacks_.OnReconnected();
  sendSyncState();
  return OK();
}

void Room::sendSyncState() {
  orvanta::SignalRequest req;
  auto* sync = req.mutable_sync_state();
  if (auto sub = subscriber()) {
    sync->mutable_answer()->set_type(sub->LocalDescriptionType().empty() ? "answer" : sub->LocalDescriptionType());
    sync->mutable_answer()->set_sdp(sub->LocalDescription());
    for (const auto& dc : sub->DataChannels()) {
      auto* info = sync->add_data_channels();
      info->set_label(dc.label);
      info->set_id(dc.id < 0 ? 0 : dc.id);
      info->set_target(orvanta::SUBSCRIBER);
    }
  }
  if (auto pub = publisher()) {
    for (const auto& dc : pub->DataChannels()) {
      auto* info = sync->add_data_channels();
      info->set_label(dc.label);
      info->set_id(dc.id < 0 ? 0 : dc.id);
      info->set_target(orvanta::PUBLISHER);
    }
  }
  auto* sub = sync->mutable_subscription();
  // The list holds only exceptions to the auto-subscribe default, and the flag says which way they
  // differ. With auto-subscribe on and A and B subscribed but C not, this sends false with C; with
  // it off, true with A and B.
  sub->set_subscribe(!options_.auto_subscribe);
  for (const auto& p : GetRemoteParticipants())
    for (const auto& pub : p->TrackPublications())
      if (pub->IsSubscribed() != options_.auto_subscribe) sub->add_track_sids(pub->SID());
  if (auto st = signal_.Send(req); !st.ok()) log().Warnw("could not send sync state", st.error());
}

Status Room::restart(int attempt) {
  log().Infow("restarting connection...", "reconnectCount", attempt);
  // The leave is best effort: its result is ignored, and the old connection is closed before
  // rejoining either way.
  if (signal_.IsStarted()) {
    orvanta::SignalRequest req;
    req.mutable_leave();
    (void)signal_.Send(req);
  }
  signal_.closeConnection();
  TOLVAR_RETURN_IF_ERROR(join(true));
  if (callbacks_.OnReconnected) callbacks_.OnReconnected();
  return OK();
}

void Room::endRoom(const std::string& reason) {
  if (closed_) return;
  log().Infow("disconnected from room", "reason", reason);
  closeAll();
  // Two threads may both pass the closed_ check above, so this exchange keeps the callback to a
  // single call.
  if (!disconnected_called_.exchange(true) && callbacks_.OnDisconnected) callbacks_.OnDisconnected();
}

void Room::closeAll() {
  // Set before the latch is raised, so a waiter that wakes up already sees the room as closed.
  closed_ = true;
  stop_.Raise();
  signal_.Close();
  std::shared_ptr<PeerConnection> pub, sub;
  {
    std::scoped_lock lock(pc_mu_);
    // Moved out under the lock and closed after it is released, so Close never runs with pc_mu_
    // held. A repeated call finds null pointers and skips them.
    pub = std::move(publisher_);
    sub = std::move(subscriber_);
  }
  if (pub) pub->Close();
  if (sub) sub->Close();
}

void Room::Disconnect() {
  // Only the caller that closes the room sends the leave. Setting closed_ first also makes a later
  // endRoom return without calling OnDisconnected.
  if (!closed_.exchange(true)) {
    orvanta::SignalRequest req;
    req.mutable_leave();
    (void)signal_.Send(req);
  }
  closeAll();
  // Leaves out the caller's own task, which would otherwise wait for itself when a callback calls
  // Disconnect.
  tasks_.WaitOthers();
}

// Sends no leave and does not set closed_, so the room can still recover.
void Room::SimulateSignalLoss() { signal_.Abort(); }

void Room::keepAlive() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    std::chrono::milliseconds interval, timeout;
    {
      std::scoped_lock lock(conf_mu_);
      interval = ping_interval_;
      timeout = ping_timeout_;
    }
    if (stop_.WaitFor(interval) || closed_) return;
    if (reconnecting_) {
      heard();  // a reconnection keeps its own deadlines; silence counts again from its end
      continue;
    }
    const auto silent = Clock::now() - Clock::time_point(Clock::duration(last_heard_.load()));
    if (silent > timeout) {
      log().Infow("signal connection silent, resuming",
                  "silentMs", std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
      heard();
      signal_.Abort();  // its reader ends and starts the disconnect handling
      continue;
    }
    orvanta::SignalRequest ping;
    ping.set_ping(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
    (void)signal_.Send(ping);
  }
}

}  // namespace tolvar::roomclient
