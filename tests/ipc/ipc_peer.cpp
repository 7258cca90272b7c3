// A process that calls one IPC method, as any local process of the service's user could:
//   ipc_peer service DIR [ERROR_CODE]   HandlerUpdate on DIR/service_ipc.sock
//   ipc_peer handler DIR                GetMetrics on DIR/handler_ipc.sock
// Exit 0 when the call was answered, 3 when it failed (its status on standard output), 2 on misuse.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/ipc.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string which = argv[1], dir = argv[2];
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status st;
  if (which == "service") {
    auto client = tolvar::ipc::NewServiceClient(dir);
    if (!client.ok()) return 2;
    orvanta::TolvarInfo info;
    info.set_tolvar_id("TV_intruder");
    info.set_status(orvanta::TOLVAR_FAILED);
    info.set_error("internal error");
    info.set_error_code(argc > 3 ? std::atoi(argv[3]) : 500);
    google::protobuf::Empty res;
    st = (*client)->HandlerUpdate(&ctx, info, &res);
  } else if (which == "handler") {
    auto client = tolvar::ipc::NewHandlerClient(dir);
    if (!client.ok()) return 2;
    ::ipc::MetricsRequest req;
    ::ipc::MetricsResponse res;
    st = (*client)->GetMetrics(&ctx, req, &res);
  } else {
    return 2;
  }
  std::printf("%d %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
  return st.ok() ? 0 : 3;
}
