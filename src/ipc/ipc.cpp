// Unix socket listeners and clients of the service-handler IPC. gRPC needs the socket's directory
// to exist and a path of at most 107 bytes; both are checked here so failures read plainly.
#include "ipc/ipc.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace tolvar::ipc {
namespace {

std::string joinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::unique_ptr<grpc::Server>> listen(grpc::Service* service, const std::string& dir, const char* name) {
  TOLVAR_RETURN_IF_ERROR(MakePrivateDir(dir));
  const std::string path = joinPath(dir, name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return Errorf(code::kInternal, "listen unix {}: socket path too long", path);
  // A file left at the path (a stale socket of a crashed process, or anything else) is not taken
  // over: the caller learns that the path is in use.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return Errorf(code::kInternal, "listen unix {}: address already in use", path);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    Error err = Errorf(code::kInternal, "listen unix {}: cannot bind", path);
    logging::Errorw("failed to start grpc handler", err);
    return err;
  }
  if (chmod(path.c_str(), 0600) != 0) {
    Error err = Errorf(code::kInternal, "chmod {}: {}", path, std::strerror(errno));
    server->Shutdown();
    return err;
  }
  return server;
}

template <typename Service>
Result<std::unique_ptr<typename Service::Stub>> dial(const std::string& dir, const char* name) {
  const std::string path = joinPath(dir, name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    Error err = Errorf(code::kInternal, "dial unix {}: socket path too long", path);
    logging::Errorw("could not dial grpc handler", err);
    return err;
  }
  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  if (!channel) {
    Error err = Errorf(code::kInternal, "dial unix {}: cannot create channel", path);
    logging::Errorw("could not dial grpc handler", err);
    return err;
  }
  return Service::NewStub(channel);
}

}  // namespace

std::string ServiceSocketPath(const std::string& service_dir) { return joinPath(service_dir, kServiceSocket); }
std::string HandlerSocketPath(const std::string& job_dir) { return joinPath(job_dir, kHandlerSocket); }

Status MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Error("mkdir: empty path", code::kInternal);
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Errorf(code::kInternal, "mkdir {}: {}", prefix, std::strerror(errno));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Errorf(code::kInternal, "mkdir {}: not a directory", dir);
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
    return Errorf(code::kInternal, "chmod {}: {}", dir, std::strerror(errno));
  return OK();
}

Result<std::unique_ptr<grpc::Server>> StartServiceListener(grpc::Service* service, const std::string& service_dir) {
  return listen(service, service_dir, kServiceSocket);
}

Result<std::unique_ptr<grpc::Server>> StartHandlerListener(grpc::Service* service, const std::string& job_dir) {
  return listen(service, job_dir, kHandlerSocket);
}

Result<std::unique_ptr<::ipc::TolvarService::Stub>> NewServiceClient(const std::string& service_dir) {
  return dial<::ipc::TolvarService>(service_dir, kServiceSocket);
}

Result<std::unique_ptr<::ipc::TolvarHandler::Stub>> NewHandlerClient(const std::string& job_dir) {
  return dial<::ipc::TolvarHandler>(job_dir, kHandlerSocket);
}

grpc::Status ToGRPCStatus(const Status& st) {
  if (st.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(GRPCStatusOf(st.error().code())), st.error().text());
}

Status FromGRPCStatus(const grpc::Status& st) {
  if (st.ok()) return OK();
  return Error(st.error_message(), CodeOfGRPCStatus(st.error_code()));
}

}  // namespace tolvar::ipc
