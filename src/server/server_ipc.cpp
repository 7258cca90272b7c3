// The service's IPC operations, called by handler processes: readiness, status relays and the
// final report. A job's failure, whatever its code, ends that job only: the node goes on taking
// requests. A job the service stopped for exhausting the CPU is relayed as failed with that
// reason, whatever the interrupted handler says of its own end.
#include "logging/logger.h"
#include "server/server.h"

namespace tolvar::server {

grpc::Status Server::HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                                  google::protobuf::Empty*) {
  return ipc::ToGRPCStatus(pm_->HandlerStarted(req->tolvar_id()));
}

grpc::Status Server::HandlerUpdate(grpc::ServerContext*, const orvanta::TolvarInfo* info, google::protobuf::Empty*) {
  (void)io_->UpdateTolvar(bus::Context::Background(), pm_->RecordReport(*info, false));
  if (pm_->FinalReported(info->tolvar_id())) consecutiveHandlerFailures_ = 0;
  return grpc::Status::OK;
}

grpc::Status Server::HandlerFinished(grpc::ServerContext*, const ::ipc::HandlerFinishedRequest* req,
                                     google::protobuf::Empty*) {
  (void)io_->UpdateTolvar(bus::Context::Background(), pm_->RecordReport(req->info(), true));
  consecutiveHandlerFailures_ = 0;
  // Without a metrics endpoint nobody would ever take them.
  if (conf_.prometheus_port > 0) {
    if (auto st = metrics_->StoreProcessEndedMetrics(req->tolvar_id(), req->metrics()); !st.ok())
      logging::Warnw("failed to store ms", st.error(), "tolvarID", req->tolvar_id());
  }
  return grpc::Status::OK;
}

}  // namespace tolvar::server
