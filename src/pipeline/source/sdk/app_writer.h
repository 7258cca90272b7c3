// The track writer: one per subscribed room track. Its run task reads RTP with a 500 ms deadline,
// reorders through the jitter buffer, stamps each packet with the track synchronizer's time and
// pushes the whole serialized packet into the track's app source. Until the app source plays,
// packets wait in the jitter buffer; when it plays, the job's timeline moves to the pipeline's
// running-time zero, so buffer times are running times. A small state machine follows mute,
// reconnects and draining; key frames are requested (at most one per second) on loss, unmute and
// reconnect, and the jitter buffer resynchronizes after a silence instead of waiting out its gap.
// After a full rejoin of the room the same publication arrives as a new remote track: ReplaceTrack
// hands it to the run task, which starts a fresh jitter buffer and track timeline for it at the
// current time, so the same output goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/pipeline_config.h"
#include "gstreamer/gst_ptr.h"
#include "logging/logger.h"
#include "media/jitter/buffer.h"
#include "media/synchronizer/synchronizer.h"
#include "pipeline/source/sdk/throttle.h"
#include "pipeline/source/sdk/translator.h"
#include "pipeline/source/track_events.h"
#include "roomclient/room.h"
#include "types/errors.h"
#include "types/latch.h"

namespace tolvar::source::sdk {

inline constexpr std::chrono::seconds kWriterLatency{2};
// Audio waits far less for a missing packet: what the room client's own jitter buffer did not
// deliver within its latency (and a retransmission's round trip) comes no more, and every complete
// packet behind the gap waits with it. At 2 s a packet lost in the first burst held the job's audio,
// and with it the muxer and the pipeline's start, for almost two seconds.
inline constexpr std::chrono::milliseconds kAudioWriterLatency{200};
inline constexpr std::chrono::seconds kDrainTimeout{4};
inline constexpr std::chrono::milliseconds kReadDeadline{500};
// Spacing of the video frames that arrived before the pipeline started (see backlogTime).
inline constexpr std::chrono::milliseconds kBacklogFrameStep{1};

enum class WriterState : int { kPlaying = 0, kMuted = 1, kUnmuting = 2, kReconnecting = 3 };

// What the writer reads: the room client's remote track seen through the synchronizer's interface.
class RoomTrackRemote final : public media::synchronizer::TrackRemote {
 public:
  explicit RoomTrackRemote(roomclient::TrackPtr track) : track_(std::move(track)) {}
  media::synchronizer::CodecParameters Codec() const override;
  std::string ID() const override { return track_->ID(); }
  media::synchronizer::TrackKind Kind() const override;
  uint32_t SSRC() const override { return track_->SSRC(); }

 private:
  roomclient::TrackPtr track_;
};

class AppWriter {
 public:
  // Starts the run task. `log_filename` empty: no packet log.
  static Result<std::unique_ptr<AppWriter>> New(roomclient::TrackPtr track, roomclient::PublicationPtr pub,
                                                roomclient::ParticipantPtr participant,
                                                std::shared_ptr<config::TrackSource> ts,
                                                std::shared_ptr<media::synchronizer::Synchronizer> sync,
                                                std::shared_ptr<TrackEvents> tracks,
                                                const std::string& log_filename);
  // Ends the run task at once if it is still going.
  ~AppWriter();
  AppWriter(const AppWriter&) = delete;
  AppWriter& operator=(const AppWriter&) = delete;

  const std::string& TrackID() const { return trackID_; }
  void Play();
  void SetTrackMuted(bool muted);
  void SetTrackDisconnected(bool disconnected);
  // The publication was delivered again (a rejoined room): read from `track` from now on.
  void ReplaceTrack(roomclient::TrackPtr track);
  // Forced: ends at once. Otherwise after kDrainTimeout (at once when muted or disconnected).
  // Returns when the run task has finished.
  void Drain(bool force);

 private:
  AppWriter() = default;

  void run();
  std::unique_ptr<media::jitter::Buffer> newBuffer(uint32_t clock_rate);
  // Run task: switches to a track given by ReplaceTrack, if any; true when it did.
  bool adoptNextTrack();
  // Run task: the current track ended while the room reconnects; waits (bounded) for its successor.
  void awaitNextTrack();
  roomclient::TrackPtr currentTrack() const;
  void handlePlaying();
  void handleReadError(const Error& err);
  void handleMuted();
  // Pushes the packets of the samples the jitter buffer has ready.
  Status pushSamples();
  // Stamps each packet with its time and adds it to `batch`, pushing what the batch holds first
  // where the graph must have it before a callback.
  Status stampSamples(std::vector<media::rtp::Packet>& packets, gstreamer::GstPtr<GstBufferList>& batch);
  Status addPacket(GstBufferList* batch, const media::rtp::Packet& packet, std::chrono::nanoseconds pts);
  // Pushes what `batch` holds into the app source and empties it.
  void pushBatch(gstreamer::GstPtr<GstBufferList>& batch);
  void sendPLI();
  void alignTimeline();
  std::chrono::nanoseconds backlogTime(const media::rtp::Packet& packet, std::chrono::nanoseconds pts);
  bool shouldEnd();
  std::chrono::nanoseconds sinceStart() const;

  logging::Logger logger_;
  FILE* logFile_ = nullptr;
  roomclient::PublicationPtr pub_;
  roomclient::ParticipantPtr participant_;
  mutable std::mutex trackMu_;  // track_ and nextTrack_
  std::condition_variable trackCv_;
  roomclient::TrackPtr track_;
  roomclient::TrackPtr nextTrack_;
  std::string trackID_;
  std::string codec_;
  bool video_ = false;
  std::shared_ptr<config::TrackSource> ts_;
  GstElement* src_ = nullptr;
  std::chrono::steady_clock::time_point startTime_;
  std::unique_ptr<media::jitter::Buffer> buffer_;
  std::unique_ptr<Translator> translator_;
  std::shared_ptr<TrackEvents> tracks_;
  std::unique_ptr<Throttle> pliThrottle_;
  std::shared_ptr<media::synchronizer::Synchronizer> sync_;
  std::shared_ptr<media::synchronizer::TrackSynchronizer> trackSync_;

  // Run task only.
  WriterState state_ = WriterState::kPlaying;
  bool initialized_ = false;
  int64_t beforeStart_ = 0;  // audio packets dropped as older than the pipeline, not yet logged
  // Video frames were dropped as going backwards: the frames after them refer to pictures the file
  // never got, so a key frame is asked for once the track moves forward again.
  bool droppedBackwards_ = false;
  struct BacklogFrame {
    std::chrono::nanoseconds at;  // written time of the current backlog frame; negative once over
    uint32_t ts;                  // its RTP timestamp
  };
  std::optional<BacklogFrame> backlog_;
  // Set on leaving a silence (muted, or the room away while nothing came): the jitter buffer must
  // not wait for the packets that the pause swallowed, or the resumed media comes back seconds late.
  bool resync_ = false;

  std::atomic<bool> muted_{false};
  std::atomic<bool> disconnected_{false};
  // The graph was told the track is muted and has not been told otherwise. Media that keeps flowing
  // through a mute or a short reconnect never hits a read time-out, so the run loop's states alone
  // would leave the graph's input muted for the rest of the job.
  std::atomic<bool> reportedMuted_{false};
  OnceFlag playing_;
  OnceFlag draining_;
  OnceFlag endStream_;
  Latch finished_;
  std::atomic<int64_t> drainDeadline_{0};  // steady-clock ns; 0 = none
  std::thread runTask_;
};

}  // namespace tolvar::source::sdk
