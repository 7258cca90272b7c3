// The sink bin "stream": muxes the job's encoded audio and video once into FLV and fans it out
// through a tee to one child bin (queue + RTMP sink) per URL, so URLs can be added, removed and
// reset while the job runs. Each child pushes through a pass-through pad that swallows the RTMP
// sink's flow errors: a failing endpoint never stops the muxer or the other outputs, and reaches
// the controller only as the RTMP sink's error message on the bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "pipeline/builder/elements.h"

namespace tolvar::builder {

inline constexpr char kStreamBinName[] = "stream";
// How long an endpoint that keeps failing without transferring data is retried.
inline constexpr std::chrono::seconds kStreamReconnectWindow{30};

struct StreamBinOptions {
  // Certificate checks of RTMPS endpoints. Strict by default; test set-ups with their own
  // certificates relax it (G_TLS_CERTIFICATE_NO_FLAGS accepts any certificate).
  GTlsCertificateFlags tls_validation_flags = G_TLS_CERTIFICATE_VALIDATE_ALL;
  std::chrono::seconds reconnect_window = kStreamReconnectWindow;
};

struct StreamSink {
  std::shared_ptr<gstreamer::Bin> bin;  // named by the stream name
  ElementPtr sink;                      // "rtmp2sink_<name>"
  std::string url;                      // as requested (with its stream key)
  int reconnections = 0;                // resets since the last successful transfer
  std::chrono::steady_clock::time_point disconnectedAt;
};

class StreamBin {
 public:
  const std::shared_ptr<gstreamer::Bin>& Bin() const { return b_; }

  Status AddStream(const std::string& url);
  // Removes the endpoint with exactly this URL; "stream <url> not found" otherwise.
  Status RemoveStream(const std::string& url);
  // The URL of a stream name (the text after "_" in its element names).
  Result<std::string> GetStreamUrl(const std::string& name) const;
  // Restarts a failed endpoint when it is worth it: (reset, error). Called by the bus handler,
  // one message at a time.
  std::pair<bool, Status> MaybeResetStream(const std::string& name, const Error& streamErr);

  // Stream names in use (tests, debug).
  std::vector<std::string> StreamNames() const;

 private:
  StreamBin(types::OutputType outputType, StreamBinOptions options)
      : outputType_(std::move(outputType)), options_(options) {}
  friend Result<std::shared_ptr<StreamBin>> BuildStreamBin(const std::shared_ptr<gstreamer::Pipeline>&,
                                                           const config::PipelineConfig&, StreamBinOptions);

  mutable std::shared_mutex mu_;
  std::shared_ptr<gstreamer::Bin> b_;
  const types::OutputType outputType_;
  const StreamBinOptions options_;
  std::map<std::string, StreamSink> sinks_;
  // Pass-through pads stay referenced for the job's life: a removed child may still push.
  std::mutex proxiesMu_;
  std::vector<PadPtr> proxies_;
};

// For the first stream output of the job. Not attached; the caller attaches it with AddSinkBin.
Result<std::shared_ptr<StreamBin>> BuildStreamBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                  const config::PipelineConfig& conf, StreamBinOptions options = {});

}  // namespace tolvar::builder
