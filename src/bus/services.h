// Typed wrappers of the three job services on the bus. Method flags come from the schema's routing
// options. TolvarInternal is served by the service process (StartTolvar on the cluster id, claimed
// by CPU affinity; ListActiveTolvar on the empty topic, answered by every server), TolvarHandler by
// each handler process (UpdateStream and StopTolvar on its tolvar id), IOInfo by the media server.
//
//   bus::TolvarInternalServer server(impl, bus);                 // impl: TolvarInternalServerImpl
//   server.RegisterStartTolvarTopic(conf.cluster_id);
//   auto io = bus::IOInfoClient::New(bus).value();
//   io->UpdateTolvar(ctx, info);
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/empty.pb.h>

#include "bus/context.h"
#include "bus/message_bus.h"
#include "bus/rpc.h"
#include "bus/rpc_client.h"
#include "bus/rpc_server.h"
#include "orvanta/tolvar.pb.h"
#include "rpc/tolvar.pb.h"
#include "types/errors.h"

namespace tolvar::bus {

inline constexpr char kTolvarInternal[] = "TolvarInternal";
inline constexpr char kTolvarHandler[] = "TolvarHandler";
inline constexpr char kIOInfo[] = "IOInfo";

// Definitions read from the schema (id left empty: the server or client sets its own).
ServiceDefinition TolvarInternalDefinition();
ServiceDefinition TolvarHandlerDefinition();
ServiceDefinition IOInfoDefinition();

// ---- TolvarInternal ----

class TolvarInternalServerImpl {
 public:
  virtual ~TolvarInternalServerImpl() = default;
  virtual Result<orvanta::TolvarInfo> StartTolvar(const Context& ctx, const rpc::StartTolvarRequest& req) = 0;
  // Negative: do not claim.
  virtual float StartTolvarAffinity(const Context& ctx, const rpc::StartTolvarRequest& req) = 0;
  virtual Result<rpc::ListActiveTolvarResponse> ListActiveTolvar(const Context& ctx,
                                                                  const rpc::ListActiveTolvarRequest& req) = 0;
};

class TolvarInternalServer {
 public:
  // `impl` must outlive the server. A fresh "SRV_" id unless opts names one.
  TolvarInternalServer(TolvarInternalServerImpl& impl, std::shared_ptr<MessageBus> bus, ServerOptions opts = {});
  Status RegisterStartTolvarTopic(const std::string& topic);
  void DeregisterStartTolvarTopic(const std::string& topic);
  Status RegisterListActiveTolvarTopic(const std::string& topic);
  void DeregisterListActiveTolvarTopic(const std::string& topic);
  // Closes without force: waits for the requests in flight.
  void Shutdown() { server_->Close(false); }
  void Kill() { server_->Close(true); }
  const std::string& id() const { return server_->id(); }

 private:
  TolvarInternalServerImpl& impl_;
  std::shared_ptr<RPCServer> server_;
};

// The media server's side, for tools and tests.
class TolvarInternalClient {
 public:
  static Result<std::unique_ptr<TolvarInternalClient>> New(std::shared_ptr<MessageBus> bus, ClientOptions opts = {});
  Result<orvanta::TolvarInfo> StartTolvar(const Context& ctx, const std::string& topic,
                                          const rpc::StartTolvarRequest& req, const RequestOptions& opts = {});
  const std::string& id() const { return client_->id(); }

 private:
  std::shared_ptr<RPCClient> client_;
};

// ---- TolvarHandler ----

class TolvarHandlerServerImpl {
 public:
  virtual ~TolvarHandlerServerImpl() = default;
  virtual Result<orvanta::TolvarInfo> UpdateStream(const Context& ctx, const orvanta::UpdateStreamRequest& req) = 0;
  virtual Result<orvanta::TolvarInfo> StopTolvar(const Context& ctx, const orvanta::StopTolvarRequest& req) = 0;
};

class TolvarHandlerServer {
 public:
  TolvarHandlerServer(TolvarHandlerServerImpl& impl, std::shared_ptr<MessageBus> bus, ServerOptions opts = {});
  Status RegisterUpdateStreamTopic(const std::string& topic);
  void DeregisterUpdateStreamTopic(const std::string& topic);
  Status RegisterStopTolvarTopic(const std::string& topic);
  void DeregisterStopTolvarTopic(const std::string& topic);
  void Shutdown() { server_->Close(false); }
  void Kill() { server_->Close(true); }
  const std::string& id() const { return server_->id(); }

 private:
  TolvarHandlerServerImpl& impl_;
  std::shared_ptr<RPCServer> server_;
};

class TolvarHandlerClient {
 public:
  static Result<std::unique_ptr<TolvarHandlerClient>> New(std::shared_ptr<MessageBus> bus, ClientOptions opts = {});
  Result<orvanta::TolvarInfo> UpdateStream(const Context& ctx, const std::string& topic,
                                           const orvanta::UpdateStreamRequest& req, const RequestOptions& opts = {});
  Result<orvanta::TolvarInfo> StopTolvar(const Context& ctx, const std::string& topic,
                                         const orvanta::StopTolvarRequest& req, const RequestOptions& opts = {});
  const std::string& id() const { return client_->id(); }

 private:
  std::shared_ptr<RPCClient> client_;
};

// ---- IOInfo ----

class IOInfoClient {
 public:
  // A fresh "CLI_" id unless opts names one.
  static Result<std::unique_ptr<IOInfoClient>> New(std::shared_ptr<MessageBus> bus, ClientOptions opts = {});
  Result<google::protobuf::Empty> CreateTolvar(const Context& ctx, const orvanta::TolvarInfo& req,
                                               const RequestOptions& opts = {});
  Result<google::protobuf::Empty> UpdateTolvar(const Context& ctx, const orvanta::TolvarInfo& req,
                                               const RequestOptions& opts = {});
  Result<orvanta::TolvarInfo> GetTolvar(const Context& ctx, const rpc::GetTolvarRequest& req,
                                        const RequestOptions& opts = {});
  Result<orvanta::ListTolvarResponse> ListTolvar(const Context& ctx, const orvanta::ListTolvarRequest& req,
                                                 const RequestOptions& opts = {});
  Result<google::protobuf::Empty> UpdateMetrics(const Context& ctx, const rpc::UpdateMetricsRequest& req,
                                                const RequestOptions& opts = {});
  const std::string& id() const { return client_->id(); }

 private:
  std::shared_ptr<RPCClient> client_;
};

// The media server's IOInfo side, for tools and tests. Unset handlers answer "unimplemented".
struct IOInfoHandlers {
  std::function<Result<google::protobuf::Empty>(const Context&, const orvanta::TolvarInfo&)> create_tolvar;
  std::function<Result<google::protobuf::Empty>(const Context&, const orvanta::TolvarInfo&)> update_tolvar;
  std::function<Result<google::protobuf::Empty>(const Context&, const rpc::UpdateMetricsRequest&)> update_metrics;
  // Registered only when set.
  std::function<Result<orvanta::TolvarInfo>(const Context&, const rpc::GetTolvarRequest&)> get_tolvar;
};
// Registers the handlers (no topic) on a new server.
Result<std::shared_ptr<RPCServer>> NewIOInfoServer(IOInfoHandlers handlers, std::shared_ptr<MessageBus> bus,
                                                   ServerOptions opts = {});

}  // namespace tolvar::bus
