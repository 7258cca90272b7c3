// Per-track RTP-to-PTS conversion. Raw PTS = (unwrapped ts − firstTS) × n ÷ d + ptsOffset, in
// 128-bit intermediate arithmetic so that no clock rate or run length can overflow it.
#include "media/synchronizer/track_synchronizer.h"

#include <cmath>
#include <cstdlib>

#include "media/synchronizer/synchronizer.h"

namespace tolvar::media::synchronizer {
namespace {

constexpr char kMsgReset[] = "resetting track synchronizer";
constexpr char kMsgBackwards[] = "backwards pts";
constexpr char kMsgPacketDropped[] = "packet dropped";

// Sequence numbers more than maxSNDropout apart in both directions.
bool snJump(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(a - b) > maxSNDropout && static_cast<uint16_t>(b - a) > maxSNDropout;
}

}  // namespace

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const Error& ErrBackwardsPTS() {
  static const Error err("backwards pts", code::kOutOfRange);
  return err;
}

const Error& ErrEndOfStream() {
  static const Error err("EOF", code::kOutOfRange);
  return err;
}

TrackSynchronizer::TrackSynchronizer(Synchronizer* sync, std::shared_ptr<TrackRemote> track, Clock clock,
                                     logging::Logger logger)
    : id_(track->ID()),
      ssrc_(track->SSRC()),
      kind_(track->Kind()),
      clockRate_(track->Codec().clock_rate),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      sync_(sync),
      track_(std::move(track)) {
  rtpD_ = clockRate_;
  for (int64_t divisor : {10, 3, 2}) {
    while (rtpN_ % divisor == 0 && rtpD_ % divisor == 0) {
      rtpN_ /= divisor;
      rtpD_ /= divisor;
    }
  }
  stats_.AvgSampleDuration = kind_ == TrackKind::kAudio ? clockRate_ / 50.0 : clockRate_ / 30.0;
}

void TrackSynchronizer::Initialize(const rtp::Packet& packet) {
  const int64_t now = clock_();
  Synchronizer* sync;
  {
    std::scoped_lock lock(mu_);
    sync = sync_;
  }
  // The job lock is taken with no track lock held, and kept while the track takes its origin, so a
  // move of the job's start cannot fall between the two.
  if (sync) {
    sync->initializeTrack(*this, packet.header.timestamp, now);
    return;
  }
  std::scoped_lock lock(mu_);
  startedAt_ = now;
  firstTS_ = packet.header.timestamp;
  ptsOffset_ = Duration(0);
  initialized_ = true;
}

int64_t TrackSynchronizer::unwrap(uint32_t ts32, int64_t reference) const {
  int64_t ts = ts32;
  const int64_t low = reference - uint32Half;
  if (ts < low) ts += (low - ts + uint32Overflow - 1) / uint32Overflow * uint32Overflow;
  return ts;
}

Duration TrackSynchronizer::rawPTS(int64_t ts) const {
  const __int128 ns = static_cast<__int128>(ts - firstTS_) * rtpN_ / rtpD_;
  return Duration(static_cast<int64_t>(ns)) + ptsOffset_;
}

double TrackSynchronizer::unitTicks() const {
  return kind_ == TrackKind::kAudio ? clockRate_ / 400.0 : clockRate_ / 3000.0;
}

Duration TrackSynchronizer::frameDuration() const {
  const double units = std::round(stats_.AvgSampleDuration / unitTicks());
  if (kind_ == TrackKind::kAudio) return Duration(static_cast<int64_t>(units) * 2500000);
  return Duration(static_cast<int64_t>(std::round(units * 1000000.0 / 3.0)));
}

int64_t TrackSynchronizer::frameDurationTicks() const {
  const double units = std::round(stats_.AvgSampleDuration / unitTicks());
  return static_cast<int64_t>(units * unitTicks());
}

Duration TrackSynchronizer::GetFrameDuration() const {
  std::scoped_lock lock(mu_);
  return frameDuration();
}

TrackStats TrackSynchronizer::Stats() const {
  std::scoped_lock lock(mu_);
  return stats_;
}

// Continues the timeline across a discontinuity: the packet lands after the last accepted one,
// advanced by the whole frames that fit into the wall-clock time since then.
TrackSynchronizer::adjusted TrackSynchronizer::resetRTP(const rtp::Packet& packet, int64_t now) {
  const Duration frame = frameDuration();
  const int64_t elapsed = std::max<int64_t>(0, now - lastPacket_.value_or(now));
  const int64_t frames = frame.count() > 0 ? elapsed / frame.count() : 0;
  const int64_t ticks = frames * frameDurationTicks();
  const int64_t continued = lastTS_ + ticks;
  // Later packets are unwrapped against this one's own timestamp, so shift the origin by the
  // distance between that and where the timeline continues; the packet then maps to `continued`.
  const int64_t actual = unwrap(packet.header.timestamp, lastTS_);
  firstTS_ += actual - continued;
  const __int128 advance = static_cast<__int128>(ticks) * rtpN_ / rtpD_;
  return {actual, lastPTS_ + Duration(static_cast<int64_t>(advance)), false};
}

TrackSynchronizer::adjusted TrackSynchronizer::adjust(rtp::Packet& packet, int64_t now) {
  if (!lastPacket_) {
    const int64_t ts = unwrap(packet.header.timestamp, firstTS_);
    return {ts, rawPTS(ts), true};
  }
  auto& sn = packet.header.sequence_number;
  sn = static_cast<uint16_t>(sn + snOffset_);
  if (lastTS_ != 0 && snJump(sn, lastSN_)) {
    const uint16_t original = sn;
    snOffset_ = static_cast<uint16_t>(snOffset_ + lastSN_ + 1 - sn);
    sn = static_cast<uint16_t>(lastSN_ + 1);
    logger_.Debugw(kMsgReset, "reason", "SN gap", "lastSN", lastSN_, "SN", original);
    return resetRTP(packet, now);
  }
  const int64_t ts = unwrap(packet.header.timestamp, lastTS_);
  if (ts == lastTS_) return {ts, lastPTS_, lastValid_};  // packets of one frame share its PTS
  const Duration pts = rawPTS(ts);
  const Duration expected = Duration(now - startedAt_) + ptsOffset_;
  if (pts > expected + maxTSDiff) {
    logger_.Debugw(kMsgReset, "reason", "pts out of bounds", "pts", pts.count(), "expected", expected.count());
    return resetRTP(packet, now);
  }
  return {ts, pts, true};
}

Result<Duration> TrackSynchronizer::GetPTS(rtp::Packet& packet) {
  const int64_t now = clock_();
  std::scoped_lock lock(mu_);
  const adjusted a = adjust(packet, now);
  const uint16_t sn = packet.header.sequence_number;

  // Before the first accepted packet there is nothing to go back from: sender reports may already
  // have moved the offset below the track's origin, and the job's start may have moved past it.
  if (lastPacket_ && a.pts < lastPTS_) {
    if (backwards_ == 0) {
      logger_.Warnw(kMsgBackwards, ErrBackwardsPTS(), "timestamp", packet.header.timestamp, "sequence number", sn,
                    "pts", a.pts.count(), "last pts", lastPTS_.count(), "last timestamp", lastTS_, "last sn", lastSN_);
    }
    ++backwards_;
    return ErrBackwardsPTS();
  }
  if (backwards_ > 0) {
    logger_.Debugw(kMsgPacketDropped, "count", backwards_, "reason", "backwards pts");
    backwards_ = 0;
  }

  if (a.valid && lastValid_ && sn == static_cast<uint16_t>(lastSN_ + 1)) {
    const int64_t diff = a.ts - lastTS_;
    if (diff > 1) stats_.AvgSampleDuration = 0.9 * stats_.AvgSampleDuration + 0.1 * static_cast<double>(diff);
  }

  if (maxPTS_.count() > 0 && (a.pts > maxPTS_ || !a.valid)) return ErrEndOfStream();

  lastPacket_ = now;
  lastTS_ = a.ts;
  lastSN_ = sn;
  lastPTS_ = a.pts;
  lastValid_ = a.valid;
  inserted_ = 0;
  return a.pts;
}

int64_t TrackSynchronizer::reportStart(const rtcp::SenderReport& report) const {
  // Before the first accepted packet lastTS means nothing yet; the track's origin is the reference.
  const Duration pts = rawPTS(unwrap(report.rtp_time, lastPacket_ ? lastTS_ : firstTS_));
  return rtcp::NTPToUnixNanos(report.ntp_time) - pts.count();
}

void TrackSynchronizer::onSenderReport(const rtcp::SenderReport& report, int64_t ntpStart) {
  std::scoped_lock lock(mu_);
  if (lastSR_ == report.rtp_time) return;
  const int64_t drift = reportStart(report) - ntpStart;
  const int64_t magnitude = std::llabs(drift);
  stats_.AvgDrift = 0.9 * stats_.AvgDrift + 0.1 * static_cast<double>(magnitude);
  stats_.MaxDrift = std::max(stats_.MaxDrift, Duration(magnitude));
  ptsOffset_ += std::clamp(Duration(drift), -maxDrift, maxDrift);
  lastSR_ = report.rtp_time;
}

}  // namespace tolvar::media::synchronizer
