// RTCP sender reports (RFC 3550 section 6.4.1) read out of a compound RTCP packet. Only what the
// track synchronizer needs is kept: the sender's SSRC, its NTP wall clock and the matching RTP time.
// Other packet types in the compound are skipped; a malformed compound yields the reports before
// the first malformed packet and an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/errors.h"

namespace tolvar::media::rtcp {

inline constexpr uint8_t kTypeSenderReport = 200;

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

// Unix nanoseconds of an NTP 32.32 timestamp.
int64_t NTPToUnixNanos(uint64_t ntp_time);
// The NTP 32.32 timestamp of Unix nanoseconds (for building reports).
uint64_t UnixNanosToNTP(int64_t unix_nanos);

struct ParsedReports {
  std::vector<SenderReport> reports;
  std::optional<Error> error;  // set when the compound was cut short or inconsistent
};
ParsedReports ParseSenderReports(std::span<const uint8_t> compound);

// One sender report without report blocks, as a packet of its own.
std::vector<uint8_t> MarshalSenderReport(const SenderReport& report);

}  // namespace tolvar::media::rtcp
