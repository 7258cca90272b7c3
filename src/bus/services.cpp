// Service definitions from the schema descriptors and the typed wrappers over the RPC layer. Each
// topic-register call wraps its single topic in a one-element topic list.
#include "bus/services.h"

#include "protocol/services.h"

namespace tolvar::bus {
namespace {

// Turns protobuf service descriptors into bus service definitions and puts typed calls on top of
// the generic RPC server and client. On the serving side, a register call ties a method name and
// topic to a lambda that forwards the decoded request to the impl object. On the calling side, a
// method passes its request through Call, which asks the client for a single typed response. Both
// sides build their definition from the same descriptor, so they agree on claims, affinity and
// queueing. Method names are plain strings here, and a name must read the same in the register,
// deregister and client calls.
ServiceDefinition FromDescriptor(const google::protobuf::ServiceDescriptor* service) {
  ServiceDefinition def;
  def.name = service->name();
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& m = *service->method(i);
    // The flags come from the routing options in the schema, so changing how a method is routed
    // means editing the schema, not this code.
    auto r = protocol::RoutingOf(m);
    // The initialiser is positional: name, affinity, multi, claim, queue. Several of these are
    // plain flags, so a swapped pair could still compile and would silently change how requests
    // are routed.
    def.AddMethod({m.name(), r.affinity_enabled, r.multi, r.require_claim, r.queue});
  }
  return def;
}

// Res appears only in the return type and cannot be deduced, so callers name it. The request
// travels as the protobuf base class, which lets one helper serve every request type.
template <typename Res>
Result<Res> Call(RPCClient& client, const Context& ctx, std::string_view method, const Topics& topics,
                 const google::protobuf::Message& req, const RequestOptions& opts) {
  return client.RequestSingle<Res>(ctx, method, topics, req, opts);
}

// Built as an ordinary error value, so a handler can return it and the caller gets an answer with
// the unimplemented code.
Error Unimplemented(std::string_view method) {
  return Error(fmt::format("{} is not implemented", method), code::kUnimplemented);
}

}  // namespace

// The descriptor is read again on each call and the definition is returned by value, so a server
// or client can set its own id in it without touching another's.
ServiceDefinition TolvarInternalDefinition() { return FromDescriptor(protocol::TolvarInternalService()); }
ServiceDefinition TolvarHandlerDefinition() { return FromDescriptor(protocol::TolvarHandlerService()); }
ServiceDefinition IOInfoDefinition() { return FromDescriptor(protocol::IOInfoService()); }

// ---- TolvarInternal ----

TolvarInternalServer::TolvarInternalServer(TolvarInternalServerImpl& impl, std::shared_ptr<MessageBus> bus,
                                           ServerOptions opts)
    : impl_(impl), server_(RPCServer::New(TolvarInternalDefinition(), std::move(bus), std::move(opts))) {}

// Both lambdas capture this, so the wrapper must stay alive and at the same address while the
// handler is registered. The second one supplies the affinity, and a negative value means this
// server does not claim the request. Registering the same topic twice fails with "handler already
// exists".
Status TolvarInternalServer::RegisterStartTolvarTopic(const std::string& topic) {
  return server_->RegisterHandler<rpc::StartTolvarRequest, orvanta::TolvarInfo>(
      "StartTolvar", {topic},
      [this](const Context& ctx, const rpc::StartTolvarRequest& req) { return impl_.StartTolvar(ctx, req); },
      [this](const Context& ctx, const rpc::StartTolvarRequest& req) { return impl_.StartTolvarAffinity(ctx, req); });
}

// The handler is found by method and topic list, so the topic must equal the one registered.
// Requests already being handled still finish.
void TolvarInternalServer::DeregisterStartTolvarTopic(const std::string& topic) {
  server_->DeregisterHandler("StartTolvar", {topic});
}

// No affinity function is passed, so the type-erased handler keeps an empty one, which counts as
// affinity 1 wherever affinity is asked for.
Status TolvarInternalServer::RegisterListActiveTolvarTopic(const std::string& topic) {
  return server_->RegisterHandler<rpc::ListActiveTolvarRequest, rpc::ListActiveTolvarResponse>(
      "ListActiveTolvar", {topic}, [this](const Context& ctx, const rpc::ListActiveTolvarRequest& req) {
        return impl_.ListActiveTolvar(ctx, req);
      });
}

void TolvarInternalServer::DeregisterListActiveTolvarTopic(const std::string& topic) {
  server_->DeregisterHandler("ListActiveTolvar", {topic});
}

Result<std::unique_ptr<TolvarInternalClient>> TolvarInternalClient::New(std::shared_ptr<MessageBus> bus,
                                                                        ClientOptions opts) {
  // If the RPC client cannot be made, its error is returned from here and no wrapper is created,
  // so a wrapper obtained from New holds a client.
  TOLVAR_ASSIGN_OR_RETURN(auto client, RPCClient::New(TolvarInternalDefinition(), std::move(bus), std::move(opts)));
  auto c = std::unique_ptr<TolvarInternalClient>(new TolvarInternalClient());
  c->client_ = std::move(client);
  return c;
}

Result<orvanta::TolvarInfo> TolvarInternalClient::StartTolvar(const Context& ctx, const std::string& topic,
                                                              const rpc::StartTolvarRequest& req,
                                                              const RequestOptions& opts) {
  // The topic picks the server: it must equal the one given to RegisterStartTolvarTopic, or the
  // request reaches no handler.
  return Call<orvanta::TolvarInfo>(*client_, ctx, "StartTolvar", {topic}, req, opts);
}

// ---- TolvarHandler ----

TolvarHandlerServer::TolvarHandlerServer(TolvarHandlerServerImpl& impl, std::shared_ptr<MessageBus> bus,
                                         ServerOptions opts)
    : impl_(impl), server_(RPCServer::New(TolvarHandlerDefinition(), std::move(bus), std::move(opts))) {}

// UpdateStream and StopTolvar are registered separately even when they share a topic. If the
// second registration fails, the first stays in place until it is deregistered or the server
// closes.
Status TolvarHandlerServer::RegisterUpdateStreamTopic(const std::string& topic) {
  return server_->RegisterHandler<orvanta::UpdateStreamRequest, orvanta::TolvarInfo>(
      "UpdateStream", {topic},
      [this](const Context& ctx, const orvanta::UpdateStreamRequest& req) { return impl_.UpdateStream(ctx, req); });
}

// Leaves StopTolvar on the same topic served; withdrawing a topic completely takes both deregister
// calls.
void TolvarHandlerServer::DeregisterUpdateStreamTopic(const std::string& topic) {
  server_->DeregisterHandler("UpdateStream", {topic});
}

Status TolvarHandlerServer::RegisterStopTolvarTopic(const std::string& topic) {
  return server_->RegisterHandler<orvanta::StopTolvarRequest, orvanta::TolvarInfo>(
      "StopTolvar", {topic},
      [this](const Context& ctx, const orvanta::StopTolvarRequest& req) { return impl_.StopTolvar(ctx, req); });
}

void TolvarHandlerServer::DeregisterStopTolvarTopic(const std::string& topic) {
  server_->DeregisterHandler("StopTolvar", {topic});
}

Result<std::unique_ptr<TolvarHandlerClient>> TolvarHandlerClient::New(std::shared_ptr<MessageBus> bus,
                                                                      ClientOptions opts) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, RPCClient::New(TolvarHandlerDefinition(), std::move(bus), std::move(opts)));
  auto c = std::unique_ptr<TolvarHandlerClient>(new TolvarHandlerClient());
  c->client_ = std::move(client);
  return c;
}

Result<orvanta::TolvarInfo> TolvarHandlerClient::UpdateStream(const Context& ctx, const std::string& topic,
                                                              const orvanta::UpdateStreamRequest& req,
                                                              const RequestOptions& opts) {
  return Call<orvanta::TolvarInfo>(*client_, ctx, "UpdateStream", {topic}, req, opts);
}

Result<orvanta::TolvarInfo> TolvarHandlerClient::StopTolvar(const Context& ctx, const std::string& topic,
                                                            const orvanta::StopTolvarRequest& req,
                                                            const RequestOptions& opts) {
  return Call<orvanta::TolvarInfo>(*client_, ctx, "StopTolvar", {topic}, req, opts);
}

// ---- IOInfo ----

Result<std::unique_ptr<IOInfoClient>> IOInfoClient::New(std::shared_ptr<MessageBus> bus, ClientOptions opts) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, RPCClient::New(IOInfoDefinition(), std::move(bus), std::move(opts)));
  auto c = std::unique_ptr<IOInfoClient>(new IOInfoClient());
  c->client_ = std::move(client);
  return c;
}

Result<google::protobuf::Empty> IOInfoClient::CreateTolvar(const Context& ctx, const orvanta::TolvarInfo& req,
                                                           const RequestOptions& opts) {
  // The empty braces are a topic list with no entries, matching the registrations in
  // NewIOInfoServer. They are not the same as a list holding one topic, which the other two
  // services use.
  return Call<google::protobuf::Empty>(*client_, ctx, "CreateTolvar", {}, req, opts);
}

Result<google::protobuf::Empty> IOInfoClient::UpdateTolvar(const Context& ctx, const orvanta::TolvarInfo& req,
                                                           const RequestOptions& opts) {
  return Call<google::protobuf::Empty>(*client_, ctx, "UpdateTolvar", {}, req, opts);
}

Result<orvanta::TolvarInfo> IOInfoClient::GetTolvar(const Context& ctx, const rpc::GetTolvarRequest& req,
                                                    const RequestOptions& opts) {
  return Call<orvanta::TolvarInfo>(*client_, ctx, "GetTolvar", {}, req, opts);
}

Result<orvanta::ListTolvarResponse> IOInfoClient::ListTolvar(const Context& ctx, const orvanta::ListTolvarRequest& req,
                                                             const RequestOptions& opts) {
  return Call<orvanta::ListTolvarResponse>(*client_, ctx, "ListTolvar", {}, req, opts);
}

Result<google::protobuf::Empty> IOInfoClient::UpdateMetrics(const Context& ctx, const rpc::UpdateMetricsRequest& req,
                                                            const RequestOptions& opts) {
  return Call<google::protobuf::Empty>(*client_, ctx, "UpdateMetrics", {}, req, opts);
}

// Stops at the first registration that fails and returns its error; the caller then gets no
// server, even if earlier handlers were registered.
Result<std::shared_ptr<RPCServer>> NewIOInfoServer(IOInfoHandlers handlers, std::shared_ptr<MessageBus> bus,
                                                   ServerOptions opts) {
  auto server = RPCServer::New(IOInfoDefinition(), std::move(bus), std::move(opts));
  using Info = orvanta::TolvarInfo;
  using Empty = google::protobuf::Empty;
  // Copies the function into the returned lambda, because handlers is gone once this function
  // returns while requests arrive later. The name is only a view, so it must be a string literal
  // or something else that outlives the server.
  auto wrap = [](auto fn, std::string_view name) {
    return [fn, name](const Context& ctx, const auto& req) -> Result<Empty> {
      // Tested per request rather than at registration, so the method stays registered and a
      // caller gets an error back instead of silence.
      if (!fn) return Unimplemented(name);
      return fn(ctx, req);
    };
  };
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  TOLVAR_RETURN_IF_ERROR((server->RegisterHandler<Info, Empty>("CreateTolvar", {},
                                                               wrap(handlers.create_tolvar, "CreateTolvar"))));
  TOLVAR_RETURN_IF_ERROR((server->RegisterHandler<Info, Empty>("UpdateTolvar", {},
                                                               wrap(handlers.update_tolvar, "UpdateTolvar"))));
  TOLVAR_RETURN_IF_ERROR((server->RegisterHandler<rpc::UpdateMetricsRequest, Empty>(
      "UpdateMetrics", {}, wrap(handlers.update_metrics, "UpdateMetrics"))));
  // This one bypasses wrap, whose lambda returns an Empty result while GetTolvar returns a
  // TolvarInfo. When it is unset nothing is registered, so this server sends no answer to
  // GetTolvar.
  if (handlers.get_tolvar) {
    TOLVAR_RETURN_IF_ERROR((server->RegisterHandler<rpc::GetTolvarRequest, Info>("GetTolvar", {}, handlers.get_tolvar)));
  }
  return server;
}

}  // namespace tolvar::bus
