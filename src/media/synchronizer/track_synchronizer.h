// Turns one track's RTP timestamps into presentation times on the job's common timeline. Copes with
// 32-bit timestamp wrap, sequence jumps (publisher restarts), timestamps that run far ahead of the
// wall clock and packets whose time would go backwards; sender reports shift the track against its
// participant's other tracks and correct drift in bounded steps.
// Lock order everywhere: job (Synchronizer), then participant, then track; a track never asks for
// the job lock while holding its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "media/rtp/packet.h"
#include "media/rtp/rtcp.h"
#include "types/errors.h"

namespace tolvar::media::synchronizer {

using Duration = std::chrono::nanoseconds;
// Wall-clock time as Unix nanoseconds.
using Clock = std::function<int64_t()>;
int64_t SystemNow();

inline constexpr Duration maxDrift = std::chrono::milliseconds(15);  // largest correction per report
inline constexpr Duration maxTSDiff = std::chrono::seconds(60);      // PTS ahead of wall clock before a reset
inline constexpr uint16_t maxSNDropout = 3000;                        // sequence distance that is a jump
inline constexpr int64_t uint32Half = 2147483648LL;
inline constexpr int64_t uint32Overflow = 4294967296LL;

enum class TrackKind { kAudio, kVideo };

struct CodecParameters {
  std::string mime_type;
  uint8_t payload_type = 0;
  uint32_t clock_rate = 0;
};

// What the synchronizer needs to know of a subscribed track.
class TrackRemote {
 public:
  virtual ~TrackRemote() = default;
  virtual CodecParameters Codec() const = 0;
  virtual std::string ID() const = 0;
  virtual TrackKind Kind() const = 0;
  virtual uint32_t SSRC() const = 0;
};

struct TrackStats {
  double AvgSampleDuration = 0;  // RTP ticks, exponential average
  double AvgDrift = 0;           // ns, exponential average of the absolute drift
  Duration MaxDrift{0};
};

// "backwards pts": the packet would go before the last one; the caller drops the rest of its batch.
const Error& ErrBackwardsPTS();
// End of stream: the packet is past the job's end (or needed a reset after the end was fixed).
const Error& ErrEndOfStream();

class Synchronizer;
class participantSynchronizer;

class TrackSynchronizer {
 public:
  TrackSynchronizer(const TrackSynchronizer&) = delete;
  TrackSynchronizer& operator=(const TrackSynchronizer&) = delete;

  // Called with the first packet read: fixes this track's origin on the job's timeline.
  void Initialize(const rtp::Packet& packet);
  // Presentation time of a packet. The packet's sequence number is rewritten after a sequence jump
  // so that sequence numbers continue.
  Result<Duration> GetPTS(rtp::Packet& packet);
  // The average sample length, rounded to 2.5 ms for audio and 1/3000 s for video.
  Duration GetFrameDuration() const;
  TrackStats Stats() const;

  const std::string& ID() const { return id_; }
  uint32_t SSRC() const { return ssrc_; }

 private:
  friend class Synchronizer;
  friend class participantSynchronizer;

  struct adjusted {
    int64_t ts;
    Duration pts;
    bool valid;
  };

  TrackSynchronizer(Synchronizer* sync, std::shared_ptr<TrackRemote> track, Clock clock, logging::Logger logger);

  // All below run with mu_ held.
  adjusted adjust(rtp::Packet& packet, int64_t now);
  adjusted resetRTP(const rtp::Packet& packet, int64_t now);
  int64_t unwrap(uint32_t ts, int64_t reference) const;
  Duration rawPTS(int64_t ts) const;
  Duration frameDuration() const;
  int64_t frameDurationTicks() const;
  double unitTicks() const;
  // Wall-clock start of this track's RTP time `rtp_time` per a sender report.
  int64_t reportStart(const rtcp::SenderReport& report) const;
  void onSenderReport(const rtcp::SenderReport& report, int64_t ntpStart);

  const std::string id_;
  const uint32_t ssrc_;
  const TrackKind kind_;
  const uint32_t clockRate_;
  const Clock clock_;
  const logging::Logger logger_;

  mutable std::mutex mu_;
  Synchronizer* sync_;  // cleared when the track is removed
  std::shared_ptr<TrackRemote> track_;
  TrackStats stats_;
  int64_t rtpN_ = 1000000000;  // ns = ticks × rtpN_ ÷ rtpD_
  int64_t rtpD_ = 1;
  std::optional<uint32_t> lastSR_;
  bool initialized_ = false;
  int64_t startedAt_ = 0;
  int64_t firstTS_ = 0;
  Duration maxPTS_{0};
  int backwards_ = 0;
  std::optional<int64_t> lastPacket_;
  uint16_t lastSN_ = 0;
  int64_t lastTS_ = 0;
  Duration lastPTS_{0};
  bool lastValid_ = false;
  int64_t inserted_ = 0;
  uint16_t snOffset_ = 0;
  Duration ptsOffset_{0};
};

}  // namespace tolvar::media::synchronizer
