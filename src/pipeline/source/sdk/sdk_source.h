// The room source of "participant", "track_composite" and "track" jobs: joins the room with the
// job's token (automatic subscription off), subscribes to exactly the tracks the job needs, waits
// until they deliver, completes the job configuration from what it learnt, and gives every track an
// app source and a track writer. Room events become writer calls and the end-of-recording signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/callbacks.h"
#include "gstreamer/gst_ptr.h"
#include "media/synchronizer/synchronizer.h"
#include "pipeline/source/sdk/app_writer.h"
#include "pipeline/source/source.h"
#include "pipeline/source/track_events.h"
#include "roomclient/room.h"
#include "types/context.h"
#include "types/errors.h"
#include "types/latch.h"
#include "types/thread_annotations.h"

namespace tolvar::source::sdk {

inline constexpr std::chrono::seconds kSubscriptionTimeout{30};

class SDKSource final : public Source {
 public:
  ~SDKSource() override;

  void Close() override;
  std::shared_ptr<Latch> EndRecording() override { return endRecording_; }
  std::shared_ptr<Latch> StartRecording() override { return startRecording_; }
  int64_t GetStartedAt() override { return sync_->GetStartedAt(); }
  int64_t GetEndedAt() override { return sync_->GetEndedAt(); }
  // The pipeline's end-of-stream: ends the synchronizer and drains every writer (once).
  void EndOfStream() override { CloseWriters(); }
  void Playing(const std::string& track_id) override;
  void OnTrackFinished(const std::string& track_id) override;
  std::optional<std::string> TrackOf(const GstObject* origin) const override;
  std::shared_ptr<config::TrackSource> AudioTrack() const override;
  std::shared_ptr<config::TrackSource> VideoTrack() const override;

  void CloseWriters();
  void StreamStopped(const std::string& track_id) { onTrackFinished(track_id); }

 private:
  friend Result<std::shared_ptr<SDKSource>> NewSDKSource(const Context&, config::PipelineConfig&,
                                                         const std::shared_ptr<gstreamer::Callbacks>&,
                                                         const std::shared_ptr<TrackEvents>&);
  SDKSource(config::PipelineConfig& conf, std::shared_ptr<gstreamer::Callbacks> callbacks,
            std::shared_ptr<TrackEvents> tracks);

  struct Dimensions {
    int32_t width = 0, height = 0;
  };

  Status joinRoom(const Context& ctx);
  Result<Dimensions> awaitTracks(const Context& ctx, std::vector<std::string> expected);
  Result<Dimensions> awaitParticipantTracks(const Context& ctx, const std::string& identity);
  // One subscription result from `errors`, waiting until `deadline`; nullopt on time-out.
  std::optional<Status> nextResult(std::chrono::steady_clock::time_point deadline, const Context& ctx);
  void putResult(Status st);
  Status subscribe(const roomclient::PublicationPtr& pub);

  void onTrackSubscribed(roomclient::TrackPtr track, roomclient::PublicationPtr pub,
                         roomclient::ParticipantPtr participant);
  Status handleTrack(const roomclient::TrackPtr& track, const roomclient::PublicationPtr& pub,
                     const roomclient::ParticipantPtr& participant);
  Result<std::unique_ptr<AppWriter>> createWriter(const roomclient::TrackPtr& track,
                                                  const roomclient::PublicationPtr& pub,
                                                  const roomclient::ParticipantPtr& participant,
                                                  const std::shared_ptr<config::TrackSource>& ts);
  void onTrackPublished(const roomclient::PublicationPtr& pub, const roomclient::ParticipantPtr& participant);
  void onTrackFinished(const std::string& track_id);
  void setMuted(const roomclient::PublicationPtr& pub, bool muted);
  void setDisconnected(bool disconnected);
  void raiseEnd();
  // Waits for `latch` unless the source closes first; false when it closed.
  bool waitFor(const Latch& latch);

  config::PipelineConfig& conf_;
  std::shared_ptr<gstreamer::Callbacks> callbacks_;
  std::shared_ptr<TrackEvents> tracks_;  // what the builders and sinks hear of the job's tracks
  std::shared_ptr<roomclient::Room> room_ TOLVAR_GUARDED_BY(roomMu_);
  std::mutex roomMu_;
  std::shared_ptr<media::synchronizer::Synchronizer> sync_;
  mutable std::shared_mutex mu_;
  OnceFlag initialized_;
  std::map<std::string, std::string> filenameReplacements_;

  // Subscription results of the initial wait (unbounded: a handler never blocks on it).
  std::mutex errorsMu_;
  std::condition_variable errorsCv_;
  std::deque<Status> errors_ TOLVAR_GUARDED_BY(errorsMu_);

  std::map<std::string, std::shared_ptr<AppWriter>> writers_ TOLVAR_GUARDED_BY(mu_);
  std::map<std::string, gstreamer::ElementPtr> appSrcs_ TOLVAR_GUARDED_BY(mu_);  // our references to the writers' app sources
  // The first audio and video track, subscribed during the initial wait.
  std::shared_ptr<config::TrackSource> audioTrack_ TOLVAR_GUARDED_BY(mu_);
  std::shared_ptr<config::TrackSource> videoTrack_ TOLVAR_GUARDED_BY(mu_);
  std::shared_mutex subLock_;
  std::atomic<int32_t> active_{0};
  OnceFlag closed_;      // CloseWriters ran
  OnceFlag shutdown_;    // Close ran
  Latch closing_;
  std::shared_ptr<Latch> startRecording_ = std::make_shared<Latch>();
  std::shared_ptr<Latch> endRecording_ = std::make_shared<Latch>();
};

Result<std::shared_ptr<SDKSource>> NewSDKSource(const Context& ctx, config::PipelineConfig& conf,
                                                const std::shared_ptr<gstreamer::Callbacks>& callbacks,
                                                const std::shared_ptr<TrackEvents>& tracks);

}  // namespace tolvar::source::sdk
