// The service's IPC operations, called by handler processes: readiness, status relays and the
// final report. A report with error_code 500 (an internal failure of the handler) makes the whole
// service stop taking requests and drain.
#include "logging/logger.h"
#include "server/server.h"

namespace tolvar::server {

grpc::Status Server::HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                                  google::protobuf::Empty*) {
  return ipc::ToGRPCStatus(pm_->HandlerStarted(req->tolvar_id()));
}

grpc::Status Server::HandlerUpdate(grpc::ServerContext*, const orvanta::TolvarInfo* info, google::protobuf::Empty*) {
  (void)io_->UpdateTolvar(bus::Context::Background(), *info);
  if (info->error_code() == 500) {
    logging::Warnw("internal error, shutting down", Error(info->error()), "tolvarID", info->tolvar_id());
    Shutdown(false);
  }
  return grpc::Status::OK;
}

grpc::Status Server::HandlerFinished(grpc::ServerContext*, const ::ipc::HandlerFinishedRequest* req,
                                     google::protobuf::Empty*) {
  (void)io_->UpdateTolvar(bus::Context::Background(), req->info());
  if (auto st = metrics_->StoreProcessEndedMetrics(req->tolvar_id(), req->metrics()); !st.ok())
    logging::Warnw("failed to store ms", st.error(), "tolvarID", req->tolvar_id());
  return grpc::Status::OK;
}

}  // namespace tolvar::server
