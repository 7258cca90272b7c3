// Local gRPC between the service process and its handlers: listeners and clients on the Unix
// domain sockets "service_ipc.sock" (in $TMPDIR/<node id>) and "handler_ipc.sock" (in the job's
// directory). Both sockets and their directories are private to the service's user (0700/0600):
// anyone who can reach them could report job states or pull profiles.
#pragma once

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

// Registers `service` on a new gRPC server listening on the socket in `dir` and serves it on gRPC's
// own threads. The directory is created private when missing and the socket is made 0600. A failure
// to listen is returned.
Result<std::unique_ptr<grpc::Server>> StartServiceListener(grpc::Service* service, const std::string& service_dir);
Result<std::unique_ptr<grpc::Server>> StartHandlerListener(grpc::Service* service, const std::string& job_dir);

// Clients without transport security; the connection is made on first use.
Result<std::unique_ptr<::ipc::TolvarService::Stub>> NewServiceClient(const std::string& service_dir);
Result<std::unique_ptr<::ipc::TolvarHandler::Stub>> NewHandlerClient(const std::string& job_dir);

// Errors across the IPC: the code maps to the gRPC status, the text is the message; and back.
grpc::Status ToGRPCStatus(const Status& st);
Status FromGRPCStatus(const grpc::Status& st);

}  // namespace tolvar::ipc
