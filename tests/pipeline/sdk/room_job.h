// Shared set-up of the room-source tests: an in-process room simulator on a free loopback port,
// start requests for room jobs against it, the controller run in-process with the room source
// registered, a timed stop, and ffprobe checks of what the job wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/pipeline_config.h"
#include "pipeline/controller.h"
#include "sim_room.h"
#include "support/support.h"

namespace tolvar::source::sdk::testing {

using namespace tolvar::testing;

struct Probe {
  nlohmann::json json;
  std::vector<std::string> codecs() const;  // "type:name", in stream order
  double duration() const;
  double streamDuration(const std::string& type) const;
};
Probe ProbeFile(const std::string& path);
// Packets of the file's first stream of `type`: presentation time and size, in order.
struct PacketInfo {
  double pts = 0;
  int size = 0;
};
std::vector<PacketInfo> ProbePackets(const std::string& path, const std::string& type);
// Decodes the whole file; true when ffmpeg reports no error.
bool Decodes(const std::string& path);
// Mean absolute difference (0-255) of small gray thumbnails of the frames at `a` and `b` seconds;
// -1 when either is missing.
double FrameDifference(const std::string& path, double a, double b);

class RoomJobTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request of the job's kind against the simulator; the caller fills in the request body.
  rpc::StartTolvarRequest Request();
  std::shared_ptr<config::PipelineConfig> Config(const rpc::StartTolvarRequest& req);
  // Runs the job. When `stop_after` is set, SendEOS is called that long after the pipeline is
  // built; `during` runs on its own thread meanwhile (scripted room changes).
  orvanta::TolvarInfo RunJob(const std::shared_ptr<config::PipelineConfig>& conf,
                             std::optional<std::chrono::milliseconds> stop_after,
                             std::function<void()> during = nullptr);
  std::string Exec(const std::string& line);
  // The running job's pipeline running time in seconds; empty before it plays and after it ended.
  std::optional<double> RunningSeconds();
  // Waits (bounded) until the running job's pipeline has run `seconds`; false on time-out.
  bool WaitRunning(double seconds);
  // Blackdetect intervals [start, end] in seconds of a file's picture: the test picture of a muted
  // or absent camera is black, the simulator's cameras never are.
  static std::vector<std::pair<double, double>> BlackIntervals(const std::string& path);

  // The simulator's settings; a fixture's constructor may change them (SetUp starts it).
  roomsim::SimConfig simConfig_;
  std::unique_ptr<roomsim::SimRoom> sim_;
  TempDir out_;
  std::string id_;
  // Time between the set-up of a job and its Run: a handler whose pipeline starts late (cold start,
  // loaded machine), while the first packets already wait in the writers.
  std::chrono::milliseconds runDelay_{0};
  // Runs between the set-up of a job and its Run (after runDelay_): room changes before it plays.
  std::function<void()> beforeRun_;

 private:
  std::mutex controllerMu_;
  std::shared_ptr<pipeline::Controller> controller_;
};

}  // namespace tolvar::source::sdk::testing
