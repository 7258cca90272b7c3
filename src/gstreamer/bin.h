// A named group of GStreamer elements in one job's pipeline. Every Bin's GStreamer bin sits
// directly in the top-level pipeline; the logical tree exists only in the `srcs`/`sinks` lists and
// is turned into links between sibling bins through pairs of ghost pads, registered on both bins
// under the peer's name so that live removal can find and undo them.
//
// Lock order: state lock (shared for attach/remove) -> parent bin mutex -> child bin mutex. Pad
// probes and main-loop callbacks take bin mutexes only, never the state lock.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gstreamer/callbacks.h"
#include "gstreamer/gst_ptr.h"
#include "gstreamer/state.h"
#include "types/errors.h"
#include "types/tasks.h"

namespace tolvar::gstreamer {

// How long a GStreamer state change may take before the pipeline counts as frozen.
inline constexpr std::chrono::milliseconds kStateChangeTimeout{15000};

// What every bin of one pipeline shares.
struct PipelineShared {
  ElementPtr pipeline;
  std::shared_ptr<StateManager> state;
  std::shared_ptr<Callbacks> callbacks;
  GMainContext* context = nullptr;  // the main loop's context (one reference held)
  std::chrono::milliseconds state_change_timeout = kStateChangeTimeout;

  ~PipelineShared();
  // Schedules `f` once on the main loop's thread; false when it cannot be scheduled, as once the
  // loop has ended (nothing would run it, and it would keep what it holds, this included).
  bool RunOnLoop(std::function<void()> f) const;
  // After the loop thread has ended: refuses further callbacks and runs those still pending.
  void EndLoop();
  // Starts `fn` on the pipeline's task runner, or on the process's runner once the pipeline has
  // gone; false when neither takes it. `fn` must share ownership of what it touches. Never blocks,
  // so streaming threads and the main loop may call it.
  bool Spawn(std::string thread_name, std::function<void()> fn) const;

  // The Pipeline's runner, set while the Pipeline lives (it joins the runner when it goes).
  mutable std::mutex tasks_mu;
  TaskRunner* tasks = nullptr;

  mutable std::mutex loop_mu;  // scheduling against the loop's end
  bool loop_ended = false;
};

// Changes `element`'s state on a task of the process's runner (it holds its own reference, so a
// late answer may come after the pipeline has gone) and waits at most `timeout`: ErrPipelineFrozen
// on timeout (the late answer is dropped), ErrGstPipelineError on failure or when no task can be
// started; ASYNC and NO_PREROLL count as success.
Status ChangeState(GstElement* element, GstState state, std::chrono::milliseconds timeout);

class Bin : public std::enable_shared_from_this<Bin> {
 public:
  using PadFunc = std::function<PadPtr(const std::string& peer)>;
  using NameRule = std::function<bool(const std::string& peer)>;

  virtual ~Bin() = default;
  Bin(const Bin&) = delete;
  Bin& operator=(const Bin&) = delete;

  const std::string& Name() const { return name_; }
  // The GStreamer bin (for the root, the pipeline itself).
  GstElement* GetBin() const { return bin_.get(); }
  GstElement* GetPipeline() const { return shared_->pipeline.get(); }

  // A new unattached bin sharing this bin's pipeline, state and callbacks.
  Result<std::shared_ptr<Bin>> NewBin(const std::string& name);

  // Appends and adds to the GStreamer bin, in order. The bin takes its own reference (a floating
  // element is sunk).
  virtual Status AddElement(GstElement* element);
  virtual Status AddElements(const std::vector<GstElement*>& elements);

  void SetLinkFunc(std::function<Status()> f);
  void SetShouldLink(NameRule f);
  void SetGetSrcPad(PadFunc f);
  void SetGetSinkPad(PadFunc f);
  void SetEOSFunc(std::function<bool()> f);

  virtual Status AddSourceBin(const std::shared_ptr<Bin>& child);
  virtual Status AddSinkBin(const std::shared_ptr<Bin>& child);
  // (found, error). While running, the removal completes later on another thread.
  std::pair<bool, Status> RemoveSourceBin(const std::string& name);
  std::pair<bool, Status> RemoveSinkBin(const std::string& name);

  // Changes the GStreamer state of this bin alone, within the state-change time limit.
  virtual Status SetState(GstState state);

  // Shared state.
  StateManager& States() const { return *shared_->state; }
  State GetState() const { return shared_->state->GetState(); }
  // Waits until the pipeline's state is finished or `timeout` passes; true when finished.
  bool WaitFinished(std::chrono::milliseconds timeout) const { return shared_->state->Finished().WaitFor(timeout); }
  std::pair<State, bool> UpgradeState(State next) { return shared_->state->UpgradeState(next); }

  // Shared callbacks.
  Callbacks& GetCallbacks() const { return *shared_->callbacks; }
  void SetOnError(Callbacks::ErrorHandler f) { shared_->callbacks->SetOnError(std::move(f)); }
  void AddOnStop(Callbacks::StopHandler f) { shared_->callbacks->AddOnStop(std::move(f)); }
  void OnError(const Error& err) const { shared_->callbacks->OnError(err); }
  Status OnStop() const { return shared_->callbacks->OnStop(); }

  // Introspection (tests, debug): snapshots taken under the bin's mutex.
  std::vector<ElementPtr> Elements() const;
  std::vector<std::string> SourceNames() const;
  std::vector<std::string> SinkNames() const;
  // The ghost pad this bin exposes towards `peer`, if linked.
  PadPtr GhostPad(const std::string& peer) const;
  // Fan-out queue by name (root only).
  ElementPtr Queue(const std::string& name) const;

 protected:
  Bin(std::string name, ElementPtr bin, std::shared_ptr<PipelineShared> shared, uint64_t latency);

  enum class Direction { kSource, kSink };
  struct PadTemplate;

  // Linking (links.cpp).
  Status link();
  Status linkToParentLocked(Bin& parent, bool child_is_source);
  Status linkPeersLocked(Bin& src, Bin& sink);
  Status queueLinkPeersLocked(Bin& src, Bin& sink);
  // Runs between adding the ghost pads to their bins and connecting the upstream one to its
  // target, i.e. before any data can reach the new link (probes that must see the first item).
  using GhostArm = std::function<void(const PadPtr& src_ghost, const PadPtr& sink_ghost)>;
  Result<std::pair<PadPtr, PadPtr>> createGhostPadsLocked(Bin& src, Bin& sink, GstElement* queue,
                                                          const GhostArm& arm = {});
  Result<std::pair<PadPtr, PadPtr>> matchPadsLocked(Bin& src, Bin& sink);
  std::vector<PadTemplate> getPadTemplatesLocked(Direction dir) const;
  bool getTypesLocked(Direction dir, std::vector<std::string>* caps_names, std::vector<std::string>* types) const;
  static std::vector<std::shared_ptr<Bin>> getPeers(const std::vector<std::shared_ptr<Bin>>& list, Direction dir);

  // Removal (removal.cpp).
  std::pair<bool, Status> removeBin(const std::string& name, Direction dir);
  void probeRemoveSource(const std::shared_ptr<Bin>& child);
  void probeRemoveSink(const std::shared_ptr<Bin>& child);
  struct DetachedPads {
    PadPtr src;   // on the upstream bin
    PadPtr sink;  // on the downstream bin
    bool ok = false;
  };
  static DetachedPads deleteGhostPadsLocked(Bin& src, Bin& sink);

  // End of stream (bin.cpp).
  void sendEOS();

  Status addChild(const std::shared_ptr<Bin>& child, Direction dir);
  bool hasElements() const;

  const std::string name_;
  const ElementPtr bin_;
  const std::shared_ptr<PipelineShared> shared_;

  mutable std::mutex mu_;
  uint64_t latency_ = 0;
  std::function<Status()> link_func_;
  NameRule should_link_;
  std::function<bool()> eos_func_;
  PadFunc get_src_pad_;
  PadFunc get_sink_pad_;
  bool added_ = false;
  std::vector<std::shared_ptr<Bin>> srcs_;
  std::vector<ElementPtr> elements_;
  std::map<std::string, ElementPtr> queues_;
  std::map<std::string, PadPtr> pads_;
  std::vector<std::shared_ptr<Bin>> sinks_;

  friend class Pipeline;
  friend struct BinAccess;
};

// Creates an element; ErrGstPipelineError "could not create element: %s" when the factory is
// missing. The returned handle owns the (sunk) reference.
Result<ElementPtr> MakeElement(const char* factory, const std::string& name = {});

// A "queue" named `name`: with a non-zero latency bounded by time only (max-size-time = latency,
// bytes and buffers unlimited); with 0 GStreamer's default limits. Leaky drops the oldest data.
Result<ElementPtr> BuildQueue(const std::string& name, uint64_t latency, bool leaky);

// Standard latency of the builders' queues, and of the image branches.
inline constexpr uint64_t kLatency = 3ull * GST_SECOND;
inline constexpr uint64_t kImageQueueLatency = 200ull * GST_MSECOND;

}  // namespace tolvar::gstreamer
