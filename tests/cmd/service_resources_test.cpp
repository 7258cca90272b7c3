// Finished jobs leave nothing behind in the service: after a run of short jobs through a real
// service process (real handlers, each failing its job at once on an unreachable room), the
// service's threads, memory mappings and descriptors come back to what they were before the run.
// Each job's own waiting thread used to stay unjoined, its stack and guard mappings kept for the
// life of the service.
#include <signal.h>

#include "bus/services.h"
#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

constexpr int kJobs = 50;
// Room for what the service grows on its own in a run, whatever the number of jobs: pools that add
// a thread when busy (IPC server, bus), allocator arenas. Far below a thread, or the two mappings of
// a stack never freed, per job.
constexpr size_t kThreadSlack = 4;
constexpr size_t kMappingSlack = 20;

TEST_F(ServiceTest, FinishedJobsReleaseTheirThreadsAndMappings) {
  ServiceProcess svc(redis_->address(), "c1", tmp_->str(), kUnreachableRoomYAML);
  auto client = bus::TolvarInternalClient::New(bus_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto run = [&](const std::string& id) {
    auto info = (*client)->StartTolvar(bus::Context::WithTimeout(30s), "c1", ShortJob(id, tmp_->str() + "/out"));
    ASSERT_TRUE(info.ok()) << info.error().text() << svc.Log();
    auto failed = media_->WaitForStatus(id, orvanta::TOLVAR_FAILED, 30s);
    ASSERT_TRUE(failed) << svc.Log();
    EXPECT_EQ(failed->error(), "could not dial signal connection");
  };
  auto idle = [&] {
    auto listed = Ctl(redis_->address(), {"list"});
    auto nodes = ParseList(listed.out);
    return listed.status == 0 && nodes.size() == 1 && nodes.begin()->second.empty();
  };
  // The first jobs warm up what the service keeps for good (IPC and bus connections, pools).
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(run("TV_warm" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil(idle, 20s)) << svc.Log();
  const ProcessFigures before = FiguresOf(svc.pid());

  for (int i = 0; i < kJobs; ++i) ASSERT_NO_FATAL_FAILURE(run("TV_short" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil(idle, 20s)) << svc.Log();
  ProcessFigures after;
  const bool settled = WaitUntil(
      [&] {
        after = FiguresOf(svc.pid());
        return after.threads <= before.threads + kThreadSlack && after.mappings <= before.mappings + kMappingSlack &&
               after.fds <= before.fds;
      },
      20s);
  EXPECT_TRUE(settled) << "threads " << before.threads << " -> " << after.threads << ", mappings " << before.mappings
                       << " -> " << after.mappings << ", fds " << before.fds << " -> " << after.fds;
  EXPECT_TRUE(svc.Running());
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(20s), 0) << svc.Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
