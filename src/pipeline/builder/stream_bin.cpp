// Stream bin: flvmux -> tee -> per URL (queue -> pass-through pad -> rtmp2sink). The child bins'
// map is guarded by a reader/writer lock: live updates (request thread) and the build write it,
// the bus thread reads it for lookups and resets.
#include "pipeline/builder/stream_bin.h"

#include <fmt/format.h>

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
    sinks_[name] = StreamSink{child, sink, url, 0, {}};
  }
  if (auto st = b_->AddSinkBin(child); !st.ok()) {
    std::unique_lock lock(mu_);
    sinks_.erase(name);
    return st;
  }
  return OK();
}

Status StreamBin::RemoveStream(const std::string& url) {
  std::string name;
  {
    std::unique_lock lock(mu_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->second.url != url) continue;
      name = it->first;
      sinks_.erase(it);
      break;
    }
  }
  // The URL carries the stream key: errors show it redacted.
  if (name.empty()) return ErrStreamNotFound(protocol::RedactStreamUrl(url));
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

std::vector<std::string> StreamBin::StreamNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, s] : sinks_) names.push_back(name);
  return names;
}

std::pair<bool, Status> StreamBin::MaybeResetStream(const std::string& name, const Error& streamErr) {
  ElementPtr sink;
  std::string url;
  {
    // reconnections and disconnectedAt belong to the bus thread; the lock guards the map only.
    std::shared_lock lock(mu_);
    auto it = sinks_.find(name);
    if (it == sinks_.end()) return {false, ErrStreamNotFound(name)};
    StreamSink& s = it->second;
    const guint64 acked = outBytesAcked(s.sink.get());
    const auto now = std::chrono::steady_clock::now();
    if (acked > 0) {
      // A fresh disconnection after a working connection: the retry window starts now.
      s.disconnectedAt = now;
      s.reconnections = 0;
    } else if (s.reconnections == 0) {
      return {false, OK()};  // never accepted data: not worth retrying
    } else if (now - s.disconnectedAt > options_.reconnect_window) {
      return {false, OK()};
    }
    ++s.reconnections;
    sink = s.sink;
    url = s.url;
  }
  logging::Warnw("resetting stream", streamErr, "url", protocol::RedactStreamUrl(url));
  // Only the RTMP sink is cycled: a child bin whose queue went to NULL would answer FLUSHING to the
  // tee, which then stops pushing to every endpoint and stalls the muxer. The queue keeps running
  // and the pass-through turns the sink's FLUSHING into OK while it restarts.
  const auto limit = gstreamer::kStateChangeTimeout;
  if (auto st = gstreamer::ChangeState(sink.get(), GST_STATE_NULL, limit); !st.ok()) return {false, st};
  if (auto st = gstreamer::ChangeState(sink.get(), GST_STATE_PLAYING, limit); !st.ok()) return {false, st};
  return {true, OK()};
}

}  // namespace tolvar::builder
