// Segment sink: fragment uploads, playlist updates, closing; see segment_sink.h.
#include "pipeline/sink/segment_sink.h"

#include "logging/logger.h"
#include "pipeline/sink/manifest.h"

namespace tolvar::sink {

namespace {
// Turns fragment messages into uploaded segments and playlist entries. FragmentOpened stores a
// start time under the segment's name, and FragmentClosed queues an update that one worker passes
// first to the playlist queue and then to the upload pool. The playlist worker takes updates in
// that order and waits on each one's latch, so overlapping uploads cannot reorder the playlist.
// Start must run before Close can drain anything, and Cleanup belongs after Close, once the sets
// of staged and kept names no longer change.
constexpr std::string_view kQueueFull = "segment upload job queue is full";
}

// Creates the event playlist file at once, so a local directory that cannot be written fails here
// and not at the first segment. Directory and file names are joined as they are, so LocalDir and
// StorageDir must bring their own trailing separator. The sink keeps conf and callbacks as raw
// pointers, and both must outlive it.
Result<std::shared_ptr<SegmentSink>> NewSegmentSink(std::shared_ptr<uploader::Uploader> up,
                                                    config::PipelineConfig* conf,
                                                    std::shared_ptr<config::SegmentConfig> seg,
                                                    gstreamer::Callbacks* callbacks, SinkMonitor* monitor) {
  // The constructor is private and open to this friend function only, which std::make_shared could
  // not use.
  std::shared_ptr<SegmentSink> s(new SegmentSink());
  s->uploader_ = std::move(up);
  s->conf_ = conf;
  s->seg_ = std::move(seg);
  s->callbacks_ = callbacks;
  TOLVAR_ASSIGN_OR_RETURN(s->playlist_, m3u8::NewEventPlaylistWriter(s->seg_->LocalDir + s->seg_->PlaylistFilename,
                                                                     s->seg_->SegmentDuration));
  if (!s->seg_->LivePlaylistFilename.empty())
    s->livePlaylist_ =
        m3u8::NewLivePlaylistWriter(s->seg_->LocalDir + s->seg_->LivePlaylistFilename, s->seg_->SegmentDuration);
  // HLS names the playlist's type; the segments it lists are uploaded as TS. Other types are used
  // for both.
  s->outputType_ = s->seg_->OutputType == types::kOutputTypeHLS ? std::string(types::kOutputTypeTS)
                                                                 : s->seg_->OutputType;
  if (monitor) {
    // The gauges read the queues from the scraper's thread; a weak pointer keeps a dead sink out.
    std::weak_ptr<SegmentSink> weak = s;
    const auto& id = conf->Info->tolvar_id();
    monitor->RegisterPlaylistChannelSizeGauge(conf->base.nodeid, conf->base.cluster_id, id, [weak] {
      auto p = weak.lock();
      return p ? static_cast<double>(p->PendingPlaylistUpdates()) : 0.0;
    });
    monitor->RegisterSegmentsChannelSizeGauge(conf->base.nodeid, conf->base.cluster_id, id, [weak] {
      auto p = weak.lock();
      return p ? static_cast<double>(p->PendingSegmentUploads()) : 0.0;
    });
  }
  return s;
}

SegmentSink::~SegmentSink() {
  // Normally Close joined everything; a sink dropped unclosed must not leave threads running.
  closedSegments_.Close();
  playlistUpdates_.Close();
  // The closed-segment worker submits to the pool, so it is joined before the pool closes. A sink
  // that was never started has no threads to join and no pool, hence the checks.
  if (closedWorker_.joinable()) closedWorker_.join();
  if (playlistWorker_.joinable()) playlistWorker_.join();
  if (uploads_) uploads_->Close();
}

Status SegmentSink::Start() {
  started_ = true;
  // The pool must exist before the closed-segment worker starts, because that worker submits to
  // it.
  uploads_ = std::make_unique<WorkerPool>("seg-upload", kSegmentUploadThreads, kMaxPendingUploads);
  closedWorker_ = std::thread([this] { closedSegmentWorker(); });
  playlistWorker_ = std::thread([this] { playlistWorker(); });
  return OK();
}

void SegmentSink::onError(const Error& err) {
  if (callbacks_) callbacks_->OnError(err);
}

void SegmentSink::UpdateStartDate(std::chrono::system_clock::time_point t) {
  std::scoped_lock lock(segmentLock_);
  startTime_ = t;
}

// Strips LocalDir from the front: with "/tmp/job/", the path "/tmp/job/a_0.ts" becomes "a_0.ts".
// The result is the key for start times and staged files, and is added to both LocalDir and
// StorageDir for uploads.
Result<std::string> SegmentSink::segmentName(const std::string& filepath) const {
  const std::string& dir = seg_->LocalDir;
  if (filepath.compare(0, dir.size(), dir) != 0) return Error("invalid filepath", code::kInvalidArgument);
  return filepath.substr(dir.size());
}

Status SegmentSink::FragmentOpened(const std::string& filepath, int64_t start_time) {
  TOLVAR_ASSIGN_OR_RETURN(std::string name, segmentName(filepath));
  std::scoped_lock lock(segmentLock_);
  // The first fragment's running time becomes the zero point from which later segment dates are
  // measured.
  if (!initialized_) {
    initialized_ = true;
    startRunningTime_ = start_time;
  }
  // A name can be opened again only after updatePlaylists has taken its earlier entry out.
  if (openSegmentsStartTime_.count(name)) return Error("segment with this name already started", code::kInternal);
  openSegmentsStartTime_[name] = start_time;
  // Staging at opening lets Cleanup find a fragment that never closes.
  stage(name, false);
  return OK();
}

Status SegmentSink::FragmentClosed(const std::string& filepath, int64_t end_time) {
  TOLVAR_ASSIGN_OR_RETURN(std::string name, segmentName(filepath));
  // Copies of the update share one latch, so raising it in an upload thread wakes the playlist
  // worker, which holds another copy.
  if (!closedSegments_.TryPush(SegmentUpdate{end_time, name, std::make_shared<Latch>()})) {
    logging::Infow("failed to upload segment", "error", kQueueFull);
    return Errorf(code::kUnavailable, "{} upload failed: {}", name, kQueueFull);
  }
  return OK();
}

void SegmentSink::stage(const std::string& name, bool failed) {
  std::scoped_lock lock(infoLock_);
  staged_.insert(name);
  if (failed) kept_.insert(name);
}

void SegmentSink::closedSegmentWorker() {
  while (auto update = closedSegments_.Pop()) {
    // Passing the update on before submitting the upload fixes the playlist order here, in the
    // single worker, whichever upload ends first.
    playlistUpdates_.Push(*update);
    // Waits while the pool's queue is full; the bus thread never waits on this worker.
    if (!uploads_->Submit([this, u = *update] { uploadSegment(u); })) update->uploadComplete->Raise();
  }
  // No more updates can follow, so closing the queue lets the playlist worker finish and raise
  // done_.
  playlistUpdates_.Close();
}

void SegmentSink::uploadSegment(const SegmentUpdate& update) {
  auto r = uploader_->Upload(seg_->LocalDir + update.filename, seg_->StorageDir + update.filename, outputType_, true,
                             "segment");
  if (!r.ok()) {
    stage(update.filename, true);
    onError(r.error());
  } else {
    std::scoped_lock lock(infoLock_);
    if (seg_->SegmentsInfo) {
      seg_->SegmentsInfo->set_segment_count(seg_->SegmentsInfo->segment_count() + 1);
      seg_->SegmentsInfo->set_size(seg_->SegmentsInfo->size() + r->size);
    }
    // Only the first backup location is stored; the others are just counted, so the note stays
    // short however many there are.
    if (r->backed_up && backups_++ == 0) firstBackup_ = r->location;
    // Uploaded (or moved to backup) and deleted: nothing left to clean up, and nothing to
    // remember, so a long run keeps no per-segment state.
    staged_.erase(update.filename);
  }
  // Raised after success and failure alike, because the playlist worker waits for the end of the
  // upload and not for its result.
  update.uploadComplete->Raise();
}

void SegmentSink::playlistWorker() {
  while (auto update = playlistUpdates_.Pop()) {
    // Only a missing start time or a failed local playlist write ends this worker. A failed
    // playlist upload is reported inside updatePlaylists and does not stop it, as the next change
    // uploads the whole file again.
    auto st = updatePlaylists(*update);
    if (!st.ok()) {
      onError(st.error());
      // Later segments are still uploaded, only no longer listed; closing the queue keeps the
      // closed-segment worker from waiting for room that will never come.
      playlistUpdates_.Close();
      break;
    }
  }
  // Both ways out of the loop lead here, and Close waits for this.
  done_.Raise();
}

Status SegmentSink::updatePlaylists(const SegmentUpdate& update) {
  int64_t t;
  std::chrono::system_clock::time_point date;
  {
    std::scoped_lock lock(segmentLock_);
    auto it = openSegmentsStartTime_.find(update.filename);
    if (it == openSegmentsStartTime_.end())
      return Errorf(code::kInternal, "no open segment with the name {}", update.filename);
    t = it->second;
    // The entry is taken out under the lock, which is released before the wait below. Holding it
    // while waiting would block FragmentOpened on the bus thread for the length of an upload.
    openSegmentsStartTime_.erase(it);
    // With a start date of 12:00:00, a first running time of 1 s and t at 7 s, the date is
    // 12:00:06. UpdateStartDate must have run by now, as startTime_ is the epoch until then.
    date = startTime_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(t - startRunningTime_));
  }
  update.uploadComplete->Wait();

  std::scoped_lock lock(playlistLock_);
  // Running times are in nanoseconds: 6,000,000,000 to 8,500,000,000 gives 2.5 seconds.
  double duration = static_cast<double>(update.endTime - t) / 1e9;
  TOLVAR_RETURN_IF_ERROR(playlist_->Append(date, duration, update.filename));
  if (auto st = uploadPlaylist(false); !st.ok()) onError(st.error());
  if (livePlaylist_) {
    TOLVAR_RETURN_IF_ERROR(livePlaylist_->Append(date, duration, update.filename));
    if (auto st = uploadPlaylist(true); !st.ok()) onError(st.error());
  }
  return OK();
}

Status SegmentSink::uploadPlaylist(bool live) {
  const std::string& name = live ? seg_->LivePlaylistFilename : seg_->PlaylistFilename;
  auto r = uploader_->Upload(seg_->LocalDir + name, seg_->StorageDir + name, seg_->OutputType, false,
                             live ? "live_playlist" : "playlist");
  // A failed upload sets the recorded location to empty, even if an earlier copy went up.
  std::string location = r.ok() ? r->location : std::string();
  if (seg_->SegmentsInfo) {
    std::scoped_lock lock(infoLock_);
    if (live) seg_->SegmentsInfo->set_live_playlist_location(location);
    else seg_->SegmentsInfo->set_playlist_location(location);
  }
  // Only the latest copy counts: a playlist that failed once and then went up is no longer kept.
  {
    std::scoped_lock lock(infoLock_);
    staged_.insert(name);
    if (r.ok()) kept_.erase(name);
    else kept_.insert(name);
  }
  if (!r.ok()) return r.error();
  return OK();
}

Status SegmentSink::Close() {
  closedSegments_.Close();
  // Without Start there is no worker to raise done_, and the wait would never end.
  if (started_) {
    done_.Wait();
    if (closedWorker_.joinable()) closedWorker_.join();
    if (playlistWorker_.joinable()) playlistWorker_.join();
    // Uploads the playlist worker no longer waited for (it stopped on an error) finish here.
    uploads_->Close();
  }

  // Errors are collected so that a failure in the event playlist does not keep the live one from
  // being ended and uploaded.
  ErrArray errs;
  {
    std::scoped_lock lock(playlistLock_);
    // The end marker has to be in the file before the upload that follows, or the stored playlist
    // would still look open.
    errs.Check(playlist_->Close());
    errs.Check(uploadPlaylist(false));
    if (livePlaylist_) {
      errs.Check(livePlaylist_->Close());
      errs.Check(uploadPlaylist(true));
    }
  }
  {
    std::scoped_lock lock(infoLock_);
    // One backup is named in the note, so the rest number backups_ - 1. The pool is closed by now,
    // so the count is final.
    if (backups_ > 0) AppendDetails(*conf_->Info, BackupNote("segments", firstBackup_, backups_ - 1));
  }
  // The manifest is uploaded only when both playlists were ended and uploaded without error.
  if (!errs.empty()) return *errs.ToError();
  if (seg_->DisableManifest) return OK();
  int64_t count;
  {
    std::scoped_lock lock(infoLock_);
    count = seg_->SegmentsInfo ? seg_->SegmentsInfo->segment_count() : 0;
  }
  // The manifest is named after the playlist: "index.m3u8" gives "index.m3u8.json".
  const std::string manifestName = seg_->PlaylistFilename + ".json";
  auto manifest = UploadManifest(*conf_, *uploader_, seg_->LocalDir + manifestName,
                                 seg_->StorageDir + manifestName, count);
  stage(manifestName, !manifest.ok());
  if (!manifest.ok()) return manifest.error();
  return OK();
}

void SegmentSink::Cleanup() {
  // When output is written in place or both directories are the same, the local files are the
  // result itself and must stay.
  if (seg_->WrittenInPlace || seg_->LocalDir == seg_->StorageDir || seg_->LocalDir.empty()) return;
  std::vector<std::string> remove;
  {
    std::scoped_lock lock(infoLock_);
    // The playlists are added here as well, since the event file exists from creation on, even if
    // no playlist upload ever staged it.
    staged_.insert(seg_->PlaylistFilename);
    if (!seg_->LivePlaylistFilename.empty()) staged_.insert(seg_->LivePlaylistFilename);
    for (const auto& name : staged_) {
      // A kept file failed to upload and no backup took it: this is its only copy.
      if (kept_.count(name)) logging::Warnw("keeping temporary file that was not uploaded", nullptr, "path", seg_->LocalDir + name);
      else remove.push_back(seg_->LocalDir + name);
    }
  }
  RemoveStagedFiles(remove, seg_->LocalDir);
}

// Returns true for a segment message even when it is malformed or the sink refuses it; the caller
// must read *status to learn of the failure.
bool HandleSegmentMessage(SegmentSink& sink, const GstStructure* s, Status* status) {
  const char* name = gst_structure_get_name(s);
  *status = OK();
  if (g_str_equal(name, "FirstSampleMetadata")) {
    gint64 start = 0;
    if (!gst_structure_get_int64(s, "StartDate", &start)) {
      *status = Error("FirstSampleMetadata without StartDate", code::kInvalidArgument);
      return true;
    }
    sink.UpdateStartDate(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(start))));
    return true;
  }
  bool opened = g_str_equal(name, "splitmuxsink-fragment-opened");
  if (!opened && !g_str_equal(name, "splitmuxsink-fragment-closed")) return false;
  const char* location = gst_structure_get_string(s, "location");
  guint64 running = 0;
  if (!location || !gst_structure_get_uint64(s, "running-time", &running)) {
    *status = Errorf(code::kInvalidArgument, "{} without location or running-time", name);
    return true;
  }
  *status = opened ? sink.FragmentOpened(location, static_cast<int64_t>(running))
                   : sink.FragmentClosed(location, static_cast<int64_t>(running));
  return true;
}

std::shared_ptr<SegmentSink> SegmentSinkOf(const SinkSet& sinks) {
  auto it = sinks.find(types::kTolvarTypeSegments);
  if (it == sinks.end() || it->second.empty()) return nullptr;
  // Looks at the first sink of the list only, and gives null if that is of another type.
  return std::dynamic_pointer_cast<SegmentSink>(it->second.front());
}

}  // namespace tolvar::sink
