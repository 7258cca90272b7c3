// Helpers shared by the bin builders: element creation with properties, caps filters, and the
// output counts that decide between a single queue and a tee.
#pragma once

#include <gst/gst.h>

#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/bin.h"
#include "types/errors.h"

namespace tolvar::builder {

using gstreamer::ElementPtr;
using gstreamer::PadPtr;

// "capsfilter" with caps parsed from `caps`; ErrGstPipelineError when the text does not parse.
Result<ElementPtr> MakeCapsFilter(const std::string& caps, const std::string& name = {});

// Sets properties from their text form ("leaky" = "downstream"); used for enum-valued ones.
void SetEnumProperty(GstElement* element, const char* property, const char* value);

// Outputs of kinds "file", "segments", "stream" and "websocket" (every entry; images not counted).
size_t CountEncodedOutputs(const config::PipelineConfig& conf);
bool HasOutput(const config::PipelineConfig& conf, const char* kind);

// The track bin name for a track id and counter: "%s_%d".
std::string TrackBinName(const std::string& track_id, int id);

}  // namespace tolvar::builder
