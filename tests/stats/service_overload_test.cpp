// The overload rule in a real service: while a track-composite job records, a web job whose page
// spins every core runs far beyond its small reservation. After the sustained-overload samples the
// service kills that handler: its job ends FAILED with "CPU exhausted: ..." (403), the other job
// goes on to complete, and the service keeps taking requests. Runs alone (it loads every core).
// The node's cores are a cgroup quota of a quarter core, whatever the machine has, and the
// machine's own load does not count (only this process's tree, simulator and handlers included):
// the overload needs 0.95 of the quota for ten samples in a row. The tree gets what the scheduler
// leaves it, and on a 2-core machine that other sessions keep busy that is a share per session,
// not per spinning thread: beside another session's two CPU hogs the runaway page got half a core
// (sixteen workers or three), under the one core a quota of one needed, so the job was never
// killed. A quarter core is met with twice that margin, and with its 0.8 utilization still admits
// the two small jobs (0.05 each, the quiet one using about that).
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "service_jobs.h"

namespace tolvar::stats::testing {
namespace {

using tolvar::testing::WaitUntil;

class ServiceOverload : public ServiceJobs {};

// "CPU exhausted: N.NN cores used", the peak in cores with two decimals.
bool exhausted(const std::string& error) {
  const std::string head = "CPU exhausted: ", tail = " cores used";
  if (!error.starts_with(head) || !error.ends_with(tail)) return false;
  const std::string n = error.substr(head.size(), error.size() - head.size() - tail.size());
  const size_t dot = n.find('.');
  if (dot == 0 || dot == std::string::npos || n.size() - dot != 3) return false;
  for (size_t i = 0; i < n.size(); i++)
    if (i != dot && !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

TEST_F(ServiceOverload, RunawayHandlerIsKilledOthersGoOn) {
  StartService("max_cpu_utilization: 0.8\ntrack_composite_cpu_cost: 0.05\nweb_cpu_cost: 0.05", 0.25);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string quietID = ID("TV_quiet"), burnID = ID("TV_burn");

  auto quiet = Start(TrackComposite(quietID, false));
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  ASSERT_TRUE(media_->WaitForStatus(quietID, orvanta::TOLVAR_ACTIVE, 60s));
  // The quiet handler's start-up costs more than its steady use: take the runaway job once the
  // service does (admission is not what this test is about). A start that the affinity answer let
  // through is still refused when a sample of that start-up comes in between, so it is tried again.
  std::optional<Result<orvanta::TolvarInfo>> started;
  ASSERT_TRUE(WaitUntil([&] {
    if (server_->StartTolvarAffinity({}, Web(burnID, PageURL("burn.html"))) <= 0) return false;
    started = Start(Web(burnID, PageURL("burn.html")));
    return started->ok() || started->error().text() != "not enough CPU";
  }, 60s)) << "the service never took the runaway job";
  auto& burn = *started;
  ASSERT_TRUE(burn.ok()) << burn.error().text();
  ASSERT_NE(burn->status(), orvanta::TOLVAR_FAILED) << burn->error();

  // Both the relayed final report and the record sent with the CPU figures name the reason.
  auto failed = media_->WaitForStatus(burnID, orvanta::TOLVAR_FAILED, 120s);
  ASSERT_TRUE(failed) << "the runaway job was not stopped";
  EXPECT_TRUE(exhausted(failed->error())) << failed->error();
  EXPECT_EQ(failed->error_code(), 403);
  auto cpu = MetricsOf(burnID, 30s);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->info().status(), orvanta::TOLVAR_FAILED);
  EXPECT_TRUE(exhausted(cpu->info().error())) << cpu->info().error();
  EXPECT_EQ(cpu->info().error_code(), 403);
  EXPECT_GT(cpu->max_cpu_usage(), 0.05f);
  ASSERT_TRUE(WaitUntil([&] { return server_->processManager()->GetActiveTolvarIDs().size() == 1; }, 30s));
  EXPECT_EQ(media_->WaitForStatus(quietID, orvanta::TOLVAR_FAILED, 0s), std::nullopt);

  // The service is still there: it answers, and the quiet job ends normally.
  EXPECT_FALSE(server_->IsDisabled());
  EXPECT_TRUE(WaitUntil([&] { return server_->StartTolvarAffinity({}, TrackComposite(ID("TV_next"), false)) > 0; }, 60s));
  auto stopped = Stop(quietID);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  auto complete = media_->WaitForStatus(quietID, orvanta::TOLVAR_COMPLETE, 60s);
  ASSERT_TRUE(complete);
  ASSERT_EQ(complete->file_results_size(), 1);
  EXPECT_GT(complete->file_results(0).size(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 20s));
}

}  // namespace
}  // namespace tolvar::stats::testing
