// The common timeline of one room job. It starts when the job's first packet arrives, and moves once
// to the pipeline's running-time zero when the pipeline plays, so presentation times are running
// times; every track registers under its publisher's identity and gets a TrackSynchronizer. A
// participant's tracks are aligned once each of them has a sender report; End fixes one end time.
// Hooks: onStarted runs once, with the job lock held, and must not call back into the synchronizer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "logging/logger.h"
#include "media/rtp/rtcp.h"
#include "media/synchronizer/track_synchronizer.h"
#include "types/errors.h"

namespace tolvar::media::synchronizer {

struct SynchronizerOptions {
  Clock clock;                           // SystemNow when empty
  std::optional<logging::Logger> logger;  // the "synchronizer" component when empty
};

class Synchronizer {
 public:
  ~Synchronizer();
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;

  // Registers a track of participant `identity`. Fails for a clock rate of 0.
  Result<std::shared_ptr<TrackSynchronizer>> AddTrack(std::shared_ptr<TrackRemote> track, const std::string& identity);
  void RemoveTrack(const std::string& trackID);
  // Takes a compound RTCP packet of a subscribed track; everything but sender reports is ignored.
  void OnRTCP(std::span<const uint8_t> compound);
  void OnSenderReport(const rtcp::SenderReport& report);
  // Moves the origin of the timeline to `startedAt` (Unix ns), the wall-clock time at which the
  // pipeline's running time was 0, so that presentation times are running times. The first packets
  // usually arrive while the pipeline is still being built: stamped from the first packet, every
  // buffer would run that far ahead of the pipeline's own time (its test sources, the selector's
  // switch times). Every track, its last time, its end limit and its participant's sender-clock
  // origin move with it; packets from before the pipeline started get negative times. Only the
  // first call acts; before any packet it just fixes the start (and runs onStarted).
  void SetPipelineStart(int64_t startedAt);
  // Fixes the common end: now plus the largest track offset.
  void End();
  // The wall clock the timeline is measured by (Unix ns).
  int64_t Now() const { return clock_(); }
  int64_t GetStartedAt() const;  // Unix ns; 0 until the first track initializes
  int64_t GetEndedAt() const;    // Unix ns; 0 until End

 private:
  friend class TrackSynchronizer;
  friend std::unique_ptr<Synchronizer> NewSynchronizer(std::function<void()>, SynchronizerOptions);

  Synchronizer(std::function<void()> onStarted, SynchronizerOptions options);
  // Gives a track its origin on the timeline: the job's start is set to `now` by the first track
  // (which also runs onStarted). Job lock, then track lock.
  void initializeTrack(TrackSynchronizer& t, uint32_t firstTS, int64_t now);

  const Clock clock_;
  const logging::Logger logger_;

  mutable std::shared_mutex mu_;
  int64_t startedAt_ = 0;
  bool pipelineStartSet_ = false;
  std::function<void()> onStarted_;
  int64_t endedAt_ = 0;
  std::map<std::string, std::shared_ptr<participantSynchronizer>> psByIdentity_;
  std::map<uint32_t, std::shared_ptr<participantSynchronizer>> psBySSRC_;
  std::map<std::string, uint32_t> ssrcByID_;
};

std::unique_ptr<Synchronizer> NewSynchronizer(std::function<void()> onStarted, SynchronizerOptions options = {});

}  // namespace tolvar::media::synchronizer
