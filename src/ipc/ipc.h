// Local gRPC between the service process and its handlers: listeners and clients on the Unix
// domain sockets "service_ipc.sock" (in $TMPDIR/<node id>) and "handler_ipc.sock" (in the job's
// directory). Both sockets and their directories are private to the service's user (0700/0600):
// anyone who can reach them could report job states or pull profiles. Within that user, each
// connection's peer process (SO_PEERCRED) is checked before gRPC sees it: the service socket takes
// only the service's own children (its handlers), a handler socket only the process that started
// the handler (the service). A process may always reach its own sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "ipc/ipc.grpc.pb.h"
#include "types/errors.h"

namespace tolvar::ipc {

inline constexpr char kServiceSocket[] = "service_ipc.sock";
inline constexpr char kHandlerSocket[] = "handler_ipc.sock";

std::string ServiceSocketPath(const std::string& service_dir);
std::string HandlerSocketPath(const std::string& job_dir);

// Creates `dir` (and missing parents) and makes the directory itself private (0700).
Status MakePrivateDir(const std::string& dir);

// Whether the process `pid` (the connecting peer) may use a socket.
using PeerCheck = std::function<bool(pid_t pid)>;
// Children of this process, or this process.
PeerCheck ChildrenOfThisProcess();
// `pid`, or this process.
PeerCheck OnlyProcess(pid_t pid);

// A gRPC server on a Unix socket whose connections are accepted by our own task, which checks each
// peer and hands the accepted ones to gRPC. Refused peers are closed and logged.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops accepting, then shuts the gRPC server down (calls still running get until `deadline`).
  // Idempotent.
  void Shutdown(std::chrono::system_clock::time_point deadline = std::chrono::system_clock::now());
  // Connections refused so far.
  int Refused() const;

 private:
  friend Result<std::unique_ptr<Listener>> listenOn(grpc::Service*, const std::string&, const char*, PeerCheck, int);
  Listener() = default;
  void acceptLoop();
  struct State;
  std::unique_ptr<State> state_;
};

// Registers `service` on a new gRPC server listening on the socket in `dir` and serves it on gRPC's
// own threads. The directory is created private when missing and the socket is made 0600. A failure
// to listen is returned. The service socket takes ChildrenOfThisProcess() by default, a handler
// socket OnlyProcess(getppid()).
Result<std::unique_ptr<Listener>> StartServiceListener(grpc::Service* service, const std::string& service_dir,
                                                       PeerCheck check = {});
Result<std::unique_ptr<Listener>> StartHandlerListener(grpc::Service* service, const std::string& job_dir,
                                                       PeerCheck check = {});

// Clients without transport security; the connection is made on first use.
Result<std::unique_ptr<::ipc::TolvarService::Stub>> NewServiceClient(const std::string& service_dir);
Result<std::unique_ptr<::ipc::TolvarHandler::Stub>> NewHandlerClient(const std::string& job_dir);

// Errors across the IPC: the code maps to the gRPC status, the text is the message; and back.
grpc::Status ToGRPCStatus(const Status& st);
Status FromGRPCStatus(const grpc::Status& st);

}  // namespace tolvar::ipc
