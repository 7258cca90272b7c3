// Job configurations for builder tests (room source with no tracks: the black test picture and
// the silent test source feed the graph) and the controller's build order.
#pragma once

#include <memory>
#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "pipeline/builder/audio_bin.h"
#include "pipeline/builder/file_bin.h"
#include "pipeline/builder/image_bin.h"
#include "pipeline/builder/segment_bin.h"
#include "pipeline/builder/video_bin.h"

namespace tolvar::builder::testing {

// Fills job configurations and builds a GStreamer graph from them. A test calls RoomSource first,
// changes single fields, adds outputs, then hands the configuration to BuildAll, which reads the
// enabled flags and the output lists to decide which bins to make. The Add functions store a
// shared pointer in conf.Outputs and return the same one, so a change made through it before
// BuildAll reaches the build. Sources are built before outputs, and linking comes last, once the
// bins are in the pipeline.
inline void RoomSource(config::PipelineConfig& conf, bool audio, bool video) {
  conf.source.SourceType = types::kSourceTypeSDK;
  conf.Info->set_tolvar_id("TV_test");
  conf.audio.AudioEnabled = conf.audio.AudioTranscoding = audio;
  conf.video.VideoEnabled = conf.video.VideoDecoding = conf.video.VideoEncoding = video;
  conf.audio.AudioOutCodec = types::kMimeTypeAAC;
  conf.video.VideoOutCodec = types::kMimeTypeH264;
}

// Appends to the list for file outputs and creates nothing on disk; the type and the extension in
// the path are not checked against each other here.
inline std::shared_ptr<config::FileConfig> AddFile(config::PipelineConfig& conf, const std::string& type,
                                                   const std::string& path) {
  auto file = std::make_shared<config::FileConfig>();
  file->OutputType = type;
  file->LocalFilepath = path;
  conf.Outputs[types::kTolvarTypeFile].push_back(file);
  return file;
}

inline std::shared_ptr<config::SegmentConfig> AddSegments(config::PipelineConfig& conf, const std::string& dir,
                                                          orvanta::SegmentedFileSuffix suffix, int64_t duration) {
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  // The slash is added because file names are appended to LocalDir directly; pass `dir` without
  // one.
  seg->LocalDir = dir + "/";
  seg->SegmentPrefix = "seg";
  seg->SegmentSuffix = suffix;
  // Whole seconds: a test that passes 6 expects segments of 6 s.
  seg->SegmentDuration = duration;
  conf.Outputs[types::kTolvarTypeSegments].push_back(seg);
  return seg;
}

inline std::shared_ptr<config::ImageConfig> AddImages(config::PipelineConfig& conf, const std::string& id,
                                                      const std::string& dir, const std::string& prefix,
                                                      uint32_t interval, int w, int h) {
  auto img = std::make_shared<config::ImageConfig>();
  img->OutputType = types::kOutputTypeJPEG;
  img->ImageOutCodec = types::kMimeTypeJPEG;
  img->Id = id;
  img->LocalDir = dir + "/";
  img->ImagePrefix = prefix;
  // Seconds between captures. The directory is not created here, so the caller makes it before the
  // pipeline runs.
  img->CaptureInterval = interval;
  img->Width = w;
  img->Height = h;
  conf.Outputs[types::kTolvarTypeImages].push_back(img);
  return img;
}

// A bin pointer stays null when the configuration did not ask for that bin, so check the
// configuration before using it. Image bins are not kept here. The bins get `tracks` as a raw
// pointer, so hold on to a Built for as long as its pipeline runs.
struct Built {
  std::shared_ptr<gstreamer::Pipeline> pipeline;
  // What a room source would announce: the tests play its part.
  std::shared_ptr<source::TrackEvents> tracks = std::make_shared<source::TrackEvents>();
  std::shared_ptr<AudioBin> audio;
  std::shared_ptr<VideoBin> video;
  std::shared_ptr<gstreamer::Bin> file;
  std::shared_ptr<gstreamer::Bin> segment;
};

// Audio bin (starting with `audio_track`, when given), video bin, then the output bins, attached
// and linked as the controller does.
inline Result<Built> BuildAll(const config::PipelineConfig& conf, WallClock clock = SystemWallClock,
                              const std::shared_ptr<config::TrackSource>& audio_track = nullptr) {
  Built b;
  TOLVAR_ASSIGN_OR_RETURN(b.pipeline, gstreamer::NewPipeline("pipeline", gstreamer::kLatency,
                                                             std::make_shared<gstreamer::Callbacks>()));
  if (conf.audio.AudioEnabled) {
    TOLVAR_ASSIGN_OR_RETURN(b.audio, BuildAudioBin(b.pipeline, conf, b.tracks.get(), audio_track));
  }
  if (conf.video.VideoEnabled) {
    TOLVAR_ASSIGN_OR_RETURN(b.video, BuildVideoBin(b.pipeline, conf, b.tracks.get()));
  }
  if (conf.GetFileConfig()) {
    TOLVAR_ASSIGN_OR_RETURN(b.file, BuildFileBin(b.pipeline, conf));
    TOLVAR_RETURN_IF_ERROR(b.pipeline->AddSinkBin(b.file));
  }
  if (conf.GetSegmentConfig()) {
    TOLVAR_ASSIGN_OR_RETURN(b.segment, BuildSegmentBin(b.pipeline, conf, std::move(clock)));
    TOLVAR_RETURN_IF_ERROR(b.pipeline->AddSinkBin(b.segment));
  }
  TOLVAR_ASSIGN_OR_RETURN(auto images, BuildImageBins(b.pipeline, conf));
  for (auto& img : images) TOLVAR_RETURN_IF_ERROR(b.pipeline->AddSinkBin(img));
  // Must follow the last AddSinkBin, so that every output bin is present when the connections are
  // made. An error in any step returns early and drops the partly filled Built.
  TOLVAR_RETURN_IF_ERROR(b.pipeline->Link());
  return b;
}

}  // namespace tolvar::builder::testing
