// Status reporting to the media server with the service's log lines.
#include "bus/io_client.h"

#include "logging/logger.h"
#include "protocol/request_types.h"

namespace tolvar::bus {

Result<std::unique_ptr<IOClient>> IOClient::New(std::shared_ptr<MessageBus> bus) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, IOInfoClient::New(std::move(bus)));
  auto c = std::unique_ptr<IOClient>(new IOClient());
  c->client_ = std::move(client);
  return c;
}

Status IOClient::CreateTolvar(const Context& ctx, const orvanta::TolvarInfo& info) {
  auto res = client_->CreateTolvar(ctx, info);
  if (!res.ok()) {
    logging::Errorw("failed to create tolvar", res.error());
    return res.error();
  }
  return OK();
}

Status IOClient::UpdateTolvar(const Context& ctx, const orvanta::TolvarInfo& info) {
  auto res = client_->UpdateTolvar(ctx, info);
  if (!res.ok()) {
    logging::Errorw("failed to update tolvar", res.error());
    return res.error();
  }
  auto types = protocol::GetTypes(info);
  switch (info.status()) {
    case orvanta::TOLVAR_COMPLETE:
      logging::Infow("tolvar completed", "tolvarID", info.tolvar_id(), "requestType", types.request_type,
                     "outputType", types.output_type);
      break;
    case orvanta::TOLVAR_FAILED:
      logging::Warnw("tolvar failed", Error(info.error()), "tolvarID", info.tolvar_id(), "requestType",
                     types.request_type, "outputType", types.output_type);
      break;
    default:
      logging::Infow("tolvar updated", "tolvarID", info.tolvar_id(), "requestType", types.request_type, "outputType",
                     types.output_type, "status", orvanta::TolvarStatus_Name(info.status()));
      break;
  }
  return OK();
}

Status IOClient::UpdateMetrics(const Context& ctx, const rpc::UpdateMetricsRequest& req) {
  auto res = client_->UpdateMetrics(ctx, req);
  if (!res.ok()) {
    logging::Errorw("failed to update ms", res.error());
    return res.error();
  }
  return OK();
}

}  // namespace tolvar::bus
