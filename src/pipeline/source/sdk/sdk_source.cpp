// The room source: joining, the initial waits, subscription handlers and room events. The initial
// wait and the subscription handlers meet through the results queue and subLock_: every handler
// holds subLock_ shared while it runs, and the wait takes it exclusively before it settles.
#include "pipeline/source/sdk/sdk_source.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "gstreamer/bin.h"
#include "logging/logger.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"
#include "types/types.h"

namespace tolvar::source::sdk {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each wait slice in the polling loops here, so a cancel or a close is noticed within about
// 100 ms even though neither wakes the waiter.
constexpr auto kPoll = std::chrono::milliseconds(100);

// Takes each byte as unsigned because std::tolower is undefined for negative values, which a plain
// char above 0x7f can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The code matters more than the text: onTrackSubscribed keeps a result with kCanceled away from
// the error callback, so a close during a late track is not reported as a failure.
Error canceled() { return Error("room join canceled", code::kCanceled); }

bool hasDebugStorage(const config::DebugConfig& d) { return d.s3 || d.azure || d.gcp || d.alioss; }

// The comparison is exact, so callers pass a name that has already been through lower().
bool isVideoMime(const std::string& m) {
  return m == types::kMimeTypeVP8 || m == types::kMimeTypeVP9 || m == types::kMimeTypeH264;
}

}  // namespace

SDKSource::SDKSource(config::PipelineConfig& conf, std::shared_ptr<gstreamer::Callbacks> callbacks,
                     std::shared_ptr<TrackEvents> tracks)
    : conf_(conf), callbacks_(std::move(callbacks)), tracks_(std::move(tracks)) {
  // The latch is captured by value, not through `this`, so the synchronizer's callback never
  // reaches into the source and stays valid however long the synchronizer lives.
  auto start = startRecording_;
  sync_ = media::synchronizer::NewSynchronizer([start] { start->Raise(); });
}

// Close runs its body once, so destroying a source that was closed explicitly does nothing more
// here.
SDKSource::~SDKSource() { Close(); }

Result<std::shared_ptr<SDKSource>> NewSDKSource(const Context& ctx, config::PipelineConfig& conf,
                                                const std::shared_ptr<gstreamer::Callbacks>& callbacks,
                                                const std::shared_ptr<TrackEvents>& tracks) {
  tracing::Span span("SDKInput.New");
  // The constructor is private and this function is a friend, which is why plain new is used;
  // std::make_shared could not reach it.
  std::shared_ptr<SDKSource> s(new SDKSource(conf, callbacks, tracks));
  if (auto st = s->joinRoom(ctx); !st.ok()) {
    span.SetError(st.error());
    // A failed join may leave a connected room and handlers waiting on a latch. Close raises
    // closing_, disconnects and drops any writers before the error goes back.
    s->Close();
    return st.error();
  }
  return s;
}

Status SDKSource::joinRoom(const Context& ctx) {
  const bool participantJob = conf_.RequestType == types::kRequestTypeParticipant;
  roomclient::RoomCallbacks cb;
  // The room may call these handlers before ConnectToRoomWithToken has returned and room_ is set.
  // None of them reads room_, and a new one must not either.
  cb.OnTrackSubscribed = [this](roomclient::TrackPtr t, roomclient::PublicationPtr pub, roomclient::ParticipantPtr p) {
    onTrackSubscribed(std::move(t), std::move(pub), std::move(p));
  };
  cb.OnTrackSubscriptionFailed = [this](const std::string& sid, roomclient::ParticipantPtr) {
    logging::Warnw("track subscription failed", nullptr, "trackID", sid);
    // During set-up the failure goes into the queue, so the initial wait fails at once instead of
    // running to its deadline. Afterwards nobody reads the queue and the log line is all that
    // remains.
    if (!initialized_.IsSet()) putResult(ErrSubscriptionFailed);
  };
  cb.OnTrackUnsubscribed = [this](roomclient::TrackPtr, roomclient::PublicationPtr pub, roomclient::ParticipantPtr) {
    logging::Debugw("track unsubscribed", "trackID", pub->SID());
    onTrackFinished(pub->SID());
  };
  // An unpublished track may go without a separate unsubscribe; finishing twice is harmless.
  cb.OnTrackUnpublished = [this](roomclient::PublicationPtr pub, roomclient::ParticipantPtr) {
    onTrackFinished(pub->SID());
  };
  cb.OnTrackMuted = [this](roomclient::PublicationPtr pub, roomclient::ParticipantPtr) { setMuted(pub, true); };
  cb.OnTrackUnmuted = [this](roomclient::PublicationPtr pub, roomclient::ParticipantPtr) { setMuted(pub, false); };
  cb.OnReconnecting = [this] { setDisconnected(true); };
  cb.OnReconnected = [this] { setDisconnected(false); };
  cb.OnDisconnected = [this] {
    logging::Warnw("disconnected from room", nullptr);
    raiseEnd();
  };
  // Only participant jobs follow publications as they appear and end when their participant
  // leaves. The other jobs name their tracks up front, and awaitTracks subscribes to those by ID.
  if (participantJob) {
    cb.OnTrackPublished = [this](roomclient::PublicationPtr pub, roomclient::ParticipantPtr p) {
      onTrackPublished(pub, p);
    };
    cb.OnParticipantDisconnected = [this](roomclient::ParticipantPtr p) {
      if (p->Identity() != conf_.source.Identity) return;
      logging::Debugw("participant disconnected");
      raiseEnd();
    };
  }

  logging::Debugw("connecting to room");
  roomclient::ConnectOptions options;
  // With automatic subscription off, a track arrives only after subscribe() asked for it, which is
  // what lets the waits below count results.
  options.auto_subscribe = false;
  options.cancel = ctx.cancel;  // a stop during set-up also cuts a join short
  auto room = roomclient::ConnectToRoomWithToken(conf_.base.ws_url, conf_.source.Token, std::move(cb), options);
  if (!room.ok()) return room.error();
  {
    std::scoped_lock lock(roomMu_);
    room_ = *room;
  }

  std::string identifier;
  // Stays 0x0 when no video track is found, for example in an audio-only job, and is passed on to
  // UpdateInfoFromSDK like that.
  Result<Dimensions> dims = Dimensions{};
  if (participantJob) {
    identifier = conf_.source.Identity;
    {
      std::unique_lock lock(mu_);
      filenameReplacements_["{publisher_identity}"] = conf_.source.Identity;
    }
    dims = awaitParticipantTracks(ctx, conf_.source.Identity);
  } else if (conf_.RequestType == types::kRequestTypeTrackComposite) {
    identifier = conf_.Info->room_name();
    std::vector<std::string> expected;
    // A track is expected only if its kind is enabled and an ID was given. With audio enabled but
    // no audio ID, just the video track is waited for.
    if (conf_.audio.AudioEnabled && !conf_.source.AudioTrackID.empty()) expected.push_back(conf_.source.AudioTrackID);
    if (conf_.video.VideoEnabled && !conf_.source.VideoTrackID.empty()) expected.push_back(conf_.source.VideoTrackID);
    dims = awaitTracks(ctx, expected);
  } else if (conf_.RequestType == types::kRequestTypeTrack) {
    identifier = conf_.source.TrackID;
    dims = awaitTracks(ctx, {conf_.source.TrackID});
  }
  if (!dims.ok()) return dims.error();

  // Taken only after the waits: the handlers need mu_ to fill in conf_ and filenameReplacements_,
  // so holding it earlier would stall the very results being waited for. File names are resolved
  // here, once the replacements are known.
  std::unique_lock lock(mu_);
  if (auto st = conf_.UpdateInfoFromSDK(identifier, filenameReplacements_, dims->width, dims->height); !st.ok()) {
    logging::Errorw("could not update file params", st.error());
    return st.error();
  }
  return OK();
}

void SDKSource::putResult(Status st) {
  {
    std::scoped_lock lock(errorsMu_);
    errors_.push_back(std::move(st));
  }
  // Notifies after the lock is released, so the woken waiter does not run straight into a held
  // mutex.
  errorsCv_.notify_all();
}

std::optional<Status> SDKSource::nextResult(Clock::time_point deadline, const Context& ctx) {
  std::unique_lock lock(errorsMu_);
  for (;;) {
    // A queued result is looked at before cancellation and the deadline, so one that has already
    // arrived is still handed out when time is up.
    if (!errors_.empty()) {
      Status st = std::move(errors_.front());
      errors_.pop_front();
      return st;
    }
    if (ctx.Canceled() || closing_.IsRaised()) return Status(canceled());
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps in slices because only putResult signals this condition variable. With 250 ms left
    // the loop wakes after about 100, 200 and 250 ms, checking for cancel and close each time.
    errorsCv_.wait_until(lock, std::min(deadline, now + kPoll));
  }
}

Result<SDKSource::Dimensions> SDKSource::awaitTracks(const Context& ctx, std::vector<std::string> expected) {
  // Taken before the loop below erases entries from `expected`; it is the number of results to
  // collect afterwards.
  const size_t n = expected.size();
  // One deadline covers both finding the tracks and receiving them. If the last one is found after
  // 20 of the 30 seconds, 10 remain for the results.
  const auto deadline = Clock::now() + kSubscriptionTimeout;
  std::shared_ptr<roomclient::Room> room;
  {
    std::scoped_lock lock(roomMu_);
    room = room_;
  }
  if (!room) return canceled();
  std::vector<roomclient::PublicationPtr> found;
  while (!expected.empty()) {
    // Names the first track still missing; those found earlier have already been erased from the
    // list.
    if (Clock::now() >= deadline) return ErrTrackNotFound(expected.front());
    if (ctx.Canceled() || closing_.IsRaised()) return canceled();
    for (const auto& p : room->GetRemoteParticipants()) {
      for (const auto& pub : p->TrackPublications()) {
        auto it = std::find(expected.begin(), expected.end(), pub->SID());
        if (it == expected.end()) continue;
        TOLVAR_RETURN_IF_ERROR(subscribe(pub));
        found.push_back(pub);
        // Erasing the entry keeps the next polling round from subscribing to the same publication
        // again. `it` is invalid from here on, and the next publication does a fresh search.
        expected.erase(it);
      }
    }
    if (expected.empty()) break;
    std::this_thread::sleep_for(kPoll);
  }

  // Each handler run or subscription failure before initialized_ is set queues one result, so n
  // results settle the wait. The first error ends it without waiting for the rest.
  for (size_t i = 0; i < n; ++i) {
    auto r = nextResult(deadline, ctx);
    if (!r) return ErrSubscriptionFailed;
    if (!r->ok()) return r->error();
  }

  Dimensions d;
  for (const auto& pub : found) {
    auto info = pub->TrackInfo();
    if (info.type() == orvanta::VIDEO) d = {static_cast<int32_t>(info.width()), static_cast<int32_t>(info.height())};
  }
  // From now on onTrackSubscribed turns away new tracks for these jobs, and later subscription
  // failures are only logged.
  initialized_.Set();
  return d;
}

Result<SDKSource::Dimensions> SDKSource::awaitParticipantTracks(const Context& ctx, const std::string& identity) {
  std::shared_ptr<roomclient::Room> room;
  {
    std::scoped_lock lock(roomMu_);
    room = room_;
  }
  if (!room) return canceled();
  auto deadline = Clock::now() + kSubscriptionTimeout;
  roomclient::ParticipantPtr participant;
  // The participant may join after us, so its absence is an error only once the deadline has
  // passed.
  for (;;) {
    if (ctx.Canceled() || closing_.IsRaised()) return canceled();
    participant = room->GetParticipantByIdentity(identity);
    if (participant) break;
    if (Clock::now() >= deadline) return ErrParticipantNotFound(identity);
    std::this_thread::sleep_for(kPoll);
  }

  // Counts the same two sources that onTrackPublished subscribes to. The two filters must stay
  // alike: a source counted here but not subscribed there would make the wait run into its
  // time-out.
  int expected = 0;
  for (const auto& pub : participant->TrackPublications()) {
    auto source = pub->TrackInfo().source();
    if (source == orvanta::CAMERA || source == orvanta::MICROPHONE) ++expected;
  }
  // The results have a bound of their own: a counted publication may never deliver (unpublished
  // first, or its subscription request failed and was only logged).
  deadline = Clock::now() + kSubscriptionTimeout;
  for (int i = 0; i < expected; ++i) {
    auto r = nextResult(deadline, ctx);
    if (!r) return ErrSubscriptionFailed;
    if (!r->ok()) return r->error();
  }

  // Waits for the handlers already running and holds back new ones. Without it, a handler could
  // see initialized_ unset, and queue its result after the last look at the queue, where it would
  // be lost.
  std::unique_lock settle(subLock_);
  {
    std::scoped_lock lock(errorsMu_);
    // Picks up results beyond the counted ones, from tracks published after the count was made. An
    // error among them still fails the join.
    while (!errors_.empty()) {
      Status st = std::move(errors_.front());
      errors_.pop_front();
      if (!st.ok()) return st.error();
    }
  }
  Dimensions d;
  // Only subscribed video counts, so a published but ignored screen share does not set the size.
  // With several, the last one wins.
  for (const auto& pub : participant->TrackPublications()) {
    auto info = pub->TrackInfo();
    if (info.type() == orvanta::VIDEO && pub->IsSubscribed())
      d = {static_cast<int32_t>(info.width()), static_cast<int32_t>(info.height())};
  }
  // Set while subLock_ is still held exclusively: a handler blocked on it then finds the flag set
  // and takes the late-track path, never a mix of both.
  initialized_.Set();
  return d;
}

Status SDKSource::subscribe(const roomclient::PublicationPtr& pub) {
  if (!pub) return ErrSubscriptionFailed;
  // The track is already there, so there is nothing to request.
  if (pub->Track()) return OK();
  logging::Infow("subscribing to track", "trackID", pub->SID());
  // The RTCP callback holds its own reference to the synchronizer and does not touch the source,
  // so it does not depend on the source's lifetime.
  auto sync = sync_;
  pub->OnRTCP([sync](const roomclient::RTCPPacket& pkt) {
    if (!pkt.has_sender_report) return;
    media::rtcp::SenderReport sr;
    sr.ssrc = pkt.sender_report.ssrc;
    sr.ntp_time = pkt.sender_report.ntp_time;
    sr.rtp_time = pkt.sender_report.rtp_time;
    sr.packet_count = pkt.sender_report.packet_count;
    sr.octet_count = pkt.sender_report.octet_count;
    sync->OnSenderReport(sr);
  });
  // Success means only that the request was made. The track itself comes later through
  // onTrackSubscribed, or a failure through OnTrackSubscriptionFailed.
  return pub->SetSubscribed(true);
}

void SDKSource::onTrackPublished(const roomclient::PublicationPtr& pub, const roomclient::ParticipantPtr& participant) {
  if (participant->Identity() != conf_.source.Identity) return;
  auto source = pub->TrackInfo().source();
  if (source == orvanta::CAMERA || source == orvanta::MICROPHONE) {
    // Runs in a room callback with no caller to return an error to; the initial wait finds out
    // through its own deadline.
    if (auto st = subscribe(pub); !st.ok()) logging::Errorw("failed to subscribe to track", st.error(), "trackID", pub->SID());
    return;
  }
  logging::Infow("ignoring participant track", "reason", fmt::format("source {}", orvanta::TrackSource_Name(source)));
}

bool SDKSource::waitFor(const Latch& latch) {
  for (;;) {
    // The latch is checked before closing_, so one that is already raised wins even while the
    // source is closing.
    if (latch.WaitFor(kPoll)) return true;
    if (closing_.IsRaised()) return false;
  }
}

void SDKSource::onTrackSubscribed(roomclient::TrackPtr track, roomclient::PublicationPtr pub,
                                  roomclient::ParticipantPtr participant) {
  // A publication that already has a writer was delivered again after a full rejoin: the same
  // writer (and output) goes on with the new track.
  {
    std::shared_ptr<AppWriter> existing;
    {
      std::shared_lock lock(mu_);
      if (auto it = writers_.find(pub->SID()); it != writers_.end()) existing = it->second;
    }
    if (existing) {
      existing->ReplaceTrack(std::move(track));
      return;
    }
  }
  // Held shared so that several tracks can be set up side by side, while the participant wait can
  // still shut them all out by locking exclusively.
  std::shared_lock sub(subLock_);
  if (initialized_.IsSet() && conf_.RequestType != types::kRequestTypeParticipant) return;
  Status result = handleTrack(track, pub, participant);
  // The flag cannot change during a participant job's handler, so the result goes to one place:
  // the queue while the initial wait is reading it, the error callback afterwards.
  if (initialized_.IsSet()) {
    if (!result.ok() && result.error().code() != code::kCanceled) callbacks_->OnError(result.error());
  } else {
    putResult(std::move(result));
  }
}

Status SDKSource::handleTrack(const roomclient::TrackPtr& track, const roomclient::PublicationPtr& pub,
                              const roomclient::ParticipantPtr& participant) {
  active_.fetch_add(1);
  auto ts = std::make_shared<config::TrackSource>();
  // The publication's SID is the key in writers_, and the finish, mute and rejoin paths look the
  // writer up by the same SID.
  ts->TrackID = pub->SID();
  ts->Kind = pub->Kind();
  const auto& codec = track->GetCodec();
  // Lower-cased because all later codec checks are exact string comparisons.
  ts->MimeType = lower(codec.mime_type);
  ts->PayloadType = static_cast<uint8_t>(codec.payload_type);
  ts->ClockRate = codec.clock_rate;
  const std::string mime = ts->MimeType;

  // createWriter makes a GStreamer element, so nothing past this point may run before GstReady. A
  // close ends the wait with the canceled error.
  if (!waitFor(callbacks_->GstReady)) return canceled();
  if (!isVideoMime(mime) && mime != types::kMimeTypeOpus) return ErrNotSupported(mime);

  // Only participant jobs take late tracks, and their initial wait settles under subLock_ held
  // exclusively, so this holds for the whole handler.
  const bool late = initialized_.IsSet();
  // The initial tracks complete the job's codec settings before the graph is built from them. A
  // late track finds them complete and leaves them alone: the running graph reads them without the
  // source's lock.
  if (!late) {
    std::unique_lock lock(mu_);
    if (isVideoMime(mime)) {
      conf_.video.VideoEnabled = true;
      conf_.source.VideoInCodec = mime;
      // With no output codec requested, the input codec is passed through: VP8 in gives VP8 out
      // and the next test is false. With VP8 in and H.264 out, decoding is switched on, and
      // encoding too if there are encoded outputs.
      if (conf_.video.VideoOutCodec.empty()) conf_.video.VideoOutCodec = mime;
      if (conf_.source.VideoInCodec != conf_.video.VideoOutCodec) {
        conf_.video.VideoDecoding = true;
        if (!conf_.GetEncodedOutputs().empty()) conf_.video.VideoEncoding = true;
      }
    } else {
      conf_.audio.AudioEnabled = true;
      conf_.source.AudioInCodec = mime;
      if (conf_.audio.AudioOutCodec.empty()) conf_.audio.AudioOutCodec = mime;
      conf_.audio.AudioTranscoding = true;
    }
  }

  // Called without mu_, because createWriter locks it itself and a shared_mutex must not be locked
  // twice by one thread.
  TOLVAR_ASSIGN_OR_RETURN(auto writer, createWriter(track, pub, participant, ts));
  {
    std::unique_lock lock(mu_);
    // From here on, mute, reconnect and finish events reach the writer.
    writers_[ts->TrackID] = std::move(writer);
    if (!late) (isVideoMime(mime) ? videoTrack_ : audioTrack_) = ts;
  }

  if (late) {
    // A late track is announced only once the graph has been built, since it is added to that
    // graph rather than built into it.
    if (!waitFor(callbacks_->BuildReady)) return canceled();
    tracks_->OnTrackAdded(ts);
    return OK();
  }

  std::unique_lock lock(mu_);
  if (conf_.RequestType == types::kRequestTypeTrack) {
    conf_.source.Identity = participant->Identity();
    conf_.source.TrackKind = pub->Kind();
    // A video track cannot go to a websocket output. The error travels through the results queue
    // and fails the join.
    if (pub->Kind() == "video" && conf_.GetWebsocketConfig()) return ErrIncompatible(types::kTolvarTypeWebsocket, mime);
    conf_.source.TrackSource = lower(orvanta::TrackSource_Name(pub->TrackInfo().source()));
    // The file container follows the codec of the single track: Opus gives OGG, H.264 gives MP4,
    // and VP8 or VP9 gives WebM.
    if (auto file = conf_.GetFileConfig()) {
      if (mime == types::kMimeTypeOpus)
        file->OutputType = types::kOutputTypeOGG;
      else if (mime == types::kMimeTypeH264)
        file->OutputType = types::kOutputTypeMP4;
      else
        file->OutputType = types::kOutputTypeWebM;
    }
    filenameReplacements_["{track_id}"] = conf_.source.TrackID;
    filenameReplacements_["{track_type}"] = pub->Kind();
    filenameReplacements_["{track_source}"] = conf_.source.TrackSource;
    filenameReplacements_["{publisher_identity}"] = conf_.source.Identity;
  } else if (conf_.RequestType == types::kRequestTypeTrackComposite) {
    // The video publisher's identity wins whatever the order of arrival. If audio from A comes
    // first and video from B second, B replaces A; the other way round, B stays.
    if (conf_.source.Identity.empty() || pub->Kind() == "video") {
      conf_.source.Identity = participant->Identity();
      filenameReplacements_["{publisher_identity}"] = conf_.source.Identity;
    }
  }
  return OK();
}

Result<std::unique_ptr<AppWriter>> SDKSource::createWriter(const roomclient::TrackPtr& track,
                                                           const roomclient::PublicationPtr& pub,
                                                           const roomclient::ParticipantPtr& participant,
                                                           const std::shared_ptr<config::TrackSource>& ts) {
  const std::string id = track->ID();
  std::string logName;
  if (conf_.base.debug.enable_profiling) {
    // The track ID comes from the media server and becomes a file name: one plain component only.
    if (!config::IsSafePathComponent(id)) {
      logging::Warnw("not logging track timing: unsafe track id", nullptr, "trackID", id);
    } else {
      // With debug storage configured the file goes to the job's temporary directory, otherwise
      // under the path prefix. Prefix "/dbg" and ID "TR_1" give "/dbg/TR_1.csv"; an empty
      // directory gives "TR_1.csv".
      std::string dir = hasDebugStorage(conf_.base.debug) ? conf_.TmpDir : conf_.base.debug.path_prefix;
      logName = dir.empty() ? id + ".csv" : dir + "/" + id + ".csv";
    }
  }
  auto el = gstreamer::MakeElement("appsrc", "app_" + id);
  if (!el.ok()) return ErrGstPipelineError(el.error().text());
  // A bare pointer, taken before the owning reference moves into appSrcs_. That entry keeps the
  // element alive for users of ts->AppSrc.
  ts->AppSrc = el->get();
  {
    std::unique_lock lock(mu_);
    appSrcs_[id] = std::move(el).value();
  }
  return AppWriter::New(track, pub, participant, ts, sync_, tracks_, logName);
}

std::shared_ptr<config::TrackSource> SDKSource::AudioTrack() const {
  // The shared_ptr is copied under the lock, since a handler may assign the member at the same
  // time. It is null until an initial audio track has been set up.
  std::shared_lock lock(mu_);
  return audioTrack_;
}

std::shared_ptr<config::TrackSource> SDKSource::VideoTrack() const {
  std::shared_lock lock(mu_);
  return videoTrack_;
}

void SDKSource::Playing(const std::string& track_id) {
  std::shared_ptr<AppWriter> w;
  {
    std::shared_lock lock(mu_);
    auto it = writers_.find(track_id);
    if (it == writers_.end()) return;
    // Our own reference keeps the writer alive after mu_ is released, even if the track finishes
    // meanwhile. An ID without a writer is ignored.
    w = it->second;
  }
  w->Play();
}

void SDKSource::OnTrackFinished(const std::string& track_id) { onTrackFinished(track_id); }

std::optional<std::string> SDKSource::TrackOf(const GstObject* origin) const {
  std::shared_lock lock(mu_);
  // A linear search by object identity: `origin` is compared as a pointer and not dereferenced.
  // Objects other than our app sources give nullopt.
  for (const auto& [id, el] : appSrcs_)
    if (GST_OBJECT_CAST(el.get()) == origin) return id;
  return std::nullopt;
}

void SDKSource::onTrackFinished(const std::string& track_id) {
  std::shared_ptr<AppWriter> w;
  {
    std::unique_lock lock(mu_);
    auto it = writers_.find(track_id);
    if (it == writers_.end()) return;
    // Taking the writer out under the exclusive lock makes the first caller the only one to drain
    // it and lower the count. A second event for the same track finds no entry and returns above.
    w = std::move(it->second);
    writers_.erase(it);
  }
  w->Drain(true);
  // fetch_sub returns the value before the subtraction. With two tracks the first finish sees 2
  // and the recording goes on; the second sees 1 and ends it.
  int32_t before = active_.fetch_sub(1);
  // A participant job goes on without tracks, because the participant may publish again. It ends
  // when the participant or the room disconnects.
  if (conf_.RequestType == types::kRequestTypeParticipant) {
    tracks_->OnTrackRemoved(track_id);
    sync_->RemoveTrack(track_id);
    return;
  }
  if (before == 1) raiseEnd();
}

void SDKSource::setMuted(const roomclient::PublicationPtr& pub, bool muted) {
  std::shared_ptr<AppWriter> w;
  {
    std::shared_lock lock(mu_);
    auto it = writers_.find(pub->SID());
    if (it == writers_.end()) return;
    w = it->second;
  }
  w->SetTrackMuted(muted);
}

void SDKSource::setDisconnected(bool disconnected) {
  // The writers run graph callbacks: call them without holding mu_.
  std::vector<std::shared_ptr<AppWriter>> ws;
  {
    std::shared_lock lock(mu_);
    // Copies of the shared pointers keep each writer alive if its track finishes while the loop
    // below is running.
    for (auto& [id, w] : writers_) ws.push_back(w);
  }
  for (auto& w : ws) w->SetTrackDisconnected(disconnected);
}

void SDKSource::raiseEnd() {
  if (!endRecording_->IsRaised()) endRecording_->Raise();
}

void SDKSource::CloseWriters() {
  // Only the first call does the work; a later one returns at once and does not wait for the drain
  // to finish.
  if (!closed_.Set()) return;
  sync_->End();
  // The end is fixed before the writers drain (up to kDrainTimeout): what the graph makes up in
  // the meantime (the mixer's silence) lies past it.
  if (const int64_t started = sync_->GetStartedAt(); started != 0 && tracks_)
    tracks_->OnEnd(sync_->GetEndedAt() - started);
  std::vector<std::shared_ptr<AppWriter>> ws;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, w] : writers_) ws.push_back(w);
  }
  std::vector<std::thread> tasks;
  // One thread per writer, so the drains overlap and the whole takes about as long as the slowest,
  // not the sum. The joins keep the function from returning before all are done.
  for (auto& w : ws) tasks.emplace_back([w] { w->Drain(false); });
  for (auto& t : tasks) t.join();
}

void SDKSource::Close() {
  if (!shutdown_.Set()) return;
  // Raised before anything else, so handlers in waitFor and the initial waits give up within one
  // poll instead of holding up the shutdown.
  closing_.Raise();
  std::shared_ptr<roomclient::Room> room;
  {
    std::scoped_lock lock(roomMu_);
    // Moved out so that Disconnect runs without roomMu_. A wait that starts after this finds no
    // room and returns canceled.
    room = std::move(room_);
  }
  if (room) room->Disconnect();
  std::map<std::string, std::shared_ptr<AppWriter>> ws;
  {
    std::unique_lock lock(mu_);
    // Swapped out under the lock and destroyed outside it, so writer destructors do not run with
    // mu_ held. Nothing is drained here; that is the job of CloseWriters, which has to come first
    // if buffered media matters.
    ws.swap(writers_);
  }
  ws.clear();  // each writer ends its run task at once
}

}  // namespace tolvar::source::sdk
