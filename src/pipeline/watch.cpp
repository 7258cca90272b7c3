// The pipeline's bus handler and the framework's log handler. Bus messages arrive one at a time on
// the pipeline's main-loop thread; an error the handlers return ends the job through OnError. The
// log handler runs on any framework thread and only writes to the logger.
#include <array>
#include <cstring>
#include <optional>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "pipeline/controller.h"
#include "pipeline/sink/image_sink.h"
#include "pipeline/sink/segment_sink.h"
#include "types/tolvar_errors.h"

namespace tolvar::pipeline {

namespace {

constexpr char kClockProblem[] = "GStreamer error: clock problem.";
// splitmuxsink's name for its muxer child.
constexpr char kSplitMuxMuxerName[] = "muxer";
// Posted by the capture source's first buffer of a web job.
constexpr char kMediaFlowing[] = "tolvar-media-flowing";

// An error or warning message taken apart: the human text, the debug text and the details.
struct ParsedMessage {
  std::string text;
  std::string debug;
  gstreamer::GstPtr<GstStructure> details;
};

ParsedMessage parseMessage(GstMessage* msg, bool error) {
  GError* gerr = nullptr;
  gchar* debug = nullptr;
  ParsedMessage out;
  if (error) {
    gst_message_parse_error(msg, &gerr, &debug);
    const GstStructure* details = nullptr;
    gst_message_parse_error_details(msg, &details);
    if (details) out.details = gstreamer::GstPtr<GstStructure>::Ref(const_cast<GstStructure*>(details));
  } else {
    gst_message_parse_warning(msg, &gerr, &debug);
  }
  out.text = gerr ? gerr->message : (error ? "unknown error" : "unknown warning");
  out.debug = debug ? debug : "";
  if (gerr) g_error_free(gerr);
  g_free(debug);
  return out;
}

// The flow return a streaming thread stopped with (the framework's flow errors carry it).
std::optional<GstFlowReturn> flowReturnOf(const ParsedMessage& m) {
  gint flow = 0;
  if (!m.details || !gst_structure_get_int(m.details.get(), "flow-return", &flow)) return std::nullopt;
  return static_cast<GstFlowReturn>(flow);
}

// The muxer child of a segment sink's splitmuxsink.
bool isSplitMuxMuxer(GstObject* origin) {
  GstObject* parent = gst_object_get_parent(origin);
  if (!parent) return false;
  const bool muxer = std::strcmp(G_OBJECT_TYPE_NAME(parent), "GstSplitMuxSink") == 0 &&
                     std::strcmp(GST_OBJECT_NAME(origin), kSplitMuxMuxerName) == 0;
  gst_object_unref(parent);
  return muxer;
}

std::string pathOf(GstObject* origin) {
  gchar* path = gst_object_get_path_string(origin);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

// Levels more verbose than DEBUG, such as LOG and TRACE, share the name "log".
const char* levelName(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_NONE: return "none";
    case GST_LEVEL_ERROR: return "error";
    case GST_LEVEL_WARNING: return "warning";
    case GST_LEVEL_FIXME: return "fixme";
    case GST_LEVEL_INFO: return "info";
    case GST_LEVEL_DEBUG: return "debug";
    default: return "log";
  }
}

// A log line to suppress; both the level and the complete text must be equal, so the same text at
// another level still gets through.
struct Dropped {
  GstDebugLevel level;
  const char* message;
};
// The size is part of the type: change it together with the entries. A size left too large would
// add an entry whose message is null.
constexpr std::array<Dropped, 8> kDroppedLines{{
    {GST_LEVEL_ERROR, "Called from wrong thread"},
    {GST_LEVEL_WARNING, "Latency query failed"},
    {GST_LEVEL_WARNING, "can't find exact taps"},
    {GST_LEVEL_WARNING, "Can't copy metadata because input buffer disappeared"},
    {GST_LEVEL_WARNING, "Could not request a keyframe. Files may not split at the exact location they should"},
    {GST_LEVEL_FIXME, "Subclass should call gst_aggregator_selected_samples() from its aggregate implementation."},
    {GST_LEVEL_FIXME, "Creating random stream-id, consider implementing a deterministic way of creating a stream-id"},
    {GST_LEVEL_FIXME,
     "stream-start event without group-id. Consider implementing group-id handling in the upstream elements"},
}};

// Any framework thread.
void gstLog(GstDebugCategory*, GstDebugLevel level, const gchar* file, const gchar* function, gint line, GObject*,
            GstDebugMessage* message, gpointer) {
  // Every line that passes the filter is logged at debug level, whatever its framework level; the
  // original level survives only inside the text, as in "[gst warning]".
  const gchar* text = gst_debug_message_get(message);
  auto formatted = FormatGstLogLine(level, function, text ? text : "");
  if (!formatted) return;
  static const logging::Logger gstLogger("gst");
  gstLogger.Debugw(*formatted, "caller", fmt::format("{}:{}", file ? file : "", line));
}

// Tells an absent field from one of the wrong type: for field "filename" and what "location" the
// errors read "missing field filename" and "invalid type for location".
Result<std::string> readString(const GstStructure* s, const char* field, const char* what) {
  if (!gst_structure_has_field(s, field)) return Errorf(code::kInternal, "missing field {}", field);
  if (!gst_structure_has_field_typed(s, field, G_TYPE_STRING))
    return Error(fmt::format("invalid type for {}", what), code::kInternal);
  return std::string(gst_structure_get_string(s, field));
}

// How long the pipeline has been running: the job's media begins at running time 0, this long
// before the message that reports it.
int64_t runningTime(GstElement* pipeline) {
  // gst_element_get_clock hands over a reference, which is released below once the time has been
  // read. Without a clock the result is 0, so the caller's start time stays as it is.
  GstClock* clock = gst_element_get_clock(pipeline);
  if (!clock) return 0;
  GstClockTime now = gst_clock_get_time(clock);
  GstClockTime base = gst_element_get_base_time(pipeline);
  gst_object_unref(clock);
  // Both times are unsigned nanoseconds, so a base later than now would wrap to a huge value; that
  // case and invalid times count as 0. A base of 100 s and a clock at 101.2 s give 1.2 s.
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return 0;
  return static_cast<int64_t>(now - base);
}

// The capture source's streaming thread, for its first buffer only: tells the bus watch.
GstPadProbeReturn firstMediaProbe(GstPad* pad, GstPadProbeInfo*, gpointer) {
  if (GstElement* src = gst_pad_get_parent_element(pad)) {
    gst_element_post_message(src, gst_message_new_application(GST_OBJECT(src), gst_structure_new_empty(kMediaFlowing)));
    gst_object_unref(src);
  }
  return GST_PAD_PROBE_REMOVE;
}

// A sink that commits its state changes at once instead of waiting for its first buffer.
void withoutPreroll(GstElement* e) {
  if (!GST_OBJECT_FLAG_IS_SET(e, GST_ELEMENT_FLAG_SINK) || GST_IS_BIN(e)) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "async")) g_object_set(e, "async", FALSE, nullptr);
}

// Whichever thread adds an element below an output bin (sinks made later, such as the segment
// muxer's file sinks and new stream connections).
void onDeepElementAdded(GstBin*, GstBin*, GstElement* e, gpointer) { withoutPreroll(e); }

void forEachElement(GstElement* bin, void (*f)(GstElement*)) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    f(GST_ELEMENT(g_value_get_object(&v)));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

// The first element made by `factory` anywhere in the bin; a new reference, or null.
GstElement* findByFactory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0) found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return found;
}

}  // namespace

// Returns nothing for a line listed in kDroppedLines. Otherwise a warning "late" from function "f"
// becomes "[gst warning] f: late", and a null or empty function name is left out along with its
// colon.
std::optional<std::string> FormatGstLogLine(GstDebugLevel level, const char* function, const std::string& message) {
  for (const auto& d : kDroppedLines)
    if (d.level == level && message == d.message) return std::nullopt;
  if (function && *function) return fmt::format("[gst {}] {}: {}", levelName(level), function, message);
  return fmt::format("[gst {}] {}", levelName(level), message);
}

void InstallGstLogHandler() {
  // The framework keeps a list of log functions, so adding gstLog twice would log each line twice.
  // The default function is removed so that lines go to the logger alone.
  static OnceFlag installed;
  if (!installed.Set()) return;
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(gstLog, nullptr, nullptr);
}

bool Controller::messageWatch(GstMessage* msg) {
  Status result = OK();
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_EOS:
      logging::Infow("EOS received");
      eosDone_.Raise();
      if (auto p = GetPipeline()) p->Stop();
      return false;
    case GST_MESSAGE_ERROR:
      result = handleMessageError(msg);
      break;
    case GST_MESSAGE_WARNING:
      result = handleMessageWarning(msg);
      break;
    case GST_MESSAGE_STATE_CHANGED:
      handleMessageStateChanged(msg);
      break;
    case GST_MESSAGE_ELEMENT:
      result = handleMessageElement(msg);
      break;
    case GST_MESSAGE_APPLICATION:
      handleMediaFlowing(msg);
      break;
    default:
      break;
  }
  if (result.ok()) return true;
  if (conf_->base.debug.enable_profiling) uploadDebugFiles();
  OnError(result.error());
  return false;
}

// Errors are told apart by their source object: an RTMP sink of the stream bin (reset or drop
// that endpoint), a room track's app source whose input stopped, the segment muxer after the end
// of stream; anything else fails the job.
Status Controller::handleMessageError(GstMessage* msg) {
  GstObject* origin = GST_MESSAGE_SRC(msg);
  ParsedMessage m = parseMessage(msg, true);
  if (auto sb = getStreamBin(); sb && origin)
    if (auto stream = sb->StreamOf(origin))
      return handleStreamError(*stream, ErrGstPipelineError(m.text), GST_MESSAGE_SEQNUM(msg));
  if (src_ && origin && flowReturnOf(m) == GST_FLOW_NOT_NEGOTIATED) {
    if (auto track = src_->TrackOf(origin)) {
      logging::Debugw("streaming stopped", "trackID", *track);
      src_->OnTrackFinished(*track);
      return OK();
    }
  }
  if (origin && eos_.IsSet() && isSplitMuxMuxer(origin)) {
    logging::Debugw("GstSplitMuxSink failure after sending EOS");
    return OK();
  }
  logging::Errorw(m.text, Error(m.debug), "element", origin ? pathOf(origin) : "");
  return ErrGstPipelineError(m.text);
}

Status Controller::handleMessageWarning(GstMessage* msg) {
  GstObject* origin = GST_MESSAGE_SRC(msg);
  ParsedMessage m = parseMessage(msg, false);
  const std::string element = origin ? pathOf(origin) : "";
  if (m.text == kClockProblem) {
    logging::Errorw(m.text, Error(m.debug), "element", element);
    return ErrGstPipelineError(m.text);
  }
  logging::Warnw(m.text, Error(m.debug), "element", element);
  return OK();
}

void Controller::handleMessageStateChanged(GstMessage* msg) {
  GstState old_state, new_state, pending;
  gst_message_parse_state_changed(msg, &old_state, &new_state, &pending);
  if (new_state != GST_STATE_PLAYING) return;
  GstObject* origin = GST_MESSAGE_SRC(msg);
  if (!origin) return;
  auto p = GetPipeline();
  if (p && origin == GST_OBJECT_CAST(p->GetBin())) {
    if (!playing_.Set()) return;
    logging::Infow("pipeline playing");
    if (isWebSource()) {  // ACTIVE comes with the first captured buffer
      if (conf_->audio.AudioEnabled && src_) spawnTask([src = src_] { src->CaptureStarted(); });
      return;
    }
    updateStartTime(src_ ? src_->GetStartedAt() : info::NowNanos());
    return;
  }
  if (!src_) return;
  if (auto track = src_->TrackOf(origin)) {
    logging::Infow(fmt::format("{} playing", *track));
    src_->Playing(*track);
  }
}

Status Controller::startOnFirstMedia(gstreamer::Pipeline& p,
                                     const std::vector<std::shared_ptr<gstreamer::Bin>>& outputs) {
  // A sink prerolls on its first buffer, and a muxer writes nothing before every input has given
  // one: left to the sinks, the pipeline would play only once the audio server delivers. The
  // sinks of a live capture need no preroll; the audio branch joins when its samples come and
  // fills any lead-in with silence stamped from running time 0, so the audio stays aligned.
  for (const auto& bin : outputs) {
    forEachElement(bin->GetBin(), withoutPreroll);
    g_signal_connect(bin->GetBin(), "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
  }
  GstElement* capture = findByFactory(p.GetBin(), conf_->video.VideoEnabled ? "ximagesrc" : "pulsesrc");
  if (!capture) return ErrGstPipelineError("no capture source in the web pipeline");
  GstPad* pad = gst_element_get_static_pad(capture, "src");
  gst_object_unref(capture);
  if (!pad) return ErrGstPipelineError("capture source without a src pad");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, firstMediaProbe, nullptr, nullptr);
  gst_object_unref(pad);
  return OK();
}

void Controller::handleMediaFlowing(GstMessage* msg) {
  const GstStructure* s = gst_message_get_structure(msg);
  if (!s || std::strcmp(gst_structure_get_name(s), kMediaFlowing) != 0 || !mediaFlowing_.Set()) return;
  logging::Infow("media flowing");
  auto p = GetPipeline();
  int64_t started = src_ ? src_->GetStartedAt() : info::NowNanos();
  if (p) started -= runningTime(p->GetBin());
  updateStartTime(started);
}

Status Controller::handleMessageElement(GstMessage* msg) {
  const GstStructure* s = gst_message_get_structure(msg);
  if (!s) return OK();
  const std::string name = gst_structure_get_name(s);
  if (name == "FirstSampleMetadata" || name == "splitmuxsink-fragment-opened" ||
      name == "splitmuxsink-fragment-closed") {
    auto it = sinks_.find(types::kTolvarTypeSegments);
    // Without a segment sink these messages are ignored rather than failing the job; only the
    // first sink in the list receives them.
    if (it == sinks_.end() || it->second.empty()) return OK();
    auto seg = std::dynamic_pointer_cast<sink::SegmentSink>(it->second.front());
    if (!seg) return OK();
    if (name == "FirstSampleMetadata") {
      gint64 start = 0;
      if (gst_structure_get_int64(s, "StartDate", &start))
        logging::Debugw("received FirstSampleMetadata message", "startDate", start);
    }
    // The handler reports its failure through `st`, which becomes the result and can therefore end
    // the job.
    Status st = OK();
    sink::HandleSegmentMessage(*seg, s, &st);
    return st;
  }
  if (name == "GstMultiFileSink") {
    auto filename = readString(s, "filename", "location");
    if (!filename.ok()) return filename.error();
    // The type is checked first because an unread timestamp would stay 0 and pass for a real one.
    if (!gst_structure_has_field_typed(s, "timestamp", G_TYPE_UINT64))
      return Error("invalid type for time", code::kInternal);
    guint64 ts = 0;
    gst_structure_get_uint64(s, "timestamp", &ts);
    const char* element = GST_OBJECT_NAME(GST_MESSAGE_SRC(msg));
    logging::Debugw("received GstMultiFileSink message", "location", *filename, "timestamp", ts, "source",
                    element ? element : "");
    std::vector<std::shared_ptr<sink::ImageSink>> images;
    if (auto it = sinks_.find(types::kTolvarTypeImages); it != sinks_.end())
      for (auto& sk : it->second)
        if (auto img = std::dynamic_pointer_cast<sink::ImageSink>(sk)) images.push_back(img);
    Status st = OK();
    // The sink is looked up by the name of the element that posted the message. If no image sink
    // takes it, ErrSinkNotFound ends the job, unlike the segment case above.
    if (!sink::HandleImageMessage(images, element ? element : "", s, &st)) return ErrSinkNotFound;
    return st;
  }
  return OK();
}

}  // namespace tolvar::pipeline
