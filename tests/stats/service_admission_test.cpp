// CPU admission in a real service: with costs such that two track-composite jobs fit and a third
// does not, the server claims the first two and bids -1 for the third. The metrics endpoint shows
// both handlers' upload metrics under their tolvar_ids next to the monitor's metrics, and a
// finished job's final metrics in exactly one scrape. The end of a job and the abort of an accepted
// request free their reservations; a finished job reports its average and peak CPU. With learned
// costs, the jobs that ran teach the node what a track-composite job really costs, and after the
// configured number of them it takes two where the static cost let it take one.
#include <gtest/gtest.h>

#include "promtool.h"
#include "support/span_recorder.h"
#include "service_jobs.h"
#include "stats/cpu_stats.h"

namespace tolvar::stats::testing {
namespace {

using tolvar::testing::WaitUntil;

class ServiceAdmission : public ServiceJobs {};

TEST_F(ServiceAdmission, TwoTrackCompositeJobsFitTheThirdIsRefused) {
  // Idle, the node takes any job its cores hold; then 0.8 x cores - 0.35 x cores leaves room for
  // one more and no third.
  tolvar::testing::SpanRecorder spans;
  const double cores = LogicalCPUCount();
  StartService(fmt::format("max_cpu_utilization: 0.8\ntrack_composite_cpu_cost: {}", 0.35 * cores));
  if (IsSkipped() || HasFatalFailure()) return;

  const std::string one = ID("TV_1"), two = ID("TV_2"), three = ID("TV_3");
  for (const std::string& id : {one, two}) {
    EXPECT_GT(server_->StartTolvarAffinity({}, TrackComposite(id)), 0.0f) << id;
    auto started = Start(TrackComposite(id));
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_NE(started->status(), orvanta::TOLVAR_FAILED) << started->error();
    ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 60s)) << id;
  }
  EXPECT_EQ(server_->StartTolvarAffinity({}, TrackComposite(three)), -1.0f);
  auto refused = Start(TrackComposite(three));
  EXPECT_FALSE(refused.ok());

  // Both handlers upload segments: their counters appear under their ids, once each, in a valid
  // exposition with the monitor's gauges.
  const std::string uploads = "orvanta_tolvar_pipeline_uploads{cluster_id=\"jobs\",node_id=\"" + conf_.nodeid +
                              "\",status=\"success\",";
  std::string metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = Scrape();
        return Count(metrics, uploads + "tolvar_id=\"" + one + "\",type=\"segment\"}") == 1 &&
               Count(metrics, uploads + "tolvar_id=\"" + two + "\",type=\"segment\"}") == 1;
      },
      30s))
      << metrics;
  const std::string node = "{cluster_id=\"jobs\",node_id=\"" + conf_.nodeid + "\"";
  EXPECT_NE(metrics.find("orvanta_tolvar_available" + node + "} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("orvanta_tolvar_requests" + node + ",type=\"track_composite\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("orvanta_node_cpu_load{"), std::string::npos) << metrics;
  EXPECT_EQ(tolvar::testing::PromtoolProblems(metrics), "") << metrics;

  // The first job ends: its reservation is freed, it reports its CPU, and its final metrics are
  // in the next scrape and in no later one.
  auto stopped = Stop(one);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  auto complete = media_->WaitForStatus(one, orvanta::TOLVAR_COMPLETE, 60s);
  ASSERT_TRUE(complete);
  auto cpu = MetricsOf(one, 20s);
  ASSERT_TRUE(cpu);
  EXPECT_GT(cpu->avg_cpu_usage(), 0.0f);
  EXPECT_GE(cpu->max_cpu_usage(), cpu->avg_cpu_usage());
  ASSERT_TRUE(WaitUntil([&] { return server_->processManager()->GetActiveTolvarIDs().size() == 1; }, 20s));
  metrics = Scrape();
  EXPECT_EQ(Count(metrics, uploads + "tolvar_id=\"" + one + "\",type=\"segment\"}"), 1u) << metrics;
  EXPECT_EQ(tolvar::testing::PromtoolProblems(metrics), "") << metrics;
  EXPECT_EQ(Count(Scrape(), "tolvar_id=\"" + one + "\""), 0u);
  EXPECT_GT(server_->StartTolvarAffinity({}, TrackComposite(three)), 0.0f);

  // An accepted request that fails validation (no output) is aborted and holds nothing.
  auto invalid = TrackComposite(ID("TV_4"));
  invalid.mutable_track_composite()->clear_segment_outputs();
  EXPECT_FALSE(Start(invalid).ok());
  EXPECT_GT(server_->StartTolvarAffinity({}, TrackComposite(three)), 0.0f);

  ASSERT_TRUE(Stop(two).ok());
  ASSERT_TRUE(media_->WaitForStatus(two, orvanta::TOLVAR_COMPLETE, 60s));
  ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 20s));

  // Every claimed start was traced (the refused one was never claimed), the abort with its error;
  // the launches, validations and scrapes too.
  auto starts = spans.Named("Service.StartTolvar");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].error, "");
  EXPECT_EQ(starts[1].error, "");
  EXPECT_NE(starts[2].error, "");
  EXPECT_EQ(spans.Named("Service.launchProcess").size(), 2u);
  EXPECT_EQ(spans.Named("config.GetValidatedPipelineConfig").size(), 3u);
  EXPECT_GE(spans.Named("Service.GathererOfHandlerMetrics").size(), 3u);
}

// The cost in use for `kind` from the monitor's gauge, or -1.
double costGauge(const std::string& metrics, const std::string& kind) {
  const std::string key = "kind=\"" + kind + "\"";
  for (size_t at = metrics.find("orvanta_tolvar_cpu_cost{"); at != std::string::npos;
       at = metrics.find("orvanta_tolvar_cpu_cost{", at + 1)) {
    const size_t close = metrics.find("} ", at);
    if (close == std::string::npos) break;
    if (metrics.substr(at, close - at).find(key) == std::string::npos) continue;
    return std::stod(metrics.substr(close + 2, metrics.find('\n', close) - close - 2));
  }
  return -1;
}

TEST_F(ServiceAdmission, LearnedCostIsUsedAfterEnoughJobs) {
  // One core (a cgroup quota; only this process's tree counts against it). Statically a job costs
  // 0.8: the idle node takes one, and with it running none more (0.8 x 1 - 0.8 < 0.8). Audio-only
  // jobs use a few hundredths of a core: their learned cost is the lower bound or a little more,
  // and at most 0.3, so with one running the node takes a second.
  StartService(
      "max_cpu_utilization: 0.8\ntrack_composite_cpu_cost: 0.8\nlearned:\n  enabled: true\n  jobs: 2\n"
      "  warmup: 1s\n  min: {track_composite: 0.1}\n  max: {track_composite: 0.3}",
      1);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_DOUBLE_EQ(costGauge(Scrape(), "track_composite"), 0.8);

  const auto other = TrackComposite(ID("TV_other"));
  // Each learning job runs long enough for its peak past the start-up to count (1 s of start-up,
  // then at least three samples a second apart); while it runs, the static cost still applies.
  for (const std::string& id : {ID("TV_learn1"), ID("TV_learn2")}) {
    auto started = Start(TrackComposite(id));
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 60s)) << id;
    EXPECT_EQ(server_->StartTolvarAffinity({}, other), -1.0f) << id;
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(Stop(id).ok());
    ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s)) << id;
    ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 20s));
  }
  const double learned = costGauge(Scrape(), "track_composite");
  EXPECT_GE(learned, 0.1);
  EXPECT_LE(learned, 0.3);
  EXPECT_DOUBLE_EQ(costGauge(Scrape(), "web"), 4);  // a kind never seen keeps its static cost

  const std::string first = ID("TV_first"), second = ID("TV_second");
  auto started = Start(TrackComposite(first));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(media_->WaitForStatus(first, orvanta::TOLVAR_ACTIVE, 60s));
  // The first job's start-up may use more than its learned cost for a moment, and a sample of it
  // can come between the affinity answer and the start: such a start is tried again.
  ASSERT_TRUE(WaitUntil([&] {
    if (server_->StartTolvarAffinity({}, TrackComposite(second)) <= 0) return false;
    started = Start(TrackComposite(second));
    return started.ok() || started.error().text() != "not enough CPU";
  }, 30s)) << "the second job was never admitted";
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(media_->WaitForStatus(second, orvanta::TOLVAR_ACTIVE, 60s));
  for (const std::string& id : {first, second}) {
    ASSERT_TRUE(Stop(id).ok());
    ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s)) << id;
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->IsIdle(); }, 20s));
}

}  // namespace
}  // namespace tolvar::stats::testing
