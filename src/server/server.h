// The service server: claims start requests by CPU headroom, validates each into a job
// configuration, registers it with the media server, launches one handler process per job,
// relays the handlers' reports (IPC) to the media server, lists running jobs, and shuts down in
// order: stop taking requests, wait for every job to end, leave the bus.
//
//   auto server = server::NewServer(conf, bus, std::move(io)).value();
//   server->StartTemplatesServer(files);
//   server->Run();  // until Shutdown and drained
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "bus/io_client.h"
#include "bus/message_bus.h"
#include "bus/services.h"
#include "config/pipeline_config.h"
#include "config/service_config.h"
#include "ipc/ipc.h"
#include "server/cpu_monitor.h"
#include "server/templates_server.h"
#include "service/debug_service.h"
#include "service/metrics_service.h"
#include "service/process_manager.h"
#include "stats/monitor.h"
#include "types/latch.h"

namespace tolvar::server {

// Handler failures in a row after which the node is taken for broken and drains: a handler that
// did not start (could not be spawned, exited before its ready report, was not ready in time) or
// that ended without its final record (crashed, killed). A handler's final record resets the
// count. One failure only fails its job.
inline constexpr int kMaxConsecutiveHandlerFailures = 3;
// The error of a job whose handler did not start.
inline constexpr const char* kStartFailedMessage = "internal error";

struct ServerOptions {
  // The program started as handler. Empty: this executable (/proc/self/exe), else "tolvar" on PATH.
  std::string handler_executable;
  std::chrono::milliseconds ready_timeout = service::kReadyTimeout;
  // Replaces the CPU monitor built from the configuration (tests).
  std::unique_ptr<CPUMonitor> monitor;
  // Where the CPU monitor built from the configuration reads (tests point it at a cgroup fixture).
  stats::MonitorOptions monitor_options;
  // Why page jobs (web, room composite: their browser plays into the audio server) cannot have
  // audio now; nothing when they can. Unset: audio is taken to be there.
  std::function<std::optional<std::string>()> audio_unavailable;
};

class Server : public ::ipc::TolvarService::Service, public bus::TolvarInternalServerImpl, public stats::Service {
 public:
  ~Server() override;

  // Registers StartTolvar on the cluster topic, waits for Shutdown, drains. A failure to register
  // is returned.
  tolvar::Status Run();

  // Bus operations.
  Result<orvanta::TolvarInfo> StartTolvar(const bus::Context& ctx, const rpc::StartTolvarRequest& req) override;
  float StartTolvarAffinity(const bus::Context& ctx, const rpc::StartTolvarRequest& req) override;
  Result<rpc::ListActiveTolvarResponse> ListActiveTolvar(const bus::Context& ctx,
                                                          const rpc::ListActiveTolvarRequest& req) override;

  // IPC operations (each answers Empty).
  grpc::Status HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                            google::protobuf::Empty*) override;
  grpc::Status HandlerUpdate(grpc::ServerContext*, const orvanta::TolvarInfo* info, google::protobuf::Empty*) override;
  grpc::Status HandlerFinished(grpc::ServerContext*, const ::ipc::HandlerFinishedRequest* req,
                               google::protobuf::Empty*) override;

  // The status document: {"CpuLoad": available cores, tolvar_id: request record, ...}.
  Result<std::string> StatusDocument() const;
  bool IsIdle() const { return activeRequests_.load() == 0; }
  bool IsDisabled() const override { return shutdown_.IsRaised(); }
  void KillProcess(const std::string& tolvarID, double maxUsage) override;

  // Any thread, any number of times. The first call stops taking start requests; kill = true
  // interrupts every handler (on every such call; each handler is interrupted once).
  void Shutdown(bool kill);
  void Drain();

  // Serves `files` on localhost:<template_port> (no-op when the port is 0).
  tolvar::Status StartTemplatesServer(FileTree files);

  // Pass-throughs for the metrics and debug endpoints and the monitor.
  std::shared_ptr<service::ProcessManager> processManager() const { return pm_; }
  service::MetricsService& metricsService() { return *metrics_; }
  service::DebugService& debugService() { return *debug_; }
  const std::string& serviceDir() const { return serviceDir_; }
  int templatesPort() const { return templates_ ? templates_->port() : 0; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(const config::ServiceConfig&, std::shared_ptr<bus::MessageBus>,
                                                   std::unique_ptr<bus::IOClient>, ServerOptions);
  Server(const config::ServiceConfig& conf, std::shared_ptr<bus::MessageBus> bus, std::unique_ptr<bus::IOClient> io,
         ServerOptions opts);

  // Starts the job's handler; the answer is the record (marked failed when the handler did not
  // come up). Errors are those before the process start.
  Result<orvanta::TolvarInfo> launchProcess(const rpc::StartTolvarRequest& req, orvanta::TolvarInfo info);
  // A handler that did not come up: the job is reported failed (handlerFailed).
  void startFailed(const rpc::StartTolvarRequest& req, const Error& cause);
  // A started handler's exit (OK for status 0). Without its final record the job is reported
  // failed with the exit's cause ("handler killed by signal: Killed"); the node goes on either way.
  void processEnded(const rpc::StartTolvarRequest& req, const tolvar::Status& exit);
  // Releases what the job holds: CPU figures sent, registry entry and active request gone.
  void jobEnded(const rpc::StartTolvarRequest& req, const orvanta::TolvarInfo& info);
  // Counts a handler failure; drains the node when the handler program cannot be run or handlers
  // keep failing (kMaxConsecutiveHandlerFailures).
  void handlerFailed(const Error& cause);
  // Whether the handler program is found and executable.
  bool handlerRunnable() const;
  std::string handlerExecutable() const;
  void releaseStarting(const std::string& tolvarID);
  // Decrements the active-request counter and wakes Drain when it reaches 0.
  void requestEnded();

  // Each job's configuration as validated at start, kept to save what a handler that dies before
  // its final report leaves behind (handler_death.cpp).
  void rememberJob(const std::string& tolvarID, std::shared_ptr<config::PipelineConfig> conf);
  void forgetJob(const std::string& tolvarID);
  // Rebuilds, uploads (or keeps) the file output a dead handler left and records where it is in
  // `info` (file result and details). Forgets the job.
  void saveLeftovers(const std::string& tolvarID, orvanta::TolvarInfo& info);
  void saveRecording(orvanta::TolvarInfo& info, const config::PipelineConfig& conf, const config::FileConfig& file,
                     const std::string& local, const std::string& storage);

  config::ServiceConfig conf_;
  std::shared_ptr<bus::MessageBus> bus_;
  std::unique_ptr<bus::IOClient> io_;
  ServerOptions opts_;
  std::shared_ptr<service::ProcessManager> pm_;
  std::unique_ptr<service::MetricsService> metrics_;
  std::unique_ptr<service::DebugService> debug_;
  std::unique_ptr<CPUMonitor> monitor_;
  std::unique_ptr<bus::TolvarInternalServer> rpcServer_;
  std::unique_ptr<ipc::Listener> ipcServer_;
  std::unique_ptr<TemplatesServer> templates_;
  std::string serviceDir_;
  std::atomic<int32_t> activeRequests_{0};
  std::atomic<int> consecutiveHandlerFailures_{0};
  std::mutex idleMu_;
  std::condition_variable idle_;  // notified under idleMu_ when activeRequests_ reaches 0
  Latch shutdown_;
  std::mutex startingMu_;
  std::set<std::string> starting_;  // ids of start requests being processed
  std::mutex jobsMu_;
  std::map<std::string, std::shared_ptr<config::PipelineConfig>> jobConfs_;
};

Result<std::unique_ptr<Server>> NewServer(const config::ServiceConfig& conf, std::shared_ptr<bus::MessageBus> bus,
                                          std::unique_ptr<bus::IOClient> io, ServerOptions opts = {});

}  // namespace tolvar::server
