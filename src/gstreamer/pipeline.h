// The job's top-level pipeline: the root Bin plus the GLib main loop that delivers bus messages.
// The loop runs on a thread of its own from creation to destruction, with its own main context, so
// bus messages and scheduled callbacks are handled while the pipeline starts and while it stops.
// Stop called on the loop thread (the bus watch at EOS) hands its slow part to a task, so the
// NULL transition never blocks bus handling. That task, SendEOS's, and the ones streaming threads
// start for live attach and removal run on the pipeline's runner, which the destructor joins; a
// Pipeline that ends on its loop thread or one of its tasks hands that join to the process's runner.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gstreamer/bin.h"
#include "types/latch.h"

namespace tolvar::gstreamer {

class Pipeline : public Bin {
 public:
  using WatchHandler = std::function<bool(GstMessage*)>;

  ~Pipeline() override;

  Status AddElement(GstElement* element) override;
  Status AddElements(const std::vector<GstElement*>& elements) override;
  Status AddSourceBin(const std::shared_ptr<Bin>& child) override;
  Status AddSinkBin(const std::shared_ptr<Bin>& child) override;
  // Holds the root mutex for the whole wait, so attach and remove wait for it.
  Status SetState(GstState state) override;

  // Installs the bus handler; it runs on the loop thread and answers whether to keep watching.
  // When the destructor (or a later SetWatch) returns, the handler has returned and runs no more.
  void SetWatch(WatchHandler handler);
  // Links the whole tree once, after building.
  Status Link();
  // Plays the pipeline and blocks until Stop has finished.
  Status Run();
  // Orderly end: EOS into the tree, sent from a task (the bus watch then calls Stop).
  void SendEOS();
  // Teardown: stop handlers, NULL state, loop quit. Never fails; safe from any thread.
  void Stop();

  std::string DebugBinToDotData(GstDebugGraphDetails details) const;
  bool OnLoopThread() const { return std::this_thread::get_id() == loop_thread_id_; }
  // Shortens the state-change limit (tests of the frozen path).
  void SetStateChangeTimeout(std::chrono::milliseconds timeout) { shared_->state_change_timeout = timeout; }

 private:
  // The loop thread and the task runner: what outlives the Pipeline when its join is handed over.
  struct Worker;

  Pipeline(std::string name, ElementPtr pipeline, std::shared_ptr<PipelineShared> shared, uint64_t latency);
  void finishStop();
  // Destroys a bus watch on the loop thread: once this returns its handler neither runs nor will.
  void removeWatch(GSource* watch);

  std::unique_ptr<Worker> worker_;
  std::thread::id loop_thread_id_;
  Latch finished_;
  std::atomic<bool> bins_added_{false};
  std::atomic<bool> elements_added_{false};
  std::mutex watch_mu_;
  GSource* watch_ = nullptr;

  friend Result<std::shared_ptr<Pipeline>> NewPipeline(const std::string&, uint64_t, std::shared_ptr<Callbacks>);
};

// The controller passes "pipeline" and a 3 s latency. Initialises GStreamer when needed.
Result<std::shared_ptr<Pipeline>> NewPipeline(const std::string& name, uint64_t latency,
                                              std::shared_ptr<Callbacks> callbacks);

}  // namespace tolvar::gstreamer
