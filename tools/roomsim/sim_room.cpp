// Room state, access checks, the "/rtc/validate" answer, static files and the command language.
#include "sim_room.h"

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace tolvar::roomsim {
namespace {

logging::Logger log() { return logging::Named("roomsim"); }

// Handed out in turn by "add", wrapping round after the last: with six entries the seventh
// participant gets the first colour again.
constexpr uint32_t kColors[] = {0xff1f4e79, 0xff7a1f1f, 0xff1f6b2a, 0xff6b5a1f, 0xff4a1f6b, 0xff1f6b6b};

// Appends 12 random characters to the prefix. The alphabet leaves out 0, 1, I, O and l, which are
// easily misread, and the "- 1" keeps the array's terminating NUL out of the draw. The generator
// has its own mutex, so this can be called with or without the room's lock held.
std::string randomID(const std::string& prefix) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char alphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::scoped_lock lock(mu);
  std::string out = prefix;
  for (int i = 0; i < 12; ++i) out += alphabet[rng() % (sizeof(alphabet) - 1)];
  return out;
}

// Drops empty pieces, so doubled separators do not shift the arguments: "add  p1" still yields
// "add" and "p1". Commands that need exact spacing have to look at the raw line, as "metadata"
// does.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

// Anything but opus counts as video, so callers check IsKnownCodec before a track is stored.
bool isAudio(const std::string& codec) { return codec == "opus"; }

std::string contentType(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "application/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "text/plain";
}

}  // namespace

SimRoom::SimRoom(SimConfig config) : config_(std::move(config)), room_sid_(randomID("RM_")) {}

// The handlers keep a raw pointer to the room. It stays valid when the unique_ptr is moved to the
// caller, since the object itself does not move. If the server cannot start, the half-built room
// is destroyed with no server and no reaper, which the destructor allows for.
Result<std::unique_ptr<SimRoom>> SimRoom::Start(SimConfig config) {
  roomclient::EnsureGstInit();
  std::unique_ptr<SimRoom> room(new SimRoom(std::move(config)));
  WSServer::Handlers h;
  SimRoom* self = room.get();
  h.authorize = [self](const HTTPRequest& req) {
    {
      std::scoped_lock lock(self->mu_);
      // Checked before the token, so a dial with a bad token uses up a refusal too. After "refuse
      // 2" the next two dials get 503 and the third is judged by its token.
      if (self->refuse_ > 0) {
        --self->refuse_;
        self->refused_at_.push_back(std::chrono::steady_clock::now());
        return HTTPReply{503, "refused"};
      }
    }
    TokenClaims claims;
    auto r = self->authorize(req, &claims);
    // A plain 200 is the right answer for "/rtc/validate", but a WebSocket upgrade is accepted
    // with 101. Refusals pass through unchanged.
    return r.status == 200 ? HTTPReply{101, ""} : r;
  };
  h.on_session = [self](std::unique_ptr<roomclient::WSConnection> conn, const HTTPRequest& req) {
    self->onSession(std::move(conn), req);
  };
  h.on_http = [self](const HTTPRequest& req) { return self->onHTTP(req); };
  TOLVAR_ASSIGN_OR_RETURN(room->server_, WSServer::Start(room->config_.host, room->config_.port, std::move(h)));
  room->reaper_ = std::thread([self] { self->reap(); });
  return room;
}

// The server goes first, because its handlers point at this room. The reaper is joined before the
// sessions are taken, so the two do not work on the same lists. Sessions are swapped out under the
// lock but closed outside it: closing joins media threads, and one waiting for mu_ would never
// finish.
SimRoom::~SimRoom() {
  stopping_ = true;
  server_.reset();
  std::vector<std::unique_ptr<roomclient::WSConnection>> stalled;
  {
    std::scoped_lock lock(mu_);
    stalled.swap(stalled_);
  }
  stalled.clear();
  if (reaper_.joinable()) reaper_.join();
  std::map<std::string, std::shared_ptr<SimSession>> sessions;
  std::vector<std::shared_ptr<SimSession>> retired;
  {
    std::scoped_lock lock(mu_);
    sessions.swap(sessions_);
    retired.swap(retired_);
  }
  for (auto& [id, s] : sessions) s->Close();
  for (auto& s : retired) s->Close();
}

int SimRoom::Port() const { return server_->Port(); }
// Asks the server for the port, so the address is right even when the configured port was 0.
std::string SimRoom::URL() const { return fmt::format("ws://{}:{}", config_.host, Port()); }

// Valid for six hours and made for this room's name, which authorize compares.
std::string SimRoom::Token(const std::string& identity, const std::string& metadata) const {
  return CreateToken(config_.api_key, config_.api_secret, identity, config_.room, std::chrono::hours(6), metadata);
}

// A "Bearer " header takes precedence; a header of another kind is passed over in favour of the
// access_token parameter. A token that verifies but names another room gets 404 rather than 401.
// Claims are filled in on success and otherwise left alone. No lock is needed, as just the
// configuration is read.
HTTPReply SimRoom::authorize(const HTTPRequest& req, TokenClaims* claims) {
  std::string token;
  if (auto it = req.headers.find("authorization"); it != req.headers.end() && it->second.rfind("Bearer ", 0) == 0)
    token = it->second.substr(7);
  else if (auto q = req.query.find("access_token"); q != req.query.end())
    token = q->second;
  if (token.empty()) return {401, "no authorization header or access_token"};
  auto verified = VerifyToken(token, config_.api_key, config_.api_secret);
  if (!verified.ok()) return {401, verified.error().text()};
  if (verified->room != config_.room) return {404, fmt::format("requested room does not exist: {}", verified->room)};
  *claims = *verified;
  return {200, "success"};
}

HTTPReply SimRoom::onHTTP(const HTTPRequest& req) {
  if (req.path == "/rtc/validate") {
    TokenClaims claims;
    return authorize(req, &claims);
  }
  // Only plain relative names under the static root; no "..", no absolute paths.
  std::string rel = req.path.empty() || req.path == "/" ? "index.html" : req.path.substr(1);
  if (rel.find("..") != std::string::npos) return {404, "not found"};
  // The built-in files serve only when no static directory is configured. With one, a name missing
  // there is a 404 even if a built-in file has it.
  if (config_.static_dir.empty()) {
    if (!config_.files) return {404, "not found"};
    auto it = config_.files->find(rel);
    if (it == config_.files->end()) return {404, "not found"};
    return {200, std::string(it->second), contentType(rel)};
  }
  std::filesystem::path file = std::filesystem::path(config_.static_dir) / rel;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {404, "not found"};
  std::ostringstream body;
  body << in.rdbuf();
  return {200, body.str(), contentType(file)};
}

// The upgrade check threw its claims away, so the token is verified again here to learn who is
// connecting. The order of the steps matters: a stalled connection is set aside before anything
// else is touched, a reconnect is settled next, and what remains is a full join.
void SimRoom::onSession(std::unique_ptr<roomclient::WSConnection> conn, const HTTPRequest& req) {
  TokenClaims claims;
  if (authorize(req, &claims).status != 200) return conn->Close();
  {
    std::scoped_lock lock(mu_);
    if (stall_ > 0) {
      --stall_;
      log().Infow("stalling signalling connection", "identity", claims.identity);
      // Kept open and unanswered until the room is destroyed. A session this identity already has
      // is not disturbed.
      stalled_.push_back(std::move(conn));
      return;
    }
  }
  bool reconnect = req.query.count("reconnect") && req.query.at("reconnect") == "1";
  // On unless the client passes exactly "0"; a missing parameter means subscribed.
  bool auto_subscribe = !req.query.count("auto_subscribe") || req.query.at("auto_subscribe") != "0";

  std::shared_ptr<SimSession> existing = sessionOf(claims.identity);
  // Both outcomes of a reconnect return from this block, so the code below, including the join
  // count, sees full joins alone.
  if (reconnect) {
    if (existing && existing->Resume(std::move(conn)).ok()) {
      log().Infow("session resumed", "identity", claims.identity);
      std::scoped_lock lock(mu_);
      ++resumes_[claims.identity];
      return;
    }
    // Nothing to resume: ask for a full rejoin.
    orvanta::SignalResponse resp;
    resp.mutable_leave()->set_can_reconnect(true);
    resp.mutable_leave()->set_reason(orvanta::STATE_MISMATCH);
    std::string bytes;
    resp.SerializeToString(&bytes);
    (void)conn->Send(bytes, true);
    conn->Close();
    return;
  }
  {
    std::scoped_lock lock(mu_);
    // Reading and clearing the flag in one step under the lock means one "misjoin" spoils a single
    // join. It comes before the old session is closed, so that session survives the spoiled
    // attempt.
    if (std::exchange(misjoin_, false)) {
      orvanta::SignalResponse resp;
      resp.set_refresh_token("not a join");
      std::string bytes;
      resp.SerializeToString(&bytes);
      (void)conn->Send(bytes, true);
      conn->Close();
      return;
    }
  }
  // One session per identity: a second full join replaces the first. The old one is parked in
  // retired_ and closed again by the reaper, so SimSession::Close has to tolerate repeated calls.
  if (existing) {
    existing->Close();
    std::scoped_lock lock(mu_);
    sessions_.erase(claims.identity);
    retired_.push_back(existing);
  }
  auto session = std::make_shared<SimSession>(this, claims, auto_subscribe);
  {
    std::scoped_lock lock(mu_);
    // Registered before the participant list is read below. A participant added before that
    // reading is in the join response; one added after it finds this session in sessions_ when its
    // update is broadcast. The other order would leave a gap between the two.
    sessions_[claims.identity] = session;
    ++joins_[claims.identity];
  }
  orvanta::JoinResponse join;
  join.mutable_room()->set_sid(room_sid_);
  join.mutable_room()->set_name(config_.room);
  *join.mutable_participant() = session->Info();
  // Lists the synthetic participants; other connected clients are not in participants_ and so not
  // named here.
  for (auto& info : participantInfos()) *join.add_other_participants() = info;
  join.set_subscriber_primary(true);
  join.set_server_version("roomsim");
  join.mutable_client_configuration()->set_force_relay(orvanta::DISABLED);
  auto st = session->Begin(std::move(conn), join);
  if (!st.ok()) log().Warnw("could not start session", st.error(), "identity", claims.identity);
  else log().Infow("client joined", "identity", claims.identity, "autoSubscribe", auto_subscribe);
}

// Returns a shared owner, so the caller can go on using the session after the lock is released,
// even if it is removed meanwhile. Takes mu_, so it must not be called with the lock held.
std::shared_ptr<SimSession> SimRoom::sessionOf(const std::string& identity) {
  std::scoped_lock lock(mu_);
  auto it = sessions_.find(identity);
  return it == sessions_.end() ? nullptr : it->second;
}

// Compares the pointer as well as the identity. If "viewer" has already joined again, the map
// holds the new session, and the late end of the old one must not remove it. Closing is left to
// the reaper.
void SimRoom::sessionEnded(SimSession* session) {
  std::scoped_lock lock(mu_);
  auto it = sessions_.find(session->Identity());
  if (it != sessions_.end() && it->second.get() == session) {
    retired_.push_back(it->second);
    sessions_.erase(it);
  }
}

// Closes sessions whose client stayed away too long and those parked in retired_. With a resume
// window of 5 s and a pass every 200 ms, a dropped session goes roughly 5 to 5.2 s after the drop.
// Whatever is left when the loop ends is closed by the destructor.
void SimRoom::reap() {
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::shared_ptr<SimSession>> expired, retired;
    {
      std::scoped_lock lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto dropped = it->second->DroppedAt();
        // DroppedAt gives time_point::max() for a session that is not dropped, and such a session
        // stays.
        if (dropped != std::chrono::steady_clock::time_point::max() && now - dropped > config_.resume_window) {
          expired.push_back(it->second);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      retired.swap(retired_);
    }
    for (auto& s : expired) s->Close();
    for (auto& s : retired) s->Close();  // outside the lock: closing joins media threads
  }
}

// Takes no lock itself: for an entry of participants_ the caller must hold mu_. The state is
// ACTIVE throughout; commands that announce a departure overwrite it in their copy.
orvanta::ParticipantInfo SimRoom::infoOf(const SimParticipant& p) const {
  orvanta::ParticipantInfo info;
  info.set_sid(p.sid);
  info.set_identity(p.identity);
  info.set_name(p.identity);
  info.set_metadata(p.metadata);
  info.set_state(orvanta::ParticipantInfo::ACTIVE);
  info.set_is_publisher(!p.tracks.empty());
  for (const auto& t : p.tracks) {
    auto* ti = info.add_tracks();
    ti->set_sid(t.sid);
    ti->set_type(isAudio(t.codec) ? orvanta::AUDIO : orvanta::VIDEO);
    ti->set_source(t.source);
    ti->set_muted(t.muted);
    ti->set_name(t.codec);
    // VP8 is the fallback, so a newly supported codec needs its own branch here or it will be
    // announced as VP8.
    ti->set_mime_type(t.codec == "opus"   ? "audio/opus"
                      : t.codec == "h264" ? "video/H264"
                      : t.codec == "vp9"  ? "video/VP9"
                                          : "video/VP8");
    if (!isAudio(t.codec)) {
      ti->set_width(config_.video_width);
      ti->set_height(config_.video_height);
    }
  }
  return info;
}

std::vector<orvanta::ParticipantInfo> SimRoom::participantInfos() {
  std::scoped_lock lock(mu_);
  std::vector<orvanta::ParticipantInfo> out;
  for (const auto& [id, p] : participants_) out.push_back(infoOf(p));
  return out;
}

// Hands out copies, which stay usable after the lock is released but do not follow later changes
// such as a mute. When nothing matches, both outputs are left as they were.
bool SimRoom::findTrack(const std::string& sid, SimParticipant* owner, SimTrack* track) {
  std::scoped_lock lock(mu_);
  for (const auto& [id, p] : participants_)
    for (const auto& t : p.tracks)
      if (t.sid == sid) {
        *owner = p;
        *track = t;
        return true;
      }
  return false;
}

// Must be called without mu_, which is why the commands finish their locked block first. Sending
// to a copy of the list keeps a slow client from blocking the room, and a failed send does not
// stop the others. Each client gets the update before its tracks are reworked.
void SimRoom::broadcast(const orvanta::ParticipantInfo& info) {
  std::vector<std::shared_ptr<SimSession>> sessions;
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, s] : sessions_) sessions.push_back(s);
  }
  orvanta::SignalResponse resp;
  *resp.mutable_update()->add_participants() = info;
  for (auto& s : sessions) {
    (void)s->SendUpdate(resp);
    s->OnTracksChanged();
  }
}

// Called from several threads at once, so state is read and changed under mu_ while broadcasts and
// calls that close sessions wait until the lock is released.
std::string SimRoom::Execute(const std::string& line) {
  auto words = split(line, ' ');
  if (words.empty()) return "ok";
  const std::string& cmd = words[0];
  // A missing argument reads as an empty string, so the commands can test arguments without
  // checking the word count.
  auto arg = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };

  if (cmd == "add") {
    std::string identity = arg(1);
    if (identity.empty()) return "error usage: add IDENTITY [CODECS]";
    auto codecs = split(arg(2).empty() ? "vp8,opus" : arg(2), ',');
    orvanta::ParticipantInfo info;
    {
      std::scoped_lock lock(mu_);
      if (participants_.count(identity)) return "error participant exists";
      SimParticipant p;
      p.sid = randomID("PA_");
      p.identity = identity;
      p.color = kColors[next_color_++ % std::size(kColors)];
      for (const auto& c : codecs) {
        // Returns before the participant is stored, so a bad codec list adds nothing.
        if (!IsKnownCodec(c)) return "error unknown codec " + c;
        p.tracks.push_back({randomID("TR_"), c, isAudio(c) ? orvanta::MICROPHONE : orvanta::CAMERA, false});
      }
      participants_[identity] = p;
      info = infoOf(p);
    }
    broadcast(info);
    return "ok " + info.sid();
  }
  if (cmd == "remove") {
    orvanta::ParticipantInfo info;
    {
      std::scoped_lock lock(mu_);
      auto it = participants_.find(arg(1));
      if (it == participants_.end()) return "error no such participant";
      // Taken before the erase, since clients need the SID to tell who left.
      info = infoOf(it->second);
      participants_.erase(it);
    }
    info.set_state(orvanta::ParticipantInfo::DISCONNECTED);
    broadcast(info);
    return "ok";
  }
  if (cmd == "publish" || cmd == "unpublish" || cmd == "mute" || cmd == "unmute") {
    orvanta::ParticipantInfo info;
    std::string answer = "ok";
    {
      std::scoped_lock lock(mu_);
      auto it = participants_.find(arg(1));
      if (it == participants_.end()) return "error no such participant";
      auto& tracks = it->second.tracks;
      std::string which = arg(2);
      if (cmd == "publish") {
        if (!IsKnownCodec(which)) return "error unknown codec " + which;
        bool screen = arg(3) == "screen";
        auto source = screen ? (isAudio(which) ? orvanta::SCREEN_SHARE_AUDIO : orvanta::SCREEN_SHARE)
                             : (isAudio(which) ? orvanta::MICROPHONE : orvanta::CAMERA);
        tracks.push_back({randomID("TR_"), which, source, false});
        answer = "ok " + tracks.back().sid;
      } else {
        // Accepts a track's SID or its codec and takes the first match. With two vp8 tracks, "mute
        // p1 vp8" changes the earlier one; the later one has to be named by SID.
        auto t = std::find_if(tracks.begin(), tracks.end(), [&](const SimTrack& t) { return t.sid == which || t.codec == which; });
        if (t == tracks.end()) return "error no such track";
        if (cmd == "unpublish") tracks.erase(t);
        else t->muted = cmd == "mute";
      }
      info = infoOf(it->second);
    }
    broadcast(info);
    return answer;
  }
  if (cmd == "rejoin") {
    orvanta::ParticipantInfo before, after;
    {
      std::scoped_lock lock(mu_);
      auto it = participants_.find(arg(1));
      if (it == participants_.end()) return "error no such participant";
      // Captured before the new SIDs are written, as the departure has to carry the old ones. The
      // identity stays the same in both announcements.
      before = infoOf(it->second);
      it->second.sid = randomID("PA_");
      for (auto& t : it->second.tracks) t.sid = randomID("TR_");
      after = infoOf(it->second);
    }
    // As a real server may: the new session is announced before the old one's departure.
    broadcast(after);
    before.set_state(orvanta::ParticipantInfo::DISCONNECTED);
    broadcast(before);
    return "ok " + after.sid();
  }
  if (cmd == "refuse") {
    // Without a number it means one; "refuse 0" cancels. A new count replaces what was left of the
    // old one instead of adding to it.
    int n = arg(1).empty() ? 1 : std::atoi(arg(1).c_str());
    std::scoped_lock lock(mu_);
    refuse_ = std::max(0, n);
    return "ok";
  }
  if (cmd == "stall") {
    int n = arg(1).empty() ? 1 : std::atoi(arg(1).c_str());
    std::scoped_lock lock(mu_);
    stall_ = std::max(0, n);
    return "ok";
  }
  if (cmd == "impair") {
    auto session = sessionOf(arg(1));
    if (!session) return "error no such client";
    std::string track = arg(2);
    // Turns a codec into the SID of a track. Once track holds a SID, no later codec equals it, so
    // the first match stands. If no track has the codec, the word goes to Impair unchanged.
    if (IsKnownCodec(track)) {
      std::scoped_lock lock(mu_);
      for (const auto& [id, p] : participants_)
        for (const auto& t : p.tracks)
          if (t.codec == track) track = t.sid;
    }
    Impairment impairment;
    // Options are gathered first and applied together, so a bad one leaves the session as it was.
    // "jitter=20-80" sets the delays to 20 and 80 ms.
    for (size_t i = 3; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.rfind("loss=", 0) == 0) {
        impairment.loss = std::atof(w.c_str() + 5);
      } else if (w.rfind("jitter=", 0) == 0) {
        if (std::sscanf(w.c_str() + 7, "%d-%d", &impairment.min_delay_ms, &impairment.max_delay_ms) != 2)
          return "error usage: jitter=MIN-MAX (ms)";
      } else if (w == "reorder") {
        impairment.reorder = true;
      } else {
        return "error unknown impairment " + w;
      }
    }
    if (!session->Impair(track, impairment)) return "error no such sender";
    return "ok";
  }
  if (cmd == "metadata") {
    std::string identity = arg(1);
    // Works on the raw line to keep the text's own spacing. In "metadata p1 a  b" the identity is
    // found at 9, the rest is " a  b", and one space is cut, leaving "a  b". Starting after the
    // command word keeps an identity such as "data" from matching inside it. No text clears the
    // metadata.
    auto pos = line.find(identity, line.find("metadata") + 8);
    std::string text = pos == std::string::npos ? "" : line.substr(pos + identity.size());
    if (!text.empty() && text[0] == ' ') text = text.substr(1);
    orvanta::ParticipantInfo info;
    {
      std::scoped_lock lock(mu_);
      auto it = participants_.find(identity);
      if (it != participants_.end()) {
        it->second.metadata = text;
        info = infoOf(it->second);
      }
    }
    // An empty SID shows that no synthetic participant matched, so the identity is tried as a
    // connected client.
    if (info.sid().empty()) {
      auto session = sessionOf(identity);
      if (!session) return "error no such participant";
      session->SetMetadata(text);
      info = session->Info();
    }
    broadcast(info);
    return "ok";
  }
  if (cmd == "leave" || cmd == "drop" || cmd == "refresh" || cmd == "hold" || cmd == "release" ||
      cmd == "silence") {
    // Collected under the lock and acted on after it, because "leave" closes the session and calls
    // sessionEnded, which takes mu_ itself. "*" picks every client.
    std::vector<std::shared_ptr<SimSession>> targets;
    {
      std::scoped_lock lock(mu_);
      for (auto& [id, s] : sessions_)
        if (arg(1) == "*" || id == arg(1)) targets.push_back(s);
    }
    if (targets.empty()) return "error no such client";
    for (auto& s : targets) {
      if (cmd == "leave") {
        s->SendLeave(arg(2) == "reconnect", orvanta::PARTICIPANT_REMOVED);
        s->Close();
        sessionEnded(s.get());
      } else if (cmd == "drop") {
        // The session stays in sessions_, so a reconnect can still find it until the reaper
        // removes it.
        s->Drop();
      } else if (cmd == "hold") {
        s->Hold();
      } else if (cmd == "silence") {
        s->Silence();
      } else if (cmd == "release") {
        s->Release();
      } else {
        orvanta::SignalResponse resp;
        resp.set_refresh_token(Token(s->Identity()));
        (void)s->Send(resp);
      }
    }
    return "ok";
  }
  if (cmd == "misjoin") {
    std::scoped_lock lock(mu_);
    misjoin_ = true;
    return "ok";
  }
  if (cmd == "list") {
    std::ostringstream out;
    std::scoped_lock lock(mu_);
    for (const auto& [id, p] : participants_) {
      out << p.identity << " " << p.sid;
      for (const auto& t : p.tracks) out << " " << t.codec << ":" << t.sid << (t.muted ? ":muted" : "");
      out << "\n";
    }
    for (const auto& [id, s] : sessions_) out << "client " << id << (s->Connected() ? " connected" : " dropped") << "\n";
    // The one reply of several lines. Each entry ends in a newline and runLine adds another, so a
    // blank line marks the end, even for an empty room.
    return "ok\n" + out.str();
  }
  if (cmd == "stats") {
    auto s = sessionOf(arg(1));
    if (!s) return "error no such client";
    auto stats = nlohmann::json::parse(s->Stats());
    // Joins and Resumes lock mu_ themselves, so no lock is held here.
    stats["joins"] = Joins(arg(1));
    stats["resumes"] = Resumes(arg(1));
    return "ok " + stats.dump();
  }
  return "error unknown command " + cmd;
}

// -1 means there is no such client, which keeps it apart from a client with zero requests.
int SimRoom::KeyFrameRequests(const std::string& client, const std::string& track_sid) {
  auto s = sessionOf(client);
  return s ? s->KeyFrameRequests(track_sid) : -1;
}
bool SimRoom::RewindTrack(const std::string& client, const std::string& track_sid, std::chrono::milliseconds by) {
  auto s = sessionOf(client);
  return s && s->RewindTrack(track_sid, by);
}
int SimRoom::MLines(const std::string& client) {
  auto s = sessionOf(client);
  return s ? s->MLines() : -1;
}
// Looks before indexing, so asking about an unknown client does not create an entry. The count is
// per identity and carries on when a session is replaced.
int SimRoom::Joins(const std::string& client) {
  std::scoped_lock lock(mu_);
  return joins_.count(client) ? joins_[client] : 0;
}
int SimRoom::StalledConnections() {
  std::scoped_lock lock(mu_);
  return static_cast<int>(stalled_.size());
}
// One entry per refused dial, in order. They are steady-clock times, so the gaps between a
// client's retries can be measured from them.
std::vector<std::chrono::steady_clock::time_point> SimRoom::RefusedDials() {
  std::scoped_lock lock(mu_);
  return refused_at_;
}
int SimRoom::Resumes(const std::string& client) {
  std::scoped_lock lock(mu_);
  return resumes_.count(client) ? resumes_[client] : 0;
}

// Gives the first track with that codec, or an empty string if the participant or track is
// missing. Ask again after "rejoin", which replaces the SIDs.
std::string SimRoom::TrackSID(const std::string& identity, const std::string& codec) {
  std::scoped_lock lock(mu_);
  auto it = participants_.find(identity);
  if (it == participants_.end()) return "";
  for (const auto& t : it->second.tracks)
    if (t.codec == codec) return t.sid;
  return "";
}

std::string SimRoom::ParticipantSID(const std::string& identity) {
  std::scoped_lock lock(mu_);
  auto it = participants_.find(identity);
  return it == participants_.end() ? "" : it->second.sid;
}

}  // namespace tolvar::roomsim
