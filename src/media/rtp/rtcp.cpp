// Sender-report extraction from compound RTCP packets, with bounds checks before every read.
#include "media/rtp/rtcp.h"

namespace tolvar::media::rtcp {
namespace {

constexpr int64_t kNTPUnixOffsetSeconds = 2208988800LL;  // 1900-01-01 to 1970-01-01
constexpr size_t kSenderInfoSize = 24;                   // SSRC, NTP (8), RTP, packets, octets

uint32_t load32(const uint8_t* p) {
  // Each byte is widened to uint32_t before shifting; as a plain int, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

int64_t NTPToUnixNanos(uint64_t ntp_time) {
  const int64_t seconds = static_cast<int64_t>(ntp_time >> 32) - kNTPUnixOffsetSeconds;
  const uint64_t fraction = ntp_time & 0xFFFFFFFFu;
  // The product stays below 2^62, so it fits 64 bits before the shift: a fraction of 0x80000000
  // gives 500000000 ns.
  return seconds * 1000000000LL + static_cast<int64_t>((fraction * 1000000000ULL) >> 32);
}

uint64_t UnixNanosToNTP(int64_t unix_nanos) {
  int64_t seconds = unix_nanos / 1000000000LL;
  int64_t nanos = unix_nanos % 1000000000LL;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing a
  // second keeps the fraction positive: -1 ns becomes second -1 plus 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000LL;
    seconds -= 1;
  }
  // Round the fraction up so that converting back yields the same nanosecond.
  const uint64_t fraction = ((static_cast<uint64_t>(nanos) << 32) + 999999999ULL) / 1000000000ULL;
  // For 1 ns the fraction is 5, which converts back to 1; rounded down to 4 it would come back as
  // 0.
  return static_cast<uint64_t>(seconds + kNTPUnixOffsetSeconds) << 32 | (fraction & 0xFFFFFFFFu);
}

ParsedReports ParseSenderReports(std::span<const uint8_t> compound) {
  ParsedReports out;
  size_t offset = 0;
  while (offset < compound.size()) {
    // The loop condition keeps offset below the size, so this subtraction cannot wrap. An empty
    // compound skips the loop and gives neither reports nor an error.
    if (compound.size() - offset < 4) {
      out.error = Error("truncated RTCP header", code::kInvalidArgument);
      break;
    }
    const uint8_t* p = compound.data() + offset;
    if (p[0] >> 6 != 2) {
      out.error = Error("RTCP version is not 2", code::kInvalidArgument);
      break;
    }
    // The length field counts 32-bit words after the first one, so 6 means 28 bytes. The result is
    // at least 4, so the loop always advances.
    const size_t length = (static_cast<size_t>(p[2]) << 8 | p[3]) * 4 + 4;
    if (compound.size() - offset < length) {
      out.error = Error("RTCP packet longer than its compound", code::kInvalidArgument);
      break;
    }
    if (p[1] == kTypeSenderReport) {
      // The earlier check only ties the length to the input; this one ensures the packet itself
      // holds the 24 bytes read below. Report blocks after them are skipped unread.
      if (length < 4 + kSenderInfoSize) {
        out.error = Error("truncated RTCP sender report", code::kInvalidArgument);
        break;
      }
      const uint8_t* s = p + 4;
      SenderReport sr;
      sr.ssrc = load32(s);
      sr.ntp_time = static_cast<uint64_t>(load32(s + 4)) << 32 | load32(s + 8);
      sr.rtp_time = load32(s + 12);
      sr.packet_count = load32(s + 16);
      sr.octet_count = load32(s + 20);
      out.reports.push_back(sr);
    }
    offset += length;
  }
  return out;
}

std::vector<uint8_t> MarshalSenderReport(const SenderReport& report) {
  std::vector<uint8_t> out(4 + kSenderInfoSize);
  out[0] = 2u << 6;  // no report blocks
  out[1] = kTypeSenderReport;
  out[2] = 0;
  // 24 / 4 = 6 words, leaving out the header word; ParseSenderReports turns that back into 28
  // bytes.
  out[3] = static_cast<uint8_t>(kSenderInfoSize / 4);
  uint8_t* s = out.data() + 4;
  store32(s, report.ssrc);
  store32(s + 4, static_cast<uint32_t>(report.ntp_time >> 32));
  store32(s + 8, static_cast<uint32_t>(report.ntp_time));
  store32(s + 12, report.rtp_time);
  store32(s + 16, report.packet_count);
  store32(s + 20, report.octet_count);
  return out;
}

}  // namespace tolvar::media::rtcp
