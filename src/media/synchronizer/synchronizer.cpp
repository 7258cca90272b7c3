// Job and participant levels of the timeline: track registry, sender-report alignment and the end.
// The job lock is released before a participant lock is taken, except in End, which walks every
// participant and track under the job lock (job → participant → track, never the other way).
#include "media/synchronizer/synchronizer.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tolvar::media::synchronizer {

// The tracks of one publishing participant and their first sender reports until alignment.
class participantSynchronizer {
 public:
  std::mutex mu;
  std::optional<int64_t> ntpStart;  // set once the tracks are aligned
  std::map<uint32_t, std::shared_ptr<TrackSynchronizer>> tracks;
  std::map<uint32_t, rtcp::SenderReport> senderReports;

  // With mu held.
  void onSenderReport(const rtcp::SenderReport& report) {
    auto track = tracks.find(report.ssrc);
    if (track == tracks.end()) return;  // removed meanwhile
    if (ntpStart) {
      track->second->onSenderReport(report, *ntpStart);
      return;
    }
    senderReports[report.ssrc] = report;
    if (senderReports.size() == tracks.size()) synchronizeTracks();
  }

 private:
  // Gives the tracks one time origin: a track that started later on the sender's clock is shifted
  // later by the difference. A track that has not read its first packet has no origin yet, so the
  // alignment waits for a later report rather than shifting by a meaningless amount.
  void synchronizeTracks() {
    std::vector<std::pair<TrackSynchronizer*, int64_t>> starts;
    for (const auto& [ssrc, report] : senderReports) {
      TrackSynchronizer* t = tracks.at(ssrc).get();
      std::scoped_lock lock(t->mu_);
      if (!t->initialized_) return;
      starts.emplace_back(t, t->reportStart(report));
    }
    int64_t earliest = starts.front().second;
    for (const auto& s : starts) earliest = std::min(earliest, s.second);
    ntpStart = earliest;
    for (const auto& [t, start] : starts) {
      const int64_t diff = start - earliest;
      if (diff == 0) continue;
      std::scoped_lock lock(t->mu_);
      t->ptsOffset_ += Duration(diff);
    }
    senderReports.clear();
  }
};

Synchronizer::Synchronizer(std::function<void()> onStarted, SynchronizerOptions options)
    : clock_(options.clock ? std::move(options.clock) : Clock(SystemNow)),
      logger_(options.logger ? *options.logger : logging::Named("synchronizer")),
      onStarted_(std::move(onStarted)) {}

Synchronizer::~Synchronizer() {
  // Writers may outlive the job's synchronizer: make their tracks forget it.
  std::unique_lock lock(mu_);
  for (auto& [identity, ps] : psByIdentity_) {
    std::scoped_lock plock(ps->mu);
    for (auto& [ssrc, t] : ps->tracks) {
      std::scoped_lock tlock(t->mu_);
      t->sync_ = nullptr;
    }
  }
}

std::unique_ptr<Synchronizer> NewSynchronizer(std::function<void()> onStarted, SynchronizerOptions options) {
  return std::unique_ptr<Synchronizer>(new Synchronizer(std::move(onStarted), std::move(options)));
}

Result<std::shared_ptr<TrackSynchronizer>> Synchronizer::AddTrack(std::shared_ptr<TrackRemote> track,
                                                                  const std::string& identity) {
  if (!track) return Error("no track to synchronize", code::kInvalidArgument);
  if (track->Codec().clock_rate == 0)
    return Errorf(code::kInvalidArgument, "track {} has no clock rate", track->ID());
  const uint32_t ssrc = track->SSRC();
  const std::string id = track->ID();
  std::shared_ptr<TrackSynchronizer> ts(new TrackSynchronizer(this, std::move(track), clock_,
                                                              logger_.With("trackID", id, "ssrc", ssrc)));
  std::shared_ptr<participantSynchronizer> ps;
  {
    std::unique_lock lock(mu_);
    auto& slot = psByIdentity_[identity];
    if (!slot) slot = std::make_shared<participantSynchronizer>();
    ps = slot;
    ssrcByID_[id] = ssrc;
    psBySSRC_[ssrc] = ps;
  }
  std::scoped_lock plock(ps->mu);
  ps->tracks[ssrc] = ts;
  return ts;
}

void Synchronizer::RemoveTrack(const std::string& trackID) {
  std::shared_ptr<participantSynchronizer> ps;
  uint32_t ssrc;
  {
    std::unique_lock lock(mu_);
    auto id = ssrcByID_.find(trackID);
    if (id == ssrcByID_.end()) return;
    ssrc = id->second;
    ssrcByID_.erase(id);
    auto p = psBySSRC_.find(ssrc);
    if (p == psBySSRC_.end()) return;
    ps = p->second;
    psBySSRC_.erase(p);
  }
  std::scoped_lock plock(ps->mu);
  auto t = ps->tracks.find(ssrc);
  if (t != ps->tracks.end()) {
    std::scoped_lock tlock(t->second->mu_);
    t->second->sync_ = nullptr;
  }
  ps->tracks.erase(ssrc);
  ps->senderReports.erase(ssrc);
}

void Synchronizer::OnRTCP(std::span<const uint8_t> compound) {
  auto parsed = rtcp::ParseSenderReports(compound);
  for (const auto& report : parsed.reports) OnSenderReport(report);
}

void Synchronizer::OnSenderReport(const rtcp::SenderReport& report) {
  std::shared_ptr<participantSynchronizer> ps;
  {
    std::shared_lock lock(mu_);
    if (endedAt_ != 0) return;
    auto p = psBySSRC_.find(report.ssrc);
    if (p == psBySSRC_.end()) return;
    ps = p->second;
  }
  std::scoped_lock plock(ps->mu);
  ps->onSenderReport(report);
}

void Synchronizer::SetPipelineStart(int64_t startedAt) {
  std::unique_lock lock(mu_);
  if (pipelineStartSet_) return;
  pipelineStartSet_ = true;
  if (startedAt_ == 0) {
    startedAt_ = startedAt;
    if (onStarted_) onStarted_();
    return;
  }
  const Duration shift(startedAt - startedAt_);
  startedAt_ = startedAt;
  for (auto& [identity, ps] : psByIdentity_) {
    std::scoped_lock plock(ps->mu);
    // The sender's wall-clock time of PTS 0 moves with the origin, or drift correction would undo
    // the shift 15 ms per report.
    if (ps->ntpStart) *ps->ntpStart += shift.count();
    for (auto& [ssrc, t] : ps->tracks) {
      std::scoped_lock tlock(t->mu_);
      if (!t->initialized_) continue;  // takes the new origin when its first packet comes
      t->startedAt_ = startedAt;
      t->ptsOffset_ -= shift;
      if (t->lastPacket_) t->lastPTS_ -= shift;
      if (t->maxPTS_.count() > 0) t->maxPTS_ -= shift;
    }
  }
  logger_.Debugw("timeline moved to the pipeline's start", "shift", shift.count());
}

void Synchronizer::End() {
  const int64_t now = clock_();
  std::unique_lock lock(mu_);
  Duration maxOffset{0};
  for (auto& [identity, ps] : psByIdentity_) {
    std::scoped_lock plock(ps->mu);
    for (auto& [ssrc, t] : ps->tracks) {
      std::scoped_lock tlock(t->mu_);
      maxOffset = std::max(maxOffset, t->ptsOffset_);
    }
  }
  endedAt_ = now + maxOffset.count();
  const Duration maxPTS(endedAt_ - startedAt_);
  for (auto& [identity, ps] : psByIdentity_) {
    std::scoped_lock plock(ps->mu);
    for (auto& [ssrc, t] : ps->tracks) {
      std::scoped_lock tlock(t->mu_);
      t->maxPTS_ = maxPTS;
    }
  }
}

void Synchronizer::initializeTrack(TrackSynchronizer& t, uint32_t firstTS, int64_t now) {
  std::unique_lock lock(mu_);
  if (startedAt_ == 0) {
    startedAt_ = now;
    if (onStarted_) onStarted_();
  }
  std::scoped_lock tlock(t.mu_);
  t.startedAt_ = startedAt_;
  t.firstTS_ = firstTS;
  t.ptsOffset_ = Duration(now - startedAt_);
  t.initialized_ = true;
}

int64_t Synchronizer::GetStartedAt() const {
  std::shared_lock lock(mu_);
  return startedAt_;
}

int64_t Synchronizer::GetEndedAt() const {
  std::shared_lock lock(mu_);
  return endedAt_;
}

}  // namespace tolvar::media::synchronizer
