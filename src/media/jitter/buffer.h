// Per-track RTP jitter buffer: puts packets back in sequence order and releases only complete
// samples (a run from a packet that begins a sample to one that ends it, with no sequence gap).
// Missing packets are waited for up to a latency in RTP ticks; older samples are dropped and
// counted. The buffer has no task of its own: all work happens inside Push and Pop, under one mutex.
// Nodes live in a doubly linked list in sequence order and are recycled through a free list, so a
// steady stream allocates nothing per packet beyond the packets themselves and the result lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "media/jitter/depacketizer.h"
#include "media/rtp/packet.h"

namespace tolvar::media::jitter {

class Buffer;
using Option = std::function<void(Buffer&)>;

// Called after packets were dropped or given up on, with the buffer's mutex held: the hook must not
// call back into the buffer.
Option WithPacketDroppedHandler(std::function<void()> hook);
// Debug lines about gaps, jumps and overflow; without this option the buffer logs nothing.
Option WithLogger(logging::Logger logger);

struct BufferStats {
  int64_t packets_dropped = 0;  // late arrivals, gaps given up on, packets dropped as too old
  int64_t packets_total = 0;    // every Push
};

// Node bookkeeping, for checking that nodes are recycled.
struct NodeCounts {
  size_t buffered = 0;   // in the list
  size_t pooled = 0;     // on the free list
  size_t allocated = 0;  // ever created and still owned (buffered + pooled)
};

// More than this many buffered packets cannot be ordered reliably in a 16-bit sequence space; past it
// the oldest packets are dropped (and counted) so memory stays bounded whatever the sender does.
inline constexpr size_t kMaxBufferedPackets = 1u << 15;

class Buffer {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Inserts one packet.
  void Push(rtp::Packet packet);
  // force = false: the packets of every complete sample that is ready, in order, without padding
  // packets. force = true: every buffered packet in list order (padding excluded); the buffer empties.
  std::vector<rtp::Packet> Pop(bool force);
  // The sender paused (a muted track, a room connection that was down): what is missing before the
  // packets that come next will never arrive, and waiting the latency for it would hold the resumed
  // media back that long. Buffered packets are dropped (counted: their samples cannot complete any
  // more) and the next packet that begins a sample starts the sequence again, as the first did.
  void Resync();
  // packets_dropped / packets_total; 0 before the first packet.
  double PacketLoss() const;
  BufferStats Stats() const;
  NodeCounts Nodes() const;
  uint32_t ClockRate() const { return clockRate_; }

 private:
  friend std::unique_ptr<Buffer> NewBuffer(std::unique_ptr<Depacketizer>, uint32_t, std::chrono::nanoseconds,
                                           std::vector<Option>);
  friend Option WithPacketDroppedHandler(std::function<void()>);
  friend Option WithLogger(logging::Logger);

  struct packet {
    packet* prev = nullptr;
    packet* next = nullptr;
    bool start = false;
    bool end = false;
    bool reset = false;
    bool padding = false;
    rtp::Packet packet;

    uint16_t sn() const { return packet.header.sequence_number; }
    uint32_t ts() const { return packet.header.timestamp; }
  };

  Buffer(std::unique_ptr<Depacketizer> depacketizer, uint32_t clock_rate, std::chrono::nanoseconds latency);

  packet* takeNode();
  void releaseNode(packet* node);
  // far_from_prev / near_prev: the packet's number against the last one handed out or skipped
  // (both false before the timeline exists).
  bool insert(packet* node, bool far_from_prev, bool near_prev);
  void insertAfter(packet* anchor, packet* node);
  void append(packet* node);
  void discardBefore(uint16_t sn);
  void trimUninitialized();
  // Returns the leading nodes for which `drop` holds to the pool, uncounted.
  template <typename Pred>
  void releaseHeadWhile(Pred drop) {
    while (head_ && drop(head_)) {
      packet* next = head_->next;
      releaseNode(head_);
      head_ = next;
    }
    if (head_) {
      head_->prev = nullptr;
    } else {
      tail_ = nullptr;
    }
  }
  void enforceCapacity();
  void drop();
  void dropHead();
  std::vector<rtp::Packet> popReady();
  std::vector<rtp::Packet> popAll();
  void notifyDropped();

  std::unique_ptr<Depacketizer> depacketizer_;
  uint32_t maxLate_;
  uint32_t clockRate_;
  std::function<void()> onPacketDropped_;
  int64_t packetsDropped_ = 0;
  int64_t packetsTotal_ = 0;
  std::optional<logging::Logger> logger_;

  mutable std::mutex mu_;
  packet* pool_ = nullptr;  // singly linked through `next`
  size_t pooled_ = 0;
  size_t size_ = 0;
  bool initialized_ = false;
  uint16_t prevSN_ = 0;
  packet* head_ = nullptr;
  packet* tail_ = nullptr;
  uint32_t maxSampleSize_ = 0;
  uint32_t minTS_ = 0;
};

// `depacketizer` must not be null (NewDepacketizer gives null for unsupported types: check first).
// latency is converted to RTP ticks (seconds × clock rate, truncated). The track writer uses 2 s.
std::unique_ptr<Buffer> NewBuffer(std::unique_ptr<Depacketizer> depacketizer, uint32_t clock_rate,
                                  std::chrono::nanoseconds latency, std::vector<Option> options = {});

}  // namespace tolvar::media::jitter
