// Final metrics of finished jobs wait for a scrape in bounded number: beyond the cap the oldest are
// dropped and counted, and a scrape takes the ones kept, once.
#include <gtest/gtest.h>

#include "service/metrics_service.h"
#include "stats/metrics.h"
#include "stats/prom_text.h"

namespace tolvar::service {
namespace {

double droppedCount() {
  for (const auto& family : stats::Gather()) {
    if (family.name != "tolvar_finished_metrics_dropped_total" || family.metric.empty()) continue;
    return family.metric.front().counter.value;
  }
  return -1;
}

TEST(MetricsService, FinishedJobsBeyondTheCapDropTheOldest) {
  MetricsService metrics(nullptr, 5);
  const double droppedBefore = droppedCount();
  ASSERT_GE(droppedBefore, 0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(metrics.StoreProcessEndedMetrics("TV_" + std::to_string(i), "jobs_total 1\n").ok());
  }
  auto pending = metrics.TakePending();
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending.front().first, "TV_3");
  EXPECT_EQ(pending.back().first, "TV_7");
  EXPECT_EQ(droppedCount() - droppedBefore, 3);
  EXPECT_TRUE(metrics.TakePending().empty());
}

}  // namespace
}  // namespace tolvar::service
