// Shared set-up of the controller's web-job tests: one private PulseAudio server and one page server
// per test executable, a web request for a test page, the controller run in-process, and checks of
// the file it wrote (ffprobe, ffmpeg) and of what the job left behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/pipeline_config.h"
#include "info/tolvar_info.h"
#include "pipeline/controller.h"
#include "pipeline/source/web_harness.h"

namespace tolvar::pipeline::testing {

using namespace tolvar::testing;

struct Probe {
  nlohmann::json json;
  std::vector<std::string> codecs() const;
  const nlohmann::json* stream(const std::string& type) const;
  double duration() const;
};
Probe ProbeFile(const std::string& path);
// Mean volume in dB of the audio stream ("-inf" as -1000).
double MeanVolume(const std::string& path);
// A small gray thumbnail of the frame at `seconds`.
std::string FrameAt(const std::string& path, double seconds);
// Mean absolute difference of two equally sized thumbnails (0-255).
double FrameDifference(const std::string& a, const std::string& b);

class WebJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A web request for `page` (relative to the page server) with the given outputs.
  rpc::StartTolvarRequest Request(const std::string& page, bool await_start);
  void AddFile(rpc::StartTolvarRequest& req, orvanta::EncodedFileType type, const std::string& name);
  // Builds the job's configuration; the test may adjust it before New.
  std::shared_ptr<config::PipelineConfig> Config(const rpc::StartTolvarRequest& req,
                                                 const config::ServiceConfig& service = {});
  ControllerOptions Options();
  // Statuses reported through the update callback, in order.
  std::vector<orvanta::TolvarStatus> Updates();

  std::string id_;
  TempDir out_;
  std::mutex mu_;
  std::vector<orvanta::TolvarInfo> updates_;
  static PulseServer* pulse_;
  static PageServer* pages_;
};

}  // namespace tolvar::pipeline::testing
