// IPC calls of the debug service (see debug_service.h).
#include "service/debug_service.h"

namespace tolvar::service {

Result<std::string> DebugService::GetPipelineDot(const std::string& tolvarID) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, pm_->GetGRPCClient(tolvarID));
  grpc::ClientContext ctx;
  ::ipc::GstPipelineDebugDotRequest req;
  ::ipc::GstPipelineDebugDotResponse res;
  auto st = client->GetPipelineDot(&ctx, req, &res);
  if (!st.ok()) return ipc::FromGRPCStatus(st).error();
  return res.dot_file();
}

Result<std::string> DebugService::GetPProf(const std::string& tolvarID, const std::string& name, int timeout,
                                           int debug) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, pm_->GetGRPCClient(tolvarID));
  grpc::ClientContext ctx;
  ::ipc::PProfRequest req;
  req.set_profile_name(name);
  req.set_timeout(timeout);
  req.set_debug(debug);
  ::ipc::PProfResponse res;
  auto st = client->GetPProf(&ctx, req, &res);
  if (!st.ok()) return ipc::FromGRPCStatus(st).error();
  return res.pprof_file();
}

}  // namespace tolvar::service
