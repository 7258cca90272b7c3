// Feeds arbitrary packet sequences to the jitter buffer: structured pushes (sequence and timestamp
// steps, jumps, sample flags, empty payloads), raw bytes through the RTP parser, and pops of both
// kinds. Besides the sanitizers, it checks the buffer's own invariants: no padding is ever handed
// out, nodes are accounted for, the list stays bounded and a forced pop empties it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/jitter/buffer.h"
#include "media/rtp/packet.h"
#include "media/rtp/rtcp.h"

namespace {

using namespace tolvar::media;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  const uint8_t* take(size_t n, size_t* got) {
    *got = n < size_ - pos_ ? n : size_ - pos_;
    const uint8_t* p = data_ + pos_;
    pos_ += *got;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkNodes(const jitter::Buffer& b) {
  const auto n = b.Nodes();
  check(n.allocated == n.buffered + n.pooled);
  check(n.buffered <= jitter::kMaxBufferedPackets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const char* const kCodecs[] = {"video/vp8", "video/vp9", "video/h264", "audio/opus"};
  const uint8_t setup = in.u8();
  const char* mime = kCodecs[setup & 3];
  const uint32_t clock_rate = (setup & 3) == 3 ? 48000 : 90000;
  const auto latency = std::chrono::milliseconds(20 * ((setup >> 2) + 1));  // 20 ms .. 1.28 s
  auto buffer = jitter::NewBuffer(jitter::NewDepacketizer(mime), clock_rate, latency,
                                  {jitter::WithPacketDroppedHandler([] {})});

  uint16_t sn = in.u16();
  uint32_t ts = in.u32();
  while (!in.empty()) {
    const uint8_t op = in.u8();
    switch (op & 7) {
      case 0: case 1: case 2: case 3: case 4: {
        const uint8_t flags = in.u8();
        if (flags & 0x80) {
          sn = in.u16();  // anything, including jumps and far past
          ts = in.u32();
        } else {
          sn = static_cast<uint16_t>(sn + static_cast<int8_t>(in.u8()));
          ts += static_cast<uint32_t>(static_cast<int16_t>(in.u16())) * ((flags >> 4) & 7);
        }
        rtp::Packet p;
        p.header.sequence_number = sn;
        p.header.timestamp = ts;
        p.header.marker = flags & 1;
        if (!(flags & 2)) {
          const size_t len = 1 + (flags >> 2 & 3);
          for (size_t i = 0; i < len; ++i) p.payload.push_back(in.u8());
        }
        buffer->Push(std::move(p));
        break;
      }
      case 5: {
        size_t got;
        const uint8_t* raw = in.take(in.u8(), &got);
        auto parsed = rtp::Unmarshal({raw, got});
        if (parsed.ok()) {
          auto bytes = rtp::Marshal(*parsed);
          if (bytes.ok()) {
            auto again = rtp::Unmarshal(*bytes);
            check(again.ok() && again->payload == parsed->payload);
          }
          buffer->Push(std::move(*parsed));
        }
        (void)rtcp::ParseSenderReports({raw, got});
        break;
      }
      case 6: {
        // (A run may also end at a padding packet, which counts as a whole sample of its own, so
        // the last packet handed out need not end a sample itself.)
        for (const auto& p : buffer->Pop(false)) check(!p.payload.empty());
        break;
      }
      case 7: {
        for (const auto& p : buffer->Pop(true)) check(!p.payload.empty());
        check(buffer->Nodes().buffered == 0);
        break;
      }
    }
    checkNodes(*buffer);
  }
  const auto stats = buffer->Stats();
  check(stats.packets_dropped >= 0 && stats.packets_dropped <= stats.packets_total * 2);
  (void)buffer->PacketLoss();
  return 0;
}
