/*
 * Builds the root pipeline, runs its main loop on a dedicated thread and carries it from start to
 * teardown. Run plays the pipeline and then sleeps on a latch; SendEOS or Stop, called from other
 * threads or the bus handler, lead to finishStop, which raises that latch. The forward-only state
 * shared with the bins decides which caller performs a step, so repeated stops and EOS requests
 * fall through. The loop outlives Stop and is ended only by the destructor.
 */
#include "gstreamer/pipeline.h"

#include <fmt/format.h>

#include "types/tolvar_errors.h"
#include "logging/logger.h"

namespace tolvar::gstreamer {

namespace {
// Loop thread: hands each bus message to the installed handler.
gboolean dispatchBusMessage(GstBus*, GstMessage* message, gpointer data) {
  // A false answer from the handler removes the watch, so no later bus message reaches it.
  return (*static_cast<Pipeline::WatchHandler*>(data))(message) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void deleteWatchHandler(gpointer data) { delete static_cast<Pipeline::WatchHandler*>(data); }
}  // namespace

Result<std::shared_ptr<Pipeline>> NewPipeline(const std::string& name, uint64_t latency,
                                              std::shared_ptr<Callbacks> callbacks) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GstElement* p = gst_pipeline_new(name.c_str());
  if (!p) return ErrGstPipelineError(fmt::format("could not create element: {}", "pipeline"));
  auto shared = std::make_shared<PipelineShared>();
  shared->pipeline = ElementPtr::Ref(p);
  shared->state = std::make_shared<StateManager>();
  shared->callbacks = callbacks ? std::move(callbacks) : std::make_shared<Callbacks>();
  shared->context = g_main_context_new();

  // The constructor is private and reached through friendship, which make_shared does not have,
  // hence the plain new.
  std::shared_ptr<Pipeline> pipeline(new Pipeline(name, shared->pipeline, shared, latency));
  pipeline->loop_ = g_main_loop_new(shared->context, FALSE);
  Latch started;
  GMainLoop* loop = pipeline->loop_;
  GMainContext* context = shared->context;
  Latch* done = &pipeline->loop_done_;
  // The thread captures plain pointers instead of the shared_ptr, so it does not keep the pipeline
  // alive and the destructor can run. `started` lives on this stack frame, one more reason to wait
  // for it before returning.
  pipeline->loop_thread_ = std::thread([loop, context, done, &started] {
    g_main_context_push_thread_default(context);
    started.Raise();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    done->Raise();
  });
  pipeline->loop_thread_id_ = pipeline->loop_thread_.get_id();
  started.Wait();
  return pipeline;
}

Pipeline::Pipeline(std::string name, ElementPtr pipeline, std::shared_ptr<PipelineShared> shared, uint64_t latency)
    : Bin(std::move(name), std::move(pipeline), std::move(shared), latency) {}

Pipeline::~Pipeline() {
  {
    // The watch goes first, so messages posted by the shutdown below are no longer dispatched to a
    // handler whose owner is letting go.
    std::scoped_lock lock(watch_mu_);
    if (watch_) {
      g_source_destroy(watch_);
      g_source_unref(watch_);
      watch_ = nullptr;
    }
  }
  // Streams still running when the owner lets go are stopped within the usual limit.
  if (shared_->state->GetState() != State::kFinished) {
    Status st = ChangeState(bin_.get(), GST_STATE_NULL, shared_->state_change_timeout);
    if (!st.ok()) logging::Errorw("failed to set pipeline to null", st.error());
  }
  quitLoop();
  if (loop_thread_.joinable()) {
    // The last reference may be dropped by a callback on the loop thread, and a thread that joins
    // itself would deadlock.
    if (OnLoopThread()) {
      loop_thread_.detach();
    } else {
      loop_thread_.join();
    }
  }
  // The loop thread may still be inside g_main_loop_run when detached: leak the loop rather than
  // free it under its feet.
  if (loop_done_.IsRaised()) g_main_loop_unref(loop_);
}

void Pipeline::quitLoop() {
  // The quit is queued on the loop because g_main_loop_run marks the loop as running when it
  // begins, so a direct quit that came earlier would be lost. The extra reference keeps the loop
  // valid until the queued call has run; if queueing fails, the fallback quits directly and drops
  // that reference.
  GMainLoop* loop = g_main_loop_ref(loop_);
  if (!shared_->RunOnLoop([loop] {
        g_main_loop_quit(loop);
        g_main_loop_unref(loop);
      })) {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  }
}

Status Pipeline::AddElement(GstElement* element) { return AddElements({element}); }

Status Pipeline::AddElements(const std::vector<GstElement*>& elements) {
  // A pipeline holds either loose elements or bins, and the first kind added settles it. The flag
  // is set before the base call, so even a failed addition rules out the other kind.
  if (bins_added_) return ErrWrongHierarchy;
  elements_added_ = true;
  return Bin::AddElements(elements);
}

Status Pipeline::AddSourceBin(const std::shared_ptr<Bin>& child) {
  if (elements_added_) return ErrWrongHierarchy;
  bins_added_ = true;
  return Bin::AddSourceBin(child);
}

Status Pipeline::AddSinkBin(const std::shared_ptr<Bin>& child) {
  if (elements_added_) return ErrWrongHierarchy;
  bins_added_ = true;
  return Bin::AddSinkBin(child);
}

Status Pipeline::SetState(GstState state) {
  std::scoped_lock lock(mu_);
  return ChangeState(bin_.get(), state, shared_->state_change_timeout);
}

void Pipeline::SetWatch(WatchHandler handler) {
  GstPtr<GstBus> bus = GstPtr<GstBus>::Adopt(gst_element_get_bus(bin_.get()));
  GSource* source = gst_bus_create_watch(bus.get());
  // The bus source calls this with the bus-message signature, not GSourceFunc's, hence the casts.
  // The heap copy of the handler belongs to the source, which frees it through deleteWatchHandler.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(dispatchBusMessage)),
                        new WatchHandler(std::move(handler)), deleteWatchHandler);
  std::scoped_lock lock(watch_mu_);
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
  }
  watch_ = source;
  g_source_attach(source, shared_->context);
}

Status Pipeline::Link() { return link(); }

Status Pipeline::Run() {
  // Only a pipeline still building passes. A second Run finds kStarted or later, gets false and
  // returns OK without touching the elements.
  auto [previous, started] = UpgradeState(State::kStarted);
  if (!started) return OK();
  TOLVAR_RETURN_IF_ERROR(SetState(GST_STATE_PLAYING));
  auto [current, running] = UpgradeState(State::kRunning);
  if (!running) return OK();
  finished_.Wait();
  return OK();
}

void Pipeline::SendEOS() {
  // Only the first request gets past this: a repeat finds kEOS or later and returns.
  auto [previous, ok] = UpgradeState(State::kEOS);
  if (!ok) return;
  // `previous` is the state before the upgrade. A pipeline that has not reached running is torn
  // down directly instead of waiting for an EOS to travel through it.
  if (previous == State::kBuilding || previous == State::kStarted) {
    Stop();
    return;
  }
  // A source whose streaming thread is stuck would block the event forever: send it from a task
  // so the caller (and the EOS watchdog) keep running; the bus watch sees the EOS message.
  auto self = std::static_pointer_cast<Pipeline>(shared_from_this());
  std::thread([self] { self->sendEOS(); }).detach();
}

void Pipeline::Stop() {
  // The upgrade picks one caller to do the teardown. Later callers return at once, possibly before
  // it is complete.
  auto [previous, ok] = UpgradeState(State::kStopping);
  if (!ok) return;
  // Run returns once finishStop is done, whatever state Stop came from, so the loop thread needs
  // no quitting here; it lives until the pipeline goes.
  if (OnLoopThread()) {
    auto self = std::static_pointer_cast<Pipeline>(shared_from_this());
    std::thread([self] { self->finishStop(); }).detach();
    return;
  }
  finishStop();
}

void Pipeline::finishStop() {
  // A failing stop handler is reported but does not prevent the NULL transition. The latch is
  // raised last, so Run wakes only after that transition was attempted and the state reads
  // finished.
  if (Status st = OnStop(); !st.ok()) OnError(st.error());
  if (Status st = SetState(GST_STATE_NULL); !st.ok()) logging::Errorw("failed to set pipeline to null", st.error());
  UpgradeState(State::kFinished);
  finished_.Raise();
}

std::string Pipeline::DebugBinToDotData(GstDebugGraphDetails details) const {
  GCharPtr dot(gst_debug_bin_to_dot_data(GST_BIN(bin_.get()), details));
  return dot.c_str();
}

}  // namespace tolvar::gstreamer
