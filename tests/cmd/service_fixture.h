// End-to-end set-up for tests of the running service: real tolvar service processes on a private
// redis-server, the media server's status side played in-process (IOInfo), tolvarctl as the
// operator's client, and web jobs on loopback test pages with a private PulseAudio server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/message_bus.h"
#include "bus/services.h"
#include "orvanta/tolvar.pb.h"
#include "pipeline/source/web_harness.h"
#include "rpc/tolvar.pb.h"
#include "support/support.h"
#include "types/process.h"

namespace tolvar::cmdtest {

using namespace std::chrono_literals;
using namespace tolvar::testing;

const std::string kTolvar = TOLVAR_BINARY_DIR "/src/cmd/tolvar";
const std::string kTolvarctl = TOLVAR_BINARY_DIR "/tools/tolvarctl/tolvarctl";

std::string ReadFile(const std::string& path);

// One event received by the media server's IOInfo side.
struct Event {
  std::string method;  // "CreateTolvar", "UpdateTolvar", "UpdateMetrics"
  orvanta::TolvarInfo info;
  rpc::UpdateMetricsRequest metrics;
  bool handlerSocketExisted = false;  // for CreateTolvar: a handler had already been started
};

// A message bus on the redis-server at `address` (a test's or a benchmark's own).
Result<std::shared_ptr<bus::MessageBus>> ConnectBus(const std::string& address);

class MediaServer {
 public:
  // `tmpRoot`: the services' TMPDIR, where handlers put their sockets.
  MediaServer(std::shared_ptr<bus::MessageBus> bus, std::string tmpRoot);
  ~MediaServer();
  std::vector<Event> Events();
  std::vector<Event> EventsOf(const std::string& tolvarID);
  // Waits for an UpdateTolvar of the job with this status; returns it.
  std::optional<orvanta::TolvarInfo> WaitForStatus(const std::string& tolvarID, orvanta::TolvarStatus status,
                                                   std::chrono::milliseconds timeout);
  bool WaitForMetrics(const std::string& tolvarID, std::chrono::milliseconds timeout);
  // UpdateTolvar of this job fails (unavailable) until called again with another id or "";
  // each refused update is kept apart.
  void RefuseUpdates(const std::string& tolvarID);
  std::vector<Event> RefusedEvents();

 private:
  std::string tmpRoot_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::string refused_;
  std::vector<Event> refusedEvents_;
  std::shared_ptr<bus::RPCServer> server_;
};

// A tolvar service process with its own configuration and log.
class ServiceProcess {
 public:
  // An empty `redisAddress`: the redis section comes in `extraYAML`.
  ServiceProcess(const std::string& redisAddress, const std::string& clusterID, const std::string& tmpRoot,
                 const std::string& extraYAML = "", int healthPort = 0, const std::string& binary = kTolvar,
                 const std::map<std::string, std::string>& extraEnv = {});
  void Signal(int sig) { child_.Signal(sig); }
  pid_t pid() const { return child_.pid(); }
  bool Running() { return !child_.Wait(0ms).has_value(); }
  // Exit status, or -1 when still running after `timeout` (then stopped) or killed by a signal.
  int Finish(std::chrono::milliseconds timeout);
  std::string Log() const { return ReadFile(dir_.str() + "/service.log"); }

 private:
  TempDir dir_;
  ChildProcess child_;
};

// What a process holds, read from /proc: threads, memory mappings, open descriptors, resident KiB.
struct ProcessFigures {
  size_t threads = 0;
  size_t mappings = 0;
  size_t fds = 0;
  long rssKiB = 0;
};
ProcessFigures FiguresOf(pid_t pid);

// A job that ends at once with a record of its own: a track-composite job whose room cannot be
// reached (the service's ws_url must name a closed loopback port, kUnreachableRoomYAML). Its
// handler starts, reports ready and fails the job with "could not dial signal connection".
rpc::StartTolvarRequest ShortJob(const std::string& id, const std::string& outDir);
inline constexpr const char* kUnreachableRoomYAML =
    "api_key: short-jobs\napi_secret: short-jobs-secret-0123456789abcdef\nws_url: ws://127.0.0.1:1\n";

struct CtlResult {
  std::string out;
  int status = -1;
};
CtlResult Ctl(const std::string& redisAddress, std::vector<std::string> args);

// The answer of "tolvarctl start" as a record.
std::optional<orvanta::TolvarInfo> ParseInfo(const std::string& json);

// {server id: job ids} from "tolvarctl list" output.
std::map<std::string, std::vector<std::string>> ParseList(const std::string& out);

// A live process below `root` (children, grandchildren, ...), read from /proc.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
  std::string cmdline;  // arguments joined by spaces
};
std::vector<ProcInfo> ProcessesBelow(pid_t root);
// The whole of /proc/<pid>/<name> ("environ", "cmdline", ...); empty when gone.
std::string ProcFile(pid_t pid, const std::string& name);

// Duration in seconds of a media file as ffprobe reads it (0 when unreadable).
double ProbeDuration(const std::string& path);

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  std::string PageURL(const std::string& page) const { return pages_->Url(page); }

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<TempDir> tmp_;
  std::shared_ptr<bus::MessageBus> bus_;
  std::unique_ptr<MediaServer> media_;
  static PulseServer* pulse_;
  static PageServer* pages_;
};

}  // namespace tolvar::cmdtest
