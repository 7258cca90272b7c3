// The track writer's run task, mute and drain handling, and the packet log.
#include "pipeline/source/sdk/app_writer.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/duration.h"
#include "media/jitter/depacketizer.h"
#include "types/fd.h"
#include "types/tolvar_errors.h"

namespace tolvar::source::sdk {

namespace sync = media::synchronizer;
using std::chrono::nanoseconds;

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string flowName(GstFlowReturn r) { return gst_flow_get_name(r); }

}  // namespace

sync::CodecParameters RoomTrackRemote::Codec() const {
  const auto& c = track_->GetCodec();
  return {lower(c.mime_type), static_cast<uint8_t>(c.payload_type), c.clock_rate};
}

sync::TrackKind RoomTrackRemote::Kind() const {
  return track_->Kind() == "video" ? sync::TrackKind::kVideo : sync::TrackKind::kAudio;
}

Result<std::unique_ptr<AppWriter>> AppWriter::New(roomclient::TrackPtr track, roomclient::PublicationPtr pub,
                                                  roomclient::ParticipantPtr participant,
                                                  std::shared_ptr<config::TrackSource> ts,
                                                  std::shared_ptr<sync::Synchronizer> synchronizer,
                                                  std::shared_ptr<TrackEvents> tracks,
                                                  const std::string& log_filename) {
  std::unique_ptr<AppWriter> w(new AppWriter());
  w->trackID_ = track->ID();
  w->codec_ = lower(track->GetCodec().mime_type);
  std::string kind = track->Kind();
  if (kind != "audio" && kind != "video") kind = fmt::format("unknown track kind {}", kind);
  w->video_ = kind == "video";
  w->logger_ = logging::Named("appwriter").With("trackID", w->trackID_, "kind", kind);
  w->pub_ = std::move(pub);
  w->participant_ = std::move(participant);
  w->track_ = track;
  w->ts_ = std::move(ts);
  w->src_ = w->ts_->AppSrc;
  w->tracks_ = std::move(tracks);
  w->sync_ = std::move(synchronizer);

  auto depacketizer = media::jitter::NewDepacketizer(w->codec_);
  w->translator_ = NewTranslator(w->codec_, w->logger_);
  if (!depacketizer || !w->translator_) return ErrNotSupported(w->codec_);

  auto ts_sync = w->sync_->AddTrack(std::make_shared<RoomTrackRemote>(track), w->participant_->Identity());
  if (!ts_sync.ok()) return ts_sync.error();
  w->trackSync_ = *ts_sync;

  if (!log_filename.empty()) {
    UniqueFd fd(::open(log_filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error(fmt::format("open {}: {}", log_filename, std::strerror(errno)), code::kInternal);
    ::fchmod(fd.get(), 0666);  // the umask must not narrow a diagnostic file
    w->logFile_ = ::fdopen(fd.get(), "w");
    if (!w->logFile_) return Error(fmt::format("open {}", log_filename), code::kInternal);
    fd.release();  // the stream owns it now
    std::fputs("pts,sn,ts\n", w->logFile_);
  }

  if (w->video_) w->pliThrottle_ = std::make_unique<Throttle>(std::chrono::seconds(1));
  w->buffer_ = w->newBuffer(track->GetCodec().clock_rate);
  // Only a frame's last packet can complete a video sample: the run task wakes once a frame.
  if (w->video_) track->WakeReaderAtFrameEnds(true);

  AppWriter* self = w.get();
  w->runTask_ = std::thread([self] { self->run(); });
  return w;
}

std::unique_ptr<media::jitter::Buffer> AppWriter::newBuffer(uint32_t clock_rate) {
  std::vector<media::jitter::Option> options{media::jitter::WithLogger(logger_)};
  if (video_) options.push_back(media::jitter::WithPacketDroppedHandler([this] { sendPLI(); }));
  const std::chrono::nanoseconds latency = video_ ? std::chrono::nanoseconds(kWriterLatency) : kAudioWriterLatency;
  return media::jitter::NewBuffer(media::jitter::NewDepacketizer(codec_), clock_rate, latency,
                                  std::move(options));
}

roomclient::TrackPtr AppWriter::currentTrack() const {
  std::scoped_lock lock(trackMu_);
  return track_;
}

void AppWriter::ReplaceTrack(roomclient::TrackPtr track) {
  {
    std::scoped_lock lock(trackMu_);
    if (track == track_) return;
    nextTrack_ = std::move(track);
  }
  logger_.Infow("track delivered again", "timestamp", config::FormatDuration(sinceStart()));
  trackCv_.notify_all();
}

bool AppWriter::adoptNextTrack() {
  roomclient::TrackPtr next;
  {
    std::scoped_lock lock(trackMu_);
    if (!nextTrack_) return false;
    next = std::move(nextTrack_);
  }
  // What the old run completed goes out first; the rest of it will never be completed.
  (void)pushSamples();
  auto remote = std::make_shared<RoomTrackRemote>(next);
  sync_->RemoveTrack(trackID_);
  auto ts_sync = sync_->AddTrack(remote, participant_->Identity());
  if (!ts_sync.ok()) {
    logger_.Errorw("could not time the delivered track", ts_sync.error());
    endStream_.Set();
    return false;
  }
  trackSync_ = *ts_sync;
  buffer_ = newBuffer(next->GetCodec().clock_rate);
  translator_ = NewTranslator(codec_, logger_);
  if (video_) next->WakeReaderAtFrameEnds(true);
  initialized_ = false;
  resync_ = false;
  droppedBackwards_ = false;
  {
    std::scoped_lock lock(trackMu_);
    track_ = std::move(next);
  }
  // The next pushed packet reports the input back, as after any reconnect.
  if (state_ == WriterState::kPlaying) state_ = WriterState::kReconnecting;
  if (video_) sendPLI();
  return true;
}

void AppWriter::awaitNextTrack() {
  std::unique_lock lock(trackMu_);
  trackCv_.wait_for(lock, kReadDeadline, [&] { return nextTrack_ != nullptr || endStream_.IsSet() || draining_.IsSet(); });
}

AppWriter::~AppWriter() {
  if (runTask_.joinable()) {
    Drain(true);
    runTask_.join();
  }
  pliThrottle_.reset();
  if (logFile_) std::fclose(logFile_);
}

void AppWriter::sendPLI() {
  if (!pliThrottle_) return;
  auto participant = participant_;
  uint32_t ssrc = currentTrack()->SSRC();
  auto logger = logger_;
  pliThrottle_->Do([participant, ssrc, logger] {
    if (auto st = participant->WritePLI(ssrc); !st.ok()) logger.Debugw("could not send PLI", "error", st.error().text());
  });
}

nanoseconds AppWriter::sinceStart() const { return std::chrono::steady_clock::now() - startTime_; }

bool AppWriter::shouldEnd() {
  int64_t deadline = drainDeadline_.load();
  if (deadline != 0 && steadyNanos() >= deadline) endStream_.Set();
  return endStream_.IsSet();
}

void AppWriter::run() {
  startTime_ = std::chrono::steady_clock::now();
  while (!shouldEnd()) {
    if (state_ == WriterState::kMuted)
      handleMuted();
    else
      handlePlaying();
  }

  if (auto st = pushSamples(); !st.ok()) logger_.Debugw("could not push remaining samples", "error", st.error().text());
  if (playing_.IsSet() && src_) {
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(src_, "end-of-stream", &flow);
    if (flow != GST_FLOW_OK && flow != GST_FLOW_FLUSHING)
      logger_.Errorw("unexpected flow return", Error(flowName(flow)), "flowReturn", flowName(flow));
  }
  draining_.Set();

  auto stats = trackSync_->Stats();
  logger_.Infow("writer finished", "sampleDuration", config::FormatDuration(trackSync_->GetFrameDuration()),
                "avgDrift", config::FormatDuration(nanoseconds(static_cast<int64_t>(stats.AvgDrift))),
                "maxDrift", config::FormatDuration(stats.MaxDrift),
                "packetLoss", fmt::format("{:.2f}%", buffer_->PacketLoss() * 100));
  if (logFile_) {
    std::fclose(logFile_);
    logFile_ = nullptr;
  }
  finished_.Raise();
}

void AppWriter::handlePlaying() {
  adoptNextTrack();
  auto track = currentTrack();
  track->SetReadDeadline(std::chrono::steady_clock::now() + kReadDeadline);
  auto read = track->ReadRTP();
  if (!read.ok()) {
    handleReadError(read.error());
    return;
  }
  auto parsed = media::rtp::Unmarshal(read->data);
  if (!parsed.ok()) {
    logger_.Debugw("dropping malformed RTP packet", "error", parsed.error().text());
    return;
  }
  if (!initialized_) {
    trackSync_->Initialize(*parsed);
    initialized_ = true;
  }
  if (resync_) {
    // The first packet after a pause: what the pause cut off will not come.
    buffer_->Resync();
    resync_ = false;
  }
  buffer_->Push(std::move(parsed).value());
  if (auto st = pushSamples(); !st.ok()) {
    if (!st.error().Is(sync::ErrEndOfStream())) logger_.Warnw("could not push samples", st.error());
    draining_.Set();
    endStream_.Set();
  }
}

void AppWriter::handleReadError(const Error& err) {
  if (draining_.IsSet()) {
    endStream_.Set();
    return;
  }
  if (err.text() == "buffer too small") {
    logger_.Warnw("read error", err);
    return;
  }
  // A track that ends while its publication stays subscribed was ended by a full rejoin of the
  // room (an unpublished track loses its subscription first): its successor comes through
  // ReplaceTrack, possibly after the room reports itself reconnected.
  const bool ended = err.Is(roomclient::ErrEndOfFile());
  if (disconnected_.load() || (ended && pub_->IsSubscribed())) {
    (void)pushSamples();
    state_ = WriterState::kReconnecting;
    resync_ = true;
    if (ended) awaitNextTrack();
    return;
  }
  if (muted_.load()) {
    (void)pushSamples();
    state_ = WriterState::kMuted;
    return;
  }
  if (err.Is(roomclient::ErrReadTimeout())) return;
  if (!err.Is(roomclient::ErrEndOfFile())) logger_.Errorw("could not read packet", err);
  endStream_.Set();
}

void AppWriter::handleMuted() {
  if (draining_.IsSet()) {
    endStream_.Set();
    return;
  }
  if (muted_.load()) {
    nanoseconds tick = trackSync_->GetFrameDuration();
    tick = std::clamp(tick, nanoseconds(std::chrono::milliseconds(10)), nanoseconds(std::chrono::milliseconds(100)));
    std::this_thread::sleep_for(tick);
    return;
  }
  state_ = WriterState::kUnmuting;
  resync_ = true;
}

Status AppWriter::pushSamples() {
  if (!playing_.IsSet()) return OK();
  // Draining after a stop: the job's end is fixed and the packets held for a missing one would only
  // come out after the buffer's latency, while the rest of the graph runs on past the end (the mixer
  // fills that time with silence). What is buffered goes out now; the first packet past the end
  // then ends the run.
  auto packets = buffer_->Pop(draining_.IsSet());
  if (packets.empty()) return OK();
  // The packets go to the app source together, one push for all of them (a frame's worth of video):
  // its streaming thread wakes once for them, not once a packet.
  auto batch = gstreamer::GstPtr<GstBufferList>::Adopt(gst_buffer_list_new_sized(static_cast<guint>(packets.size())));
  Status st = stampSamples(packets, batch);
  pushBatch(batch);  // what was stamped before an error goes out all the same
  return st;
}

Status AppWriter::stampSamples(std::vector<media::rtp::Packet>& packets, gstreamer::GstPtr<GstBufferList>& batch) {
  for (auto& p : packets) {
    translator_->Translate(p);
    auto pts = trackSync_->GetPTS(p);
    if (!pts.ok()) {
      if (pts.error().Is(sync::ErrBackwardsPTS())) {
        droppedBackwards_ = video_;
        return OK();
      }
      return pts.error();
    }
    if (droppedBackwards_) {
      droppedBackwards_ = false;
      sendPLI();
    }
    nanoseconds at = *pts;
    if (at.count() < 0 && !video_) {
      ++beforeStart_;
      continue;
    }
    if (video_) at = backlogTime(p, at);
    if (beforeStart_ > 0) {
      logger_.Debugw("dropped audio from before the pipeline started", "packets", beforeStart_);
      beforeStart_ = 0;
    }
    bool resumed = reportedMuted_.load() && !muted_.load() && !disconnected_.load();
    if (state_ == WriterState::kUnmuting || state_ == WriterState::kReconnecting || resumed) {
      pushBatch(batch);  // the media before the unmute reaches the graph before it hears of it
      reportedMuted_.store(false);
      tracks_->OnTrackUnmuted(trackID_, at.count());
      state_ = WriterState::kPlaying;
    }
    TOLVAR_RETURN_IF_ERROR(addPacket(batch.get(), p, at));
  }
  return OK();
}

// Media from before the pipeline started (held while it was built) has a negative time. Audio from
// then is dropped. Video is kept, since the frames after it refer to it: its frames get times from 0
// on, kBacklogFrameStep apart, until the live frames' own times pass them. Each frame needs a time
// of its own (a parser gives a frame that repeats the time before it no time at all).
nanoseconds AppWriter::backlogTime(const media::rtp::Packet& packet, nanoseconds pts) {
  if (!backlog_) {
    if (pts.count() >= 0) return pts;
    backlog_ = BacklogFrame{nanoseconds(0), packet.header.timestamp};
    return backlog_->at;
  }
  if (backlog_->at.count() < 0) return pts;  // over
  if (pts > backlog_->at && pts.count() >= 0) {
    backlog_->at = nanoseconds(-1);
    return pts;
  }
  if (packet.header.timestamp != backlog_->ts) {
    backlog_->at += kBacklogFrameStep;
    backlog_->ts = packet.header.timestamp;
  }
  return backlog_->at;
}

Status AppWriter::addPacket(GstBufferList* batch, const media::rtp::Packet& packet, nanoseconds pts) {
  // Serialized straight into the buffer's own memory.
  const size_t size = media::rtp::MarshalSize(packet);
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (!buf) return Error("could not allocate a buffer", code::kInternal);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return Error("could not map a buffer", code::kInternal);
  }
  auto written = media::rtp::MarshalTo(packet, std::span<uint8_t>(map.data, map.size));
  gst_buffer_unmap(buf, &map);
  if (!written.ok()) {
    gst_buffer_unref(buf);
    logger_.Errorw("could not marshal packet", written.error());
    return written.error();
  }
  gst_buffer_set_size(buf, static_cast<gssize>(*written));
  GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(pts.count());
  gst_buffer_list_add(batch, buf);  // takes the reference
  if (logFile_)
    std::fprintf(logFile_, "%s,%u,%u\n", config::FormatDuration(pts).c_str(),
                 static_cast<unsigned>(packet.header.sequence_number), static_cast<unsigned>(packet.header.timestamp));
  return OK();
}

void AppWriter::pushBatch(gstreamer::GstPtr<GstBufferList>& batch) {
  const guint n = gst_buffer_list_length(batch.get());
  if (n == 0 || !src_) return;
  GstFlowReturn flow = GST_FLOW_OK;
  if (n == 1)
    g_signal_emit_by_name(src_, "push-buffer", gst_buffer_list_get(batch.get(), 0), &flow);
  else
    g_signal_emit_by_name(src_, "push-buffer-list", batch.get(), &flow);
  // The app source keeps its own reference to what it was given: the rest goes into a new list.
  batch = gstreamer::GstPtr<GstBufferList>::Adopt(gst_buffer_list_new());
  if (flow != GST_FLOW_OK) logger_.Infow("unexpected flow return", "flow", flowName(flow));
}

// The app source plays, so the pipeline's clock and base time are fixed: the wall-clock time of its
// running-time zero is now minus its running time. The first writer to play moves the job's
// timeline there (later calls change nothing), before anything is pushed.
void AppWriter::alignTimeline() {
  GstClock* clock = gst_element_get_clock(src_);
  if (!clock) {
    logger_.Warnw("app source has no clock", nullptr);
    return;
  }
  const GstClockTime now = gst_clock_get_time(clock);
  const int64_t wall = sync_->Now();
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(src_);
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return;
  sync_->SetPipelineStart(wall - static_cast<int64_t>(now - base));
}

void AppWriter::Play() {
  if (src_) alignTimeline();
  playing_.Set();
  if (pub_->IsMuted() || disconnected_.load()) SetTrackMuted(true);
}

void AppWriter::SetTrackMuted(bool muted) {
  if (!playing_.IsSet()) return;
  if (muted_.exchange(muted) == muted) return;
  if (muted) {
    logger_.Debugw("track muted", "timestamp", config::FormatDuration(sinceStart()));
    reportedMuted_.store(true);
    tracks_->OnTrackMuted(trackID_);
  } else {
    logger_.Debugw("track unmuted", "timestamp", config::FormatDuration(sinceStart()));
    if (video_) sendPLI();
  }
}

void AppWriter::SetTrackDisconnected(bool disconnected) {
  disconnected_.store(disconnected);
  if (disconnected) {
    logger_.Debugw("track disconnected", "timestamp", config::FormatDuration(sinceStart()));
    if (playing_.IsSet()) {
      reportedMuted_.store(true);
      tracks_->OnTrackMuted(trackID_);
    }
  } else {
    logger_.Debugw("track reconnected", "timestamp", config::FormatDuration(sinceStart()));
    if (playing_.IsSet() && !muted_.load() && video_) sendPLI();
  }
}

void AppWriter::Drain(bool force) {
  trackCv_.notify_all();
  if (draining_.Set()) {
    logger_.Debugw("draining");
    if (force || muted_.load() || disconnected_.load()) {
      endStream_.Set();
    } else {
      drainDeadline_.store(steadyNanos() + std::chrono::duration_cast<nanoseconds>(kDrainTimeout).count());
    }
  }
  finished_.Wait();
}

}  // namespace tolvar::source::sdk
