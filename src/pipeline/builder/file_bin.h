// The sink bin "file": one muxer chosen by the file's container and a file sink. Each source bin
// gets its own request pad from the muxer template named after it ("audio_%u", "video_%u").
#pragma once

#include <memory>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"

namespace tolvar::builder {

// Not attached; the caller attaches it with AddSinkBin.
Result<std::shared_ptr<gstreamer::Bin>> BuildFileBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                     const config::PipelineConfig& conf);

}  // namespace tolvar::builder
