/*
 * Builds small pieces for the bin builders: configured GStreamer elements, output counts and a pad
 * probe that drops late buffers. The probe is the one piece that outlives its call: it stays on
 * the pad and rereads a shared atomic for each buffer, so the end can be fixed while data flows.
 */
#include "pipeline/builder/elements.h"

#include <fmt/format.h>

#include "types/tolvar_errors.h"

namespace tolvar::builder {

Result<ElementPtr> MakeCapsFilter(const std::string& caps, const std::string& name) {
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr filter, gstreamer::MakeElement("capsfilter", name));
  GstCaps* parsed = gst_caps_from_string(caps.c_str());
  if (!parsed) return ErrGstPipelineError(fmt::format("could not parse caps: {}", caps));
  // The element takes its own reference to the caps, so the parsed one is released right after.
  g_object_set(filter.get(), "caps", parsed, nullptr);
  gst_caps_unref(parsed);
  return filter;
}

void SetEnumProperty(GstElement* element, const char* property, const char* value) {
  gst_util_set_object_arg(G_OBJECT(element), property, value);
}

bool HasOutput(const config::PipelineConfig& conf, const char* kind) {
  auto it = conf.Outputs.find(kind);
  return it != conf.Outputs.end() && !it->second.empty();
}

size_t CountEncodedOutputs(const config::PipelineConfig& conf) {
  size_t n = 0;
  for (const char* kind : {types::kTolvarTypeFile, types::kTolvarTypeSegments, types::kTolvarTypeStream,
                           types::kTolvarTypeWebsocket}) {
    auto it = conf.Outputs.find(kind);
    if (it != conf.Outputs.end()) n += it->second.size();
  }
  return n;
}

namespace {
GstPadProbeReturn cutAtEndProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const int64_t end = static_cast<EndTime*>(data)->get()->load();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // Buffers without a timestamp pass, as they cannot be compared with the end.
  if (end < 0 || !buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  guint64 at = GST_BUFFER_PTS(buffer);
  if (GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(ev, &segment);
    // The end is a running time, so the PTS is converted first: in a plain segment starting at 10
    // s, PTS 12 s gives 2 s and is dropped once the end is 2 s or less.
    at = gst_segment_to_running_time(segment, GST_FORMAT_TIME, at);
    gst_event_unref(ev);
  }
  if (!GST_CLOCK_TIME_IS_VALID(at)) return GST_PAD_PROBE_OK;
  return static_cast<int64_t>(at) >= end ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}
void deleteEndTime(gpointer data) { delete static_cast<EndTime*>(data); }
}  // namespace

void CutAtEnd(GstPad* pad, EndTime end) {
  // The probe owns this heap copy, which keeps the atomic alive until the probe is removed.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, cutAtEndProbe, new EndTime(std::move(end)), deleteEndTime);
}

std::string TrackBinName(const std::string& track_id, int id) { return fmt::format("{}_{}", track_id, id); }

}  // namespace tolvar::builder
