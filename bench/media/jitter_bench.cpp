// Jitter buffer cost per packet on a video-like stream (4-packet frames at 30 fps, 90 kHz, 2 s
// latency) with 5 % of packets swapped with their successor and 1 % lost, pushed and popped one at a
// time as the track writer does. Payload buffers are recycled from the buffer's output so the
// numbers measure the buffer, not the allocator. Prints ns per packet and RSS as the run goes on;
// nothing is asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "media/jitter/buffer.h"

namespace {

using namespace tolvar::media;

constexpr int kPacketsPerFrame = 4;
constexpr uint32_t kFrameTicks = 3000;
constexpr size_t kPayloadSize = 1200;

double RSSMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The sender side: sequence numbers and timestamps of a steady stream, with reordering and loss.
class Stream {
 public:
  // Next packet to push into `p`; false when this slot is lost.
  bool Next(rtp::Packet& p, std::vector<std::vector<uint8_t>>& spare) {
    uint64_t index;
    if (held_) {
      index = held_index_;
      held_ = false;
    } else {
      index = next_++;
      if (roll() < 0.05) {  // deliver the following packet first
        held_ = true;
        held_index_ = index;
        index = next_++;
      }
    }
    if (roll() < 0.01) return false;
    const uint64_t frame = index / kPacketsPerFrame;
    const int k = static_cast<int>(index % kPacketsPerFrame);
    p.header.sequence_number = static_cast<uint16_t>(index);
    p.header.timestamp = static_cast<uint32_t>(frame * kFrameTicks);
    p.header.marker = k == kPacketsPerFrame - 1;
    if (!spare.empty()) {
      p.payload = std::move(spare.back());
      spare.pop_back();
    } else {
      p.payload.assign(kPayloadSize, 0);
    }
    p.payload[0] = k == 0 ? 0x10 : 0x00;  // VP8 S bit
    return true;
  }

 private:
  double roll() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }

  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
  uint64_t next_ = 0;
  bool held_ = false;
  uint64_t held_index_ = 0;
};

// One push (when the slot isn't lost) and one pop per iteration; output payloads are recycled.
int64_t Step(Stream& stream, jitter::Buffer& buffer, std::vector<std::vector<uint8_t>>& spare) {
  rtp::Packet p;
  int64_t pushed = 0;
  if (stream.Next(p, spare)) {
    buffer.Push(std::move(p));
    pushed = 1;
  }
  for (auto& out : buffer.Pop(false)) {
    if (spare.size() < 4096) spare.push_back(std::move(out.payload));
  }
  return pushed;
}

void BM_PushPop(benchmark::State& state) {
  auto buffer = jitter::NewBuffer(std::make_unique<jitter::VP8Depacketizer>(), 90000, std::chrono::seconds(2));
  Stream stream;
  std::vector<std::vector<uint8_t>> spare;
  for (int i = 0; i < 100000; ++i) Step(stream, *buffer, spare);  // warm the pool
  int64_t packets = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) packets += Step(stream, *buffer, spare);
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // Per packet that arrived (lost slots cost a pop only, and are included in the time).
  state.counters["ns_per_packet"] = packets > 0 ? elapsed / static_cast<double>(packets) : 0;
  state.counters["dropped_pct"] = buffer->PacketLoss() * 100;
}
BENCHMARK(BM_PushPop);

// 10 million packets through one buffer, with RSS sampled along the way: flat memory means the
// pool and list stop growing once the latency window is full.
void BM_TenMillionPacketsRSS(benchmark::State& state) {
  for (auto _ : state) {
    auto buffer = jitter::NewBuffer(std::make_unique<jitter::VP8Depacketizer>(), 90000, std::chrono::seconds(2));
    Stream stream;
    std::vector<std::vector<uint8_t>> spare;
    constexpr int64_t kTotal = 10000000;
    double rss_1m = 0;
    for (int64_t i = 1; i <= kTotal; ++i) {
      Step(stream, *buffer, spare);
      if (i == 1000000) rss_1m = RSSMegabytes();
    }
    const double rss_10m = RSSMegabytes();
    const auto nodes = buffer->Nodes();
    state.counters["rss_MB_at_1M"] = rss_1m;
    state.counters["rss_MB_at_10M"] = rss_10m;
    state.counters["nodes_allocated"] = static_cast<double>(nodes.allocated);
    std::printf("RSS after 1M packets: %.1f MB, after 10M packets: %.1f MB, nodes allocated: %zu, dropped %.2f%%\n",
                rss_1m, rss_10m, nodes.allocated, buffer->PacketLoss() * 100);
  }
  state.SetItemsProcessed(10000000 * state.iterations());
}
BENCHMARK(BM_TenMillionPacketsRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
