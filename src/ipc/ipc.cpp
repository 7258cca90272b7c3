// Unix socket listeners and clients of the service-handler IPC. gRPC needs the socket's directory
// to exist and a path of at most 107 bytes; both are checked here so failures read plainly.
#include "ipc/ipc.h"

#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "logging/logger.h"
#include "types/fd.h"
#include "types/tasks.h"

namespace tolvar::ipc {
namespace {

// Listener and client each build their path here, so "/run/x" and "/run/x/" must give the same
// socket path.
std::string joinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The parent of `pid` as /proc tells it; -1 when the process is gone.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The second field of the stat line is the program's name in parentheses, and that name may
  // itself hold spaces and parentheses. Searching from the end skips it whole: "42 (a) b) S 7 ..."
  // leaves " S 7 ...", which reads as state S and parent 7.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return rest ? ppid : -1;
}

}  // namespace

// Shared between the accepting task and the threads that call Shutdown or Refused. `mu` guards
// only `stopped`; `refused` is atomic because the task raises it while others read it.
struct Listener::State {
  std::unique_ptr<grpc::Server> server;
  UniqueFd socket;
  PeerCheck check;
  std::string path;
  std::atomic<int> refused{0};
  std::mutex mu;
  bool stopped = false;
  TaskRunner accept{"ipc-accept", 1};
};

// The own pid is captured when the check is made, while the peer's parent is looked up at each
// connection. Only direct children pass: a grandchild has another parent, and a peer already gone
// yields -1, which matches no process.
PeerCheck ChildrenOfThisProcess() {
  const pid_t self = getpid();
  return [self](pid_t pid) { return pid == self || parentOf(pid) == self; };
}

PeerCheck OnlyProcess(pid_t allowed) {
  const pid_t self = getpid();
  return [self, allowed](pid_t pid) { return pid == self || pid == allowed; };
}

Result<std::unique_ptr<Listener>> listenOn(grpc::Service* service, const std::string& dir, const char* name,
                                           PeerCheck check, int maxPollers) {
  TOLVAR_RETURN_IF_ERROR(MakePrivateDir(dir));
  const std::string path = joinPath(dir, name);
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path))
    return Errorf(code::kInternal, "listen unix {}: socket path too long", path);
  // A file left at the path (a stale socket of a crashed process, or anything else) is not taken
  // over: the caller learns that the path is in use.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return Errorf(code::kInternal, "listen unix {}: address already in use", path);

  std::unique_ptr<Listener> l(new Listener());
  l->state_ = std::make_unique<Listener::State>();
  auto& state = *l->state_;
  state.check = std::move(check);
  state.path = path;
  state.socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state.socket.valid()) return Errorf(code::kInternal, "listen unix {}: {}", path, std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(state.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Errorf(code::kInternal, "listen unix {}: {}", path, std::strerror(errno));
  if (chmod(path.c_str(), 0600) != 0) {
    Error err = Errorf(code::kInternal, "chmod {}: {}", path, std::strerror(errno));
    unlink(path.c_str());
    return err;
  }
  if (::listen(state.socket.get(), 128) != 0) {
    Error err = Errorf(code::kInternal, "listen unix {}: {}", path, std::strerror(errno));
    unlink(path.c_str());
    return err;
  }
  grpc::ServerBuilder builder;
  builder.RegisterService(service);
  // One completion queue with one polling thread; a call that blocks (a CPU profile) gets a thread
  // of its own while another one polls, and idle threads above `maxPollers` end. No thread quota:
  // with one, gRPC refuses calls once that many threads are busy.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, maxPollers);
  state.server = builder.BuildAndStart();
  if (!state.server) {
    Error err = Errorf(code::kInternal, "listen unix {}: cannot start the server", path);
    logging::Errorw("failed to start grpc handler", err);
    unlink(path.c_str());
    return err;
  }
  Listener* raw = l.get();
  if (!state.accept.Spawn("ipc-accept", [raw] { raw->acceptLoop(); })) {
    state.server->Shutdown();
    unlink(path.c_str());
    return Errorf(code::kUnavailable, "listen unix {}: could not start the accepting task", path);
  }
  return l;
}

void Listener::acceptLoop() {
  auto& s = *state_;
  for (;;) {
    // gRPC expects a non-blocking stream.
    UniqueFd fd(::accept4(s.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning; a shutdown still ends us.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::scoped_lock lock(s.mu);
        if (s.stopped) return;
        continue;
      }
      return;  // the socket was shut down
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0;
    if (!known || !s.check || !s.check(cred.pid)) {
      s.refused++;
      logging::Warnw("refused IPC connection", nullptr, "socket", s.path, "pid", known ? cred.pid : -1);
      continue;
    }
    grpc::AddInsecureChannelFromFd(s.server.get(), fd.release());  // gRPC owns the descriptor now
  }
}

// The order matters: the flag is set before the socket is shut down so that a task in its back-off
// sees it, and the task has ended before the gRPC server stops, so no descriptor is handed to a
// stopping server. A repeated call returns at once, without waiting for the first.
void Listener::Shutdown(std::chrono::system_clock::time_point deadline) {
  auto& s = *state_;
  {
    std::scoped_lock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  // Wakes the blocked accept; no connection reaches gRPC after this.
  ::shutdown(s.socket.get(), SHUT_RDWR);
  s.accept.Close();
  s.accept.Wait();
  s.server->Shutdown(deadline);
  s.server->Wait();
  // A file left behind would make the next listenOn for this path fail as already in use.
  unlink(s.path.c_str());
}

// The deadline is now, so calls still running get no grace; an owner that wants to give them time
// calls Shutdown with a later deadline first.
Listener::~Listener() {
  if (state_) Shutdown(std::chrono::system_clock::now());
}

int Listener::Refused() const { return state_->refused.load(); }

namespace {

// Success does not show that anyone is listening: an absent listener only appears as a failed
// first call.
template <typename Service>
Result<std::unique_ptr<typename Service::Stub>> dial(const std::string& dir, const char* name) {
  const std::string path = joinPath(dir, name);
  // The same limit as in listenOn, tested early because the lazy channel would not report it here.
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
    // Each pass takes a prefix one component longer: "/a/b" gives "/a", then "/a/b" once no slash
    // is left. Starting at index 1 steps over a leading slash.
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    // EEXIST also covers another process creating the directory first. It is returned for a plain
    // file too: in mid-path the next mkdir then fails, and at the end the stat below catches it.
    if (mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Errorf(code::kInternal, "mkdir {}: {}", prefix, std::strerror(errno));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Errorf(code::kInternal, "mkdir {}: not a directory", dir);
  // Parents keep their mode; only the last directory is narrowed, even if it existed before. One
  // already at 0700 is left alone, as chmod would need ownership.
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
    return Errorf(code::kInternal, "chmod {}: {}", dir, std::strerror(errno));
  return OK();
}

Result<std::unique_ptr<Listener>> StartServiceListener(grpc::Service* service, const std::string& service_dir,
                                                       PeerCheck check) {
  // Every handler of the service reports here: gRPC's default of two idle pollers.
  return listenOn(service, service_dir, kServiceSocket, check ? std::move(check) : ChildrenOfThisProcess(), 2);
}

Result<std::unique_ptr<Listener>> StartHandlerListener(grpc::Service* service, const std::string& job_dir,
                                                       PeerCheck check) {
  // Only the service calls here, a few times per job.
  return listenOn(service, job_dir, kHandlerSocket, check ? std::move(check) : OnlyProcess(getppid()), 1);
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

// Failures raised by gRPC itself, such as an unreachable socket, take this path too, so the caller
// sees them in the same form as errors sent by the peer.
Status FromGRPCStatus(const grpc::Status& st) {
  if (st.ok()) return OK();
  return Error(st.error_message(), CodeOfGRPCStatus(st.error_code()));
}

}  // namespace tolvar::ipc
