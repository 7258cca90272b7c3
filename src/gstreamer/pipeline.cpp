#include "gstreamer/pipeline.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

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

struct Pipeline::Worker {
  std::shared_ptr<PipelineShared> shared;
  GMainLoop* loop = nullptr;
  std::thread loop_thread;
  TaskRunner tasks{"gst-pipeline"};

  // Lets the tasks end (the loop still serves them), then quits the loop and joins its thread.
  // Runs on neither.
  ~Worker() {
    tasks.Close();
    tasks.Wait();
    if (loop_thread.joinable()) {
      quitLoop();
      loop_thread.join();
    }
    shared->EndLoop();
    if (loop) g_main_loop_unref(loop);
  }

  // Quits from inside the loop, so a loop that has not begun running yet still ends.
  void quitLoop() {
    GMainLoop* ref = g_main_loop_ref(loop);
    if (!shared->RunOnLoop([ref] {
          g_main_loop_quit(ref);
          g_main_loop_unref(ref);
        })) {
      g_main_loop_quit(ref);
      g_main_loop_unref(ref);
    }
  }
};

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

  auto worker = std::make_unique<Pipeline::Worker>();
  worker->shared = shared;
  worker->loop = g_main_loop_new(shared->context, FALSE);
  Latch started;
  GMainLoop* loop = worker->loop;
  GMainContext* context = shared->context;
  try {
    worker->loop_thread = std::thread([loop, context, &started] {
      SetThreadName("gst-loop");
      g_main_context_push_thread_default(context);
      started.Raise();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  } catch (const std::system_error&) {
    return ErrGstPipelineError("could not start the main loop");
  }
  started.Wait();
  {
    std::scoped_lock lock(shared->tasks_mu);
    shared->tasks = &worker->tasks;
  }
  std::shared_ptr<Pipeline> pipeline(new Pipeline(name, shared->pipeline, shared, latency));
  pipeline->loop_thread_id_ = worker->loop_thread.get_id();
  pipeline->worker_ = std::move(worker);
  return pipeline;
}

Pipeline::Pipeline(std::string name, ElementPtr pipeline, std::shared_ptr<PipelineShared> shared, uint64_t latency)
    : Bin(std::move(name), std::move(pipeline), std::move(shared), latency) {}

Pipeline::~Pipeline() {
  GSource* watch = nullptr;
  {
    std::scoped_lock lock(watch_mu_);
    watch = std::exchange(watch_, nullptr);
  }
  removeWatch(watch);
  // Streams still running when the owner lets go are stopped within the usual limit.
  if (shared_->state->GetState() != State::kFinished) {
    Status st = ChangeState(bin_.get(), GST_STATE_NULL, shared_->state_change_timeout);
    if (!st.ok()) logging::Errorw("failed to set pipeline to null", st.error());
  }
  {
    std::scoped_lock lock(shared_->tasks_mu);
    shared_->tasks = nullptr;  // later work of the bins goes to the process's runner
  }
  worker_->tasks.Close();
  // The join cannot happen on the loop thread or one of the tasks (it would wait for itself), nor
  // wait without limit for a task held up by a stuck stream: the process's runner does it then.
  // Every task shares ownership of what it touches, so it may outlive this object.
  const bool own_thread = OnLoopThread() || worker_->tasks.InTask();
  if (!own_thread && worker_->tasks.WaitFor(shared_->state_change_timeout)) return;  // worker_ joins
  if (!own_thread) logging::Warnw("pipeline tasks still running at teardown", nullptr);
  auto holder = std::make_shared<std::unique_ptr<Worker>>(std::move(worker_));
  if (!ProcessTasks().Spawn("gst-release", [holder] { holder->reset(); })) {
    // Destroying it here would wait for this very thread; its threads end with the process.
    logging::Errorw("cannot hand over the pipeline's threads", Error("no task"));
    (void)holder->release();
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
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(dispatchBusMessage)),
                        new WatchHandler(std::move(handler)), deleteWatchHandler);
  GSource* previous = nullptr;
  {
    std::scoped_lock lock(watch_mu_);
    previous = std::exchange(watch_, source);
    g_source_attach(source, shared_->context);
  }
  removeWatch(previous);
}

void Pipeline::removeWatch(GSource* watch) {
  if (!watch) return;
  auto destroy = [watch] {
    g_source_destroy(watch);
    g_source_unref(watch);
  };
  // Destroyed from another thread, a watch may still be in its handler, which then runs on while
  // its owner goes on to release what the handler uses. Destroyed on the loop thread, it is not.
  if (!OnLoopThread()) {
    auto done = std::make_shared<Latch>();
    if (shared_->RunOnLoop([destroy, done] {
          destroy();
          done->Raise();
        })) {
      done->Wait();
      return;
    }
  }
  destroy();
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
  auto [previous, ok] = UpgradeState(State::kEOS);
  if (!ok) return;
  if (previous == State::kBuilding || previous == State::kStarted) {
    Stop();
    return;
  }
  // A source whose streaming thread is stuck would block the event forever: send it from a task
  // so the caller (and the EOS watchdog) keep running; the bus watch sees the EOS message.
  auto self = std::static_pointer_cast<Pipeline>(shared_from_this());
  if (!shared_->Spawn("gst-send-eos", [self] { self->sendEOS(); }))
    logging::Errorw("cannot start the end of stream task", Error("no task"));
}

void Pipeline::Stop() {
  auto [previous, ok] = UpgradeState(State::kStopping);
  if (!ok) return;
  // Run returns once finishStop is done, whatever state Stop came from, so the loop thread needs
  // no quitting here; it lives until the pipeline goes.
  if (OnLoopThread()) {
    auto self = std::static_pointer_cast<Pipeline>(shared_from_this());
    if (shared_->Spawn("gst-stop", [self] { self->finishStop(); })) return;
    logging::Errorw("cannot start the stop task; stopping on the main loop", Error("no task"));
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
