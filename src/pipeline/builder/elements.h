// Helpers shared by the bin builders: element creation with properties, caps filters, the
// output counts that decide between a single queue and a tee, and the cut at a room job's end.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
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

// A room job's end as a running time in nanoseconds, -1 until it is fixed (source::TrackEvents::OnEnd).
using EndTime = std::shared_ptr<std::atomic<int64_t>>;
inline EndTime NewEndTime() { return std::make_shared<std::atomic<int64_t>>(-1); }

// Drops the buffers on `pad` that start at or after `end` once it is fixed. The room job's track
// writers drain for a while after the end (up to a read time-out when nothing more comes) and the
// live test sources (silence, the test picture) run until the end-of-stream reaches them after
// that: a mixer or selector downstream of them would carry that time into the files. The
// end-of-stream itself passes as before.
void CutAtEnd(GstPad* pad, EndTime end);

// The track bin name for a track id and counter: "%s_%d".
std::string TrackBinName(const std::string& track_id, int id);

}  // namespace tolvar::builder
