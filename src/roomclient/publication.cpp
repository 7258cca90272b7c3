// Remote participants and their track publications: records guarded by their own locks, and the
// requests (subscription, track settings, PLI) that travel through the room.
#include "logging/logger.h"
#include "roomclient/room.h"

namespace tolvar::roomclient {

// VIDEO maps to "video" and all other type values to "audio", so a caller can't tell a further
// type apart here.
std::string RemoteTrackPublication::Kind() const {
  std::scoped_lock lock(mu_);
  return info_.type() == orvanta::VIDEO ? "video" : "audio";
}

orvanta::TrackInfo RemoteTrackPublication::TrackInfo() const {
  std::scoped_lock lock(mu_);
  return info_;
}

// Turns true as soon as a subscription is requested, before media arrives. After
// SetSubscribed(false) it stays true while a track is still attached; takeTrack clears both parts.
bool RemoteTrackPublication::IsSubscribed() const {
  std::scoped_lock lock(mu_);
  return subscribed_ || track_ != nullptr;
}

bool RemoteTrackPublication::IsMuted() const {
  std::scoped_lock lock(mu_);
  return muted_;
}

std::shared_ptr<RemoteTrack> RemoteTrackPublication::Track() const {
  std::scoped_lock lock(mu_);
  return track_;
}

// With the room gone this returns before the flag changes. Otherwise the flag keeps the caller's
// wish whatever sendRequest returns, and Room::resubscribe reads it after a rejoin.
Status RemoteTrackPublication::SetSubscribed(bool subscribed) {
  auto room = room_.lock();
  if (!room) return Error("client is not connected", code::kUnavailable);
  {
    std::scoped_lock lock(mu_);
    subscribed_ = subscribed;
  }
  orvanta::SignalRequest req;
  auto* sub = req.mutable_subscription();
  sub->set_subscribe(subscribed);
  auto* pt = sub->add_participant_tracks();
  pt->set_participant_sid(participant_sid_);
  pt->add_track_sids(sid_);
  return room->sendRequest(req);
}

// The choice is stored before sending. Room::deliverTrack calls sendSettings when the track
// arrives, so a value set before then goes out with that request.
Status RemoteTrackPublication::SetEnabled(bool enabled) {
  {
    std::scoped_lock lock(mu_);
    disabled_ = !enabled;
  }
  return sendSettings();
}

Status RemoteTrackPublication::sendSettings() {
  auto room = room_.lock();
  if (!room) return Error("client is not connected", code::kUnavailable);
  orvanta::SignalRequest req;
  auto* settings = req.mutable_track_setting();
  settings->add_track_sids(sid_);
  {
    std::scoped_lock lock(mu_);
    settings->set_disabled(disabled_);
    settings->set_quality(orvanta::HIGH);
    // The size goes out only when both sides are positive: 1280x720 is sent, while 1280x0 leaves
    // both fields unset.
    if (info_.width() > 0 && info_.height() > 0) {
      settings->set_width(info_.width());
      settings->set_height(info_.height());
    }
  }
  auto st = room->sendRequest(req);
  if (!st.ok()) logging::Named("room").Warnw("could not send track settings", st.error(), "track", sid_);
  return st;
}

void RemoteTrackPublication::OnRTCP(std::function<void(const RTCPPacket&)> handler) {
  std::shared_ptr<RemoteTrack> track;
  {
    std::scoped_lock lock(mu_);
    // Copied rather than moved, because the handler is needed again below for a track that is
    // already attached. The stored copy is what setTrack hands to a track that arrives later.
    rtcp_ = handler;
    track = track_;
  }
  if (track) track->OnRTCP(std::move(handler));
}

// The comparison must come before the overwrite. An unmuted record updated with muted = true
// returns true, and the same info sent again returns false, so a repeated update causes no second
// mute callback.
bool RemoteTrackPublication::updateInfo(const orvanta::TrackInfo& info) {
  std::scoped_lock lock(mu_);
  bool changed = muted_ != info.muted();
  info_ = info;
  muted_ = info.muted();
  return changed;
}

// Marks the publication subscribed even if SetSubscribed was not called, as happens when the
// server subscribes automatically. The RTCP handler is attached after the lock is released.
void RemoteTrackPublication::setTrack(std::shared_ptr<RemoteTrack> track) {
  std::function<void(const RTCPPacket&)> rtcp;
  {
    std::scoped_lock lock(mu_);
    track_ = track;
    subscribed_ = true;
    rtcp = rtcp_;
  }
  if (track && rtcp) track->OnRTCP(std::move(rtcp));
}

// Reading and clearing happen under one lock, so two callers can't both get the same track.
// Room::unpublish relies on this to close it and report it once; a later call gets null.
std::shared_ptr<RemoteTrack> RemoteTrackPublication::takeTrack() {
  std::scoped_lock lock(mu_);
  subscribed_ = false;
  return std::exchange(track_, nullptr);
}

std::string RemoteParticipant::Identity() const {
  std::scoped_lock lock(mu_);
  return info_.identity();
}

std::string RemoteParticipant::SID() const {
  std::scoped_lock lock(mu_);
  return info_.sid();
}

std::string RemoteParticipant::Metadata() const {
  std::scoped_lock lock(mu_);
  return info_.metadata();
}

orvanta::ParticipantInfo RemoteParticipant::Info() const {
  std::scoped_lock lock(mu_);
  return info_;
}

// Returns a copy, so Room::removeParticipant can walk it while unpublish takes the same lock and
// erases from the map.
std::vector<std::shared_ptr<RemoteTrackPublication>> RemoteParticipant::TrackPublications() const {
  std::scoped_lock lock(mu_);
  std::vector<std::shared_ptr<RemoteTrackPublication>> out;
  for (const auto& [sid, pub] : publications_) out.push_back(pub);
  return out;
}

std::shared_ptr<RemoteTrackPublication> RemoteParticipant::GetTrackPublication(const std::string& sid) const {
  std::scoped_lock lock(mu_);
  auto it = publications_.find(sid);
  return it == publications_.end() ? nullptr : it->second;
}

Status RemoteParticipant::WritePLI(uint32_t ssrc) {
  auto room = room_.lock();
  if (!room) return Error("client is not connected", code::kUnavailable);
  return room->writePLI(ssrc);
}

}  // namespace tolvar::roomclient
