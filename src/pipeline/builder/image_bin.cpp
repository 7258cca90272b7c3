/*
 * Turns raw video into numbered JPEG files through a chain of queue, rate, scale, caps, encoder
 * and file sink. Building only creates and configures the elements; the source pad callback later
 * picks the entry point, the queue for video or a discarding sink made on demand for audio. Frame
 * rate and size are fixed by one caps filter, which the two converters before it have to satisfy.
 */
#include "pipeline/builder/image_bin.h"

#include <filesystem>

#include <fmt/format.h>

#include "pipeline/builder/elements.h"
#include "types/tolvar_errors.h"

namespace tolvar::builder {

namespace {
std::string escapePercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}
}  // namespace

// With directory "/tmp", prefix "a%b" and extension ".jpg" the pattern is "/tmp/a%%b_%05d.jpg",
// which prints frame 2 as "/tmp/a%b_00002.jpg". An absolute prefix replaces the directory, as the
// path operator does.
std::string ImageLocationPattern(const std::string& local_dir, const std::string& prefix, const std::string& ext) {
  std::string base = local_dir.empty() ? prefix : (std::filesystem::path(local_dir) / prefix).string();
  return escapePercent(base) + "_%05d" + escapePercent(ext);
}

Result<std::shared_ptr<gstreamer::Bin>> BuildImageBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                      const config::PipelineConfig& conf,
                                                      const config::ImageConfig& image) {
  TOLVAR_ASSIGN_OR_RETURN(auto bin, pipeline->NewBin(fmt::format("image_{}", image.Id)));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr queue, gstreamer::BuildQueue(fmt::format("image_queue_{}", image.Id),
                                                                 gstreamer::kImageQueueLatency, true));

  // An image-only pipeline links the audio bin straight in: its audio goes to a discarding sink
  // inside this bin (not part of the chain), so it never reaches the images nor blocks video.
  std::weak_ptr<gstreamer::Bin> weak_bin = bin;
  bool audio = conf.audio.AudioEnabled;
  // The bin keeps this callback, so it captures the bin weakly; a strong reference would be a
  // cycle that keeps the bin alive.
  bin->SetGetSrcPad([queue, weak_bin, audio](const std::string& source) -> PadPtr {
    if (source != "audio") return PadPtr::Adopt(gst_element_get_static_pad(queue.get(), "sink"));
    auto self = weak_bin.lock();
    if (!audio || !self) return {};
    auto discard = gstreamer::MakeElement("fakesink", fmt::format("{}_audio_discard", self->Name()));
    if (!discard.ok()) return {};
    // Without "sync" the audio is thrown away as it comes instead of at clock time, and without
    // "async" the sink does not hold up a state change waiting for its first buffer.
    g_object_set(discard->get(), "sync", FALSE, "async", FALSE, nullptr);
    if (!gst_bin_add(GST_BIN(self->GetBin()), discard->get())) return {};
    return PadPtr::Adopt(gst_element_get_static_pad(discard->get(), "sink"));
  });
  bin->SetShouldLink([](const std::string& source) { return source != "audio"; });

  TOLVAR_ASSIGN_OR_RETURN(ElementPtr rate, gstreamer::MakeElement("videorate"));
  // The interval is in seconds: 5 gives 5000000000 ns here and framerate 1/5 in the caps below.
  // Longer gaps are not filled with repeated frames, and output starts at the first frame
  // received.
  g_object_set(rate.get(), "max-duplication-time", static_cast<guint64>(image.CaptureInterval) * GST_SECOND,
               "skip-to-first", TRUE, nullptr);
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr scale, gstreamer::MakeElement("videoscale"));
  // Nothing in this chain converts the pixel format, so the video must arrive as I420.
  TOLVAR_ASSIGN_OR_RETURN(
      ElementPtr caps,
      MakeCapsFilter(fmt::format("video/x-raw,framerate=1/{},format=I420,width={},height={},colorimetry=bt709,"
                                 "chroma-site=mpeg2,pixel-aspect-ratio=1/1",
                                 image.CaptureInterval, image.Width, image.Height)));
  if (image.ImageOutCodec != types::kMimeTypeJPEG) return ErrNoCompatibleCodec;
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr enc, gstreamer::MakeElement("jpegenc"));
  TOLVAR_ASSIGN_OR_RETURN(ElementPtr sink, gstreamer::MakeElement("multifilesink", fmt::format("multifilesink_{}", image.Id)));
  std::string ext = types::FileExtensionFor(image.OutputType);
  std::string location = ImageLocationPattern(image.LocalDir, image.ImagePrefix, ext);
  // The sink posts an element message on the bus for each file it writes.
  g_object_set(sink.get(), "post-messages", TRUE, "location", location.c_str(), nullptr);
  TOLVAR_RETURN_IF_ERROR(
      bin->AddElements({queue.get(), rate.get(), scale.get(), caps.get(), enc.get(), sink.get()}));
  return bin;
}

Result<std::vector<std::shared_ptr<gstreamer::Bin>>> BuildImageBins(
    const std::shared_ptr<gstreamer::Pipeline>& pipeline, const config::PipelineConfig& conf) {
  std::vector<std::shared_ptr<gstreamer::Bin>> bins;
  for (const auto& image : conf.GetImageConfigs()) {
    // On an error the local vector lets go of the bins built before it.
    TOLVAR_ASSIGN_OR_RETURN(auto bin, BuildImageBin(pipeline, conf, *image));
    bins.push_back(std::move(bin));
  }
  return bins;
}

}  // namespace tolvar::builder
