// Image sink bins "image_<id>": one per image output, each with its own leaky queue, frame rate
// and size conversion, JPEG encoder and multi-file sink. The sink's location is a printf-style
// pattern, so every "%" of the directory and prefix is escaped: only the frame counter is a
// directive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"

namespace tolvar::builder {

// "<dir/prefix>_%05d<ext>" with "%" in dir and prefix doubled.
std::string ImageLocationPattern(const std::string& local_dir, const std::string& prefix, const std::string& ext);

Result<std::shared_ptr<gstreamer::Bin>> BuildImageBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                      const config::PipelineConfig& conf,
                                                      const config::ImageConfig& image);
// One bin per image output, in order; the first error stops. None is attached.
Result<std::vector<std::shared_ptr<gstreamer::Bin>>> BuildImageBins(
    const std::shared_ptr<gstreamer::Pipeline>& pipeline, const config::PipelineConfig& conf);

}  // namespace tolvar::builder
