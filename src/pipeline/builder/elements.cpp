/*
 * Small stateless helpers for the bin builders: they turn text into caps and enum properties,
 * count the configured outputs and form track bin names.
 */
#include "pipeline/builder/elements.h"

#include <fmt/format.h>

#include "types/tolvar_errors.h"

namespace tolvar::builder {

Result<ElementPtr> MakeCapsFilter(const std::string& caps, const std::string& name) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr filter, gstreamer::MakeElement("capsfilter", name));
  GstCaps* parsed = gst_caps_from_string(caps.c_str());
  if (!parsed) return ErrGstPipelineError(fmt::format("could not parse caps: {}", caps));
  g_object_set(filter.get(), "caps", parsed, nullptr);
  // The filter holds its own reference to the caps, so the parsed one is dropped.
  gst_caps_unref(parsed);
  return filter;
}

void SetEnumProperty(GstElement* element, const char* property, const char* value) {
  gst_util_set_object_arg(G_OBJECT(element), property, value);
}

// A kind that is present with an empty list counts as no output.
bool HasOutput(const config::PipelineConfig& conf, const char* kind) {
  auto it = conf.Outputs.find(kind);
  return it != conf.Outputs.end() && !it->second.empty();
}

// Adds up entries, not kinds: two entries of one kind and one of another give 3. Kinds missing
// from the map add nothing.
size_t CountEncodedOutputs(const config::PipelineConfig& conf) {
  size_t n = 0;
  for (const char* kind : {types::kTolvarTypeFile, types::kTolvarTypeSegments, types::kTolvarTypeStream,
                           types::kTolvarTypeWebsocket}) {
    auto it = conf.Outputs.find(kind);
    if (it != conf.Outputs.end()) n += it->second.size();
  }
  return n;
}

std::string TrackBinName(const std::string& track_id, int id) { return fmt::format("{}_{}", track_id, id); }

}  // namespace tolvar::builder
