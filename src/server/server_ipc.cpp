// The service's IPC operations, called by handler processes: readiness, status relays and the
// final report. A report with error_code 500 (an internal failure of the handler) makes the whole
// service stop taking requests and drain. A job the service stopped for exhausting the CPU is
// relayed as failed with that reason, whatever the interrupted handler says of its own end.
#include "logging/logger.h"
#include "server/server.h"

namespace tolvar::server {

grpc::Status Server::HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                                  google::protobuf::Empty*) {
  return ipc::ToGRPCStatus(pm_->HandlerStarted(req->tolvar_id()));
}

orvanta::TolvarInfo Server::withServiceVerdict(orvanta::TolvarInfo info) const {
  // The service's own record only turns failed when the service killed the job.
  auto held = pm_->GetInfo(info.tolvar_id());
  if (!held.ok() || held->status() != orvanta::TOLVAR_FAILED) return info;
  info.set_status(orvanta::TOLVAR_FAILED);
  info.set_error(held->error());
  info.set_error_code(held->error_code());
  if (info.ended_at() == 0) info.set_ended_at(held->ended_at());
  if (info.updated_at() < held->updated_at()) info.set_updated_at(held->updated_at());
  return info;
}

grpc::Status Server::HandlerUpdate(grpc::ServerContext*, const orvanta::TolvarInfo* info, google::protobuf::Empty*) {
  (void)io_->UpdateTolvar(bus::Context::Background(), withServiceVerdict(*info));
  if (info->error_code() == 500) {
    logging::Warnw("internal error, shutting down", Error(info->error()), "tolvarID", info->tolvar_id());
    Shutdown(false);
  }
  return grpc::Status::OK;
}

grpc::Status Server::HandlerFinished(grpc::ServerContext*, const ::ipc::HandlerFinishedRequest* req,
                                     google::protobuf::Empty*) {
  (void)io_->UpdateTolvar(bus::Context::Background(), withServiceVerdict(req->info()));
  if (auto st = metrics_->StoreProcessEndedMetrics(req->tolvar_id(), req->metrics()); !st.ok())
    logging::Warnw("failed to store ms", st.error(), "tolvarID", req->tolvar_id());
  return grpc::Status::OK;
}

}  // namespace tolvar::server
