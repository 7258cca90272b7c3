// Bin construction, attaching children, state changes with a time limit, and end-of-stream.
// State changes run on a task of their own so a hung GStreamer transition becomes an error value
// ("pipeline frozen") instead of a hung caller; that task may outlive the caller and the pipeline.
#include "gstreamer/bin.h"

#include <condition_variable>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "types/tolvar_errors.h"
#include "logging/logger.h"

namespace tolvar::gstreamer {

PipelineShared::~PipelineShared() {
  // Drops the one reference this object holds; a pipeline that never got a context has nothing to
  // release.
  if (context) g_main_context_unref(context);
}

namespace {
// Main-loop thread: runs one scheduled callback once.
gboolean runScheduledCallback(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source after one turn also triggers deleteScheduledCallback, which frees the
  // heap-allocated function.
  return G_SOURCE_REMOVE;
}
void deleteScheduledCallback(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

bool PipelineShared::RunOnLoop(std::function<void()> f) const {
  // Held from the check to the attach, so EndLoop cannot mark the loop ended in between and leave
  // a callback that its final drain misses.
  std::scoped_lock lock(loop_mu);
  if (!context || loop_ended) return false;
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority than ordinary events; raising it keeps a busy loop from
  // postponing the callback indefinitely.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runScheduledCallback, new std::function<void()>(std::move(f)),
                        deleteScheduledCallback);
  guint id = g_source_attach(source, context);
  // The context keeps its own reference once the source is attached, so only the creator's is
  // dropped here.
  g_source_unref(source);
  return id != 0;
}

void PipelineShared::EndLoop() {
  {
    std::scoped_lock lock(loop_mu);
    if (loop_ended || !context) return;
    // The flag is set before draining, and loop_mu is released before any callback runs: a
    // callback that calls RunOnLoop gets false instead of deadlocking on this mutex.
    loop_ended = true;
  }
  // Callbacks scheduled after the loop's last turn hold bins, and through them this object and the
  // context: they run here, on the context acquired as the loop thread held it.
  if (!g_main_context_acquire(context)) {
    logging::Errorw("main loop context still owned after its thread ended", Error("context busy"));
    return;
  }
  g_main_context_push_thread_default(context);
  // Non-blocking turns: the loop goes on while a turn dispatches something and stops at the first
  // that finds nothing ready.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_release(context);
}

bool PipelineShared::Spawn(std::string thread_name, std::function<void()> fn) const {
  {
    std::scoped_lock lock(tasks_mu);
    // Passes copies, because a refusal must leave both arguments intact for the process runner
    // below.
    if (tasks && tasks->Spawn(thread_name, fn)) return true;
  }
  return ProcessTasks().Spawn(std::move(thread_name), std::move(fn));
}

Status ChangeState(GstElement* element, GstState state, std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<GstStateChangeReturn> ret;
  };
  // Shared by caller and task, since either may finish last. With a 15000 ms limit and a
  // transition taking 20 s, the caller leaves at 15 s; the task still writes its result at 20 s
  // into a live slot, which is then freed.
  auto slot = std::make_shared<Slot>();
  ElementPtr ref = ElementPtr::Ref(element);
  auto failed = [state] {
    return ErrGstPipelineError(fmt::format("failed to change state to {}", gst_element_state_get_name(state)));
  };
  if (!ProcessTasks().Spawn("gst-state", [slot, ref, state] {
        // Runs before the slot's mutex is taken; holding it here would keep the waiter from waking
        // at its timeout.
        GstStateChangeReturn r = gst_element_set_state(ref.get(), state);
        std::scoped_lock lock(slot->mu);
        slot->ret = r;
        slot->cv.notify_all();
      }))
    return failed();

  std::unique_lock lock(slot->mu);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wakeups.
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->ret.has_value(); })) return ErrPipelineFrozen;
  if (*slot->ret == GST_STATE_CHANGE_FAILURE) return failed();
  return OK();
}

Result<ElementPtr> MakeElement(const char* factory, const std::string& name) {
  // A null name makes GStreamer generate a unique one; an empty string would be used as the
  // literal name.
  GstElement* e = gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (!e) return ErrGstPipelineError(fmt::format("could not create element: {}", factory));
  return ElementPtr::Ref(e);
}

Result<ElementPtr> BuildQueue(const std::string& name, uint64_t latency, bool leaky) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, MakeElement("queue", name));
  if (latency > 0) {
    // The property is read as 64 bits from the variable arguments, hence the cast. kLatency, for
    // example, gives 3,000,000,000 ns; the zeros switch off the other two limits, which could
    // otherwise fill the queue earlier.
    g_object_set(queue.get(), "max-size-time", static_cast<guint64>(latency), "max-size-bytes", 0u,
                 "max-size-buffers", 0u, nullptr);
  }
  if (leaky) gst_util_set_object_arg(G_OBJECT(queue.get()), "leaky", "downstream");
  return queue;
}

Bin::Bin(std::string name, ElementPtr bin, std::shared_ptr<PipelineShared> shared, uint64_t latency)
    : name_(std::move(name)), bin_(std::move(bin)), shared_(std::move(shared)), latency_(latency) {}

Result<std::shared_ptr<Bin>> Bin::NewBin(const std::string& name) {
  GstElement* b = gst_bin_new(name.c_str());
  if (!b) return ErrGstPipelineError(fmt::format("could not create element: {}", "bin"));
  // The constructor is protected, so std::make_shared could not call it.
  return std::shared_ptr<Bin>(new Bin(name, ElementPtr::Ref(b), shared_, 0));
}

Status Bin::AddElement(GstElement* element) { return AddElements({element}); }

Status Bin::AddElements(const std::vector<GstElement*>& elements) {
  std::scoped_lock lock(mu_);
  for (GstElement* e : elements) elements_.push_back(ElementPtr::Ref(e));
  for (GstElement* e : elements) {
    if (!gst_bin_add(GST_BIN(bin_.get()), e))
      return ErrGstPipelineError(fmt::format("failed to add element to pipeline: {}", GST_ELEMENT_NAME(e)));
  }
  return OK();
}

void Bin::SetLinkFunc(std::function<Status()> f) {
  std::scoped_lock lock(mu_);
  link_func_ = std::move(f);
}
void Bin::SetShouldLink(NameRule f) {
  std::scoped_lock lock(mu_);
  should_link_ = std::move(f);
}
void Bin::SetGetSrcPad(PadFunc f) {
  std::scoped_lock lock(mu_);
  get_src_pad_ = std::move(f);
}
void Bin::SetGetSinkPad(PadFunc f) {
  std::scoped_lock lock(mu_);
  get_sink_pad_ = std::move(f);
}
// sendEOS works on a copy of this function, so replacing it during a running end-of-stream affects
// the next one only.
void Bin::SetEOSFunc(std::function<bool()> f) {
  std::scoped_lock lock(mu_);
  eos_func_ = std::move(f);
}

bool Bin::hasElements() const {
  std::scoped_lock lock(mu_);
  return !elements_.empty();
}

Status Bin::AddSourceBin(const std::shared_ptr<Bin>& child) {
  logging::Debugw(fmt::format("adding src {} to {}", child->Name(), name_));
  return addChild(child, Direction::kSource);
}

Status Bin::AddSinkBin(const std::shared_ptr<Bin>& child) {
  logging::Debugw(fmt::format("adding sink {} to {}", child->Name(), name_));
  return addChild(child, Direction::kSink);
}

Status Bin::addChild(const std::shared_ptr<Bin>& child, Direction dir) {
  {
    // Testing and setting the flag under one lock lets just one of two concurrent attaches
    // through. The lock is released before the parent's mutex is taken, which keeps the
    // parent-before-child order.
    std::scoped_lock lock(child->mu_);
    if (child->added_) return ErrBinAlreadyAdded;
    child->added_ = true;
  }
  shared_->state->LockStateShared();
  // Releases the state lock on every return path. Being declared before the mutex guards, it is
  // destroyed after them, so the bin mutexes go first.
  struct Unlock {
    StateManager* s;
    ~Unlock() { s->UnlockStateShared(); }
  } unlock{shared_->state.get()};
  State state = shared_->state->GetStateLocked();
  // Past running, the child is neither listed nor added to the pipeline, yet the caller gets OK.
  if (static_cast<int>(state) > static_cast<int>(State::kRunning)) return OK();

  std::scoped_lock lock(mu_);
  (dir == Direction::kSource ? srcs_ : sinks_).push_back(child);
  if (!gst_bin_add(GST_BIN(shared_->pipeline.get()), child->GetBin()))
    return ErrGstPipelineError(fmt::format("failed to add element to pipeline: {}", child->Name()));
  // While building, the child is only listed and added; no links are made here. In later states up
  // to running, it is linked inside first and then to this bin.
  if (state == State::kBuilding) return OK();

  TOLVAR_RETURN_IF_ERROR(child->link());
  std::scoped_lock child_lock(child->mu_);
  return child->linkToParentLocked(*this, dir == Direction::kSource);
}

Status Bin::SetState(GstState state) { return ChangeState(bin_.get(), state, shared_->state_change_timeout); }

void Bin::sendEOS() {
  std::function<bool()> eos_func;
  std::vector<std::shared_ptr<Bin>> srcs;
  bool has_elements;
  {
    // Everything needed is copied under the mutex, which is then released: the function and the
    // joins below may take long.
    std::scoped_lock lock(mu_);
    eos_func = eos_func_;
    srcs = srcs_;
    has_elements = !elements_.empty();
  }
  // A function that returns false ends the walk at this bin: neither its sources nor its own
  // elements get the event.
  if (eos_func && !eos_func()) return;
  if (!srcs.empty()) {
    std::vector<std::thread> tasks;
    tasks.reserve(srcs.size());
    for (auto& src : srcs) {
      // Sources are ended in parallel and recursively. If a root has sources A and B, and A has
      // source A1, the event goes to A1 and B alone, and the root returns after both branches are
      // done.
      tasks.emplace_back([src] {
        SetThreadName("gst-eos");
        src->sendEOS();
      });
    }
    for (auto& t : tasks) t.join();
  } else if (has_elements) {
    gst_element_send_event(bin_.get(), gst_event_new_eos());
  }
}

std::vector<ElementPtr> Bin::Elements() const {
  std::scoped_lock lock(mu_);
  return elements_;
}

std::vector<std::string> Bin::SourceNames() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& b : srcs_) names.push_back(b->Name());
  return names;
}

std::vector<std::string> Bin::SinkNames() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& b : sinks_) names.push_back(b->Name());
  return names;
}

PadPtr Bin::GhostPad(const std::string& peer) const {
  std::scoped_lock lock(mu_);
  // Uses find because indexing would insert an empty entry for an unknown peer; the caller gets an
  // empty pointer instead.
  auto it = pads_.find(peer);
  return it == pads_.end() ? PadPtr() : it->second;
}

ElementPtr Bin::Queue(const std::string& name) const {
  std::scoped_lock lock(mu_);
  auto it = queues_.find(name);
  return it == queues_.end() ? ElementPtr() : it->second;
}

}  // namespace tolvar::gstreamer
