// One client session of the simulator: signalling reader, subscriptions, and the sending peer
// connection whose offers are serialised (a change during an open offer is offered after the answer).
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "sim_room.h"

namespace tolvar::roomsim {
namespace {

logging::Logger log() { return logging::Named("roomsim"); }

// A session SID is "PA_" plus 12 random characters. The generator is shared by all sessions, so
// the mutex guards each draw, and sizeof(alphabet) - 1 keeps the string's terminating NUL out of
// the choice.
std::string sessionSID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char alphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::scoped_lock lock(mu);
  std::string out = "PA_";
  for (int i = 0; i < 12; ++i) out += alphabet[rng() % (sizeof(alphabet) - 1)];
  return out;
}

}  // namespace

// Opens nothing: the connection comes with Begin. Members initialise in declaration order, so
// metadata_ can copy from claims_, which by then holds what was moved out of the argument.
SimSession::SimSession(SimRoom* room, TokenClaims claims, bool auto_subscribe)
    : room_(room), claims_(std::move(claims)), sid_(sessionSID()), auto_subscribe_(auto_subscribe),
      metadata_(claims_.metadata) {}

SimSession::~SimSession() {
  Close();
  // Let go on one of its readers: the runner cannot wait for that reader here, so the process's
  // runner does; the reader touches nothing of the session any more.
  if (readers_->InTask()) {
    // The shared_ptr makes the lambda copyable while the runner keeps one owner. If the task
    // cannot be spawned, the runner is released without being destroyed, because its destructor
    // would otherwise run on the very reader it has to wait for.
    auto holder = std::make_shared<std::unique_ptr<TaskRunner>>(std::move(readers_));
    if (!ProcessTasks().Spawn("sim-release", [holder] { holder->reset(); })) (void)holder->release();
  }
}

orvanta::ParticipantInfo SimSession::Info() {
  orvanta::ParticipantInfo info;
  info.set_sid(sid_);
  info.set_identity(claims_.identity);
  info.set_name(claims_.name);
  info.set_state(orvanta::ParticipantInfo::ACTIVE);
  // Only metadata_ changes after construction, so the SID and the claims are read without the
  // lock.
  std::scoped_lock lock(mu_);
  info.set_metadata(metadata_);
  return info;
}

// Stores the text for later Info() calls and sends nothing itself; telling the clients is up to
// the caller.
void SimSession::SetMetadata(const std::string& metadata) {
  std::scoped_lock lock(mu_);
  metadata_ = metadata;
}

// The order matters: conn_ is set first because Send reads it, the join response goes out before
// any other message, and the peer connection exists before senders are added to it. The session
// must already be owned by a shared_ptr, or weak_from_this() yields an empty pointer and every
// local candidate is dropped.
Status SimSession::Begin(std::unique_ptr<roomclient::WSConnection> conn, const orvanta::JoinResponse& join) {
  std::shared_ptr<roomclient::WSConnection> shared = std::move(conn);
  {
    std::scoped_lock lock(mu_);
    conn_ = shared;
    // max() means "not dropped"; Drop and the end of a reader replace it with the current time.
    dropped_at_ = std::chrono::steady_clock::time_point::max();
  }
  orvanta::SignalResponse resp;
  *resp.mutable_join() = join;
  TOLVAR_RETURN_IF_ERROR(Send(resp));

  roomclient::PeerConnection::Handlers handlers;
  // Weak, because the session owns the peer connection: a strong pointer kept in its handlers
  // would form a cycle and the session would never be destroyed.
  std::weak_ptr<SimSession> weak = weak_from_this();
  handlers.on_ice_candidate = [weak](const roomclient::ICECandidateInit& c) {
    auto self = weak.lock();
    if (!self) return;
    orvanta::SignalResponse r;
    r.mutable_trickle()->set_candidateinit(c.ToJSON());
    r.mutable_trickle()->set_target(orvanta::SUBSCRIBER);
    (void)self->Send(r);
  };
  TOLVAR_ASSIGN_OR_RETURN(std::shared_ptr<roomclient::PeerConnection> pc,
                          roomclient::PeerConnection::Create("sim-" + claims_.identity, {}, handlers));
  // A data channel gives the first offer an m-line even before any track is subscribed.
  TOLVAR_RETURN_IF_ERROR(pc->CreateDataChannel("_reliable", true, -1));
  {
    std::scoped_lock lock(mu_);
    pc_ = std::move(pc);
  }
  if (auto_subscribe_) {
    std::vector<std::string> all;
    for (const auto& p : room_->participantInfos())
      for (const auto& t : p.tracks()) all.push_back(t.sid());
    // The results are ignored because the first offer below goes out whether or not a track was
    // added.
    for (const auto& sid : all) addSender(sid);
  }
  // Reading starts before the offer, since renegotiate may wait for senders to become ready and
  // the client's requests should be handled meanwhile.
  startReader(shared);
  renegotiate();
  return OK();
}

// Swaps the signalling connection under a living peer connection. Senders and subscriptions stay
// as they were, so no offer is made here. A session that is closed, or has no peer connection yet,
// answers kUnavailable.
Status SimSession::Resume(std::unique_ptr<roomclient::WSConnection> conn) {
  std::shared_ptr<roomclient::WSConnection> shared = std::move(conn);
  std::shared_ptr<roomclient::WSConnection> old;
  {
    std::scoped_lock lock(mu_);
    if (closed_ || !pc_) return Error("session closed", code::kUnavailable);
    // Replacing conn_ before the old connection is aborted lets the old reader see, when it ends,
    // that it is no longer current; it then leaves conn_ and dropped_at_ alone.
    old = std::exchange(conn_, shared);
    dropped_at_ = std::chrono::steady_clock::time_point::max();
    silent_ = false;  // a new connection got through: the network is back
  }
  if (old) old->Abort();  // its reader ends by itself and stays joinable until Close
  orvanta::SignalResponse resp;
  resp.mutable_reconnect();
  TOLVAR_RETURN_IF_ERROR(Send(resp));
  startReader(shared);
  return OK();
}

// A silenced session reports OK without sending, so callers cannot tell it from a delivered
// message. With no connection the result is kUnavailable.
Status SimSession::Send(const orvanta::SignalResponse& resp) {
  std::shared_ptr<roomclient::WSConnection> conn;
  {
    std::scoped_lock lock(mu_);
    if (silent_) return OK();
    // The shared_ptr copy keeps the connection object alive if Drop or Resume replaces it during
    // the write, and mu_ is free again by then.
    conn = conn_;
  }
  if (!conn) return Error("client is not connected", code::kUnavailable);
  std::string bytes;
  resp.SerializeToString(&bytes);
  // The reader, the ICE callback and the room's commands can all send, so writes take turns on a
  // lock of their own instead of holding up the session's state.
  std::scoped_lock lock(send_mu_);
  return conn->Send(bytes, true);
}

void SimSession::Hold() {
  std::scoped_lock lock(mu_);
  held_ = true;
}

void SimSession::Release() {
  std::vector<orvanta::SignalResponse> updates;
  {
    std::scoped_lock lock(mu_);
    held_ = false;
    // Taken out under the lock but sent after it, because Send locks mu_ itself and std::mutex is
    // not recursive.
    updates.swap(held_updates_);
  }
  for (auto& u : updates) (void)Send(u);
}

Status SimSession::SendUpdate(const orvanta::SignalResponse& resp) {
  {
    std::scoped_lock lock(mu_);
    if (held_) {
      held_updates_.push_back(resp);
      return OK();
    }
  }
  return Send(resp);
}

// Only sends the message; the connection and the session remain until something else ends them.
void SimSession::SendLeave(bool can_reconnect, orvanta::DisconnectReason reason) {
  orvanta::SignalResponse resp;
  resp.mutable_leave()->set_can_reconnect(can_reconnect);
  resp.mutable_leave()->set_reason(reason);
  (void)Send(resp);
}

void SimSession::Drop() {
  std::shared_ptr<roomclient::WSConnection> conn;
  {
    std::scoped_lock lock(mu_);
    // conn_ is cleared here, so the reader that the abort ends finds a different value and keeps
    // this drop time. The peer connection is untouched, which is what lets Resume pick the session
    // up again.
    conn = std::exchange(conn_, nullptr);
    dropped_at_ = std::chrono::steady_clock::now();
  }
  if (conn) conn->Abort();
}

void SimSession::startReader(std::shared_ptr<roomclient::WSConnection> conn) {
  // The task keeps only a raw pointer: Close waits for it before the session (and the room) can go.
  std::scoped_lock lock(mu_);
  // Checked and spawned under the same lock in which Close sets closed_: a reader either starts
  // before that point, and Close waits for it, or does not start at all.
  if (closed_) return;
  if (!readers_->Spawn("sim-read", [this, conn] { readLoop(conn); })) log().Warnw("cannot start a reader", nullptr);
}

// Runs once; later calls return at closed_. What has to be shut down is moved out under the lock
// and shut down outside it, since readers need mu_ to finish.
void SimSession::Close() {
  std::shared_ptr<roomclient::WSConnection> conn;
  std::shared_ptr<roomclient::PeerConnection> pc;
  std::map<std::string, std::unique_ptr<TrackSender>> senders;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    conn = std::exchange(conn_, nullptr);
    pc = std::move(pc_);
    senders.swap(senders_);
  }
  // The connection closes before the wait, so that readers blocked in Read come back. The peer
  // connection closes after it, because a reader may still be applying an answer to its own copy
  // of the pointer.
  if (conn) conn->Close();
  readers_->Close();
  readers_->WaitOthers();
  if (pc) pc->Close();  // stops the branches before their owners go
  senders.clear();
}

bool SimSession::Connected() {
  std::scoped_lock lock(mu_);
  return conn_ != nullptr;
}

std::chrono::steady_clock::time_point SimSession::DroppedAt() {
  std::scoped_lock lock(mu_);
  return dropped_at_;
}

// Returns -1 when the track has no live sender, which also holds once it was unpublished and its
// sender went idle; 0 means a sender that got no request.
int SimSession::KeyFrameRequests(const std::string& track_sid) {
  std::scoped_lock lock(mu_);
  auto it = senders_.find(track_sid);
  return it == senders_.end() ? -1 : it->second->KeyFrameRequests();
}

// Counts live and idle senders; the data channel's m-line is not included.
int SimSession::MLines() {
  std::scoped_lock lock(mu_);
  return static_cast<int>(senders_.size() + idle_.size());
}

bool SimSession::RewindTrack(const std::string& track_sid, std::chrono::milliseconds by) {
  std::scoped_lock lock(mu_);
  auto it = senders_.find(track_sid);
  if (it == senders_.end()) return false;
  it->second->Rewind(by);
  return true;
}

bool SimSession::Impair(const std::string& track_sid, const Impairment& impairment) {
  std::scoped_lock lock(mu_);
  auto it = senders_.find(track_sid);
  if (it == senders_.end()) return false;
  it->second->SetImpairment(impairment);
  return true;
}

std::string SimSession::Stats() {
  nlohmann::json j;
  std::scoped_lock lock(mu_);
  j["identity"] = claims_.identity;
  j["connected"] = conn_ != nullptr;
  j["pongs"] = pongs_;
  j["senders"] = nlohmann::json::array();
  for (const auto& [sid, s] : senders_)
    j["senders"].push_back({{"track", sid}, {"frames", s->Frames()}, {"keyFrameRequests", s->KeyFrameRequests()},
                            {"subscribed", subscribed_[sid]}});
  return j.dump();
}

// Runs until the read fails or the client leaves. Binary messages are parsed as protobuf, text
// messages as JSON; one that does not parse is skipped and the loop goes on.
void SimSession::readLoop(std::shared_ptr<roomclient::WSConnection> conn) {
  for (;;) {
    auto msg = conn->Read();
    if (!msg.ok()) break;
    orvanta::SignalRequest req;
    if (msg->binary) {
      if (!req.ParseFromString(msg->data)) continue;
    } else {
      google::protobuf::util::JsonParseOptions opts;
      // A client may send JSON fields this schema lacks; without this option the whole message
      // would be rejected.
      opts.ignore_unknown_fields = true;
      if (!google::protobuf::util::JsonStringToMessage(msg->data, &req, opts).ok()) continue;
    }
    if (req.message_case() == orvanta::SignalRequest::kLeave) {
      log().Infow("client left", "identity", claims_.identity);
      // Retired here, closed by the room's reaper (which joins this thread once it returned).
      room_->sessionEnded(this);
      return;
    }
    onRequest(req);
  }
  std::scoped_lock lock(mu_);
  // After a Resume conn_ is already the new connection, and the end of the old reader must not
  // mark the session as dropped.
  if (conn_ == conn) {
    conn_ = nullptr;
    dropped_at_ = std::chrono::steady_clock::now();
  }
}

// Sets a flag that Send and onRequest check; Resume clears it.
void SimSession::Silence() {
  std::scoped_lock lock(mu_);
  silent_ = true;
}

void SimSession::onRequest(const orvanta::SignalRequest& req) {
  {
    std::scoped_lock lock(mu_);
    if (silent_) return;
  }
  switch (req.message_case()) {
    case orvanta::SignalRequest::kAnswer: {
      std::shared_ptr<roomclient::PeerConnection> pc;
      {
        std::scoped_lock lock(mu_);
        pc = pc_;
      }
      if (pc) {
        auto st = pc->SetRemoteDescription("answer", req.answer().sdp());
        if (!st.ok()) log().Warnw("could not set answer", st.error());
      }
      bool again;
      {
        std::scoped_lock lock(negotiate_mu_);
        // Cleared even if the answer could not be applied, or no later change would ever be
        // offered. A change that arrived in the meantime is offered now.
        awaiting_answer_ = false;
        again = std::exchange(pending_offer_, false);
      }
      if (again) renegotiate();
      break;
    }
    case orvanta::SignalRequest::kTrickle: {
      if (req.trickle().target() != orvanta::SUBSCRIBER) break;  // nothing is published here
      auto c = roomclient::ICECandidateInit::FromJSON(req.trickle().candidateinit());
      std::scoped_lock lock(mu_);
      if (c.ok() && pc_) (void)pc_->AddICECandidate(*c);
      break;
    }
    case orvanta::SignalRequest::kSubscription: {
      // Track SIDs come both as a flat list and grouped by participant; the two are merged into
      // one call, so they lead to at most one offer.
      std::vector<std::string> sids(req.subscription().track_sids().begin(), req.subscription().track_sids().end());
      for (const auto& pt : req.subscription().participant_tracks())
        sids.insert(sids.end(), pt.track_sids().begin(), pt.track_sids().end());
      Subscribe(sids, req.subscription().subscribe());
      break;
    }
    case orvanta::SignalRequest::kSyncState: {
      const auto& sub = req.sync_state().subscription();
      std::vector<std::string> sids(sub.track_sids().begin(), sub.track_sids().end());
      // Tracks that already have a sender only get their mute flag set again, so a client
      // restating its known subscriptions causes no new offer.
      if (!sids.empty()) Subscribe(sids, sub.subscribe());
      break;
    }
    case orvanta::SignalRequest::kPing: {
      orvanta::SignalResponse resp;
      resp.set_pong(req.ping());
      // Counted only when the pong was sent, so the number in Stats means pings answered, not
      // pings received.
      if (Send(resp).ok()) {
        std::scoped_lock lock(mu_);
        ++pongs_;
      }
      break;
    }
    default:
      break;
  }
}

// Returns true only when a sender was added or reused, which means that a new offer is needed. An
// existing sender just takes the publication's mute flag, which is how a track comes back after an
// unsubscribe.
bool SimSession::addSender(const std::string& track_sid) {
  SimParticipant owner;
  SimTrack track;
  // Asked before mu_ is taken, to keep the order of room lock before session lock.
  if (!room_->findTrack(track_sid, &owner, &track)) return false;
  std::scoped_lock lock(mu_);
  subscribed_[track_sid] = true;
  if (!pc_ || senders_.count(track_sid)) {
    if (senders_.count(track_sid)) senders_[track_sid]->SetMuted(track.muted);
    return false;
  }
  TrackSpec media;
  media.codec = track.codec;
  media.label = owner.identity;
  media.background = owner.color;
  media.screen = track.source == orvanta::SCREEN_SHARE;
  const auto& config = room_->Config();
  media.width = config.video_width;
  media.height = config.video_height;
  media.fps = config.video_fps;
  media.bitrate_kbps = config.video_bitrate_kbps;
  // The lookup compares codecs only, so an idle "vp8" m-line serves a camera or a screen track
  // alike.
  media.audio_marker = config.audio_marker;
  // As a server does, a free m-line of the codec is used before a new one is added.
  auto idle = std::find_if(idle_.begin(), idle_.end(), [&](const auto& s) { return s->Codec() == track.codec; });
  // A start value only; both branches below replace it.
  Result<std::unique_ptr<TrackSender>> sender = Error("no sender");
  if (idle != idle_.end()) {
    auto old = std::move(*idle);
    idle_.erase(idle);
    sender = TrackSender::Reuse(std::move(old), media, owner.sid + "|" + track.sid);
  } else {
    // The stream id joins the two SIDs, for example "PA_1|TR_2". The first m-line added gets
    // payload type 127 and the next 126; a reused one takes no new number.
    sender = TrackSender::Add(*pc_, media, owner.sid + "|" + track.sid, track.sid, next_pt_--);
  }
  if (!sender.ok()) {
    log().Warnw("could not add test track", sender.error(), "track", track_sid);
    return false;
  }
  (*sender)->SetMuted(track.muted);
  senders_[track_sid] = std::move(sender).value();
  return true;
}

void SimSession::Subscribe(const std::vector<std::string>& track_sids, bool subscribe) {
  bool added = false;
  for (const auto& sid : track_sids) {
    if (subscribe) {
      added |= addSender(sid);
    } else {
      std::scoped_lock lock(mu_);
      subscribed_[sid] = false;
      // Unsubscribing mutes the sender and keeps it with its m-line, so no offer is needed.
      if (auto it = senders_.find(sid); it != senders_.end()) it->second->SetMuted(true);
    }
  }
  // One offer covers all the tracks added in this call.
  if (added) renegotiate();
}

void SimSession::OnTracksChanged() {
  // Mute flags follow the publications; an unpublished track's m-line turns inactive and waits for
  // the next track of its codec.
  std::map<std::string, bool> muted;
  // The room is queried before mu_ is taken, again for the lock order, so the loop below works on
  // a snapshot.
  for (const auto& p : room_->participantInfos())
    for (const auto& t : p.tracks()) muted[t.sid()] = t.muted();
  bool added = false;
  std::vector<std::string> to_add;
  {
    std::scoped_lock lock(mu_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      auto pub = muted.find(it->first);
      if (pub != muted.end()) {
        // An unmuted publication stays silent for a client that unsubscribed: false || !false
        // gives true.
        it->second->SetMuted(pub->second || !subscribed_[it->first]);
        ++it;
        continue;
      }
      it->second->Deactivate();
      idle_.push_back(std::move(it->second));
      subscribed_.erase(it->first);
      it = senders_.erase(it);
      added = true;  // the inactive m-line goes out in a new offer
    }
    if (auto_subscribe_)
      for (const auto& [sid, m] : muted)
        if (!senders_.count(sid)) to_add.push_back(sid);
  }
  // Done after the lock is released, because addSender takes mu_ itself.
  for (const auto& sid : to_add) added |= addSender(sid);
  if (added) renegotiate();
}

namespace {

// As a server offers the m-line of a track that went: inactive, without its stream's SSRC lines.
// (Only the text sent is changed: this side's media engine cannot take an m-line back from
// inactive, and it sends nothing on it anyway.)
std::string pauseMLines(const std::string& sdp, const std::set<std::string>& mids) {
  if (mids.empty()) return sdp;
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    // A section runs from one "m=" line to just before the next. The first section holds the
    // session-level lines, does not start with "m=" and so is never paused.
    size_t end = i + 1;
    while (end < lines.size() && lines[end].rfind("m=", 0) != 0) ++end;
    bool pause = false;
    // "a=mid:" is six characters long, so "a=mid:2" is looked up as "2".
    if (lines[i].rfind("m=", 0) == 0)
      for (size_t j = i; j < end; ++j)
        if (lines[j].rfind("a=mid:", 0) == 0 && mids.count(lines[j].substr(6))) pause = true;
    for (size_t j = i; j < end; ++j) {
      std::string line = lines[j];
      // The prefix "a=ssrc" also covers "a=ssrc-group:" lines.
      if (pause && (line.rfind("a=ssrc", 0) == 0 || line.rfind("a=msid:", 0) == 0)) continue;
      if (pause && (line == "a=sendonly" || line == "a=sendrecv")) line = "a=inactive";
      out += line + "\r\n";
    }
    i = end;
  }
  return out;
}

}  // namespace

// Sends an offer, or notes that one is due while an answer is outstanding. Three changes during an
// open offer set the same flag and lead to one further offer, which carries them all.
void SimSession::renegotiate() {
  {
    std::scoped_lock lock(negotiate_mu_);
    if (awaiting_answer_) {
      pending_offer_ = true;
      return;
    }
    awaiting_answer_ = true;
  }
  std::shared_ptr<roomclient::PeerConnection> pc;
  std::vector<TrackSender*> senders;
  std::set<std::string> paused;
  {
    std::scoped_lock lock(mu_);
    pc = pc_;
    for (auto& [sid, s] : senders_) senders.push_back(s.get());
    for (auto& s : idle_) paused.insert(s->Mid());
  }
  if (!pc) return;
  // Waits up to five seconds for each sender, with no lock held, before the offer is created.
  for (auto* s : senders) s->WaitReady(std::chrono::seconds(5));
  auto offer = pc->CreateOffer();
  if (!offer.ok()) {
    log().Warnw("could not create offer", offer.error());
    std::scoped_lock lock(negotiate_mu_);
    // No answer will come for an offer that was not made, so the flag is reset to let the next
    // change try again; a failed send below does the same.
    awaiting_answer_ = false;
    return;
  }
  orvanta::SignalResponse resp;
  resp.mutable_offer()->set_type("offer");
  resp.mutable_offer()->set_sdp(pauseMLines(*offer, paused));
  if (!Send(resp).ok()) {
    std::scoped_lock lock(negotiate_mu_);
    awaiting_answer_ = false;
  }
}

}  // namespace tolvar::roomsim
