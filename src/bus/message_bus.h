// The process's message bus over Redis publish/subscribe. Publishing is asynchronous: the envelope
// is wrapped in a Msg (laid out like google.protobuf.Any) and queued on one pipelined connection,
// which keeps per-channel order (and overall call order) without a task per channel. Subscriptions
// are reconciled with Redis by a writer thread in single SUBSCRIBE/UNSUBSCRIBE batches; the
// pub/sub connection's thread hands each message to every plain subscription of its channel and to
// one queue subscription chosen round-robin, waiting while a subscription's queue is full.
// Decoding (and, for queue subscriptions, the SET NX that makes a payload handled once across all
// processes) happens in the consumer's thread when it takes the message; direct subscriptions
// decode on the delivery thread and hand the envelope to a non-blocking callback.
//
//   auto sub = bus->Subscribe<internal::Request>(channel, 100);
//   while (auto req = sub->Next()) { ... }
//   bus->Publish(channel, response);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>

#include "types/bounded_queue.h"
#include "bus/drop_log.h"
#include "bus/redis/client.h"
#include "bus/redis/pubsub.h"
#include "logging/logger.h"
#include "types/errors.h"
#include "types/latch.h"
#include "types/thread_annotations.h"

namespace tolvar::bus {

// "type.googleapis.com/" + the envelope's full name.
std::string TypeURL(const google::protobuf::Message& msg);
// Serializes `msg` inside a Msg envelope.
Result<std::string> EncodeEnvelope(const google::protobuf::Message& msg);
// Reads a payload as Any and fills `out` when it carries out's type.
bool DecodeEnvelope(std::string_view payload, google::protobuf::Message& out);
// Key of the cross-process claim on a queue message: Base64 (padded) of the payload's SHA-256.
std::string QueueClaimKey(std::string_view payload);

class MessageBus;

struct BusOptions {
  // Larger messages are dropped on arrival with a warning, before any subscription sees them: no
  // envelope this system exchanges comes near it, and each subscription would otherwise hold a copy.
  size_t max_message_bytes = 4 * 1024 * 1024;
};

// One subscription's raw side, shared by the bus (delivery) and the consumer.
class RawSubscription {
 public:
  RawSubscription(std::string channel, bool queue, size_t size, std::weak_ptr<MessageBus> bus)
      : channel_(std::move(channel)), queue_(queue), items_(size, QueueClose::kDrop), bus_(std::move(bus)) {}
  const std::string& channel() const { return channel_; }
  bool queue() const { return queue_; }
  BoundedQueue<std::string>& items() { return items_; }
  Latch& ready() { return ready_; }
  std::weak_ptr<MessageBus>& bus() { return bus_; }
  void Close();

  // Direct subscriptions hand each payload to a callback on the delivery thread instead of the
  // queue. Deliver returns false once closed; Close waits for a callback in progress.
  void SetDirect(std::function<void(std::string)> fn) { direct_ = std::move(fn); }
  bool direct() const { return static_cast<bool>(direct_); }
  bool Deliver(std::string payload);

 private:
  std::string channel_;
  bool queue_;
  BoundedQueue<std::string> items_;
  Latch ready_;  // raised once Redis confirmed the channel's subscription
  std::weak_ptr<MessageBus> bus_;
  OnceFlag closed_;
  std::function<void(std::string)> direct_;
  std::mutex direct_mu_;
  bool direct_closed_ = false;
};

// Takes the next payload for a consumer: waits until `deadline`, claims queue messages with
// SET NX and skips payloads that fail to decode into `out`. False on time-out or close.
bool NextEnvelope(RawSubscription& raw, google::protobuf::Message& out,
                  std::chrono::steady_clock::time_point deadline);

template <typename T>
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<RawSubscription> raw) : raw_(std::move(raw)) {}
  ~Subscription() { Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next envelope, in channel order; nothing once closed (or at `deadline`).
  std::optional<T> Next(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    T msg;
    if (!NextEnvelope(*raw_, msg, deadline)) return std::nullopt;
    return msg;
  }
  // True once Redis confirmed the channel's subscription (messages published after it arrive).
  bool WaitReady(std::chrono::milliseconds timeout) { return raw_->ready().WaitFor(timeout); }
  bool closed() const { return raw_->items().closed(); }
  void Close() { raw_->Close(); }
  const std::string& channel() const { return raw_->channel(); }

 private:
  std::shared_ptr<RawSubscription> raw_;
};

class MessageBus : public std::enable_shared_from_this<MessageBus> {
 public:
  static std::shared_ptr<MessageBus> New(std::shared_ptr<redis::Client> client, BusOptions opts = {});
  ~MessageBus();
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;

  // Queues the envelope for PUBLISH and returns; a failed PUBLISH is logged and dropped.
  Status Publish(const std::string& channel, const google::protobuf::Message& envelope);

  // Every message on the channel is delivered to this subscription. Returns at once; the
  // subscription sees what is published after Redis confirmed it (see WaitReady).
  template <typename T>
  std::unique_ptr<Subscription<T>> Subscribe(const std::string& channel, size_t size) {
    return std::make_unique<Subscription<T>>(subscribe(channel, size, false));
  }
  // Like Subscribe, but each envelope goes to `on_message` on the delivery thread, in channel order,
  // with no queue in between (Next is not used). `on_message` must not block: it holds up all
  // delivery of the process. For routing replies to waiting callers.
  template <typename T>
  std::unique_ptr<Subscription<T>> SubscribeDirect(const std::string& channel, std::function<void(T)> on_message) {
    auto direct = [this, channel, on_message = std::move(on_message)](std::string payload) {
      T msg;
      if (DecodeEnvelope(payload, msg)) {
        on_message(std::move(msg));
      } else {
        Undecodable(channel, payload.size(), T::descriptor()->full_name());
      }
    };
    return std::make_unique<Subscription<T>>(subscribe(channel, 1, false, std::move(direct)));
  }
  // Every message on the channel is delivered to exactly one queue subscription across all
  // processes (identical payloads within 5 s count as one).
  template <typename T>
  std::unique_ptr<Subscription<T>> SubscribeQueue(const std::string& channel, size_t size) {
    return std::make_unique<Subscription<T>>(subscribe(channel, size, true));
  }

  redis::Client& client() { return *client_; }
  // Logs (rate-limited) a payload on `channel` that is not a `want` envelope.
  void Undecodable(const std::string& channel, size_t bytes, const std::string& want);
  // Drops the pub/sub connection; it reconnects and subscriptions are restored. For tests.
  void DropPubSubConnection() { pubsub_->DropConnection(); }
  void Close();

 private:
  friend class RawSubscription;
  struct ChannelSubs {
    std::vector<std::shared_ptr<RawSubscription>> plain;
    std::vector<std::shared_ptr<RawSubscription>> queue;
    size_t next_queue = 0;
  };

  MessageBus(std::shared_ptr<redis::Client> client, BusOptions opts);
  std::shared_ptr<RawSubscription> subscribe(const std::string& channel, size_t size, bool queue,
                                             std::function<void(std::string)> direct = nullptr);
  void remove(RawSubscription* sub);
  void writerLoop();
  void deliver(const std::string& channel, std::string payload);
  void onConnected(uint64_t epoch);

  std::shared_ptr<redis::Client> client_;
  BusOptions opts_;
  logging::Logger log_;
  DropLog drops_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::unordered_map<std::string, ChannelSubs> channels_ TOLVAR_GUARDED_BY(mu_);
  std::set<std::string> dirty_ TOLVAR_GUARDED_BY(mu_);
  std::set<std::string> subscribed_ TOLVAR_GUARDED_BY(mu_);
  uint64_t epoch_ TOLVAR_GUARDED_BY(mu_) = 0;
  bool closing_ TOLVAR_GUARDED_BY(mu_) = false;
  std::thread writer_;
  std::unique_ptr<redis::PubSub> pubsub_;
};

}  // namespace tolvar::bus
