// The top level of a handler process: it reports to the parent service over IPC, serves the
// parent's diagnostic requests on its own socket, serves the job's stop and stream-update requests
// on the bus (topic = tolvar id), runs the pipeline controller and sends the final report.
// Requests that arrive before the controller exists wait for it; a stop (or SIGINT) during set-up
// cancels the set-up so the job ends ABORTED at once instead of after the browser came up.
//
//   auto h = handler::NewHandler(conf, bus).value();
//   h->Run();  // the job, to its end
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <prometheus/metric_family.h>

#include "bus/io_client.h"
#include "bus/message_bus.h"
#include "bus/services.h"
#include "config/pipeline_config.h"
#include "ipc/ipc.h"
#include "pipeline/controller.h"
#include "stats/handler_monitor.h"
#include "types/latch.h"

namespace tolvar::handler {

inline constexpr char kTerminatedByDeployment[] = "service terminated by deployment";
inline constexpr char kServiceEnded[] = "service ended; job finished by its handler";

struct HandlerOptions {
  // The process's metric families; empty: the process registry (stats::Gather).
  std::function<std::vector<prometheus::MetricFamily>()> gather;
  // Adjusts the controller's options (tests).
  std::function<void(pipeline::ControllerOptions&)> controller;
  // Read end of a pipe whose write end only the service holds (-1: none). When the service process
  // ends, however it ends, the pipe reads end-of-file: the handler then ends its job in order (as
  // on an interrupt) and reports its status records to the media server over the bus itself.
  int service_lifeline = -1;
};

class Handler : public ::ipc::TolvarHandler::Service, public bus::TolvarHandlerServerImpl {
 public:
  ~Handler() override;

  // Runs the job to its end on the calling thread (which must live as long as the job); returns the
  // final record (failed when the controller could not be made).
  orvanta::TolvarInfo Run();
  // Ends the job early but orderly, noting `details` on its record. Any thread.
  void Kill(std::string_view details = kTerminatedByDeployment);
  // The process's metrics in the Prometheus text format.
  Result<std::string> GenerateMetrics();

  // Bus (this job's topic).
  Result<orvanta::TolvarInfo> UpdateStream(const bus::Context& ctx, const orvanta::UpdateStreamRequest& req) override;
  Result<orvanta::TolvarInfo> StopTolvar(const bus::Context& ctx, const orvanta::StopTolvarRequest& req) override;

  // IPC from the service.
  grpc::Status GetPipelineDot(grpc::ServerContext*, const ::ipc::GstPipelineDebugDotRequest*,
                              ::ipc::GstPipelineDebugDotResponse* res) override;
  grpc::Status GetPProf(grpc::ServerContext* ctx, const ::ipc::PProfRequest* req, ::ipc::PProfResponse* res) override;
  grpc::Status GetMetrics(grpc::ServerContext*, const ::ipc::MetricsRequest*, ::ipc::MetricsResponse* res) override;

 private:
  friend Result<std::unique_ptr<Handler>> NewHandler(std::shared_ptr<config::PipelineConfig>,
                                                     std::shared_ptr<bus::MessageBus>, HandlerOptions);
  Handler(std::shared_ptr<config::PipelineConfig> conf, std::shared_ptr<bus::MessageBus> bus, HandlerOptions opts);
  void sendUpdate(const orvanta::TolvarInfo& info);
  void sendFinal(const orvanta::TolvarInfo& info, const std::string& metrics);
  bool serviceGone() const;
  void watchService(int wake);
  std::shared_ptr<pipeline::Controller> controller() const;

  std::shared_ptr<config::PipelineConfig> conf_;
  std::shared_ptr<bus::MessageBus> bus_;
  HandlerOptions opts_;
  std::string tolvarID_;
  bus::Context setupCtx_;  // canceled by a stop during set-up
  std::unique_ptr<::ipc::TolvarService::Stub> ipcServiceClient_;
  std::unique_ptr<ipc::Listener> ipcHandlerServer_;
  std::unique_ptr<bus::TolvarHandlerServer> rpcServer_;
  std::unique_ptr<stats::HandlerMonitor> monitor_;  // upload and queue metrics of the sinks
  std::unique_ptr<bus::IOClient> io_;  // the media server, once the service is gone
  mutable std::mutex mu_;
  std::shared_ptr<pipeline::Controller> controller_;
  std::string pendingDetails_;
  bool serviceGone_ = false;
  Latch initialized_;
  Latch kill_;
};

// The service directory the handler reports to: tmp_dir up to its last "/", joined with node_id.
std::string ServiceDirOf(const std::string& tmpDir, const std::string& nodeID);

Result<std::unique_ptr<Handler>> NewHandler(std::shared_ptr<config::PipelineConfig> conf,
                                            std::shared_ptr<bus::MessageBus> bus, HandlerOptions opts = {});

}  // namespace tolvar::handler
