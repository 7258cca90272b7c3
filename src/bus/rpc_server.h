// Bus RPC server: registers handlers for methods on topics. Each handler's request loop decodes a
// request and, when the method requires a claim, publishes the claim and keeps the request as a
// pending claim, held by no thread, until the client's choice arrives or the claim window closes.
// Chosen (or claim-free) requests run on the handler's own bounded worker pool, which then
// publishes the response on the client's response channel. Nothing a client sends, or fails to
// send, can hold up the bus's delivery thread: pending claims and queued work are capped, and what
// does not fit is dropped with a (rate-limited) warning.
//
//   auto server = bus::RPCServer::New(def, bus);
//   server->RegisterHandler<rpc::StartTolvarRequest, orvanta::TolvarInfo>(
//       "StartTolvar", {cluster_id},
//       [&](const bus::Context& ctx, const rpc::StartTolvarRequest& req) -> Result<orvanta::TolvarInfo> {...},
//       [&](const bus::Context& ctx, const rpc::StartTolvarRequest& req) { return 1.0f; });
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "bus/channels.h"
#include "bus/context.h"
#include "bus/message_bus.h"
#include "bus/rpc.h"
#include "types/errors.h"
#include "types/tasks.h"

namespace tolvar::bus {

struct ServerOptions {
  std::string server_id;  // empty: a new "SRV_" id
  // Handling deadline of requests that carry no expiry.
  std::chrono::milliseconds timeout{3000};
  size_t buffer_size = 100;
  // How long a claim waits for the client's choice (at most until the request's expiry). A client
  // chooses within its selection window (1 s by default) and publishes at once, so a choice that
  // has not come by then is not coming.
  std::chrono::milliseconds claim_timeout{5000};
  // Per handler: requests handled at once, and chosen requests waiting for a worker.
  size_t workers = 4;
  size_t queue_size = 64;
  // Per handler: claims waiting for the client's choice; past either cap the oldest is dropped.
  size_t max_pending_claims = 1024;
  size_t max_pending_bytes = 64 * 1024 * 1024;
};

// A handler with its message types erased.
struct RawHandler {
  std::function<std::unique_ptr<google::protobuf::Message>()> new_request;
  std::function<Result<std::unique_ptr<google::protobuf::Message>>(const Context&, const google::protobuf::Message&)>
      handle;
  // Empty: affinity 1. Negative: do not claim.
  std::function<float(const Context&, const google::protobuf::Message&)> affinity;
};

class RPCHandler;

class RPCServer {
 public:
  static std::shared_ptr<RPCServer> New(ServiceDefinition def, std::shared_ptr<MessageBus> bus,
                                        ServerOptions opts = {});
  ~RPCServer();
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // Fails with "server is closed" after Close and "handler already exists" for a method and topic
  // list that already has one. Returns once Redis confirmed the subscriptions (or after a bounded
  // wait while Redis is unreachable; they are then established when it comes back).
  template <typename Req, typename Res>
  Status RegisterHandler(std::string_view method, const Topics& topics,
                         std::function<Result<Res>(const Context&, const Req&)> handler,
                         std::function<float(const Context&, const Req&)> affinity = nullptr) {
    RawHandler raw;
    raw.new_request = [] { return std::make_unique<Req>(); };
    raw.handle = [handler = std::move(handler)](const Context& ctx, const google::protobuf::Message& req)
        -> Result<std::unique_ptr<google::protobuf::Message>> {
      auto res = handler(ctx, static_cast<const Req&>(req));
      if (!res.ok()) return res.error();
      return std::unique_ptr<google::protobuf::Message>(std::make_unique<Res>(std::move(res).value()));
    };
    if (affinity) {
      raw.affinity = [affinity = std::move(affinity)](const Context& ctx, const google::protobuf::Message& req) {
        return affinity(ctx, static_cast<const Req&>(req));
      };
    }
    return RegisterRawHandler(method, topics, std::move(raw));
  }
  Status RegisterRawHandler(std::string_view method, const Topics& topics, RawHandler handler);

  // Closes that handler at once (requests being handled finish on their own; may be called from one).
  void DeregisterHandler(std::string_view method, const Topics& topics);

  // Closes every handler in parallel. Without force, waits for the requests in flight, pending
  // claims included. Must not be called from inside a handler.
  void Close(bool force);

  const std::string& id() const { return def_.id; }
  const ServiceDefinition& definition() const { return def_; }

 private:
  RPCServer(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ServerOptions opts);

  ServiceDefinition def_;
  std::shared_ptr<MessageBus> bus_;
  ServerOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<RPCHandler>> handlers_;
  // The workers of each handler key, kept (and reused) after deregistration so that a handler
  // closed from one of its own requests never has to join the thread it runs on; joined when the
  // server goes.
  std::map<std::string, std::shared_ptr<WorkerPool>> pools_;
};

}  // namespace tolvar::bus
