// The service process's IO client: reports job status records and CPU figures to the media server
// over IOInfo, logging each outcome. No call is retried; each is one request whose time-out is the
// time left before the caller's deadline (3 s without one), and the first claim is accepted.
#pragma once

#include <memory>

#include "bus/context.h"
#include "bus/message_bus.h"
#include "bus/services.h"

namespace tolvar::bus {

class IOClient {
 public:
  static Result<std::unique_ptr<IOClient>> New(std::shared_ptr<MessageBus> bus);

  // Failure: logs "failed to create tolvar" and returns the error.
  Status CreateTolvar(const Context& ctx, const orvanta::TolvarInfo& info);
  // Failure: logs "failed to update tolvar". Success: "tolvar completed" (info), "tolvar failed"
  // (warning, with the record's error) or "tolvar updated" (info, with "status").
  Status UpdateTolvar(const Context& ctx, const orvanta::TolvarInfo& info);
  // Failure: logs "failed to update ms".
  Status UpdateMetrics(const Context& ctx, const rpc::UpdateMetricsRequest& req);

  const std::string& id() const { return client_->id(); }

 private:
  std::unique_ptr<IOInfoClient> client_;
};

}  // namespace tolvar::bus
