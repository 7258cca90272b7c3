// The sink bin "stream": muxes the job's encoded audio and video once into FLV and fans it out
// through a tee to one child bin (queue + RTMP sink) per URL, so URLs can be added, removed and
// reset while the job runs. Each child pushes through a pass-through pad that swallows the RTMP
// sink's flow errors: a failing endpoint never stops the muxer or the other outputs, and reaches
// the controller only as the RTMP sink's error message on the bus. Resets of failed endpoints run
// on tasks of their own (never on the bus thread), one at a time per endpoint, spaced by a bounded
// back-off while an endpoint keeps failing.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "pipeline/builder/elements.h"
#include "types/latch.h"
#include "types/tasks.h"
#include "types/thread_annotations.h"

namespace tolvar::builder {

inline constexpr char kStreamBinName[] = "stream";
// How long an endpoint that keeps failing without transferring data is retried.
inline constexpr std::chrono::seconds kStreamReconnectWindow{30};
// Pause before the second reset of a run of failures; it doubles with every further reset up to
// the cap, and never reaches past the window.
inline constexpr std::chrono::milliseconds kStreamReconnectBackoff{500};
inline constexpr std::chrono::milliseconds kStreamReconnectBackoffMax{4000};

struct StreamBinOptions {
  // Certificate checks of RTMPS endpoints. Strict by default; test set-ups with their own
  // certificates relax it (G_TLS_CERTIFICATE_NO_FLAGS accepts any certificate).
  GTlsCertificateFlags tls_validation_flags = G_TLS_CERTIFICATE_VALIDATE_ALL;
  std::chrono::seconds reconnect_window = kStreamReconnectWindow;
  std::chrono::milliseconds reconnect_backoff = kStreamReconnectBackoff;
  std::chrono::milliseconds reconnect_backoff_max = kStreamReconnectBackoffMax;
};

// One reset of an endpoint handed to a task: first scheduled (waiting out its back-off), then
// running (the RTMP sink's state changes). Fields are guarded by the stream bin's mu_.
struct StreamReset {
  Error cause;                         // the stream error that asked for it
  std::chrono::milliseconds delay{0};  // back-off before the state changes
  bool running = false;                // state changes under way: a removal hands itself over
  bool cycled = false;                 // the sink went through NULL: later errors are the new connection's
  bool canceled = false;               // removal or job end: no further state change
  bool removeWhenDone = false;         // the endpoint was removed while the reset ran
  std::optional<Error> failedAgain;    // the new connection failed before the reset finished
  Latch wake;                          // cuts the back-off short on cancel
};

struct StreamSink {
  std::shared_ptr<gstreamer::Bin> bin;  // named by the stream name
  ElementPtr sink;                      // "rtmp2sink_<name>"
  std::string url;                      // as requested (with its stream key)
  // Under the stream bin's mu_ (bus thread and reset tasks):
  int reconnections = 0;                // resets since the last successful transfer
  std::chrono::steady_clock::time_point disconnectedAt;  // start of the current run of resets
  guint64 ackedAtLastReset = 0;         // the sink's acknowledged bytes when the last reset was decided
  std::shared_ptr<StreamReset> reset;   // the pending reset, if any
  // Message sequence number taken once the last reset took the sink to NULL: errors numbered
  // before it came from the replaced connection.
  bool resetMarked = false;
  guint32 resetMark = 0;
};

// Reset task: a reset that could not be done, or whose endpoint kept failing past the window.
// The callee removes the endpoint (it may call RemoveStream).
using StreamResetFailedFunc = std::function<void(const std::string& name, const Error& cause)>;

class StreamBin {
 public:
  ~StreamBin();
  StreamBin(const StreamBin&) = delete;
  StreamBin& operator=(const StreamBin&) = delete;

  const std::shared_ptr<gstreamer::Bin>& Bin() const { return b_; }

  Status AddStream(const std::string& url);
  // Removes the endpoint with exactly this URL; "stream <url> not found" otherwise. A scheduled
  // reset of it is canceled; a running one finishes its state change first and then removes it.
  Status RemoveStream(const std::string& url);
  // The URL of a stream name (the text after "_" in its element names).
  Result<std::string> GetStreamUrl(const std::string& name) const;
  // Decides whether a failed endpoint is worth restarting and hands the restart to a task:
  // (true, none) when a reset is scheduled, already pending, the error is a stale one from a
  // connection that was replaced (`seqnum`: the error message's sequence number, or
  // GST_SEQNUM_INVALID when unknown), or the bin is shutting down; (false, none) when the caller
  // should drop the endpoint. Never waits for a state change. Called by the bus handler.
  std::pair<bool, Status> MaybeResetStream(const std::string& name, const Error& streamErr,
                                           guint32 seqnum = GST_SEQNUM_INVALID);
  void SetOnResetFailed(StreamResetFailedFunc f);
  // Cancels scheduled resets, waits for running ones and refuses new ones. Runs when the
  // pipeline stops (before it goes to NULL) and at destruction.
  void CancelResets();

  // Stream names in use (tests, debug).
  std::vector<std::string> StreamNames() const;
  // The stream whose RTMP sink is `origin` (a bus message's source), for every sink this bin
  // ever made: a removed sink may still report its last connection's failure.
  std::optional<std::string> StreamOf(const GstObject* origin) const;

 private:
  StreamBin(types::OutputType outputType, StreamBinOptions options)
      : outputType_(std::move(outputType)), options_(options) {}
  friend Result<std::shared_ptr<StreamBin>> BuildStreamBin(const std::shared_ptr<gstreamer::Pipeline>&,
                                                           const config::PipelineConfig&, StreamBinOptions);

  // Under mu_: the back-off before the next reset of `s`, or nothing when it should be dropped.
  std::optional<std::chrono::milliseconds> nextResetLocked(StreamSink& s, guint64 acked) TOLVAR_REQUIRES(mu_);
  void scheduleResetLocked(const std::string& name, StreamSink& s, const Error& cause,
                           std::chrono::milliseconds delay) TOLVAR_REQUIRES(mu_);
  void runReset(const std::string& name, std::shared_ptr<StreamReset> reset);

  mutable std::shared_mutex mu_;
  std::shared_ptr<gstreamer::Bin> b_;
  const types::OutputType outputType_;
  const StreamBinOptions options_;
  std::map<std::string, StreamSink> sinks_ TOLVAR_GUARDED_BY(mu_);
  bool stopping_ TOLVAR_GUARDED_BY(mu_) = false;  // CancelResets ran
  StreamResetFailedFunc onResetFailed_ TOLVAR_GUARDED_BY(mu_);

  // Reset tasks; closed by CancelResets, joined at destruction.
  std::unique_ptr<TaskRunner> resets_ = std::make_unique<TaskRunner>("stream-reset");
  // Pass-through pads stay referenced for the job's life: a removed child may still push.
  // Every RTMP sink made, with its stream name, is kept the same way (under proxiesMu_).
  mutable std::mutex proxiesMu_;
  std::vector<PadPtr> proxies_ TOLVAR_GUARDED_BY(proxiesMu_);
  std::vector<std::pair<ElementPtr, std::string>> madeSinks_ TOLVAR_GUARDED_BY(proxiesMu_);
};

// For the first stream output of the job. Not attached; the caller attaches it with AddSinkBin.
Result<std::shared_ptr<StreamBin>> BuildStreamBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                  const config::PipelineConfig& conf, StreamBinOptions options = {});

}  // namespace tolvar::builder
