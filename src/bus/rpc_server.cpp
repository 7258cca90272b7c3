// Server side of the bus RPC layer. Each registered handler has a request loop and one thread per
// request being handled; claim responses are routed to the waiting request on the delivery thread. Claim waits are keyed by request id under
// a reader/writer lock; a request whose claim is not answered for this server ends silently.
#include "bus/rpc_server.h"

#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "bus/ids.h"
#include "internal/bus.pb.h"

namespace tolvar::bus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyWait = 3000ms;
// Requests handled at once per handler.
constexpr int kMaxInFlight = 1024;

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

}  // namespace

class RPCHandler : public std::enable_shared_from_this<RPCHandler> {
 public:
  RPCHandler(const ServiceDefinition& def, MethodInfo info, Topics topics, RawHandler raw,
             std::shared_ptr<MessageBus> bus, const ServerOptions& opts)
      : service_(def.name),
        server_id_(def.id),
        info_(std::move(info)),
        topics_(std::move(topics)),
        raw_(std::move(raw)),
        bus_(std::move(bus)),
        timeout_(opts.timeout),
        log_(logging::Named("nexbus").With("service", def.name, "method", info_.name)) {
    auto channel = RequestChannel(service_, info_.name, topics_);
    requests_ = info_.queue ? bus_->SubscribeQueue<::internal::Request>(channel, opts.buffer_size)
                            : bus_->Subscribe<::internal::Request>(channel, opts.buffer_size);
    // Claim responses go straight to the waiting request on the delivery thread.
    if (info_.require_claim)
      claims_ = bus_->SubscribeDirect<::internal::ClaimResponse>(
          ClaimResponseChannel(service_, info_.name, topics_),
          [this](::internal::ClaimResponse res) { routeClaim(std::move(res)); });
  }

  ~RPCHandler() {
    if (claims_) claims_->Close();  // no routing call can start after this
    requests_->Close();
  }

  void Start() {
    requests_->WaitReady(kReadyWait);
    if (claims_) claims_->WaitReady(kReadyWait);
    auto self = shared_from_this();
    request_loop_ = std::thread([self] { self->requestLoop(); });
  }

  // Done once; later callers wait for the first to finish.
  void Close(bool force) {
    if (!closing_.Set()) {
      closed_.Wait();
      return;
    }
    requests_->Close();
    if (request_loop_.joinable()) request_loop_.join();
    if (force) {
      std::unique_lock lock(waits_mu_);
      for (auto& [_, q] : waits_) q->Close();
    } else {
      std::unique_lock lock(inflight_mu_);
      inflight_cv_.wait(lock, [&] { return inflight_ == 0; });
    }
    if (claims_) claims_->Close();
    closed_.Raise();
  }

  // Waits for requests in flight (used when the server goes away).
  void WaitIdle() {
    std::unique_lock lock(inflight_mu_);
    inflight_cv_.wait(lock, [&] { return inflight_ == 0; });
  }

 private:
  void requestLoop() {
    while (auto req = requests_->Next()) {
      if (req->expiry() > 0 && req->expiry() < NowNanos()) continue;  // expired: never answered
      {
        // Threads are not free: past the cap, wait (the subscription's queue then holds the rest).
        std::unique_lock lock(inflight_mu_);
        inflight_cv_.wait(lock, [&] { return inflight_ < kMaxInFlight; });
        ++inflight_;
      }
      std::string id = req->request_id();
      try {
        std::thread([self = shared_from_this(), r = std::move(*req)]() mutable {
          self->handle(r);
          self->done();
        }).detach();
      } catch (const std::system_error& e) {
        log_.Debugw("failed to handle request", "requestID", id, "error", e.what());
        done();
      }
    }
  }

  void done() {
    std::scoped_lock lock(inflight_mu_);
    --inflight_;
    inflight_cv_.notify_all();
  }

  void routeClaim(::internal::ClaimResponse res) {
    std::shared_lock lock(waits_mu_);
    auto it = waits_.find(res.request_id());
    if (it != waits_.end()) it->second->TryPush(std::move(res));
  }

  // True when this server was chosen before the request expired.
  bool claim(const ::internal::Request& req, float affinity, Clock::time_point deadline) {
    auto wait = std::make_shared<BoundedQueue<::internal::ClaimResponse>>(1);
    {
      std::unique_lock lock(waits_mu_);
      if (closing_.IsSet() && claims_->closed()) return false;
      waits_[req.request_id()] = wait;
    }
    ::internal::ClaimRequest claim;
    claim.set_request_id(req.request_id());
    claim.set_server_id(server_id_);
    claim.set_affinity(affinity);
    bool chosen = false;
    if (bus_->Publish(ClaimChannel(service_, req.client_id()), claim).ok()) {
      auto res = wait->PopUntil(deadline);
      chosen = res && res->server_id() == server_id_;
    }
    std::unique_lock lock(waits_mu_);
    waits_.erase(req.request_id());
    return chosen;
  }

  void handle(const ::internal::Request& req) {
    Context ctx;
    ctx.client_id = req.client_id();
    ctx.sent_at = req.sent_at();
    ctx.incoming_metadata.insert(req.metadata().begin(), req.metadata().end());
    ctx.deadline = req.expiry() > 0 ? FromNanos(req.expiry()) : std::chrono::system_clock::now() + timeout_;
    auto deadline = SteadyDeadline(*ctx.deadline);

    ::internal::Response res;
    res.set_request_id(req.request_id());
    res.set_server_id(server_id_);
    auto msg = raw_.new_request();
    if (!msg->ParseFromString(req.raw_request())) {
      res.set_error("proto: cannot parse invalid wire-format data");
      res.set_code(std::string(code::kMalformedRequest));
      respond(req, res);
      return;
    }
    if (info_.require_claim) {
      float affinity = raw_.affinity ? raw_.affinity(ctx, *msg) : 1.0f;
      if (affinity < 0) return;
      if (!claim(req, affinity, deadline)) return;
    }
    auto result = raw_.handle(ctx, *msg);
    if (!result.ok()) {
      res.set_error(result.error().text());
      std::string_view code = result.error().code();
      res.set_code(std::string(code.empty() ? code::kUnknown : code));
    } else if (!(*result)->SerializeToString(res.mutable_raw_response())) {
      res.clear_raw_response();
      res.set_error(fmt::format("could not serialize {}", (*result)->GetDescriptor()->full_name()));
      res.set_code(std::string(code::kMalformedResult));
    }
    respond(req, res);
  }

  void respond(const ::internal::Request& req, ::internal::Response& res) {
    res.set_sent_at(NowNanos());
    auto st = bus_->Publish(ResponseChannel(service_, req.client_id()), res);
    if (!st.ok()) log_.Debugw("failed to handle request", "requestID", req.request_id(), "error", st.error().text());
  }

  const std::string service_;
  const std::string server_id_;
  const MethodInfo info_;
  const Topics topics_;
  RawHandler raw_;
  std::shared_ptr<MessageBus> bus_;
  std::chrono::milliseconds timeout_;
  logging::Logger log_;
  std::unique_ptr<Subscription<::internal::Request>> requests_;
  std::unique_ptr<Subscription<::internal::ClaimResponse>> claims_;
  std::thread request_loop_;
  std::shared_mutex waits_mu_;
  std::map<std::string, std::shared_ptr<BoundedQueue<::internal::ClaimResponse>>> waits_;
  std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;
  int inflight_ = 0;
  OnceFlag closing_;
  Latch closed_;
};

std::shared_ptr<RPCServer> RPCServer::New(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ServerOptions opts) {
  return std::shared_ptr<RPCServer>(new RPCServer(std::move(def), std::move(bus), std::move(opts)));
}

RPCServer::RPCServer(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ServerOptions opts)
    : def_(std::move(def)), bus_(std::move(bus)), opts_(std::move(opts)) {
  if (!opts_.server_id.empty()) def_.id = opts_.server_id;
  if (def_.id.empty()) def_.id = NewServerID();
  if (opts_.buffer_size == 0) opts_.buffer_size = 100;
  if (opts_.timeout.count() <= 0) opts_.timeout = 3000ms;
}

RPCServer::~RPCServer() {
  Close(true);
  for (auto& [_, h] : handlers_) h->WaitIdle();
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
    h = std::make_shared<RPCHandler>(def_, *info, topics, std::move(handler), bus_, opts_);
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
  std::vector<std::thread> closers;
  for (auto& h : all) closers.emplace_back([h, force] { h->Close(force); });
  for (auto& t : closers) t.join();
}

}  // namespace tolvar::bus
