// Service-handler IPC over real Unix sockets: paths, privacy of sockets and directories, calls in
// both directions, a long call not holding up the others, error mapping, refusals (stale file,
// over-long path) and the peer checks: only children reach the service socket, only the parent a
// handler socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "support/support.h"
#include "types/latch.h"
#include "types/tolvar_errors.h"

namespace tolvar::ipc {
namespace {

using tolvar::testing::TempDir;

class FakeService : public ::ipc::TolvarService::Service {
 public:
  // Runs on a gRPC server thread, so the list is appended under mu; the test thread takes the same
  // mutex before reading it.
  grpc::Status HandlerUpdate(grpc::ServerContext*, const orvanta::TolvarInfo* info, google::protobuf::Empty*) override {
    std::scoped_lock lock(mu);
    updates.push_back(info->tolvar_id());
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<std::string> updates;
  grpc::Status HandlerReady(grpc::ServerContext*, const ::ipc::HandlerReadyRequest* req,
                            google::protobuf::Empty*) override {
    // Any ID but TV_known gets the mapped error, which gives the test one accepted call and one
    // failure to convert back.
    if (req->tolvar_id() != "TV_known") return ToGRPCStatus(ErrTolvarNotFound);
    ready = req->tolvar_id();
    return grpc::Status::OK;
  }
  // Not covered by mu: the test that reads it does so after the call that set it has returned.
  std::string ready;
};

class FakeHandler : public ::ipc::TolvarHandler::Service {
 public:
  grpc::Status GetMetrics(grpc::ServerContext*, const ::ipc::MetricsRequest*, ::ipc::MetricsResponse* res) override {
    res->set_metrics("m 1\n");
    return grpc::Status::OK;
  }
};

// Masks off the file type bits, so a socket whose st_mode is 0140600 compares equal to 0600. If
// stat fails, the expectation is recorded and the zeroed struct makes the result 0.
int mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(IPC, SocketsLiveInTheirDirectoriesAndArePrivate) {
  TempDir tmp;
  // The test never creates these two directories itself, so the 0700 checks below show what the
  // listeners made.
  const std::string serviceDir = tmp.str() + "/NE_node", jobDir = tmp.str() + "/TVH_job";
  // Declared before the listeners, which get plain pointers to them: destruction runs in reverse
  // order, so both services outlive their listeners.
  FakeService svc;
  FakeHandler handler;
  auto s = StartServiceListener(&svc, serviceDir);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto h = StartHandlerListener(&handler, jobDir);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(ServiceSocketPath(serviceDir), serviceDir + "/service_ipc.sock");
  EXPECT_EQ(HandlerSocketPath(jobDir), jobDir + "/handler_ipc.sock");
  EXPECT_EQ(mode(serviceDir), 0700);
  EXPECT_EQ(mode(jobDir), 0700);
  EXPECT_EQ(mode(ServiceSocketPath(serviceDir)), 0600);
  EXPECT_EQ(mode(HandlerSocketPath(jobDir)), 0600);

  auto client = NewServiceClient(serviceDir);
  ASSERT_TRUE(client.ok());
  {
    // A ClientContext serves a single call and can't be reused, hence a fresh one in each block.
    grpc::ClientContext ctx;
    ::ipc::HandlerReadyRequest req;
    req.set_tolvar_id("TV_known");
    google::protobuf::Empty res;
    EXPECT_TRUE((*client)->HandlerReady(&ctx, req, &res).ok());
    EXPECT_EQ(svc.ready, "TV_known");
  }
  {
    grpc::ClientContext ctx;
    ::ipc::HandlerReadyRequest req;
    req.set_tolvar_id("TV_other");
    google::protobuf::Empty res;
    auto st = (*client)->HandlerReady(&ctx, req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "tolvar not found");
    // Closes the round trip: ErrTolvarNotFound became NOT_FOUND with its message on the server
    // side, and must match the same error again after conversion here.
    Status back = FromGRPCStatus(st);
    ASSERT_FALSE(back.ok());
    EXPECT_TRUE(back.error().Is(ErrTolvarNotFound));
  }
  {
    // Methods a server does not implement answer Unimplemented.
    grpc::ClientContext ctx;
    ::ipc::GstPipelineDebugDotRequest req;
    ::ipc::GstPipelineDebugDotResponse res;
    auto hc = NewHandlerClient(jobDir);
    ASSERT_TRUE(hc.ok());
    EXPECT_EQ((*hc)->GetPipelineDot(&ctx, req, &res).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  auto hc = NewHandlerClient(jobDir);
  ASSERT_TRUE(hc.ok());
  grpc::ClientContext ctx;
  ::ipc::MetricsRequest req;
  ::ipc::MetricsResponse res;
  ASSERT_TRUE((*hc)->GetMetrics(&ctx, req, &res).ok());
  EXPECT_EQ(res.metrics(), "m 1\n");
}

// A handler serves its calls on few threads; a call that takes long (a CPU profile, a pipeline
// still being built) must not hold up the others.
class SlowHandler : public ::ipc::TolvarHandler::Service {
 public:
  // Reports that the call has reached the server, then blocks its thread until the test raises
  // release. Without that raise the call never returns.
  grpc::Status GetPProf(grpc::ServerContext*, const ::ipc::PProfRequest*, ::ipc::PProfResponse* res) override {
    inside.Raise();
    release.Wait();
    res->set_pprof_file("profile");
    return grpc::Status::OK;
  }
  grpc::Status GetMetrics(grpc::ServerContext*, const ::ipc::MetricsRequest*, ::ipc::MetricsResponse* res) override {
    res->set_metrics("m 1\n");
    return grpc::Status::OK;
  }
  // The latches point in opposite directions: inside is raised by the handler for the test,
  // release by the test for the handler.
  Latch inside, release;
};

TEST(IPC, HandlerAnswersWhileAnotherCallIsRunning) {
  TempDir tmp;
  const std::string jobDir = tmp.str() + "/TVH_job";
  SlowHandler handler;
  auto h = StartHandlerListener(&handler, jobDir);
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto hc = NewHandlerClient(jobDir);
  ASSERT_TRUE(hc.ok());
  grpc::Status slow;
  ::ipc::PProfResponse profile;
  // Captures by reference, so slow, profile and hc may not be read or destroyed until the join.
  // The call has no deadline and ends only through release.
  std::thread caller([&] {
    grpc::ClientContext ctx;
    ::ipc::PProfRequest req;
    req.set_profile_name("cpu");
    slow = (*hc)->GetPProf(&ctx, req, &profile);
  });
  // Expected rather than asserted: an early return here would destroy a joinable std::thread,
  // which terminates the process.
  const bool inside = handler.inside.WaitFor(tolvar::testing::ScaledTimeout(std::chrono::seconds(20)));
  EXPECT_TRUE(inside);
  for (int i = 0; inside && i < 3; i++) {
    grpc::ClientContext ctx;
    // If the parked call did hold up the server, the deadline turns that into a failed status;
    // without it this loop would never get to the raise below.
    ctx.set_deadline(std::chrono::system_clock::now() + tolvar::testing::ScaledTimeout(std::chrono::seconds(20)));
    ::ipc::MetricsRequest req;
    ::ipc::MetricsResponse res;
    auto st = (*hc)->GetMetrics(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.metrics(), "m 1\n");
  }
  // Must precede the join, since the caller thread sits in GetPProf until this is raised.
  handler.release.Raise();
  caller.join();
  EXPECT_TRUE(slow.ok()) << slow.error_message();
  EXPECT_EQ(profile.pprof_file(), "profile");
}

TEST(IPC, ClientIsLazyAndFailsOnUseWithoutServer) {
  TempDir tmp;
  auto client = NewServiceClient(tmp.str() + "/NE_absent");
  ASSERT_TRUE(client.ok());
  grpc::ClientContext ctx;
  ::ipc::HandlerReadyRequest req;
  google::protobuf::Empty res;
  // Calls don't wait for readiness by default, so the failed connection is reported as UNAVAILABLE
  // instead of blocking.
  EXPECT_EQ((*client)->HandlerReady(&ctx, req, &res).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(IPC, ListenRefusals) {
  TempDir tmp;
  FakeService svc;
  const std::string dir = tmp.str() + "/NE_stale";
  ASSERT_TRUE(MakePrivateDir(dir).ok());
  // The temporary stream closes at the end of the statement, leaving an ordinary file at the
  // socket path before the listener starts.
  std::ofstream(ServiceSocketPath(dir)) << "stale";
  auto stale = StartServiceListener(&svc, dir);
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().text().find("service_ipc.sock"), std::string::npos);

  // 120 characters in one component already exceed what a Unix socket address holds (108 bytes on
  // Linux), whatever the temporary directory's length.
  auto tooLong = StartServiceListener(&svc, tmp.str() + "/" + std::string(120, 'x'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().text().find("too long"), std::string::npos);
}

// Runs ipc_peer as our child, or (through a shell that leaves it behind) as nobody's child of ours.
int runPeer(const std::string& which, const std::string& dir, bool asChild, std::string* out) {
  std::vector<std::string> argv = {IPC_PEER, which, dir};
  // The peer runs in a background subshell, so its parent is a shell and not this process. The
  // wait keeps sh alive until the peer's output and, as last line, its exit code are in peer.out.
  if (!asChild) argv = {"sh", "-c", "(\"$0\" \"$1\" \"$2\" > \"$3\"; echo $? >> \"$3\") & wait", IPC_PEER, which, dir,
                        dir + "/../peer.out"};
  int status = -1;
  *out = tolvar::testing::RunCommand(argv, &status);
  // For a direct child the status is the peer's own; on the shell path it belongs to sh and is
  // ignored.
  if (asChild) return status;
  std::ifstream in(dir + "/../peer.out");
  std::string line, last;
  out->clear();
  while (std::getline(in, line)) {
    *out += line + "\n";
    last = line;
  }
  // The last line is the echoed exit code: a refused peer leaves its status line, then 3, giving
  // 3. An empty or missing file gives -1, which no caller expects.
  return last.empty() ? -1 : std::stoi(last);
}

TEST(IPC, ServiceSocketTakesOnlyChildrenAndHandlerSocketOnlyItsParent) {
  TempDir tmp;
  const std::string serviceDir = tmp.str() + "/NE_node", jobDir = tmp.str() + "/TVH_job";
  FakeService svc;
  FakeHandler handler;
  auto s = StartServiceListener(&svc, serviceDir);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Run by this process, the handler's listener admits our parent only (and ourselves).
  auto h = StartHandlerListener(&handler, jobDir);
  ASSERT_TRUE(h.ok()) << h.error().text();

  std::string out;
  EXPECT_EQ(runPeer("service", serviceDir, true, &out), 0) << out;
  {
    std::scoped_lock lock(svc.mu);
    EXPECT_EQ(svc.updates, std::vector<std::string>{"TV_intruder"});
  }
  // A process that is not our child (here, a shell's child) is refused before gRPC sees a call.
  EXPECT_EQ(runPeer("service", serviceDir, false, &out), 3) << out;
  {
    // Still one entry, the child's: the refused call never ran HandlerUpdate.
    std::scoped_lock lock(svc.mu);
    EXPECT_EQ(svc.updates.size(), 1u);
  }
  // A lower bound, because a gRPC channel may try to connect more than once for one call.
  EXPECT_GE((*s)->Refused(), 1);
  // Our child is not our parent: the handler socket refuses it.
  EXPECT_EQ(runPeer("handler", jobDir, true, &out), 3) << out;
  EXPECT_GE((*h)->Refused(), 1);
  // This process itself still reaches both.
  auto hc = NewHandlerClient(jobDir);
  ASSERT_TRUE(hc.ok());
  grpc::ClientContext ctx;
  ::ipc::MetricsRequest req;
  ::ipc::MetricsResponse res;
  // Also shows that the listener goes on serving after it has refused a peer.
  EXPECT_TRUE((*hc)->GetMetrics(&ctx, req, &res).ok());
}

}  // namespace
}  // namespace tolvar::ipc
