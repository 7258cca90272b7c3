/*
 * Cuts encoded media into MPEG-TS files and names each one as it is opened. For every fragment the
 * sink calls the location handler, which hands the start date, the first sample's timestamp and
 * the fragment number to the naming function. The clock is read only on the first call, so later
 * timestamp names follow media time even if the wall clock is changed.
 */
#include "pipeline/builder/segment_bin.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "logging/logger.h"
#include "pipeline/builder/elements.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {

// Owned by the signal connection and deleted with it.
struct SegmentNaming {
  std::string local_dir;
  std::string prefix;
  orvanta::SegmentedFileSuffix suffix;
  WallClock clock;
  bool start_date_set = false;  // written and read only by the splitting sink's streaming thread
  // Wall-clock time that corresponds to pts 0; meaningful only once start_date_set is true.
  int64_t start_date = 0;
};
void deleteSegmentNaming(gpointer data, GClosure*) { delete static_cast<SegmentNaming*>(data); }

// Splitting sink's streaming thread, once per fragment: returns the fragment's path (g_malloc'd).
gchar* formatLocationFull(GstElement* splitmux, guint fragment_id, GstSample* first_sample, gpointer data) {
  auto* naming = static_cast<SegmentNaming*>(data);
  uint64_t pts = 0;
  GstBuffer* buffer = first_sample ? gst_sample_get_buffer(first_sample) : nullptr;
  if (!buffer) {
    logging::Infow("nil sample passed into 'format-location-full' event handler, assuming 0 pts");
  } else if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    pts = GST_BUFFER_PTS(buffer);
  }
  if (!naming->start_date_set) {
    int64_t now = naming->clock();
    // If the clock reads 1000 s at a first pts of 2 s, the start date is 998 s, and a fragment
    // starting at pts 8 s is stamped 1006 s.
    naming->start_date = now - static_cast<int64_t>(pts);
    naming->start_date_set = true;
    // The message carries the clock reading itself, not the start date derived from it. Posting
    // hands over the message and its structure.
    GstStructure* s = gst_structure_new("FirstSampleMetadata", "StartDate", G_TYPE_INT64, now, nullptr);
    gst_element_post_message(splitmux, gst_message_new_element(GST_OBJECT(splitmux), s));
  }
  std::string name = SegmentFileName(naming->prefix, naming->suffix, naming->start_date, pts, fragment_id);
  std::string path = (std::filesystem::path(naming->local_dir) / name).string();
  return g_strdup(path.c_str());
}

}  // namespace

int64_t SystemWallClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SegmentFileName(const std::string& prefix, orvanta::SegmentedFileSuffix suffix, int64_t start_date,
                            uint64_t pts, unsigned fragment_id) {
  if (suffix == orvanta::TIMESTAMP) {
    int64_t t = start_date + static_cast<int64_t>(pts);
    std::time_t seconds = static_cast<std::time_t>(t / 1000000000);
    int64_t millis = (t / 1000000) % 1000;
    // Division truncates toward zero, so a time before the epoch needs a borrow: -1500000000 ns
    // gives -1 s and -500 ms, corrected to -2 s and 500 ms.
    if (millis < 0) {
      millis += 1000;
      --seconds;
    }
    std::tm local{};
    // The reentrant form is used because this runs on a streaming thread, and localtime shares one
    // static buffer.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return fmt::format("{}_{}{:03d}.ts", prefix, stamp, millis);
  }
  // Fragment 7 becomes "00007"; numbers above 99999 grow longer rather than being cut.
  return fmt::format("{}_{:05d}.ts", prefix, fragment_id);
}

Result<std::shared_ptr<gstreamer::Bin>> BuildSegmentBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                        const config::PipelineConfig& conf, WallClock clock) {
  auto segments = conf.GetSegmentConfig();
  if (!segments) return ErrInvalidInput("segment output");
  TOLVAR_ASSIGN_OR_RETURN(auto bin, pipeline->NewBin("segment"));

  // Stays empty without video, which the pad callback below uses to refuse a video source.
  ElementPtr parser;
  if (conf.video.VideoEnabled) {
    TOLVAR_ASSIGN_OR_RETURN(parser, gstreamer::MakeElement("h264parse"));
    TOLVAR_RETURN_IF_ERROR(bin->AddElement(parser.get()));
  }
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr sink, gstreamer::MakeElement("splitmuxsink"));
  // Fragments are cut at keyframes, so the sink requests them to keep each piece near the
  // duration, given in seconds.
  g_object_set(sink.get(), "max-size-time", static_cast<guint64>(segments->SegmentDuration) * GST_SECOND,
               "send-keyframe-requests", TRUE, "muxer-factory", "mpegtsmux", nullptr);
  // An empty clock falls back to the system one, since calling an empty std::function throws.
  auto* naming = new SegmentNaming{segments->LocalDir, segments->SegmentPrefix, segments->SegmentSuffix,
                                   clock ? std::move(clock) : WallClock(SystemWallClock)};
  // From here the connection owns the naming data, so a later error return frees it along with the
  // sink.
  g_signal_connect_data(sink.get(), "format-location-full", G_CALLBACK(formatLocationFull), naming,
                        deleteSegmentNaming, GConnectFlags(0));
  TOLVAR_RETURN_IF_ERROR(bin->AddElement(sink.get()));

  bin->SetGetSrcPad([parser, sink](const std::string& source) -> PadPtr {
    // Audio skips the parser and gets a new request pad on every call.
    if (source == "audio") return PadPtr::Adopt(gst_element_request_pad_simple(sink.get(), "audio_%u"));
    if (!parser) return {};
    return PadPtr::Adopt(gst_element_get_static_pad(parser.get(), "sink"));
  });
  return bin;
}

}  // namespace tolvar::builder
