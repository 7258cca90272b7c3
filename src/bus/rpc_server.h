// Bus RPC server: registers handlers for methods on topics. Each request is handled on a thread of
// its own: decode, claim (when the method requires it) and wait for the client's choice until the
// request's expiry, run the handler, publish the response on the client's response channel.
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

namespace tolvar::bus {

struct ServerOptions {
  std::string server_id;  // empty: a new "SRV_" id
  // Handling deadline of requests that carry no expiry.
  std::chrono::milliseconds timeout{3000};
  size_t buffer_size = 100;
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

  // Closes that handler at once (requests being handled finish on their own).
  void DeregisterHandler(std::string_view method, const Topics& topics);

  // Closes every handler in parallel. Without force, waits for the requests in flight. Must not be
  // called from inside a handler.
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
};

}  // namespace tolvar::bus
