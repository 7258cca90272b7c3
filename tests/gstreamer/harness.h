// Test harness for real pipelines: runs a Pipeline's Run on a thread of its own with a bus watch
// that stops on EOS and records errors and element messages, plus ffprobe helpers that read back
// what the pipeline wrote.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gstreamer/pipeline.h"
#include "support/support.h"

namespace tolvar::testing {

class PipelineRunner {
 public:
  explicit PipelineRunner(std::shared_ptr<gstreamer::Pipeline> p) : pipeline_(std::move(p)) {
    pipeline_->SetOnError([this](const Error& e) {
      std::scoped_lock lock(mu_);
      errors_.push_back(e.text());
    });
    std::weak_ptr<gstreamer::Pipeline> weak = pipeline_;
    pipeline_->SetWatch([this, weak](GstMessage* m) { return onMessage(weak, m); });
  }
  ~PipelineRunner() {
    pipeline_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] {
      Status st = pipeline_->Run();
      std::scoped_lock lock(mu_);
      if (!st.ok()) errors_.push_back(st.error().text());
      done_ = true;
    });
  }
  // Waits until the pipeline's running time reaches `t`.
  bool WaitRunningTime(std::chrono::nanoseconds t, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return WaitUntil([&] { return RunningTime() >= t.count(); }, limit);
  }
  int64_t RunningTime() const {
    GstElement* p = pipeline_->GetBin();
    GstClock* clock = gst_element_get_clock(p);
    if (!clock) return 0;
    int64_t now = static_cast<int64_t>(gst_clock_get_time(clock)) - static_cast<int64_t>(gst_element_get_base_time(p));
    gst_object_unref(clock);
    return now;
  }
  // EOS and wait for Run to return.
  bool Finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    pipeline_->SendEOS();
    return Join(limit);
  }
  bool Join(std::chrono::seconds limit) {
    bool ok = WaitUntil([&] { std::scoped_lock lock(mu_); return done_; }, limit);
    if (ok && thread_.joinable()) thread_.join();
    return ok;
  }
  std::vector<std::string> Errors() const {
    std::scoped_lock lock(mu_);
    return errors_;
  }
  std::vector<std::string> ElementMessages(const std::string& name) const {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : element_messages_)
      if (m.rfind(name, 0) == 0) out.push_back(m);
    return out;
  }
  const std::shared_ptr<gstreamer::Pipeline>& pipeline() const { return pipeline_; }

 private:
  // Loop thread.
  bool onMessage(const std::weak_ptr<gstreamer::Pipeline>& weak, GstMessage* m) {
    auto p = weak.lock();
    if (!p) return false;
    switch (GST_MESSAGE_TYPE(m)) {
      case GST_MESSAGE_EOS:
        p->Stop();
        return false;
      case GST_MESSAGE_ERROR: {
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        {
          std::scoped_lock lock(mu_);
          errors_.push_back(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(m))) + ": " + err->message);
        }
        g_error_free(err);
        p->Stop();
        return false;
      }
      case GST_MESSAGE_ELEMENT: {
        const GstStructure* s = gst_message_get_structure(m);
        gchar* text = gst_structure_to_string(s);
        std::scoped_lock lock(mu_);
        element_messages_.push_back(text);
        g_free(text);
        return true;
      }
      default:
        return true;
    }
  }

  std::shared_ptr<gstreamer::Pipeline> pipeline_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<std::string> element_messages_;
  bool done_ = false;
};

// Running times of the first and last buffer (end of the last one) that crossed a pad.
class StreamSpan {
 public:
  explicit StreamSpan(GstPad* pad) : pad_(gstreamer::PadPtr::Ref(pad)) {
    id_ = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
  }
  ~StreamSpan() { gst_pad_remove_probe(pad_.get(), id_); }
  double Seconds() const {
    std::scoped_lock lock(mu_);
    return first_ < 0 ? 0 : static_cast<double>(end_ - first_) / GST_SECOND;
  }

 private:
  // Streaming thread of the pad.
  static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<StreamSpan*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (buffer && event && GST_BUFFER_PTS_IS_VALID(buffer)) {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      auto start = static_cast<int64_t>(gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)));
      int64_t end = start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? static_cast<int64_t>(GST_BUFFER_DURATION(buffer)) : 0);
      std::scoped_lock lock(self->mu_);
      if (self->first_ < 0) self->first_ = start;
      self->end_ = std::max(self->end_, end);
    }
    if (event) gst_event_unref(event);
    return GST_PAD_PROBE_OK;
  }

  gstreamer::PadPtr pad_;
  gulong id_ = 0;
  mutable std::mutex mu_;
  int64_t first_ = -1;
  int64_t end_ = 0;
};

inline nlohmann::json FFProbe(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  int status = 0;
  std::string out = RunCommand(argv, &status);
  auto j = nlohmann::json::parse(out, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

inline const nlohmann::json* StreamOfType(const nlohmann::json& probe, const std::string& type) {
  if (!probe.contains("streams")) return nullptr;
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == type) return &s;
  return nullptr;
}

// Presentation times (seconds) of every video frame, in order, with their key-frame flags.
struct FrameInfo {
  double pts;
  bool key;
};
inline std::vector<FrameInfo> VideoFrames(const std::string& path) {
  auto j = FFProbe(path, {"-select_streams", "v:0", "-show_entries", "frame=pts_time,key_frame"});
  std::vector<FrameInfo> out;
  if (!j.contains("frames")) return out;
  for (const auto& f : j["frames"]) {
    double pts = std::stod(f.value("pts_time", "0"));
    out.push_back({pts, f.value("key_frame", 0) == 1});
  }
  return out;
}

// The top-level box types of an ISO media file, in file order ("ftyp", "moov", "moof", "mdat", ...).
// Stops at the first box whose size runs past the end (a file cut while it was written).
inline std::vector<std::string> MP4TopBoxes(const std::string& path) {
  std::vector<std::string> boxes;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto end = static_cast<uint64_t>(in.tellg());
  uint64_t at = 0;
  while (at + 8 <= end) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
    } else if (size == 0) {
      size = end - at;
    }
    boxes.emplace_back(reinterpret_cast<char*>(head + 4), 4);
    if (size < 8 || at + size > end) break;
    at += size;
  }
  return boxes;
}

// Presentation time of the last video frame a player decodes from `path`, -1 when none.
inline double LastVideoFrameSeconds(const std::string& path) {
  auto frames = VideoFrames(path);
  return frames.empty() ? -1 : frames.back().pts;
}

// What a full decode of `path` reports as errors; empty when every packet decodes cleanly.
inline std::string DecodeErrors(const std::string& path) {
  return RunCommand({"sh", "-c", "ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"});
}

inline double ToDouble(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return -1;
  if (j[key].is_string()) return std::stod(j[key].get<std::string>());
  return j[key].get<double>();
}

}  // namespace tolvar::testing
