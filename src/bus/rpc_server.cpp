// Server side of the bus RPC layer. Each registered handler has one request loop (a named, joined
// thread) and a bounded worker pool. The loop only decodes, claims and dispatches, so it never
// waits on a client: a pending claim is an entry in a map, ended by the client's ClaimResponse
// (routed on the bus's delivery thread) or by the claim window, which the loop's own wait for the
// next request times. A request whose claim is not answered for this server ends silently.
#include "bus/rpc_server.h"

#include <condition_variable>
#include <thread>

#include "bus/ids.h"
#include "internal/bus.pb.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyWait = 3000ms;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point FromNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

Clock::time_point SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  return Clock::now() + (deadline - std::chrono::system_clock::now());
}

const Error ErrServerBusy{"server is busy", code::kResourceExhausted};

// What a server whose workers are all taken bids of its affinity: far below any free server's bid,
// and still above 0, so that it is chosen only when every claimant is as full.
constexpr float kSaturatedBid = 1e-3f;

}  // namespace

class RPCHandler : public std::enable_shared_from_this<RPCHandler> {
 public:
  RPCHandler(const ServiceDefinition& def, MethodInfo info, Topics topics, RawHandler raw,
             std::shared_ptr<MessageBus> bus, const ServerOptions& opts, std::shared_ptr<WorkerPool> pool)
      : service_(def.name),
        server_id_(def.id),
        info_(std::move(info)),
        topics_(std::move(topics)),
        raw_(std::move(raw)),
        bus_(std::move(bus)),
        opts_(opts),
        pool_(std::move(pool)),
        log_(logging::Named("nexbus").With("service", def.name, "method", info_.name)),
        drops_(log_) {
    auto channel = RequestChannel(service_, info_.name, topics_);
    requests_ = info_.queue ? bus_->SubscribeQueue<::internal::Request>(channel, opts.buffer_size)
                            : bus_->Subscribe<::internal::Request>(channel, opts.buffer_size);
    // Claim responses go straight to the pending claim on the delivery thread.
    if (info_.require_claim)
      claims_ = bus_->SubscribeDirect<::internal::ClaimResponse>(
          ClaimResponseChannel(service_, info_.name, topics_),
          [this](::internal::ClaimResponse res) { routeClaim(std::move(res)); });
  }

  ~RPCHandler() { Close(true); }

  void Start() {
    requests_->WaitReady(kReadyWait);
    if (claims_) claims_->WaitReady(kReadyWait);
    loop_ = std::thread([this] {
      SetThreadName("rpc:" + info_.name);
      requestLoop();
    });
  }

  // Done once; later callers wait for the first to finish. Without force, waits until every
  // pending claim is chosen or has timed out and every request handed to the workers has ended.
  void Close(bool force) {
    if (!closing_.Set()) {
      closed_.Wait();
      return;
    }
    if (force) killed_.Set();
    requests_->Close();
    if (loop_.joinable()) loop_.join();
    {
      std::unique_lock lock(mu_);
      if (force) {
        pending_.clear();
        pending_bytes_ = 0;
      } else {
        for (;;) {
          expireLocked(Clock::now());
          if (pending_.empty() && inflight_ == 0) break;
          changed_.wait_until(lock, nextExpiryLocked());
        }
      }
    }
    if (claims_) claims_->Close();  // no routing call runs after this
    closed_.Raise();
  }

  // Waits until no request handed to the workers is still running.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inflight_ == 0; });
  }

 private:
  // A decoded request waiting for the client's choice, then for a worker.
  struct Work {
    ::internal::Request req;
    std::unique_ptr<google::protobuf::Message> msg;
    Context ctx;
    Clock::time_point expiry;       // the request's own deadline
    Clock::time_point claim_until;  // end of the claim window
    uint64_t seq = 0;
  };

  void requestLoop() {
    for (;;) {
      Clock::time_point wake;
      {
        std::scoped_lock lock(mu_);
        expireLocked(Clock::now());
        wake = nextExpiryLocked();
      }
      auto req = requests_->Next(wake);
      if (!req) {
        if (requests_->closed()) return;
        continue;  // a claim window closed
      }
      accept(std::move(*req));
    }
  }

  void accept(::internal::Request req) {
    if (req.expiry() > 0 && req.expiry() < NowNanos()) return;  // expired: never answered
    auto work = std::make_unique<Work>();
    work->ctx.client_id = req.client_id();
    work->ctx.sent_at = req.sent_at();
    work->ctx.incoming_metadata.insert(req.metadata().begin(), req.metadata().end());
    work->ctx.deadline = req.expiry() > 0 ? FromNanos(req.expiry()) : std::chrono::system_clock::now() + opts_.timeout;
    work->expiry = SteadyDeadline(*work->ctx.deadline);
    work->msg = raw_.new_request();
    if (!work->msg->ParseFromString(req.raw_request())) {
      ::internal::Response res;
      res.set_request_id(req.request_id());
      res.set_server_id(server_id_);
      res.set_error("proto: cannot parse invalid wire-format data");
      res.set_code(std::string(code::kMalformedRequest));
      respond(req, res);
      return;
    }
    work->req = std::move(req);
    if (!info_.require_claim) {
      dispatch(std::move(work), false);
      return;
    }
    float affinity = raw_.affinity ? raw_.affinity(work->ctx, *work->msg) : 1.0f;
    if (affinity < 0) return;
    // Where servers compete for a request, one that could only queue it behind requests it already
    // runs leaves it to one that can start it at once: otherwise the busiest server, which affinity
    // prefers, keeps winning requests until its queue overflows and they are refused as busy.
    if (info_.affinity_enabled && saturated()) affinity *= kSaturatedBid;
    work->claim_until = std::min(work->expiry, Clock::now() + opts_.claim_timeout);
    ::internal::ClaimRequest claim;
    claim.set_request_id(work->req.request_id());
    claim.set_server_id(server_id_);
    claim.set_affinity(affinity);
    const std::string client_id = work->req.client_id();
    const std::string id = work->req.request_id();
    {
      // Registered before the claim goes out, so that the quickest choice finds it.
      std::scoped_lock lock(mu_);
      if (pending_.count(id)) return;  // a duplicate of a request already claimed
      size_t bytes = work->req.ByteSizeLong();
      while (!pending_.empty() &&
             (pending_.size() >= opts_.max_pending_claims || pending_bytes_ + bytes > opts_.max_pending_bytes)) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                       [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
        drops_.Dropped("dropped bus request", "too many pending claims", "requestID", oldest->first);
        eraseLocked(oldest);
      }
      work->seq = ++seq_;
      pending_bytes_ += bytes;
      pending_.emplace(id, std::move(work));
    }
    if (!bus_->Publish(ClaimChannel(service_, client_id), claim).ok()) {
      std::scoped_lock lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) eraseLocked(it);
    }
  }

  // Delivery thread: must not block.
  void routeClaim(::internal::ClaimResponse res) {
    std::unique_ptr<Work> work;
    {
      std::scoped_lock lock(mu_);
      auto it = pending_.find(res.request_id());
      if (it == pending_.end()) return;  // unknown, timed out, or already chosen
      work = std::move(it->second);
      eraseLocked(it);
    }
    if (work->claim_until <= Clock::now()) return;  // too late, even if the loop has not expired it yet
    if (res.server_id() != server_id_) return;  // another server was chosen
    dispatch(std::move(work), true);
  }

  // Hands the request to a worker. A chosen request that finds no room is told so at once (its
  // client is waiting for this server); a claim-free one is dropped.
  void dispatch(std::unique_ptr<Work> work, bool chosen) {
    {
      std::scoped_lock lock(mu_);
      ++inflight_;
    }
    auto shared = std::shared_ptr<Work>(std::move(work));
    bool queued = pool_->TrySubmit([self = shared_from_this(), shared] {
      self->handle(*shared);
      self->done();
    });
    if (queued) return;
    done();
    drops_.Dropped("dropped bus request", "workers busy", "requestID", shared->req.request_id());
    if (chosen) {
      ::internal::Response res;
      res.set_request_id(shared->req.request_id());
      res.set_server_id(server_id_);
      res.set_error(ErrServerBusy.text());
      res.set_code(std::string(ErrServerBusy.code()));
      respond(shared->req, res);
    }
  }

  // Every worker is taken by a chosen request (running or waiting for one).
  bool saturated() {
    std::scoped_lock lock(mu_);
    return inflight_ >= static_cast<int>(opts_.workers);
  }

  void done() {
    std::scoped_lock lock(mu_);
    --inflight_;
    changed_.notify_all();
  }

  void handle(const Work& work) {
    if (Clock::now() >= work.expiry) return;  // waited for a worker past the client's time-out
    if (killed_.IsSet()) return;              // closed with force while it waited
    ::internal::Response res;
    res.set_request_id(work.req.request_id());
    res.set_server_id(server_id_);
    auto result = raw_.handle(work.ctx, *work.msg);
    if (!result.ok()) {
      res.set_error(result.error().text());
      std::string_view code = result.error().code();
      res.set_code(std::string(code.empty() ? code::kUnknown : code));
    } else if (!(*result)->SerializeToString(res.mutable_raw_response())) {
      res.clear_raw_response();
      res.set_error(fmt::format("could not serialize {}", (*result)->GetDescriptor()->full_name()));
      res.set_code(std::string(code::kMalformedResult));
    }
    respond(work.req, res);
  }

  void respond(const ::internal::Request& req, ::internal::Response& res) {
    res.set_sent_at(NowNanos());
    auto st = bus_->Publish(ResponseChannel(service_, req.client_id()), res);
    if (!st.ok()) log_.Debugw("failed to handle request", "requestID", req.request_id(), "error", st.error().text());
  }

  using PendingMap = std::unordered_map<std::string, std::unique_ptr<Work>>;

  void eraseLocked(PendingMap::iterator it) {
    if (it->second) pending_bytes_ -= std::min(pending_bytes_, it->second->req.ByteSizeLong());
    pending_.erase(it);
    changed_.notify_all();
  }

  void expireLocked(Clock::time_point now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto next = std::next(it);
      if (it->second->claim_until <= now) eraseLocked(it);
      it = next;
    }
  }

  Clock::time_point nextExpiryLocked() const {
    auto next = Clock::time_point::max();
    for (const auto& [_, w] : pending_) next = std::min(next, w->claim_until);
    return next;
  }

  const std::string service_;
  const std::string server_id_;
  const MethodInfo info_;
  const Topics topics_;
  RawHandler raw_;
  std::shared_ptr<MessageBus> bus_;
  const ServerOptions opts_;
  std::shared_ptr<WorkerPool> pool_;
  logging::Logger log_;
  DropLog drops_;
  std::unique_ptr<Subscription<::internal::Request>> requests_;
  std::unique_ptr<Subscription<::internal::ClaimResponse>> claims_;
  std::thread loop_;
  std::mutex mu_;  // guards pending_, pending_bytes_, seq_ and inflight_
  std::condition_variable changed_;
  PendingMap pending_;
  size_t pending_bytes_ = 0;
  uint64_t seq_ = 0;
  int inflight_ = 0;
  OnceFlag closing_;
  OnceFlag killed_;
  Latch closed_;
};

std::shared_ptr<RPCServer> RPCServer::New(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ServerOptions opts) {
  return std::shared_ptr<RPCServer>(new RPCServer(std::move(def), std::move(bus), std::move(opts)));
}

RPCServer::RPCServer(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ServerOptions opts)
    : def_(std::move(def)), bus_(std::move(bus)), opts_(std::move(opts)) {
  ServerOptions defaults;
  if (!opts_.server_id.empty()) def_.id = opts_.server_id;
  if (def_.id.empty()) def_.id = NewServerID();
  if (opts_.buffer_size == 0) opts_.buffer_size = defaults.buffer_size;
  if (opts_.timeout.count() <= 0) opts_.timeout = defaults.timeout;
  if (opts_.claim_timeout.count() <= 0) opts_.claim_timeout = defaults.claim_timeout;
  if (opts_.workers == 0) opts_.workers = defaults.workers;
  if (opts_.queue_size == 0) opts_.queue_size = defaults.queue_size;
  if (opts_.max_pending_claims == 0) opts_.max_pending_claims = defaults.max_pending_claims;
  if (opts_.max_pending_bytes == 0) opts_.max_pending_bytes = defaults.max_pending_bytes;
}

RPCServer::~RPCServer() {
  Close(true);
  for (auto& [_, h] : handlers_) h->WaitIdle();
  handlers_.clear();
  for (auto& [_, pool] : pools_) pool->Close();
}

Status RPCServer::RegisterRawHandler(std::string_view method, const Topics& topics, RawHandler handler) {
  const MethodInfo* info = def_.Method(method);
  if (!info) return Error(fmt::format("unknown method {}", method), code::kInvalidArgument);
  std::string key = HandlerKey(method, topics);
  std::shared_ptr<RPCHandler> h;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return ErrServerClosed;
    if (handlers_.count(key)) return ErrHandlerExists;
    auto& pool = pools_[key];
    if (!pool) pool = std::make_shared<WorkerPool>("rpc:" + info->name, opts_.workers, opts_.queue_size);
    h = std::make_shared<RPCHandler>(def_, *info, topics, std::move(handler), bus_, opts_, pool);
    handlers_[key] = h;
  }
  h->Start();
  return OK();
}

void RPCServer::DeregisterHandler(std::string_view method, const Topics& topics) {
  std::shared_ptr<RPCHandler> h;
  {
    std::scoped_lock lock(mu_);
    auto it = handlers_.find(HandlerKey(method, topics));
    if (it == handlers_.end()) return;
    h = it->second;
    handlers_.erase(it);
  }
  h->Close(true);
}

void RPCServer::Close(bool force) {
  std::vector<std::shared_ptr<RPCHandler>> all;
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    for (auto& [_, h] : handlers_) all.push_back(h);
  }
  if (all.size() == 1) {
    all.front()->Close(force);
    return;
  }
  TaskRunner closers("rpc-close");
  for (auto& h : all) {
    if (!closers.Spawn("rpc-close", [h, force] { h->Close(force); })) h->Close(force);
  }
  closers.Wait();
}

}  // namespace tolvar::bus
