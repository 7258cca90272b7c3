// Subscription bookkeeping, reconciliation with Redis, delivery and envelope coding.
// Reconciliation is keyed by the pub/sub connection's epoch: a confirmation from an older
// connection does not count, since a new connection starts with no subscriptions at all.
#include "bus/message_bus.h"

#include <random>

#include <google/protobuf/any.pb.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/bus.pb.h"
#include "types/tasks.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;

// Keeps Redis subscriptions in step with local ones and carries messages both ways. subscribe and
// remove only edit channels_ and mark channels dirty; the writer thread compares that wish with
// subscribed_, calls Redis and raises the ready latches once a subscription is confirmed. Incoming
// payloads enter through deliver, which picks targets under mu_ but hands over outside it, and
// NextEnvelope later claims and decodes queued ones on the reader's thread. Shutdown must join the
// writer, then close the subscriptions, then destroy the pub/sub connection.
constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";
constexpr auto kQueueClaimTTL = 5000ms;
constexpr auto kSubscribeTimeout = 5000ms;
constexpr auto kReconcileRetry = 1000ms;

int64_t RandomClaimValue() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  // Dropping one bit keeps the value non-negative as a signed 64-bit number.
  return static_cast<int64_t>(gen() >> 1);
}

}  // namespace

std::string TypeURL(const google::protobuf::Message& msg) {
  return std::string(kTypeURLPrefix) + msg.GetDescriptor()->full_name();
}

Result<std::string> EncodeEnvelope(const google::protobuf::Message& msg) {
  internal::Msg wrapper;
  wrapper.set_type_url(TypeURL(msg));
  if (!msg.SerializeToString(wrapper.mutable_value()))
    return Error(fmt::format("could not serialize {}", msg.GetDescriptor()->full_name()), code::kMalformedRequest);
  std::string out;
  if (!wrapper.SerializeToString(&out)) return Error("could not serialize envelope", code::kMalformedRequest);
  return out;
}

bool DecodeEnvelope(std::string_view payload, google::protobuf::Message& out) {
  google::protobuf::Any any;
  if (!any.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return false;
  std::string_view url = any.type_url();
  auto slash = url.rfind('/');
  // Only the name after the last slash is compared, so the prefix may differ; a URL without a
  // slash is taken whole.
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name != out.GetDescriptor()->full_name()) return false;
  return out.ParseFromString(any.value());
}

// The key depends on the payload bytes alone, so every process that receives a message computes
// the same key and competes for the same claim.
std::string QueueClaimKey(std::string_view payload) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  // 32 digest bytes make 44 base64 characters, plus one for the terminating NUL, which the
  // returned length leaves out.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), n);
}

void RawSubscription::Close() {
  if (!closed_.Set()) return;
  items_.Close();  // first: wakes a delivery blocked on this queue
  {
    // Taking this lock waits for a callback in progress on another thread; later deliveries see
    // the flag and return false.
    std::scoped_lock lock(direct_mu_);
    direct_closed_ = true;
  }
  if (auto bus = bus_.lock()) bus->remove(this);
}

bool RawSubscription::Deliver(std::string payload) {
  // Blocks while the queue is full, which also holds up deliveries to other channels until the
  // reader catches up or the subscription closes.
  if (!direct_) return items_.Push(std::move(payload));
  std::scoped_lock lock(direct_mu_);
  if (direct_closed_) return false;
  direct_(std::move(payload));
  return true;
}

bool NextEnvelope(RawSubscription& raw, google::protobuf::Message& out,
                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The deadline is a fixed point in time, so lost claims and undecodable messages do not extend
    // the wait.
    auto payload = raw.items().PopUntil(deadline);
    if (!payload) return false;
    if (raw.queue()) {
      auto bus = raw.bus().lock();
      if (!bus) return false;
      // Claiming comes before decoding, so a bad message on a queue subscription is reported only
      // by the process that won it.
      auto set = bus->client().SetNX(QueueClaimKey(*payload), std::to_string(RandomClaimValue()), kQueueClaimTTL);
      if (!set.ok() || !*set) continue;  // another process has it, or the claim failed
    }
    out.Clear();
    if (DecodeEnvelope(*payload, out)) return true;
    if (auto bus = raw.bus().lock()) bus->Undecodable(raw.channel(), payload->size(), out.GetDescriptor()->full_name());
  }
}

std::shared_ptr<MessageBus> MessageBus::New(std::shared_ptr<redis::Client> client, BusOptions opts) {
  std::shared_ptr<MessageBus> bus(new MessageBus(std::move(client), opts));
  redis::PubSub::Handlers handlers;
  // A raw pointer, because the bus owns pubsub_ and its handlers: a shared one would form a cycle
  // that keeps the bus alive. Close ends both threads before the bus goes.
  MessageBus* self = bus.get();
  handlers.on_message = [self](const std::string& channel, std::string payload) {
    self->deliver(channel, std::move(payload));
  };
  handlers.on_connected = [self](uint64_t epoch) { self->onConnected(epoch); };
  handlers.on_receive_error = [self](const Error& err, int consecutive) {
    // The first failure of a run is worth a warning (Redis went away, or cut the connection for a
    // message over its subscriber output limit); the retries that follow are not.
    if (consecutive == 1) {
      self->log_.Warnw("redis receive message failed", err);
    } else {
      self->log_.Debugw("redis receive message failed", "error", err.text(), "attempt", consecutive);
    }
  };
  bus->pubsub_ = std::make_unique<redis::PubSub>(*bus->client_, std::move(handlers));
  // Started after pubsub_ is set, since writerLoop calls it without a check.
  bus->writer_ = std::thread([self] {
    SetThreadName("bus-subscribe");
    self->writerLoop();
  });
  return bus;
}

MessageBus::MessageBus(std::shared_ptr<redis::Client> client, BusOptions opts)
    : client_(std::move(client)), opts_(opts), log_(logging::Named("nexbus")), drops_(log_) {
  if (opts_.max_message_bytes == 0) opts_.max_message_bytes = BusOptions().max_message_bytes;
}

void MessageBus::Undecodable(const std::string& channel, size_t bytes, const std::string& want) {
  drops_.Dropped("dropped bus message", "not a " + want + " envelope", "channel", channel, "bytes", bytes);
}

MessageBus::~MessageBus() { Close(); }

void MessageBus::Close() {
  {
    std::scoped_lock lock(mu_);
    if (closing_) return;
    closing_ = true;
    wake_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  // Collected first and closed without the lock, because closing a subscription calls back into
  // remove, which takes mu_ and edits channels_.
  std::vector<std::shared_ptr<RawSubscription>> all;
  {
    std::scoped_lock lock(mu_);
    for (auto& [_, subs] : channels_) {
      all.insert(all.end(), subs.plain.begin(), subs.plain.end());
      all.insert(all.end(), subs.queue.begin(), subs.queue.end());
    }
  }
  for (auto& s : all) s->Close();  // unblocks a hand-over in progress; direct callbacks stop
  pubsub_.reset();                  // joins the pub/sub thread; no delivery after this
}

Status MessageBus::Publish(const std::string& channel, const google::protobuf::Message& envelope) {
  TOLVAR_ASSIGN_OR_RETURN(std::string payload, EncodeEnvelope(envelope));
  // OK means only that the message was encoded and handed to the client; a Redis failure reaches
  // just the debug log. The callback holds its own logger and channel copies, so it does not need
  // the bus.
  client_->Publish(channel, std::move(payload), [log = log_, channel](Status st) {
    if (!st.ok()) log.Debugw("redis write message failed", "channel", channel, "error", st.error().text());
  });
  return OK();
}

std::shared_ptr<RawSubscription> MessageBus::subscribe(const std::string& channel, size_t size, bool queue,
                                                       std::function<void(std::string)> direct) {
  auto sub = std::make_shared<RawSubscription>(channel, queue, size, weak_from_this());
  if (direct) sub->SetDirect(std::move(direct));
  std::scoped_lock lock(mu_);
  if (closing_) {
    // During shutdown the caller still gets a subscription, but with a closed queue, so reads end
    // at once instead of waiting for messages.
    sub->items().Close();
    return sub;
  }
  auto& subs = channels_[channel];
  bool first = subs.plain.empty() && subs.queue.empty();
  (queue ? subs.queue : subs.plain).push_back(sub);
  // Raised here because a later subscriber to a confirmed channel causes no Redis call that would
  // raise it.
  if (subscribed_.count(channel)) sub->ready().Raise();
  if (first) {
    dirty_.insert(channel);
    wake_.notify_all();
  }
  return sub;
}

void MessageBus::remove(RawSubscription* sub) {
  std::scoped_lock lock(mu_);
  auto it = channels_.find(sub->channel());
  if (it == channels_.end()) return;
  auto& list = sub->queue() ? it->second.queue : it->second.plain;
  std::erase_if(list, [sub](const auto& s) { return s.get() == sub; });
  if (it->second.plain.empty() && it->second.queue.empty()) {
    channels_.erase(it);
    dirty_.insert(sub->channel());
    wake_.notify_all();
  }
}

void MessageBus::onConnected(uint64_t epoch) {
  if (epoch > 1) log_.Infow("redis pub/sub connection restored", "connection", epoch);
  std::scoped_lock lock(mu_);
  epoch_ = epoch;
  // With this set empty, each wanted channel looks inactive and the writer subscribes it again on
  // the new connection.
  subscribed_.clear();
  for (auto& [channel, _] : channels_) dirty_.insert(channel);
  wake_.notify_all();
}

void MessageBus::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !dirty_.empty(); });
    if (closing_) return;
    std::vector<std::string> subscribe, unsubscribe;
    for (const auto& ch : dirty_) {
      // Compares states rather than replaying changes: a channel dropped and taken again before
      // this pass is both wanted and active, so no call is made.
      bool wanted = channels_.count(ch) > 0;
      bool active = subscribed_.count(ch) > 0;
      if (wanted && !active) subscribe.push_back(ch);
      if (!wanted && active) unsubscribe.push_back(ch);
    }
    // Cleared before apply releases the lock, so channels marked during a Redis call are kept for
    // the next pass.
    dirty_.clear();
    bool failed = false;
    auto apply = [&](std::vector<std::string>& batch, bool sub) {
      if (batch.empty()) return;
      // The call may take up to 5 s, and deliver, onConnected and subscribe all need mu_
      // meanwhile.
      lock.unlock();
      auto r = sub ? pubsub_->Subscribe(batch, kSubscribeTimeout) : pubsub_->Unsubscribe(batch, kSubscribeTimeout);
      lock.lock();
      // A confirmation from connection 3 that arrives when epoch_ is already 4 is put back as
      // dirty, and the next pass decides afresh what is needed.
      if (!r.ok() || *r != epoch_) {
        failed = true;
        dirty_.insert(batch.begin(), batch.end());
        log_.Debugw("redis subscription reconciliation failed", "error",
                    r.ok() ? std::string("connection replaced") : r.error().text());
        return;
      }
      for (const auto& ch : batch) {
        if (sub) {
          subscribed_.insert(ch);
          auto it = channels_.find(ch);
          // The last subscriber left during the call. remove marked the channel dirty again, so
          // the next pass unsubscribes it.
          if (it == channels_.end()) continue;
          for (auto& s : it->second.plain) s->ready().Raise();
          for (auto& s : it->second.queue) s->ready().Raise();
        } else {
          subscribed_.erase(ch);
        }
      }
    };
    apply(subscribe, true);
    apply(unsubscribe, false);
    // Only closing cuts this pause short; new subscriptions wait in dirty_, so a failing Redis is
    // not called in a tight loop.
    if (failed) wake_.wait_for(lock, kReconcileRetry, [&] { return closing_; });
  }
}

void MessageBus::deliver(const std::string& channel, std::string payload) {
  if (payload.size() > opts_.max_message_bytes) {
    drops_.Dropped("dropped bus message", "message too large", "channel", channel, "bytes", payload.size(),
                   "limit", opts_.max_message_bytes);
    return;
  }
  std::vector<std::shared_ptr<RawSubscription>> targets;
  {
    std::scoped_lock lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    // The shared pointers keep the targets alive if they are removed while the hand-over runs
    // without the lock.
    targets = it->second.plain;
    auto& queue = it->second.queue;
    // Plain subscribers all get the message, queue subscribers take turns: with three of them and
    // the counter at 4, index 1 is chosen.
    if (!queue.empty()) targets.push_back(queue[it->second.next_queue++ % queue.size()]);
  }
  // Outside the bus lock so that closing a subscription never waits on a blocked hand-over; order
  // holds because only the pub/sub thread delivers.
  for (size_t i = 0; i < targets.size(); ++i) {
    // The last target receives the payload by move, so a single subscriber costs no copy.
    if (i + 1 == targets.size()) {
      targets[i]->Deliver(std::move(payload));
    } else {
      targets[i]->Deliver(payload);
    }
  }
}

}  // namespace tolvar::bus
