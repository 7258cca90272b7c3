// Bus RPC client: RequestSingle publishes a request, selects one claimant when the method requires
// a claim (highest affinity within the selection window, or the first claim for queue methods),
// publishes the choice and waits for the response. Responses and claims on the client's own
// channels are routed to the waiting request by id on the bus's delivery thread (no queue between).
//
//   auto client = bus::RPCClient::New(def, bus).value();
//   auto info = client->RequestSingle<orvanta::TolvarInfo>(ctx, "StartTolvar", {cluster_id}, request);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <google/protobuf/message.h>

#include "bus/channels.h"
#include "bus/context.h"
#include "bus/message_bus.h"
#include "bus/rpc.h"
#include "internal/bus.pb.h"
#include "types/errors.h"

namespace tolvar::bus {

struct ClientOptions {
  std::string client_id;                    // empty: a new "CLI_" id
  std::chrono::milliseconds timeout{0};     // 0: none (the caller's deadline, else 3 s)
  std::chrono::milliseconds selection_timeout{1000};
  size_t buffer_size = 100;
};

struct SelectionOptions {
  float minimum_affinity = 0;  // above 0: claims below it are ignored
  float maximum_affinity = 0;  // above 0: a claim reaching it is chosen at once
  bool accept_first_available = false;
  std::chrono::milliseconds affinity_timeout{0};       // the selection window
  std::chrono::milliseconds short_circuit_timeout{0};  // window end after the first claim
};

struct RequestOptions {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<SelectionOptions> selection;
};

class RPCClient {
 public:
  static Result<std::shared_ptr<RPCClient>> New(ServiceDefinition def, std::shared_ptr<MessageBus> bus,
                                                ClientOptions opts = {});
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // The raw response bytes of one server, or the error (text and code) it or the layer gave.
  Result<std::string> RequestSingleRaw(const Context& ctx, std::string_view method, const Topics& topics,
                                       const google::protobuf::Message& request, const RequestOptions& opts = {});

  template <typename Res>
  Result<Res> RequestSingle(const Context& ctx, std::string_view method, const Topics& topics,
                            const google::protobuf::Message& request, const RequestOptions& opts = {}) {
    TOLVAR_ASSIGN_OR_RETURN(std::string raw, RequestSingleRaw(ctx, method, topics, request, opts));
    Res res;
    if (!res.ParseFromString(raw)) return Error("proto: cannot parse invalid wire-format data", code::kMalformedResult);
    return res;
  }

  void Close();
  const std::string& id() const { return def_.id; }

 private:
  struct Inbox;
  RPCClient(ServiceDefinition def, std::shared_ptr<MessageBus> bus, ClientOptions opts);
  void route(::internal::Response res);
  void route(::internal::ClaimRequest claim);

  ServiceDefinition def_;
  std::shared_ptr<MessageBus> bus_;
  ClientOptions opts_;
  std::unique_ptr<Subscription<::internal::Response>> responses_;
  std::unique_ptr<Subscription<::internal::ClaimRequest>> claims_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Inbox>, std::less<>> inboxes_;
  std::atomic<bool> closed_{false};
};

}  // namespace tolvar::bus
