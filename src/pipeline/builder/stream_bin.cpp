// Stream bin: flvmux -> tee -> per URL (queue -> pass-through pad -> rtmp2sink). The child bins'
// map is guarded by a reader/writer lock: live updates (request thread) and the build write it,
// the bus thread reads it for lookups and decides on resets, which run on reset tasks. An
// endpoint has at most one pending reset; removal and the pipeline's stop cancel or wait for it.
#include "pipeline/builder/stream_bin.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "config/service_config.h"
#include "logging/logger.h"
#include "protocol/redact.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {

constexpr char kOutputTypeField[] = "output type";
constexpr char kProxyPadName[] = "proxy";
constexpr char kOutBytesAcked[] = "out-bytes-acked";

// Queue's streaming thread, for each buffer leaving an endpoint's queue: pushes it on to the RTMP
// sink and answers OK whatever the sink says, except EOS, so a dead endpoint never sends an error
// flow back through the tee into the muxer and the encoders.
GstFlowReturn passThroughChain(GstPad* pad, GstObject*, GstBuffer* buffer) {
  GstPad* internal = nullptr;
  int links = 0;
  GstIterator* it = gst_pad_iterate_internal_links(pad);
  if (it) {
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
          if (links++ == 0) internal = GST_PAD(gst_object_ref(g_value_get_object(&item)));
          g_value_reset(&item);
          break;
        case GST_ITERATOR_RESYNC:
          if (internal) gst_object_unref(internal);
          internal = nullptr;
          links = 0;
          gst_iterator_resync(it);
          break;
        default:
          done = true;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  if (links != 1) {
    if (internal) gst_object_unref(internal);
    gst_buffer_unref(buffer);
    return GST_FLOW_NOT_LINKED;
  }
  GstFlowReturn r = gst_pad_push(internal, buffer);
  gst_object_unref(internal);
  return r == GST_FLOW_EOS ? GST_FLOW_EOS : GST_FLOW_OK;
}

// Bytes the server acknowledged on the sink's current connection; 0 when the statistics lack the
// field or hold it in another type (treated as "nothing transferred").
guint64 outBytesAcked(GstElement* sink) {
  GstStructure* stats = nullptr;
  g_object_get(sink, "stats", &stats, nullptr);
  if (!stats) return 0;
  guint64 acked = 0;
  if (!gst_structure_get_uint64(stats, kOutBytesAcked, &acked)) acked = 0;
  gst_structure_free(stats);
  return acked;
}

// Whether message number `a` was made before `b` (the counter wraps).
bool seqnumBefore(guint32 a, guint32 b) { return static_cast<gint32>(a - b) < 0; }

constexpr char kResettingStream[] = "resetting stream";
constexpr char kWindowClosed[] = "stream reconnection window closed";

// The first reset of a run is worth a warning; the retries that follow it are expected.
void logReset(const std::string& redactedUrl, int attempt, std::chrono::milliseconds delay, const Error& cause) {
  if (attempt == 1) {
    logging::Warnw(kResettingStream, cause, "url", redactedUrl);
    return;
  }
  logging::Infow(kResettingStream, "url", redactedUrl, "attempt", attempt, "delayMs", delay.count(), "error",
                 cause.text());
}

}  // namespace

Result<std::shared_ptr<StreamBin>> BuildStreamBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                  const config::PipelineConfig& conf, StreamBinOptions options) {
  auto stream = conf.GetStreamConfig();
  if (!stream) return ErrInvalidInput("stream output");
  if (stream->OutputType != types::kOutputTypeRTMP) return ErrInvalidInput(kOutputTypeField);

  std::shared_ptr<StreamBin> sb(new StreamBin(stream->OutputType, options));
  TOLVAR_ASSIGN_OR_RETURN(sb->b_, pipeline->NewBin(kStreamBinName));

  TOLVAR_ASSIGN_OR_RETURN(ElementPtr mux, gstreamer::MakeElement("flvmux"));
  g_object_set(mux.get(), "streamable", TRUE, "skip-backwards-streams", TRUE, "latency",
               static_cast<guint64>(3ull * GST_SECOND), nullptr);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr tee, gstreamer::MakeElement("tee"));
  g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
  TOLVAR_RETURN_IF_ERROR(sb->b_->AddElements({mux.get(), tee.get()}));

  for (const auto& url : stream->Urls) TOLVAR_RETURN_IF_ERROR(sb->AddStream(url));

  sb->b_->SetGetSrcPad([mux](const std::string& source) -> PadPtr {
    return PadPtr::Adopt(gst_element_request_pad_simple(mux.get(), source.c_str()));
  });
  // A reset must not bring a sink back to PLAYING once the pipeline heads for NULL.
  std::weak_ptr<StreamBin> weak = sb;
  sb->b_->AddOnStop([weak] {
    if (auto s = weak.lock()) s->CancelResets();
    return OK();
  });
  return sb;
}

Status StreamBin::AddStream(const std::string& url) {
  const std::string name = config::NewGUID("");
  TOLVAR_ASSIGN_OR_RETURN(auto child, b_->NewBin(name));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue(fmt::format("queue_{}", name), 0, true));
  if (outputType_ != types::kOutputTypeRTMP) return ErrInvalidInput(kOutputTypeField);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr sink, gstreamer::MakeElement("rtmp2sink", fmt::format("rtmp2sink_{}", name)));
  g_object_set(sink.get(), "async", FALSE, "sync", FALSE, "async-connect", FALSE, "location", url.c_str(),
               "tls-validation-flags", options_.tls_validation_flags, nullptr);
  TOLVAR_RETURN_IF_ERROR(child->AddElements({queue.get(), sink.get()}));
  {
    std::scoped_lock lock(proxiesMu_);
    madeSinks_.emplace_back(sink, name);
  }

  // Runs when the child is linked (build time, or at once while running), under the child's mutex.
  child->SetLinkFunc([this, queue, sink]() -> Status {
    PadPtr target = PadPtr::Adopt(gst_element_get_static_pad(sink.get(), "sink"));
    PadPtr proxy = PadPtr::Ref(gst_ghost_pad_new(kProxyPadName, target.get()));
    if (!proxy) return ErrGhostPadFailed;
    gst_pad_set_chain_function(proxy.get(), passThroughChain);
    gst_pad_set_active(proxy.get(), TRUE);
    {
      std::scoped_lock lock(proxiesMu_);
      proxies_.push_back(proxy);
    }
    PadPtr src = PadPtr::Adopt(gst_element_get_static_pad(queue.get(), "src"));
    GstPadLinkReturn r = gst_pad_link(src.get(), proxy.get());
    if (r != GST_PAD_LINK_OK)
      return ErrPadLinkFailed(GST_ELEMENT_NAME(queue.get()), kProxyPadName, gst_pad_link_get_name(r));
    return OK();
  });

  {
    std::unique_lock lock(mu_);
    StreamSink& entry = sinks_[name];
    entry.bin = child;
    entry.sink = sink;
    entry.url = url;
  }
  if (auto st = b_->AddSinkBin(child); !st.ok()) {
    std::unique_lock lock(mu_);
    sinks_.erase(name);
    return st;
  }
  return OK();
}

StreamBin::~StreamBin() {
  CancelResets();
  // Ending on a reset task (its failure callback let go of the job): the runner cannot wait for
  // that task here, so the process's runner does; the task touches nothing of the bin any more.
  if (resets_->InTask()) {
    auto holder = std::make_shared<std::unique_ptr<TaskRunner>>(std::move(resets_));
    if (!ProcessTasks().Spawn("stream-release", [holder] { holder->reset(); })) (void)holder->release();
  }
}

Status StreamBin::RemoveStream(const std::string& url) {
  std::string name;
  bool handedOver = false;
  {
    std::unique_lock lock(mu_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->second.url != url) continue;
      name = it->first;
      if (auto& r = it->second.reset) {
        // A scheduled reset never starts; a running one must finish its state change before the
        // child leaves the pipeline, so its task does the removal.
        r->canceled = true;
        r->wake.Raise();
        if (r->running) r->removeWhenDone = handedOver = true;
      }
      sinks_.erase(it);
      break;
    }
  }
  // The URL carries the stream key: errors show it redacted.
  if (name.empty()) return ErrStreamNotFound(protocol::RedactStreamUrl(url));
  if (handedOver) return OK();
  auto [found, st] = b_->RemoveSinkBin(name);
  (void)found;
  return st;
}

Result<std::string> StreamBin::GetStreamUrl(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = sinks_.find(name);
  if (it == sinks_.end()) return ErrStreamNotFound(name);
  return it->second.url;
}

std::optional<std::string> StreamBin::StreamOf(const GstObject* origin) const {
  std::scoped_lock lock(proxiesMu_);
  for (const auto& [sink, name] : madeSinks_)
    if (GST_OBJECT_CAST(sink.get()) == origin) return name;
  return std::nullopt;
}

std::vector<std::string> StreamBin::StreamNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, s] : sinks_) names.push_back(name);
  return names;
}

void StreamBin::SetOnResetFailed(StreamResetFailedFunc f) {
  std::unique_lock lock(mu_);
  onResetFailed_ = std::move(f);
}

std::optional<std::chrono::milliseconds> StreamBin::nextResetLocked(StreamSink& s, guint64 acked) {
  const auto now = std::chrono::steady_clock::now();
  // The sink's statistics outlive a reset until its next connection is made: the figure read at
  // the previous reset is the replaced connection's, not a transfer of the current one.
  const bool transferred = acked > 0 && (s.reconnections == 0 || acked != s.ackedAtLastReset);
  s.ackedAtLastReset = acked;
  if (transferred) {
    // A fresh disconnection after a working connection: the window starts now, the first reset
    // is at once.
    s.disconnectedAt = now;
    s.reconnections = 0;
    return std::chrono::milliseconds(0);
  }
  if (s.reconnections == 0) return std::nullopt;  // never accepted data: not worth retrying
  const auto deadline = s.disconnectedAt + options_.reconnect_window;
  if (now > deadline) return std::nullopt;
  // 1 reset so far: the base back-off; each further one doubles it, up to the cap.
  auto delay = options_.reconnect_backoff;
  for (int i = 1; i < s.reconnections && delay < options_.reconnect_backoff_max; ++i) delay *= 2;
  delay = std::min(delay, options_.reconnect_backoff_max);
  // The last attempt is made at the end of the window at the latest; its failure then drops it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return std::max(std::chrono::milliseconds(0), std::min(delay, left));
}

void StreamBin::scheduleResetLocked(const std::string& name, StreamSink& s, const Error& cause,
                                    std::chrono::milliseconds delay) {
  ++s.reconnections;
  auto r = std::make_shared<StreamReset>();
  r->cause = cause;
  r->delay = delay;
  s.reset = r;
  logReset(protocol::RedactStreamUrl(s.url), s.reconnections, delay, cause);
  if (!resets_->Spawn("stream-reset", [this, name, r] { runReset(name, r); })) {
    s.reset = nullptr;
    logging::Warnw("failed to reset stream", Error("no task"), "url", protocol::RedactStreamUrl(s.url));
  }
}

std::pair<bool, Status> StreamBin::MaybeResetStream(const std::string& name, const Error& streamErr,
                                                    guint32 seqnum) {
  std::unique_lock lock(mu_);
  if (stopping_) return {true, OK()};  // the pipeline is stopping: nothing left to reset or drop
  auto it = sinks_.find(name);
  if (it == sinks_.end()) return {false, ErrStreamNotFound(name)};
  StreamSink& s = it->second;
  if (seqnum != GST_SEQNUM_INVALID && s.resetMarked && seqnumBefore(seqnum, s.resetMark)) {
    logging::Debugw("stream error from a replaced connection", "url", protocol::RedactStreamUrl(s.url));
    return {true, OK()};
  }
  if (s.reset) {
    // Errors of the failing connection are one failure; once the sink went through NULL, an
    // error belongs to the new connection and is looked at when the reset is done.
    if (s.reset->cycled && !s.reset->failedAgain) s.reset->failedAgain = streamErr;
    return {true, OK()};
  }
  // No state change is under way on this sink, so reading its statistics cannot wait on one.
  auto delay = nextResetLocked(s, outBytesAcked(s.sink.get()));
  if (!delay) {
    if (s.reconnections > 0)
      logging::Infow(kWindowClosed, "url", protocol::RedactStreamUrl(s.url), "resets", s.reconnections);
    return {false, OK()};
  }
  scheduleResetLocked(name, s, streamErr, *delay);
  return {true, OK()};
}

// Reset task. Waits out the back-off, then cycles only the RTMP sink through NULL and back to
// PLAYING: a child bin whose queue went to NULL would answer FLUSHING to the tee, which then stops
// pushing to every endpoint and stalls the muxer. The queue keeps running and the pass-through
// turns the sink's FLUSHING into OK while it restarts.
void StreamBin::runReset(const std::string& name, std::shared_ptr<StreamReset> r) {
  for (;;) {
    if (r->delay.count() > 0) r->wake.WaitFor(r->delay);
    const bool ending = static_cast<int>(b_->GetState()) > static_cast<int>(gstreamer::State::kRunning);
    ElementPtr sink;
    std::string redacted;
    {
      std::unique_lock lock(mu_);
      auto it = sinks_.find(name);
      // Removed (the removal saw the reset still scheduled and did the work) or canceled.
      if (it == sinks_.end() || it->second.reset != r) return;
      if (r->canceled || stopping_ || ending) {
        it->second.reset = nullptr;
        return;
      }
      r->running = true;
      sink = it->second.sink;
      redacted = protocol::RedactStreamUrl(it->second.url);
    }

    const auto limit = gstreamer::kStateChangeTimeout;
    Status st = gstreamer::ChangeState(sink.get(), GST_STATE_NULL, limit);
    bool play = false;
    {
      std::unique_lock lock(mu_);
      r->cycled = true;
      if (auto it = sinks_.find(name); it != sinks_.end() && it->second.reset == r) {
        it->second.resetMarked = true;
        it->second.resetMark = gst_util_seqnum_next();
      }
      play = st.ok() && !r->canceled && !stopping_;
    }
    if (play) st = gstreamer::ChangeState(sink.get(), GST_STATE_PLAYING, limit);
    if (!st.ok()) logging::Warnw("failed to reset stream", st.error(), "url", redacted);

    std::optional<Error> failure;
    bool again = false;
    bool remove = false;
    StreamResetFailedFunc onFailed;
    {
      std::unique_lock lock(mu_);
      r->running = false;
      remove = r->removeWhenDone;
      auto it = sinks_.find(name);
      if (it != sinks_.end() && it->second.reset == r) {
        StreamSink& s = it->second;
        if (!st.ok()) {
          failure = r->cause;
        } else if (r->failedAgain && !r->canceled && !stopping_) {
          // The new connection failed while this task still owned the sink: decide here.
          if (auto delay = nextResetLocked(s, outBytesAcked(sink.get()))) {
            ++s.reconnections;
            logReset(redacted, s.reconnections, *delay, *r->failedAgain);
            r->cause = *r->failedAgain;
            r->failedAgain.reset();
            r->delay = *delay;
            r->cycled = false;
            again = true;
          } else {
            logging::Infow(kWindowClosed, "url", redacted, "resets", s.reconnections);
            failure = *r->failedAgain;
          }
        }
        if (!again) s.reset = nullptr;
      }
      if (failure && !stopping_) onFailed = onResetFailed_;
    }
    if (remove) {
      auto [found, removed] = b_->RemoveSinkBin(name);
      (void)found;
      if (!removed.ok()) logging::Warnw("failed to remove stream", removed.error(), "url", redacted);
    }
    if (again) continue;
    if (failure && onFailed) onFailed(name, *failure);
    return;
  }
}

void StreamBin::CancelResets() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto& [name, s] : sinks_) {
      if (!s.reset) continue;
      s.reset->canceled = true;
      s.reset->wake.Raise();
    }
  }
  // A reset task's own failure callback may end the job on its thread: it does not wait for
  // itself, and it touches nothing of the bin once the callback returns.
  resets_->Close();
  resets_->WaitOthers();
}

}  // namespace tolvar::builder
