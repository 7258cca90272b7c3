// Jitter buffer: insertion, release of complete samples and dropping of late ones.
// All sequence and timestamp comparisons are modular (16-bit and 32-bit); nothing is widened.
#include "media/jitter/buffer.h"

namespace tolvar::media::jitter {
namespace {

// Sequence numbers further apart than this, in both directions, belong to different runs (a jump).
constexpr uint16_t kMaxSNDistance = 3000;

// b comes after a.
bool follows(uint16_t b, uint16_t a) { return static_cast<uint16_t>(a - b) >= 0x8000; }
bool farApart(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(a - b) > kMaxSNDistance && static_cast<uint16_t>(b - a) > kMaxSNDistance;
}
// x <= y, x < y and x > y on the 32-bit timestamp circle.
bool tsNotAfter(uint32_t x, uint32_t y) { return static_cast<int32_t>(y - x) >= 0; }
bool tsBefore(uint32_t x, uint32_t y) { return static_cast<int32_t>(y - x) > 0; }
bool tsAfter(uint32_t x, uint32_t y) { return static_cast<int32_t>(x - y) > 0; }

// seconds × clock rate, truncated; clamped to half the timestamp circle, beyond which modular
// comparisons lose their meaning.
uint32_t latencyTicks(std::chrono::nanoseconds latency, uint32_t clock_rate) {
  if (latency.count() <= 0) return 0;
  const __int128 ticks = static_cast<__int128>(latency.count()) * clock_rate / 1000000000;
  return ticks > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(ticks);
}

}  // namespace

Option WithPacketDroppedHandler(std::function<void()> hook) {
  return [hook = std::move(hook)](Buffer& b) { b.onPacketDropped_ = hook; };
}

Option WithLogger(logging::Logger logger) {
  return [logger = std::move(logger)](Buffer& b) { b.logger_ = logger; };
}

std::unique_ptr<Buffer> NewBuffer(std::unique_ptr<Depacketizer> depacketizer, uint32_t clock_rate,
                                  std::chrono::nanoseconds latency, std::vector<Option> options) {
  std::unique_ptr<Buffer> b(new Buffer(std::move(depacketizer), clock_rate, latency));
  for (auto& option : options) option(*b);
  return b;
}

Buffer::Buffer(std::unique_ptr<Depacketizer> depacketizer, uint32_t clock_rate, std::chrono::nanoseconds latency)
    : depacketizer_(std::move(depacketizer)),
      maxLate_(latencyTicks(latency, clock_rate)),
      clockRate_(clock_rate) {}

Buffer::~Buffer() {
  for (packet* n = head_; n;) {
    packet* next = n->next;
    delete n;
    n = next;
  }
  for (packet* n = pool_; n;) {
    packet* next = n->next;
    delete n;
    n = next;
  }
}

Buffer::packet* Buffer::takeNode() {
  packet* n = pool_;
  if (n) {
    pool_ = n->next;
    --pooled_;
    n->next = nullptr;
  } else {
    n = new packet;
  }
  ++size_;
  return n;
}

// Returns a node that left the list, or was never linked, to the pool. The payload is released
// here so that pooled nodes hold no packet memory.
void Buffer::releaseNode(packet* node) {
  node->packet = rtp::Packet{};
  node->prev = nullptr;
  node->start = node->end = node->reset = node->padding = false;
  node->next = pool_;
  pool_ = node;
  ++pooled_;
  --size_;
}

void Buffer::notifyDropped() {
  if (onPacketDropped_) onPacketDropped_();
}

void Buffer::Push(rtp::Packet pkt) {
  std::scoped_lock lock(mu_);
  ++packetsTotal_;

  bool start = true, end = true, padding = false;
  if (!pkt.payload.empty()) {
    start = depacketizer_->BeginsSample(pkt);
    end = depacketizer_->EndsSample(pkt);
  } else if (!initialized_) {
    return;  // padding before the timeline exists fills no slot
  } else {
    padding = true;
  }

  packet* node = takeNode();
  node->start = start;
  node->end = end;
  node->padding = padding;
  node->packet = std::move(pkt);

  const uint16_t sn = node->sn();
  const bool far_from_prev = farApart(sn, prevSN_);

  if (initialized_ && !follows(sn, prevSN_) && !far_from_prev) {
    // Its slot was already handed out or skipped.
    if (!padding) {
      ++packetsDropped_;
      notifyDropped();
    }
    releaseNode(node);
    return;
  }

  const bool was_initialized = initialized_;
  if (!initialized_ && start) {
    // Packets ahead of the first sample start are the tail of a sample whose beginning was never
    // seen: they can never be handed out, so the timeline starts here.
    if (head_ && follows(sn, head_->sn())) discardBefore(sn);
    initialized_ = true;
    prevSN_ = static_cast<uint16_t>(sn - 1);
    minTS_ = node->ts() - maxLate_;
    node->reset = true;
  }

  if (!insert(node, far_from_prev, was_initialized && !far_from_prev)) {
    releaseNode(node);  // a duplicate, or no place in the list: not kept
    return;
  }
  if (!initialized_) trimUninitialized();
  enforceCapacity();
}

bool Buffer::insert(packet* node, bool far_from_prev, bool near_prev) {
  const uint16_t sn = node->sn();
  const uint32_t ts = node->ts();

  if (!head_) {
    if (!node->reset) node->reset = far_from_prev && node->start;
    minTS_ = ts - maxLate_;
    head_ = tail_ = node;
    return true;
  }
  // A copy of a packet still buffered (retransmission, duplicated delivery) would occupy the
  // same slot twice and stall the run behind it: keep the first.
  if (sn == tail_->sn() || sn == head_->sn()) return false;

  const bool far_from_tail = farApart(sn, tail_->sn());
  if (follows(sn, tail_->sn()) && !far_from_tail) {
    const uint32_t step = ts - tail_->ts();
    minTS_ += step;
    // A backwards timestamp step is not a sample length.
    if (sn == static_cast<uint16_t>(tail_->sn() + 1) && static_cast<int32_t>(step) > 0 && step > maxSampleSize_)
      maxSampleSize_ = step;
    append(node);
    return true;
  }

  const bool far_from_head = farApart(sn, head_->sn());
  if (far_from_head && near_prev) {
    // A late packet of the run before a jump: it follows what was handed out last, so it goes in
    // front of the new run. minTS_ follows the head's run: take the carry the hand-out will add back.
    minTS_ += ts - head_->ts() + maxSampleSize_;
    node->next = head_;
    head_->prev = node;
    head_ = node;
    return true;
  }
  if (far_from_head && far_from_tail) {
    // A jump, such as a stream restart: a new run after the tail.
    node->reset = node->start;
    minTS_ += maxSampleSize_;
    if (logger_) logger_->Debugw("sequence jump", "lastSN", tail_->sn(), "SN", sn);
    append(node);
    return true;
  }

  if (!follows(sn, head_->sn()) && !far_from_head) {
    node->reset = far_from_prev && node->start;
    node->next = head_;
    head_->prev = node;
    head_ = node;
    return true;
  }

  for (packet* n = tail_->prev; n; n = n->prev) {
    if (n->sn() == sn) return false;  // duplicate
    if (follows(sn, n->sn()) && (!far_from_tail || !farApart(sn, n->sn()))) {
      // An earlier packet of a new run, reordered behind its first one: the run now begins here.
      if (farApart(sn, n->sn()) && node->start) node->reset = true;
      if (sn == static_cast<uint16_t>(n->sn() + 1)) {
        const uint32_t step = ts - n->ts();
        if (static_cast<int32_t>(step) > 0 && step > maxSampleSize_) maxSampleSize_ = step;
      }
      insertAfter(n, node);
      return true;
    }
    if (!far_from_tail && farApart(n->sn(), sn)) {
      if (node->start) node->reset = true;
      insertAfter(n, node);
      return true;
    }
  }
  return false;
}

void Buffer::append(packet* node) {
  node->prev = tail_;
  node->next = nullptr;
  tail_->next = node;
  tail_ = node;
}

void Buffer::insertAfter(packet* anchor, packet* node) {
  node->prev = anchor;
  node->next = anchor->next;
  if (anchor->next) anchor->next->prev = node;
  anchor->next = node;
  if (tail_ == anchor) tail_ = node;
}

// Removes, uncounted, the leading nodes that come before `sn` (only while not initialized).
void Buffer::discardBefore(uint16_t sn) {
  releaseHeadWhile([&](const packet* p) { return follows(sn, p->sn()); });
}

// While no sample start has fixed the timeline, fragments older than the latency can never become
// part of a sample: forget them so an endless run of them cannot grow the list.
void Buffer::trimUninitialized() {
  releaseHeadWhile([&](const packet* p) { return tsBefore(p->ts(), minTS_); });
}

void Buffer::enforceCapacity() {
  if (size_ <= kMaxBufferedPackets) return;
  if (logger_) logger_->Debugw("jitter buffer full, dropping oldest packets", "packets", size_);
  while (size_ > kMaxBufferedPackets && head_) {
    dropHead();
    ++packetsDropped_;
  }
  notifyDropped();
}

void Buffer::dropHead() {
  packet* old = head_;
  prevSN_ = old->sn();
  packet* next = old->next;
  if (next && farApart(old->sn(), next->sn())) minTS_ += next->ts() - old->ts() - maxSampleSize_;
  releaseNode(old);
  head_ = next;
  if (head_) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
}

void Buffer::drop() {
  if (!head_) return;
  bool loss_counted = false;
  bool dropped = false;

  // A gap at the head: give up on the missing packets once the head is old enough.
  if (head_->sn() != static_cast<uint16_t>(prevSN_ + 1)) {
    const bool old = head_->start ? tsNotAfter(head_->ts() - maxSampleSize_, minTS_) : tsNotAfter(head_->ts(), minTS_);
    if (old) {
      if (!head_->reset) {
        ++packetsDropped_;
        loss_counted = true;
        if (logger_) logger_->Debugw("giving up on missing packets", "lastSN", prevSN_, "SN", head_->sn());
      }
      // The rest of a sample whose beginning was lost.
      while (head_ && !head_->start && tsNotAfter(head_->ts() - maxSampleSize_, minTS_)) {
        dropHead();
        ++packetsDropped_;
        dropped = true;
      }
      if (head_) prevSN_ = static_cast<uint16_t>(head_->sn() - 1);
    }
  }

  // Samples that are too old to be worth handing out.
  while (head_) {
    if (head_->start && !tsBefore(head_->ts(), minTS_)) break;
    if (!head_->start && tsAfter(head_->ts(), minTS_)) break;
    const uint32_t ts = head_->ts();
    do {
      dropHead();
      ++packetsDropped_;
      dropped = true;
    } while (head_ && head_->ts() == ts);
  }

  if (loss_counted || dropped) notifyDropped();
}

void Buffer::Resync() {
  std::scoped_lock lock(mu_);
  const bool dropped = head_ != nullptr;
  while (head_) {
    dropHead();
    ++packetsDropped_;
  }
  initialized_ = false;
  if (logger_) logger_->Debugw("resynchronizing after a pause", "lastSN", prevSN_);
  if (dropped) notifyDropped();
}

std::vector<rtp::Packet> Buffer::Pop(bool force) {
  std::scoped_lock lock(mu_);
  return force ? popAll() : popReady();
}

std::vector<rtp::Packet> Buffer::popReady() {
  if (!initialized_) return {};
  drop();
  if (!head_ || !head_->start) return {};

  // Find the last node that ends a complete sample. A gap is crossed only at a reset point after a
  // complete sample: at once where the sequence jumped (a new run, such as a restarted publisher:
  // nothing between the runs will ever come, so the new run starts as the first packet did), and
  // elsewhere once the reset packet is old enough that waiting longer cannot help. `min` is minTS_
  // carried into the timeline of the node looked at, as the hand-out below will carry it.
  uint16_t expected = static_cast<uint16_t>(prevSN_ + 1);
  uint32_t min = minTS_;
  bool prev_complete = true;
  packet* end = nullptr;
  size_t count = 0, end_count = 0;
  for (packet* n = head_; n; n = n->next) {
    if (n->prev && farApart(n->prev->sn(), n->sn())) min += n->ts() - n->prev->ts() - maxSampleSize_;
    if (n->sn() != expected) {
      const bool jump = farApart(n->sn(), static_cast<uint16_t>(expected - 1));
      if (!prev_complete || !n->reset || !(jump || tsNotAfter(n->ts(), min + maxSampleSize_))) break;
    }
    prev_complete = n->end;
    ++count;
    if (n->end) {
      end = n;
      end_count = count;
    }
    expected = static_cast<uint16_t>(n->sn() + 1);
  }
  if (!end) return {};

  std::vector<rtp::Packet> out;
  out.reserve(end_count);
  for (packet* n = head_;;) {
    packet* next = n->next;
    if (!n->padding) out.push_back(std::move(n->packet));
    // Carry the timeline across a jump to the next node, handed out now or left as the new head:
    // minTS_ always follows the head's run.
    if (next && farApart(n->sn(), next->sn())) minTS_ += next->ts() - n->ts() - maxSampleSize_;
    if (n == end) {
      prevSN_ = n->sn();
      releaseNode(n);
      head_ = next;
      break;
    }
    releaseNode(n);
    n = next;
  }
  if (head_) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  return out;
}

std::vector<rtp::Packet> Buffer::popAll() {
  std::vector<rtp::Packet> out;
  out.reserve(size_);
  while (head_) {
    packet* next = head_->next;
    if (!head_->padding) out.push_back(std::move(head_->packet));
    prevSN_ = head_->sn();
    releaseNode(head_);
    head_ = next;
  }
  tail_ = nullptr;
  return out;
}

double Buffer::PacketLoss() const {
  std::scoped_lock lock(mu_);
  if (packetsTotal_ == 0) return 0;
  return static_cast<double>(packetsDropped_) / static_cast<double>(packetsTotal_);
}

BufferStats Buffer::Stats() const {
  std::scoped_lock lock(mu_);
  return {packetsDropped_, packetsTotal_};
}

NodeCounts Buffer::Nodes() const {
  std::scoped_lock lock(mu_);
  return {size_, pooled_, size_ + pooled_};
}

}  // namespace tolvar::media::jitter
