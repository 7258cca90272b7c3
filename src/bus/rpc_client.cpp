// Client side of the bus RPC layer: time-outs, server selection and the dispatcher. Each request
// has an inbox (claims up to the buffer size, one response) registered under its id for the
// request's whole life; envelopes for unknown ids are dropped.
#include "bus/rpc_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "bus/ids.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultTimeout = 3000ms;
constexpr auto kShortCircuit = 200ms;
constexpr auto kReadyWait = 3000ms;

// Wall-clock time, because `sent_at` and `expiry` are read by other processes. Local waits use the
// steady Clock instead, so a clock adjustment cannot stretch or cut them.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An error that arrives without a code is given kUnknown, so callers can still branch on the code.
Error ResponseError(const ::internal::Response& res) {
  return Error(res.error(), res.code().empty() ? code::kUnknown : std::string_view(res.code()));
}

}  // namespace

// Meeting point of one waiting request and the delivery thread. `mu` guards the claims, the
// response and `closed`; each change notifies `cv` while holding it.
struct RPCClient::Inbox {
  explicit Inbox(size_t claim_capacity) : claim_capacity(claim_capacity) {}

  void PushClaim(::internal::ClaimRequest claim) {
    std::scoped_lock lock(mu);
    // Claims beyond the capacity are dropped, not queued: with a capacity of 1, a second claim is
    // lost until the first has been taken out.
    if (closed || claims.size() >= claim_capacity) return;
    claims.push_back(std::move(claim));
    cv.notify_all();
  }
  void PushResponse(::internal::Response res) {
    std::scoped_lock lock(mu);
    // The first response wins; a later one is dropped unless the waiting side has reset the slot
    // in between.
    if (closed || response) return;
    response = std::move(res);
    cv.notify_all();
  }
  void Close() {
    std::scoped_lock lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Waits until something arrived, the inbox closed, the context was canceled or `until` passed
  // (a cancellation wakes the wait through the request's LatchWatch).
  void Wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Clock::time_point until) {
    // Unread claims or a response keep this true, so a caller that loops must consume them first
    // or the next Wait returns at once.
    auto ready = [&] { return closed || !claims.empty() || response.has_value() || ctx.Canceled(); };
    cv.wait_until(lock, until, ready);
  }

  std::mutex mu;
  std::condition_variable cv;
  const size_t claim_capacity;
  std::deque<::internal::ClaimRequest> claims;
  std::optional<::internal::Response> response;
  bool closed = false;
};

Result<std::shared_ptr<RPCClient>> RPCClient::New(ServiceDefinition def, std::shared_ptr<MessageBus> bus,
                                                  ClientOptions opts) {
  std::shared_ptr<RPCClient> c(new RPCClient(std::move(def), std::move(bus), std::move(opts)));
  // Replies sent before the subscriptions are live would be missed, hence the waits. Their outcome
  // is not checked, and New goes on to return the client either way.
  c->responses_->WaitReady(kReadyWait);
  c->claims_->WaitReady(kReadyWait);
  return c;
}

RPCClient::RPCClient(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ClientOptions opts)
    : def_(std::move(def)), bus_(std::move(bus)), opts_(std::move(opts)) {
  // The id is settled before subscribing because both channel names contain it. `client_id` from
  // the options beats the id in the definition, and a new one is made only if both are empty.
  if (!opts_.client_id.empty()) def_.id = opts_.client_id;
  if (def_.id.empty()) def_.id = NewClientID();
  if (opts_.buffer_size == 0) opts_.buffer_size = 100;
  if (opts_.selection_timeout.count() <= 0) opts_.selection_timeout = 1000ms;
  // The dispatcher: replies are routed to the waiting request on the delivery thread itself.
  responses_ = bus_->SubscribeDirect<::internal::Response>(
      ResponseChannel(def_.name, def_.id), [this](::internal::Response res) { route(std::move(res)); });
  claims_ = bus_->SubscribeDirect<::internal::ClaimRequest>(
      ClaimChannel(def_.name, def_.id), [this](::internal::ClaimRequest claim) { route(std::move(claim)); });
}

RPCClient::~RPCClient() { Close(); }

void RPCClient::Close() {
  // Set before the inboxes are walked: a request that registers too late for the loop below finds
  // the flag in its second `closed_` check.
  closed_ = true;
  responses_->Close();  // waits for a routing call in progress
  claims_->Close();
  // A shared lock is enough, as the map itself is not changed and each inbox has its own mutex.
  std::shared_lock lock(mu_);
  for (auto& [_, inbox] : inboxes_) inbox->Close();
}

// Lock order is `mu_` first, then the inbox mutex inside the push. Code holding an inbox mutex
// must therefore not take `mu_`.
void RPCClient::route(::internal::Response res) {
  std::shared_lock lock(mu_);
  auto it = inboxes_.find(res.request_id());
  if (it != inboxes_.end()) it->second->PushResponse(std::move(res));
}

void RPCClient::route(::internal::ClaimRequest claim) {
  std::shared_lock lock(mu_);
  auto it = inboxes_.find(claim.request_id());
  if (it != inboxes_.end()) it->second->PushClaim(std::move(claim));
}

namespace {

// Chooses a server among the claims of one request (see SelectionOptions).
Result<std::string> SelectServer(std::unique_lock<std::mutex>& lock, const Context& ctx,
                                 Clock::time_point request_deadline, const SelectionOptions& sel,
                                 std::function<void(std::unique_lock<std::mutex>&, Clock::time_point)> wait,
                                 std::deque<::internal::ClaimRequest>& claims,
                                 std::optional<::internal::Response>& response, const bool& closed,
                                 std::optional<::internal::Response>& kept) {
  // The window never outlasts the request: with a 1000 ms affinity time-out and 600 ms left, it
  // ends after 600 ms.
  auto window_end = std::min(Clock::now() + sel.affinity_timeout, request_deadline);
  float best = 0;
  std::string best_server;
  int received = 0;
  bool passed_any = false;
  std::optional<Error> remembered;
  for (;;) {
    wait(lock, window_end);
    if (ctx.Canceled()) return ErrRequestCanceled;
    if (closed) return ErrClientClosed;
    // A response may come before any choice is made. An error is remembered as the fallback
    // result, a success is handed back through `kept`. The slot is emptied because a filled one
    // would end every following wait immediately.
    if (response) {
      if (!response->error().empty()) {
        remembered = ResponseError(*response);
      } else {
        kept = std::move(response);
      }
      response.reset();
    }
    while (!claims.empty()) {
      auto claim = std::move(claims.front());
      claims.pop_front();
      // Counted before the filters, so the final error also reports claims that were turned down.
      ++received;
      if (sel.minimum_affinity > 0 && claim.affinity() < sel.minimum_affinity) continue;
      if (sel.accept_first_available || (sel.maximum_affinity > 0 && claim.affinity() >= sel.maximum_affinity))
        return claim.server_id();
      // Strictly greater, so on a tie the earlier claim stays. As `best` starts at 0, a claim with
      // affinity 0 is not picked here.
      if (claim.affinity() > best) {
        best = claim.affinity();
        best_server = claim.server_id();
      }
      // Only the first claim that passes the filters shortens the window, and it can't lengthen
      // it. With a 1000 ms window and a 200 ms short circuit, a claim at 100 ms moves the end to
      // 300 ms, and one at 900 ms leaves it at 1000.
      if (!passed_any) {
        passed_any = true;
        if (sel.short_circuit_timeout.count() > 0)
          window_end = std::min(window_end, Clock::now() + sel.short_circuit_timeout);
      }
    }
    // Tested after the queue is drained, so claims that arrived just as the window ended still
    // take part.
    if (Clock::now() >= window_end) break;
  }
  // A usable claim outranks a remembered error. Without either, no claims gives ErrNoResponse,
  // while three claims of affinity 0 give "received 3 responses".
  if (!best_server.empty()) return best_server;
  if (remembered) return *remembered;
  if (received == 0) return ErrNoResponse;
  return ErrNoServersAvailable(received);
}

}  // namespace

Result<std::string> RPCClient::RequestSingleRaw(const Context& ctx, std::string_view method, const Topics& topics,
                                                const google::protobuf::Message& request,
                                                const RequestOptions& opts) {
  if (closed_) return ErrClientClosed;
  const MethodInfo* info = def_.Method(method);
  if (!info) return Error(fmt::format("unknown method {}", method), code::kUnimplemented);

  // The client's time-out is cut to what the context has left, then a per-request time-out
  // replaces both, even if longer. With 500 ms on the client and 2 s left the result is 500 ms; a
  // request option of 5 s makes it 5 s. A negative result ends the call before anything is
  // published.
  std::optional<std::chrono::nanoseconds> timeout;
  if (opts_.timeout.count() > 0) timeout = opts_.timeout;
  if (auto left = ctx.Remaining(); left && (!timeout || *left < *timeout)) timeout = *left;
  if (opts.timeout) timeout = *opts.timeout;
  if (!timeout || timeout->count() == 0) timeout = kDefaultTimeout;
  if (timeout->count() < 0) return ErrRequestTimedOut;

  SelectionOptions sel;
  sel.affinity_timeout = opts_.selection_timeout;
  if (info->affinity_enabled) {
    sel.short_circuit_timeout = kShortCircuit;
  } else {
    sel.accept_first_available = true;
  }
  // Replaces the whole set without merging: `affinity_timeout` must be filled in by the caller, or
  // its 0 ends the window at once.
  if (opts.selection) sel = *opts.selection;

  ::internal::Request req;
  if (!request.SerializeToString(req.mutable_raw_request()))
    return Error(fmt::format("could not serialize {}", request.GetDescriptor()->full_name()), code::kMalformedRequest);
  int64_t now = NowNanos();
  req.set_request_id(NewRequestID());
  req.set_client_id(def_.id);
  req.set_sent_at(now);
  req.set_expiry(now + timeout->count());
  req.set_multi(false);
  req.mutable_metadata()->insert(ctx.metadata.begin(), ctx.metadata.end());
  // The same time-out as `expiry`, measured on the steady clock for the local waits.
  auto deadline = Clock::now() + *timeout;

  auto inbox = std::make_shared<Inbox>(info->require_claim ? opts_.buffer_size : 1);
  {
    // Registered before publishing, since a reply that found no inbox would be dropped.
    std::unique_lock lock(mu_);
    inboxes_[req.request_id()] = inbox;
  }
  // Removes the inbox on every return path. The reference to the id stays valid because `req` is
  // declared earlier and so outlives this guard.
  struct Unregister {
    RPCClient* c;
    const std::string& id;
    ~Unregister() {
      std::unique_lock lock(c->mu_);
      c->inboxes_.erase(id);
    }
  } unregister{this, req.request_id()};
  if (closed_) return ErrClientClosed;

  if (auto st = bus_->Publish(RequestChannel(def_.name, method, topics), req); !st.ok())
    return Error(st.error().text(), code::kInternal);

  std::optional<LatchWatch> cancel_watch;
  // Taking the mutex before notifying closes the gap between the waiter's check of its condition
  // and its going to sleep, where a bare notify would be lost.
  if (ctx.cancel) cancel_watch.emplace(*ctx.cancel, [inbox] {
    std::scoped_lock l(inbox->mu);
    inbox->cv.notify_all();
  });
  // Declared last so that it is released first on return. The guard above takes `mu_`, and doing
  // that with the inbox mutex held could deadlock with a routing call that holds `mu_` and waits
  // for the inbox.
  std::unique_lock lock(inbox->mu);
  auto wait = [&](std::unique_lock<std::mutex>& l, Clock::time_point until) { inbox->Wait(l, ctx, until); };
  if (info->require_claim) {
    std::optional<::internal::Response> kept;
    auto server = SelectServer(lock, ctx, deadline, sel, wait, inbox->claims, inbox->response,
                               inbox->closed, kept);
    if (!server.ok()) return server.error();
    // Puts back a success that came during selection, so the loop below returns it without
    // waiting; a response already in the slot takes precedence.
    if (kept && !inbox->response) inbox->response = std::move(kept);
    ::internal::ClaimResponse choice;
    choice.set_request_id(req.request_id());
    choice.set_server_id(*server);
    // Released while publishing so that the delivery thread can still push into the inbox.
    lock.unlock();
    if (auto st = bus_->Publish(ClaimResponseChannel(def_.name, method, topics), choice); !st.ok())
      return Error(st.error().text(), code::kInternal);
    lock.lock();
  }
  for (;;) {
    // Checked ahead of cancellation, closing and the deadline, so a response that has already
    // arrived is returned even if one of those holds too.
    if (inbox->response) {
      const auto& res = *inbox->response;
      if (!res.error().empty()) return ResponseError(res);
      return res.raw_response();
    }
    if (ctx.Canceled()) return ErrRequestCanceled;
    if (inbox->closed) return ErrClientClosed;
    if (Clock::now() >= deadline) return ErrRequestTimedOut;
    // Left in place, they would keep Wait's condition true and turn this loop into a busy spin
    // until the deadline.
    inbox->claims.clear();  // late claims no longer matter
    inbox->Wait(lock, ctx, deadline);
  }
}

}  // namespace tolvar::bus
