// WebSocket bin: an app sink handing each buffer to the WebSocket sink's callbacks. The callback
// record is owned by the app sink and freed with it.
#include "pipeline/builder/websocket_bin.h"

#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {

// App sink's streaming thread.
GstFlowReturn onNewSample(GstAppSink* appsink, gpointer data) {
  auto* cb = static_cast<AppSinkCallbacks*>(data);
  return cb->new_sample ? cb->new_sample(appsink) : GST_FLOW_OK;
}
void onEOS(GstAppSink* appsink, gpointer data) {
  auto* cb = static_cast<AppSinkCallbacks*>(data);
  if (cb->eos) cb->eos(appsink);
}
void deleteCallbacks(gpointer data) { delete static_cast<AppSinkCallbacks*>(data); }

}  // namespace

Result<std::shared_ptr<gstreamer::Bin>> BuildWebsocketBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                          AppSinkCallbacks callbacks) {
  TOLVAR_ASSIGN_OR_RETURN(auto bin, pipeline->NewBin(kWebsocketBinName));
  TOLVAR_ASSIGN_OR_RETURN(gstreamer::ElementPtr sink, gstreamer::MakeElement("appsink"));
  GstAppSinkCallbacks gcb{};
  gcb.new_sample = onNewSample;
  gcb.eos = onEOS;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &gcb, new AppSinkCallbacks(std::move(callbacks)),
                             deleteCallbacks);
  TOLVAR_RETURN_IF_ERROR(bin->AddElement(sink.get()));
  bin->SetGetSrcPad([sink](const std::string&) -> gstreamer::PadPtr {
    return gstreamer::PadPtr::Adopt(gst_element_get_static_pad(sink.get(), "sink"));
  });
  return bin;
}

}  // namespace tolvar::builder
