// The tracing hook: silent without a tracer; with one, spans nest per thread, end on every exit
// (early returns included) and carry their error; a tracer removed while a span is open still
// hears of its end.
#include <gtest/gtest.h>

#include <thread>

#include "support/span_recorder.h"

namespace tolvar::tracing {
namespace {

Status operation(bool fail) {
  Span span("Op.Outer");
  {
    Span inner("Op.Inner");
    if (fail) {
      Error err("bad input", code::kInvalidArgument);
      span.SetError(err);
      return err;
    }
  }
  return OK();
}

TEST(Tracing, SilentWithoutTracer) {
  Span span("Nobody.Listens");
  EXPECT_FALSE(span.Recording());
}

TEST(Tracing, SpansNestEndOnEveryExitAndCarryErrors) {
  testing::SpanRecorder rec;
  EXPECT_TRUE(operation(false).ok());
  EXPECT_FALSE(operation(true).ok());
  auto ended = rec.Ended();
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(rec.Open(), 0u);
  // Inner spans end first and name the outer span as parent.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(ended[i].name, "Op.Inner");
    EXPECT_EQ(ended[i + 1].name, "Op.Outer");
    EXPECT_EQ(ended[i].parent, ended[i + 1].id);
    EXPECT_EQ(ended[i + 1].parent, 0u);
    EXPECT_LE(ended[i + 1].start, ended[i].start);
    EXPECT_GE(ended[i + 1].end, ended[i].end);
  }
  EXPECT_EQ(ended[1].error, "");
  EXPECT_EQ(ended[3].error, "bad input");

  // Another thread's spans are roots of their own.
  std::thread([] { Span s("Op.Elsewhere"); }).join();
  auto elsewhere = rec.Named("Op.Elsewhere");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].parent, 0u);
}

TEST(Tracing, EndIsOnceAndSurvivesTracerRemoval) {
  auto rec = std::make_unique<testing::SpanRecorder>();
  auto* keep = rec.get();
  Span early("Op.Early");
  early.End();
  early.End();
  Span open("Op.Open");
  EXPECT_EQ(keep->Named("Op.Early").size(), 1u);
  // Removing the tracer does not lose the open span's end: the span holds its tracer.
  std::vector<SpanData> before = keep->Ended();
  SetTracer(nullptr);
  Span after("Op.After");
  EXPECT_FALSE(after.Recording());
  open.End();
  EXPECT_EQ(keep->Ended().size(), before.size() + 1);
}

}  // namespace
}  // namespace tolvar::tracing
