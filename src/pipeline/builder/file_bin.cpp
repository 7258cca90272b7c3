#include "pipeline/builder/file_bin.h"

#include <fmt/format.h>

#include "gstreamer/mp4_recovery.h"

#include "pipeline/builder/elements.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {
const char* muxerFor(const std::string& output_type) {
  if (output_type == types::kOutputTypeOGG) return "oggmux";
  if (output_type == types::kOutputTypeMP4) return "mp4mux";
  if (output_type == types::kOutputTypeWebM) return "webmmux";
  if (output_type == types::kOutputTypeIVF) return "avmux_ivf";
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<gstreamer::Bin>> BuildFileBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                     const config::PipelineConfig& conf) {
  auto file = conf.GetFileConfig();
  if (!file) return ErrInvalidInput("file output");
  const char* factory = muxerFor(file->OutputType);
  if (!factory) return ErrInvalidInput("output type");

  TOLVAR_ASSIGN_OR_RETURN(auto bin, pipeline->NewBin("file"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr mux, gstreamer::MakeElement(factory));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr sink, gstreamer::MakeElement("filesink"));
  g_object_set(sink.get(), "location", file->LocalFilepath.c_str(), "sync", FALSE, nullptr);
  // Each buffer goes to the file as it comes: what a killed handler held in a write buffer (64 KiB
  // by default, seconds of a low-rate recording) would be lost with it.
  SetEnumProperty(sink.get(), "buffer-mode", "unbuffered");
  if (file->OutputType == types::kOutputTypeMP4) {
    // A recording cut short (the handler killed or crashed) has its media but no index. The muxer
    // keeps the sample tables so far in a recovery file beside it, from which the service rebuilds
    // an ordinary MP4 (gstreamer::RecoverMP4). A finished recording is untouched by this: the
    // muxer's output is the same, and the file sink removes the recovery file once the whole
    // pipeline has finished (the muxer passes end-of-stream on even when its index could not be
    // written, on a full disk say).
    const std::string recovery = gstreamer::MP4RecoveryPath(file->LocalFilepath);
    // One sample per chunk: the recovery rebuilds chunk tables wrongly for chunks of several
    // samples (each track's later samples land on another track's data). The index grows by one
    // chunk offset per sample; the media layout stays interleaved by time.
    g_object_set(mux.get(), "moov-recovery-file", recovery.c_str(), "interleave-bytes", guint64{1}, nullptr);
  }
  TOLVAR_RETURN_IF_ERROR(bin->AddElements({mux.get(), sink.get()}));

  bin->SetGetSrcPad([mux](const std::string& source) -> PadPtr {
    std::string templ_name = source + "_%u";
    GstPadTemplate* templ = gst_element_get_pad_template(mux.get(), templ_name.c_str());
    if (!templ) return {};
    return PadPtr::Adopt(gst_element_request_pad(mux.get(), templ, nullptr, nullptr));
  });
  return bin;
}

}  // namespace tolvar::builder
