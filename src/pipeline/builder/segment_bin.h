// The sink bin "segment": an H.264 parser and a splitting sink writing MPEG-TS fragments of the
// configured duration. The fragment naming handler runs on the splitting sink's streaming thread;
// the first call fixes the start date and posts one "FirstSampleMetadata" element message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"

namespace tolvar::builder {

// Wall-clock time in nanoseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;
int64_t SystemWallClock();

// The fragment file name: "<prefix>_<YYYYMMDDhhmmss><mmm>.ts" (local time of start date + pts)
// for TIMESTAMP, "<prefix>_<00000>.ts" (fragment id) for INDEX.
std::string SegmentFileName(const std::string& prefix, orvanta::SegmentedFileSuffix suffix, int64_t start_date,
                            uint64_t pts, unsigned fragment_id);

// Not attached; the caller attaches it with AddSinkBin. `clock` is read for the start date.
Result<std::shared_ptr<gstreamer::Bin>> BuildSegmentBin(const std::shared_ptr<gstreamer::Pipeline>& pipeline,
                                                        const config::PipelineConfig& conf,
                                                        WallClock clock = SystemWallClock);

}  // namespace tolvar::builder
