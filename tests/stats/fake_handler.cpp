// A stand-in handler process for the service's metrics and debug endpoints: it registers the real
// handler metrics, records uploads, keeps a real (unstarted) media pipeline whose stream output
// carries a stream key, serves the handler IPC (drawing, profiles, metrics) and reports ready; on
// SIGINT it records one more upload, reports its end with its final metrics and exits 0.
//
// Environment: FAKE_SERVICE_DIR, FAKE_JOB_DIR, FAKE_TOLVAR_ID, FAKE_STREAM_URL; or, started by the
// service server, its TOLVAR_HANDLER_CONFIG and TOLVAR_HANDLER_REQUEST. The pid is written to
// "pid" in the job directory.
#include <gst/gst.h>
#include <signal.h>

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "ipc/handler_input.h"
#include "ipc/ipc.h"
#include "stats/handler_monitor.h"
#include "stats/metrics.h"
#include "stats/profile.h"

namespace {

using namespace tolvar;

class FakeHandler : public ::ipc::TolvarHandler::Service {
 public:
  explicit FakeHandler(std::string dot) : dot_(std::move(dot)) {}

  grpc::Status GetPipelineDot(grpc::ServerContext*, const ::ipc::GstPipelineDebugDotRequest*,
                              ::ipc::GstPipelineDebugDotResponse* res) override {
    res->set_dot_file(dot_);  // unredacted, as the pipeline draws itself
    return grpc::Status::OK;
  }
  grpc::Status GetPProf(grpc::ServerContext* ctx, const ::ipc::PProfRequest* req, ::ipc::PProfResponse* res) override {
    auto p = stats::Profile(req->profile_name(), req->timeout(), req->debug(), [ctx] { return ctx->IsCancelled(); });
    if (!p.ok()) return tolvar::ipc::ToGRPCStatus(p.error());
    res->set_pprof_file(std::move(p).value());
    return grpc::Status::OK;
  }
  grpc::Status GetMetrics(grpc::ServerContext*, const ::ipc::MetricsRequest*, ::ipc::MetricsResponse* res) override {
    res->set_metrics(stats::GatherText());
    return grpc::Status::OK;
  }

 private:
  std::string dot_;
};

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

struct Job {
  std::string serviceDir, jobDir, tolvarID, streamURL;
};

// The server's handler inputs (on the input descriptor, or in the variables when started by hand):
// the job directory is tmp_dir, the service directory its parent joined with the node id.
bool jobFromHandlerInputs(Job& job, int argc, char** argv) {
  std::string configText = env("TOLVAR_HANDLER_CONFIG"), requestText = env("TOLVAR_HANDLER_REQUEST");
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != tolvar::ipc::kInputFdFlag) continue;
    auto input = tolvar::ipc::ReadHandlerInput(std::atoi(argv[i + 1]));
    if (!input.ok()) return false;
    configText = input->config();
    requestText = input->request();
  }
  try {
    YAML::Node conf = YAML::Load(configText);
    job.jobDir = conf["tmp_dir"].as<std::string>();
    job.serviceDir = job.jobDir.substr(0, job.jobDir.rfind('/')) + "/" + conf["nodeid"].as<std::string>();
    auto req = nlohmann::json::parse(requestText);
    job.tolvarID = req.value("tolvarId", req.value("tolvar_id", ""));
    return !job.tolvarID.empty();
  } catch (const std::exception& e) {
    fprintf(stderr, "handler inputs: %s\n", e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  gst_init(&argc, &argv);
  Job job{env("FAKE_SERVICE_DIR"), env("FAKE_JOB_DIR"), env("FAKE_TOLVAR_ID"), env("FAKE_STREAM_URL")};
  if (job.tolvarID.empty() && !jobFromHandlerInputs(job, argc, argv)) return 2;
  if (job.streamURL.empty()) job.streamURL = "rtmp://127.0.0.1:1935/live/sk_default_0123456789";
  const std::string& id = job.tolvarID;
  auto monitor = stats::HandlerMonitor::NewHandlerMonitor("NE_fake", "cl", id);
  if (!monitor.ok()) return 2;
  (*monitor)->IncUploadCountSuccess("segment", 120);
  (*monitor)->RegisterSegmentsChannelSizeGauge("NE_fake", "cl", id, [] { return 2.0; });

  GError* err = nullptr;
  std::string launch = "videotestsrc ! x264enc ! flvmux streamable=true ! rtmp2sink name=stream location=\"" +
                       job.streamURL + "\"";
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
  if (!pipeline) {
    fprintf(stderr, "pipeline: %s\n", err ? err->message : "?");
    return 2;
  }
  gchar* dot = gst_debug_bin_to_dot_data(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL);
  FakeHandler handler(dot ? dot : "");
  g_free(dot);

  auto server = tolvar::ipc::StartHandlerListener(&handler, job.jobDir);
  if (!server.ok()) {
    fprintf(stderr, "listen: %s\n", server.error().text().c_str());
    return 2;
  }
  auto client = tolvar::ipc::NewServiceClient(job.serviceDir);
  if (!client.ok()) return 2;
  std::ofstream(job.jobDir + "/pid") << getpid() << "\n";
  {
    grpc::ClientContext ctx;
    ::ipc::HandlerReadyRequest req;
    req.set_tolvar_id(id);
    google::protobuf::Empty empty;
    if (!(*client)->HandlerReady(&ctx, req, &empty).ok()) return 2;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*monitor)->IncUploadCountSuccess("segment", 1900);
  {
    grpc::ClientContext ctx;
    ::ipc::HandlerFinishedRequest req;
    req.set_tolvar_id(id);
    req.set_metrics(stats::GatherText());
    req.mutable_info()->set_tolvar_id(id);
    google::protobuf::Empty empty;
    (void)(*client)->HandlerFinished(&ctx, req, &empty);
  }
  (*server)->Shutdown();
  gst_object_unref(pipeline);
  return 0;
}
