// Taking bins apart while media flows. A departing source is silenced at once by drop probes on
// both sides of its link and taken out on the main loop; a departing sink is cut off at the next
// buffer on its branch, sent EOS and removed. Slow state changes (to NULL) run on tasks of their
// own on the pipeline's runner, never on a streaming thread or the main loop.
#include <atomic>
#include <shared_mutex>

#include <fmt/format.h>

#include "gstreamer/bin.h"
#include "gstreamer/bin_access.h"
#include "types/tolvar_errors.h"
#include "logging/logger.h"

namespace tolvar::gstreamer {

namespace {

// Releases `pad` from its element when it is a request pad.
void releaseIfRequested(GstPad* pad) {
  if (!pad) return;
  GstPadTemplate* templ = GST_PAD_PAD_TEMPLATE(pad);
  if (!templ || GST_PAD_TEMPLATE_PRESENCE(templ) != GST_PAD_REQUEST) return;
  ElementPtr owner = ElementPtr::Adopt(gst_pad_get_parent_element(pad));
  if (owner) gst_element_release_request_pad(owner.get(), pad);
}

PadPtr ghostTarget(GstPad* ghost) { return PadPtr::Adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost))); }

// Pipeline task: takes a bin that has left the pipeline down to NULL within the state-change limit.
void stopDetachedBin(const std::shared_ptr<Bin>& bin, const std::string& failure_log) {
  Status st = bin->SetState(GST_STATE_NULL);
  if (!st.ok()) logging::Warnw(failure_log, st.error(), "bin", bin->Name());
}

// Hands the NULL transition of a departed bin to the pipeline's runner: it must not run on a
// streaming thread (it waits for the bin's own streaming threads) nor on the main loop.
void spawnStop(const std::shared_ptr<Bin>& bin, std::string failure_log) {
  if (!BinAccess::Shared(*bin).Spawn("gst-bin-stop", [bin, failure_log = std::move(failure_log)] {
        stopDetachedBin(bin, failure_log);
      }))
    logging::Warnw("failed to change bin state", Error("no task"), "bin", bin->Name());
}

// Streaming threads on either side of a departing source's link: drops every buffer, event and
// query while the removal is pending; removes itself afterwards.
GstPadProbeReturn dropWhileRemoving(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* removed = static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
  return (*removed)->load() ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_DROP;
}
void deleteRemovedFlag(gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); }

struct SourceRemoval {
  std::shared_ptr<Bin> child;
  std::shared_ptr<Bin> parent;
  PadPtr child_pad;   // ghost on the departing source
  PadPtr parent_pad;  // ghost on the parent
  std::shared_ptr<std::atomic<bool>> removed;
};

// Main-loop thread: releases the parent's request pad, unlinks, takes the source out of the
// pipeline and leaves the NULL transition to a task.
void finishSourceRemoval(const SourceRemoval& r) {
  PadPtr parent_target = ghostTarget(r.parent_pad.get());
  releaseIfRequested(parent_target.get());
  gst_pad_unlink(r.child_pad.get(), r.parent_pad.get());
  gst_element_remove_pad(r.parent->GetBin(), r.parent_pad.get());
  // The drop probes stay in force until the bin is out of the pipeline, so no "not linked" error
  // from the departing source can reach the pipeline's bus.
  if (!gst_bin_remove(GST_BIN(r.child->GetPipeline()), r.child->GetBin())) {
    r.removed->store(true);
    logging::Warnw("failed to remove bin", nullptr, "bin", r.child->Name());
    return;
  }
  r.removed->store(true);
  spawnStop(r.child, "failed to change bin state");
}

struct SinkRemoval {
  std::shared_ptr<Bin> child;
  std::shared_ptr<Bin> parent;
  PadPtr parent_pad;  // ghost on the parent (upstream)
  PadPtr child_pad;   // ghost on the departing sink
  std::atomic<bool> done{false};
};


// Streaming thread of the parent's branch towards the departing sink, with the pad blocked:
// unlinks, sends EOS into the sink, removes it and releases the branch's request pad. The held
// item is then released onto the unlinked pad; the parent's other branches are not affected.
GstPadProbeReturn removeSinkOnData(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* r = static_cast<SinkRemoval*>(data);
  if (r->done.exchange(true)) return GST_PAD_PROBE_REMOVE;
  gst_pad_unlink(r->parent_pad.get(), r->child_pad.get());
  gst_pad_send_event(r->child_pad.get(), gst_event_new_eos());
  {
    std::scoped_lock lock(BinAccess::Mutex(*r->parent));
    if (!gst_bin_remove(GST_BIN(r->child->GetPipeline()), r->child->GetBin())) {
      r->parent->OnError(ErrGstPipelineError(fmt::format("failed to remove element from pipeline: {}", r->child->Name())));
      return GST_PAD_PROBE_REMOVE;
    }
  }
  spawnStop(r->child, fmt::format("failed to change {} state", r->child->Name()));
  PadPtr target = ghostTarget(r->parent_pad.get());
  releaseIfRequested(target.get());
  gst_element_remove_pad(r->parent->GetBin(), r->parent_pad.get());
  return GST_PAD_PROBE_REMOVE;
}
void deleteSinkRemoval(gpointer data) { delete static_cast<SinkRemoval*>(data); }

}  // namespace

std::pair<bool, Status> Bin::RemoveSourceBin(const std::string& name) {
  logging::Debugw(fmt::format("removing src {} from {}", name, name_));
  return removeBin(name, Direction::kSource);
}

std::pair<bool, Status> Bin::RemoveSinkBin(const std::string& name) {
  logging::Debugw(fmt::format("removing sink {} from {}", name, name_));
  return removeBin(name, Direction::kSink);
}

std::pair<bool, Status> Bin::removeBin(const std::string& name, Direction dir) {
  StateManager& sm = *shared_->state;
  sm.LockStateShared();
  struct Unlock {
    StateManager* s;
    ~Unlock() { s->UnlockStateShared(); }
  } unlock{&sm};
  State state = sm.GetStateLocked();
  if (static_cast<int>(state) > static_cast<int>(State::kRunning)) return {true, OK()};

  std::scoped_lock lock(mu_);
  auto& list = dir == Direction::kSource ? srcs_ : sinks_;
  std::shared_ptr<Bin> child;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->Name() == name) {
      child = *it;
      list.erase(it);
      break;
    }
  }
  if (!child) return {false, OK()};

  if (state == State::kBuilding) {
    if (!gst_bin_remove(GST_BIN(shared_->pipeline.get()), child->GetBin()))
      return {false, ErrGstPipelineError(fmt::format("failed to remove element from pipeline: {}", name))};
    return {true, OK()};
  }
  if (dir == Direction::kSource) {
    probeRemoveSource(child);
  } else {
    probeRemoveSink(child);
  }
  return {true, OK()};
}

Bin::DetachedPads Bin::deleteGhostPadsLocked(Bin& src, Bin& sink) {
  DetachedPads out;
  bool ok = true;
  auto s = src.pads_.find(sink.Name());
  if (s == src.pads_.end()) {
    logging::Errorw("source pad missing", Error("source pad missing"), "bin", src.Name());
    ok = false;
  } else {
    out.src = s->second;
    src.pads_.erase(s);
  }
  auto k = sink.pads_.find(src.Name());
  if (k == sink.pads_.end()) {
    logging::Errorw("sink pad missing", Error("sink pad missing"), "bin", sink.Name());
    ok = false;
  } else {
    out.sink = k->second;
    sink.pads_.erase(k);
  }
  out.ok = ok;
  return out;
}

void Bin::probeRemoveSource(const std::shared_ptr<Bin>& child) {
  DetachedPads pads;
  {
    std::scoped_lock lock(child->mu_);
    pads = deleteGhostPadsLocked(*child, *this);
  }
  if (!pads.ok) return;

  auto removed = std::make_shared<std::atomic<bool>>(false);
  for (GstPad* ghost : {pads.src.get(), pads.sink.get()}) {
    PadPtr target = ghostTarget(ghost);
    if (!target) continue;
    gst_pad_add_probe(target.get(), GST_PAD_PROBE_TYPE_ALL_BOTH, dropWhileRemoving,
                      new std::shared_ptr<std::atomic<bool>>(removed), deleteRemovedFlag);
  }

  SourceRemoval removal{child, shared_from_this(), pads.src, pads.sink, removed};
  if (!shared_->RunOnLoop([removal] { finishSourceRemoval(removal); }))
    logging::Errorw("failed to remove bin", Error("failed to remove bin"), "bin", child->Name());
}

void Bin::probeRemoveSink(const std::shared_ptr<Bin>& child) {
  DetachedPads pads;
  {
    std::scoped_lock lock(child->mu_);
    pads = deleteGhostPadsLocked(*this, *child);
  }
  if (!pads.ok) return;

  auto* removal = new SinkRemoval{child, shared_from_this(), pads.src, pads.sink};
  gst_pad_add_probe(pads.src.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, removeSinkOnData, removal, deleteSinkRemoval);
}

}  // namespace tolvar::gstreamer
