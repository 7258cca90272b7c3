#include "pipeline/builder/file_bin.h"

#include <fmt/format.h>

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
