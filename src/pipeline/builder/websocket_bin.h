// The sink bin "websocket": one app sink whose callbacks come from the WebSocket sink, which sends
// every buffer as one message. It has one input pad, so exactly one source bin may feed it.
#pragma once

#include <gst/app/gstappsink.h>

#include <functional>
#include <memory>

#include "gstreamer/pipeline.h"

namespace tolvar::builder {

inline constexpr char kWebsocketBinName[] = "websocket";

// The app sink's callbacks; both run on the app sink's streaming thread.
struct AppSinkCallbacks {
  std::function<GstFlowReturn(GstAppSink*)> new_sample;
  std::function<void(GstAppSink*)> eos;
};

// Not attached; the caller attaches it with AddSinkBin.
Result<std::shared_ptr<gstreamer::Bin>> BuildWebsocketBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                          AppSinkCallbacks callbacks);

}  // namespace tolvar::builder
