// For test programs whose pipelines all stop: joins GStreamer's idle streaming threads once every
// test has run. The leak checker of sanitizer builds scans every thread at exit and sometimes trips
// over those parked threads (a crash of its tracer, or a buffer one still holds reported as lost).
// Not for programs that leave an element stuck on purpose: the join waits for every task.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace tolvar::testing {

class GstTaskCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gst_is_initialized()) gst_task_cleanup_all();
  }
};
inline ::testing::Environment* const kGstTaskCleanup = ::testing::AddGlobalTestEnvironment(new GstTaskCleanup);

}  // namespace tolvar::testing
