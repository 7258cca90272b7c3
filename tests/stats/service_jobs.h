// A real service for CPU admission tests: the service server in this process (real monitor on the
// real /proc, metrics endpoint), real tolvar handler processes, the room simulator for
// track-composite jobs, the S3 emulator for uploads, and web jobs on the loopback test pages.
// The media server's status side is the shared end-to-end fixture's.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <unistd.h>

#include "bus/services.h"
#include "cmd/service_fixture.h"
#include "pipeline/sink/storage_peers.h"
#include "server/server.h"
#include "sim_room.h"

namespace tolvar::stats::testing {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what);

class ServiceJobs : public cmdtest::ServiceTest {
 protected:
  // `cpuCost`: the body of the configuration's cpu_cost record, one "key: value" per line.
  // `cgroupCores` > 0: the monitor's cores come from a cgroup fixture with that CPU quota instead of
  // the machine, and only this process's tree is measured against them.
  void StartService(const std::string& cpuCost, double cgroupCores = 0);
  void TearDown() override;

  // Job ids are unique to this test process: uploads are staged under one fixed directory per id.
  std::string ID(const std::string& name) const { return name + "_" + std::to_string(getpid()); }
  // An audio-only track-composite job on the simulator's publisher "alice", writing HLS segments
  // when `segments`, else an OGG file; both are uploaded to the S3 emulator.
  rpc::StartTolvarRequest TrackComposite(const std::string& id, bool segments = true);
  rpc::StartTolvarRequest Web(const std::string& id, const std::string& url);
  Result<orvanta::TolvarInfo> Start(const rpc::StartTolvarRequest& req);
  Result<orvanta::TolvarInfo> Stop(const std::string& id);
  std::string Scrape();
  // The id's UpdateMetrics request, once there is one.
  std::optional<rpc::UpdateMetricsRequest> MetricsOf(const std::string& id, std::chrono::milliseconds timeout);

  std::unique_ptr<roomsim::SimRoom> room_;
  std::unique_ptr<tolvar::testing::NodePeer> s3_;
  config::ServiceConfig conf_;
  std::unique_ptr<server::Server> server_;
  std::future<tolvar::Status> run_;
  int metricsPort_ = 0;
};

}  // namespace tolvar::stats::testing
