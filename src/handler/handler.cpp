// The handler's start, run, bus and IPC operations (see handler.h). The controller's record is
// owned by the controller and read only through copies; the deployment note of Kill is written on
// the final record the handler sends, which it owns.
#include "handler/handler.h"

#include <prometheus/text_serializer.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "stats/metrics.h"
#include "stats/profile.h"
#include "types/fd.h"
#include "types/tasks.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"

namespace tolvar::handler {
namespace {

constexpr auto kDotTimeout = std::chrono::seconds(2);
// How often the allocator's free memory goes back to the system while the job runs.
constexpr auto kMemoryReleaseInterval = std::chrono::seconds(10);

}  // namespace

// Replaces the last path component with the node ID: "/var/jobs/J1" and "N1" give "/var/jobs/N1".
// A path without a slash gives "/N1".
std::string ServiceDirOf(const std::string& tmpDir, const std::string& nodeID) {
  auto slash = tmpDir.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : tmpDir.substr(0, slash);
  return parent + "/" + nodeID;
}

Result<std::unique_ptr<Handler>> NewHandler(std::shared_ptr<config::PipelineConfig> conf,
                                            std::shared_ptr<bus::MessageBus> bus, HandlerOptions opts) {
  std::unique_ptr<Handler> h(new Handler(std::move(conf), std::move(bus), std::move(opts)));
  // Metrics are a diagnostic: a handler without them still runs its job.
  if (auto m = stats::HandlerMonitor::NewHandlerMonitor(h->conf_->base.nodeid, h->conf_->base.cluster_id,
                                                        h->tolvarID_);
      m.ok())
    h->monitor_ = std::move(m).value();
  else
    logging::Warnw("handler metrics not available", m.error());
  TOLVAR_ASSIGN_OR_RETURN(h->ipcServiceClient_,
                          ipc::NewServiceClient(ServiceDirOf(h->conf_->TmpDir, h->conf_->base.nodeid)));
  TOLVAR_ASSIGN_OR_RETURN(h->ipcHandlerServer_, ipc::StartHandlerListener(h.get(), h->conf_->TmpDir));
  // Used only once the service is gone; then a record the media server did not take keeps this
  // process alive (its job done) for as long as the service itself would have retried it.
  bus::IOClientOptions io;
  io.retry_timeout = h->conf_->base.status_retry_timeout;
  io.exit_grace = std::chrono::duration_cast<std::chrono::milliseconds>(
      io.retry_timeout.count() > 0 ? io.retry_timeout : bus::IOClientOptions{}.retry_timeout);
  TOLVAR_ASSIGN_OR_RETURN(h->io_, bus::IOClient::New(h->bus_, io));
  h->rpcServer_ = std::make_unique<bus::TolvarHandlerServer>(*h, h->bus_);
  TOLVAR_RETURN_IF_ERROR(h->rpcServer_->RegisterUpdateStreamTopic(h->tolvarID_));
  TOLVAR_RETURN_IF_ERROR(h->rpcServer_->RegisterStopTolvarTopic(h->tolvarID_));

  grpc::ClientContext ctx;
  ::ipc::HandlerReadyRequest req;
  req.set_tolvar_id(h->tolvarID_);
  google::protobuf::Empty res;
  if (auto st = ipc::FromGRPCStatus(h->ipcServiceClient_->HandlerReady(&ctx, req, &res)); !st.ok()) {
    logging::Errorw("failed to notify service", st.error());
    return st.error();
  }
  return h;
}

// The ID is read through conf_ because the parameter has been moved from. Members initialise in
// declaration order, so conf_ must stay declared before tolvarID_.
Handler::Handler(std::shared_ptr<config::PipelineConfig> conf, std::shared_ptr<bus::MessageBus> bus,
                 HandlerOptions opts)
    : conf_(std::move(conf)),
      bus_(std::move(bus)),
      opts_(std::move(opts)),
      tolvarID_(conf_->Info->tolvar_id()),
      setupCtx_(bus::Context::Background().WithCancel()) {}

// The servers may be null here, since NewHandler also destroys handlers whose set-up stopped
// partway.
Handler::~Handler() {
  if (rpcServer_) rpcServer_->Kill();
  if (ipcHandlerServer_) ipcHandlerServer_->Shutdown(std::chrono::system_clock::now());
  initialized_.Raise();
}

// Returns a copy of the pointer, so callers use the controller without holding mu_ and it stays
// alive for the length of their call.
std::shared_ptr<pipeline::Controller> Handler::controller() const {
  std::scoped_lock lock(mu_);
  return controller_;
}

bool Handler::serviceGone() const {
  std::scoped_lock lock(mu_);
  return serviceGone_;
}

void Handler::sendUpdate(const orvanta::TolvarInfo& info) {
  if (!serviceGone()) {
    grpc::ClientContext ctx;
    google::protobuf::Empty res;
    auto st = ipc::FromGRPCStatus(ipcServiceClient_->HandlerUpdate(&ctx, info, &res));
    if (st.ok()) return;
    logging::Warnw("failed to send handler update", st.error());
    // The flag is read again because the service may have ended during the call. If it has, the
    // update falls through to the direct route; otherwise the failure is only logged.
    if (!serviceGone()) return;
  }
  (void)io_->UpdateTolvar(bus::Context::Background(), info);
}

// The final record goes to the service, which relays it; without a service it goes straight to the
// media server.
void Handler::sendFinal(const orvanta::TolvarInfo& info, const std::string& metrics) {
  if (!serviceGone()) {
    ::ipc::HandlerFinishedRequest req;
    req.set_tolvar_id(tolvarID_);
    req.set_metrics(metrics);
    *req.mutable_info() = info;
    grpc::ClientContext ctx;
    google::protobuf::Empty res;
    auto st = ipcServiceClient_->HandlerFinished(&ctx, req, &res);
    if (st.ok()) return;
    logging::Warnw("failed to send the final record to the service", ipc::FromGRPCStatus(st).error());
    // Same second look as in sendUpdate. The direct route carries the record alone, without the
    // metrics.
    if (!serviceGone()) return;
  }
  (void)io_->UpdateTolvar(bus::Context::Background(), info);
}

// The watcher task: waits for the lifeline to close, or for `wake` (the end of Run).
void Handler::watchService(int wake) {
  // Entry 0 is the lifeline and entry 1 the wake descriptor; the timeout of -1 waits without
  // limit.
  pollfd fds[2] = {{opts_.service_lifeline, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Wake is tested before the lifeline, so if both fire together the finished Run wins and no
    // kill is issued.
    if (n < 0 || fds[1].revents != 0) return;
    // Poll reports a hang-up even though only POLLIN was asked for, so a closed writing end lands
    // here too.
    if (fds[0].revents != 0) break;
  }
  char byte;
  if (::read(opts_.service_lifeline, &byte, 1) > 0) return;  // nobody writes: only the end counts
  logging::Warnw("service process ended, finishing the job", nullptr);
  {
    // Set before Kill so that updates sent while the job winds down already take the direct route.
    // The block ends before the call because Kill locks mu_ itself.
    std::scoped_lock lock(mu_);
    serviceGone_ = true;
  }
  Kill(kServiceEnded);
}

orvanta::TolvarInfo Handler::Run() {
  tracing::Span span("Handler.Run");
  struct Stop {
    Handler* h;
    ~Stop() {
      h->rpcServer_->Shutdown();
      h->ipcHandlerServer_->Shutdown(std::chrono::system_clock::now());
    }
  } stop{this};

  // Ended (and joined) before the servers stop.
  UniqueFd wake;
  TaskRunner watcher("service-watch", 1);
  struct StopWatch {
    UniqueFd& wake;
    TaskRunner& watcher;
    ~StopWatch() {
      if (wake.valid()) {
        uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
      }
      watcher.Close();
      watcher.Wait();
    }
  } stopWatch{wake, watcher};
  if (opts_.service_lifeline >= 0) {
    wake.reset(::eventfd(0, EFD_CLOEXEC));
    const int wakeFd = wake.get();
    if (!wake.valid() || !watcher.Spawn("service-watch", [this, wakeFd] { watchService(wakeFd); }))
      logging::Warnw("cannot watch the service process", nullptr);
  }

  // Ended (and joined) before the servers stop, like the service watch.
  Latch jobDone;
  TaskRunner memoryRelease("memory-release", 1);
  struct StopRelease {
    Latch& done;
    TaskRunner& task;
    ~StopRelease() {
      done.Raise();
      task.Close();
      task.Wait();
    }
  } stopRelease{jobDone, memoryRelease};
  if (!memoryRelease.Spawn("memory-release", [&jobDone] {
        while (!jobDone.WaitFor(kMemoryReleaseInterval)) stats::ReleaseFreeMemory();
      }))
    logging::Warnw("cannot start the memory release task", nullptr);

  pipeline::ControllerOptions options;
  options.monitor = monitor_.get();
  options.handler_update = [this](const orvanta::TolvarInfo& info) { sendUpdate(info); };
  if (opts_.controller) opts_.controller(options);
  auto made = pipeline::Controller::New(setupCtx_, conf_, std::move(options));
  {
    std::scoped_lock lock(mu_);
    if (made.ok()) controller_ = *made;
  }
  initialized_.Raise();

  if (!made.ok()) {
    orvanta::TolvarInfo info = *conf_->Info;
    info::SetFailed(info, made.error());
    sendUpdate(info);
    return info;
  }
  // A kill that came while the controller was made (set-up then finished anyway) still ends the job.
  if (kill_.IsRaised()) (*made)->SendEOS(bus::Context::Background());

  orvanta::TolvarInfo info = (*made)->Run(bus::Context::Background());
  {
    std::scoped_lock lock(mu_);
    if (!pendingDetails_.empty() && info.details().empty()) info.set_details(pendingDetails_);
  }
  std::string metrics;
  if (auto m = GenerateMetrics(); m.ok()) {
    metrics = std::move(m).value();
  } else {
    logging::Warnw("failed to generate handler metrics", m.error());
  }
  sendFinal(info, metrics);
  return info;
}

// Ends the job from whatever stage it has reached: set-up is cancelled, a running controller gets
// EOS. The note is stored first, so Run finds it when it completes the record.
void Handler::Kill(std::string_view details) {
  {
    std::scoped_lock lock(mu_);
    pendingDetails_ = std::string(details);
  }
  // Raised before the controller is looked up, while Run publishes the controller before it tests
  // this latch. Whichever order the two threads take, at least one of them sees the other's step
  // and sends the EOS.
  kill_.Raise();
  if (!initialized_.IsRaised()) setupCtx_.Cancel();
  if (auto c = controller()) c->SendEOS(bus::Context::Background());
}

Result<orvanta::TolvarInfo> Handler::StopTolvar(const bus::Context& ctx, const orvanta::StopTolvarRequest&) {
  tracing::Span span("Handler.StopTolvar");
  // A stop during set-up cuts it short; the job then ends ABORTED.
  if (!initialized_.IsRaised()) setupCtx_.Cancel();
  // The cancel above only shortens set-up; the wait is still needed to learn whether a controller
  // came out of it.
  initialized_.Wait();
  auto c = controller();
  if (!c) return ErrTolvarNotFound;
  c->SendEOS(ctx);
  // The record as it stands right after the EOS request; the job may still be winding down.
  return c->Info();
}

Result<orvanta::TolvarInfo> Handler::UpdateStream(const bus::Context& ctx, const orvanta::UpdateStreamRequest& req) {
  tracing::Span span("Handler.UpdateStream");
  initialized_.Wait();
  auto c = controller();
  if (!c) return ErrTolvarNotFound;
  TOLVAR_RETURN_IF_ERROR(c->UpdateStream(ctx, req));
  return c->Info();
}

grpc::Status Handler::GetPipelineDot(grpc::ServerContext*, const ::ipc::GstPipelineDebugDotRequest*,
                                     ::ipc::GstPipelineDebugDotResponse* res) {
  tracing::Span span("Handler.GetPipelineDot");
  initialized_.Wait();
  auto c = controller();
  if (!c) return ipc::ToGRPCStatus(Error("pipeline not available", code::kNotFound));
  // The drawing runs on a task so a stuck pipeline cannot hold the caller past 2 s; it shares the
  // controller, so a late one may outlive the request (and the handler): the process's runner.
  struct Shared {
    std::mutex mu;
    std::string dot;
    Latch done;
  };
  auto shared = std::make_shared<Shared>();
  if (!ProcessTasks().Spawn("pipeline-dot", [c, shared] {
        std::string dot = c->GetGstPipelineDebugDot();
        std::scoped_lock lock(shared->mu);
        shared->dot = std::move(dot);
        shared->done.Raise();
      }))
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot request pipeline debug info");
  if (!shared->done.WaitFor(kDotTimeout))
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out requesting pipeline debug info");
  std::scoped_lock lock(shared->mu);
  res->set_dot_file(shared->dot);
  return grpc::Status::OK;
}

grpc::Status Handler::GetPProf(grpc::ServerContext* ctx, const ::ipc::PProfRequest* req, ::ipc::PProfResponse* res) {
  tracing::Span span("Handler.GetPProf");
  initialized_.Wait();
  // The callback lets the profiler notice that the caller has given up, so it need not run for the
  // full requested time.
  auto profile = stats::Profile(req->profile_name(), req->timeout(), req->debug(), [ctx] { return ctx->IsCancelled(); });
  if (!profile.ok()) return ipc::ToGRPCStatus(profile.error());
  res->set_pprof_file(std::move(profile).value());
  return grpc::Status::OK;
}

grpc::Status Handler::GetMetrics(grpc::ServerContext*, const ::ipc::MetricsRequest*, ::ipc::MetricsResponse* res) {
  tracing::Span span("Handler.GetMetrics");
  // Unlike the calls above, this does not wait for set-up, so metrics can be read while the
  // controller is still being made.
  auto m = GenerateMetrics();
  if (!m.ok()) return ipc::ToGRPCStatus(m.error());
  res->set_metrics(std::move(m).value());
  return grpc::Status::OK;
}

// Uses the gather function from the options when one is set, otherwise the process-wide one. Run
// and GetMetrics both call this, so exceptions are turned into an Error here and neither has to
// catch them.
Result<std::string> Handler::GenerateMetrics() {
  try {
    return prometheus::TextSerializer().Serialize(opts_.gather ? opts_.gather() : stats::Gather());
  } catch (const std::exception& e) {
    Error err(e.what(), code::kInternal);
    logging::Errorw("error writing metric family", err);
    return err;
  }
}

}  // namespace tolvar::handler
