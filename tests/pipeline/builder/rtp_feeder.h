// A test peer standing in for a room track: encodes a test signal to RTP and feeds it into the
// track's app source.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace tolvar::builder::testing {

// Runs `description` (ending in an appsink named "out") and pushes each RTP packet into a track's
// app source, stamped with the recording pipeline's running time (as the track writer does).
class RtpFeeder {
 public:
  RtpFeeder(const char* description, GstElement* target, GstElement* recording)
      : target_(GST_ELEMENT(gst_object_ref(target))), recording_(recording) {
    // Held: the track's bin may be removed (and its app source freed) while this still pushes.
    pipeline_ = gst_parse_launch(description, nullptr);
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = forwardSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, this, nullptr);
    gst_object_unref(out);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~RtpFeeder() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    gst_object_unref(target_);
  }

 private:
  // The feeder's appsink streaming thread.
  static GstFlowReturn forwardSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<RtpFeeder*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    GstClock* clock = gst_element_get_clock(self->recording_);
    if (!clock) {
      gst_buffer_unref(buffer);
      return GST_FLOW_OK;
    }
    GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(self->recording_);
    gst_object_unref(clock);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now;
    gst_app_src_push_buffer(GST_APP_SRC(self->target_), buffer);
    return GST_FLOW_OK;
  }

  GstElement* target_;
  GstElement* recording_;
  GstElement* pipeline_;
};

}  // namespace tolvar::builder::testing
