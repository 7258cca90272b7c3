// Status operations on the job record: one clock reading per operation, error codes from coded errors.
#include "info/tolvar_info.h"

#include <gtest/gtest.h>

#include "types/tolvar_errors.h"

namespace tolvar::info {
namespace {

// Brackets the stored time between two NowNanos() readings, so no fake clock is needed. Both
// bounds are inclusive because neighbouring readings may be equal. TOLVAR_ACTIVE is not an end
// state, so ended_at must stay at 0.
TEST(TolvarInfo, UpdateStatusTouchesOnlyStatusAndUpdatedAt) {
  orvanta::TolvarInfo info;
  const int64_t before = NowNanos();
  UpdateStatus(info, orvanta::TOLVAR_ACTIVE);
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ACTIVE);
  EXPECT_GE(info.updated_at(), before);
  EXPECT_LE(info.updated_at(), NowNanos());
  EXPECT_EQ(info.ended_at(), 0);
}

TEST(TolvarInfo, FinalOperationsSetOneTime) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; they also hide
    // that SetAborted takes a reason while the other two take only the record.
    void (*apply)(orvanta::TolvarInfo&);
    orvanta::TolvarStatus status;
    std::string error;
    int32_t error_code;
  } rows[] = {
      {"complete", [](orvanta::TolvarInfo& i) { SetComplete(i); }, orvanta::TOLVAR_COMPLETE, "", 0},
      {"aborted", [](orvanta::TolvarInfo& i) { SetAborted(i, "Start signal not received"); },
       orvanta::TOLVAR_ABORTED, "Start signal not received", 412},
      {"limit", [](orvanta::TolvarInfo& i) { SetLimitReached(i); }, orvanta::TOLVAR_LIMIT_REACHED,
       "Session limit reached", 413},
  };
  for (const auto& r : rows) {
    orvanta::TolvarInfo info;
    r.apply(info);
    EXPECT_EQ(info.status(), r.status) << r.name;
    EXPECT_EQ(info.error(), r.error) << r.name;
    EXPECT_EQ(info.error_code(), r.error_code) << r.name;
    EXPECT_GT(info.ended_at(), 0) << r.name;
    // Equality holds only if the operation reads the clock once and stores that value in both
    // fields; two readings could differ by some nanoseconds.
    EXPECT_EQ(info.updated_at(), info.ended_at()) << r.name;
    EXPECT_TRUE(IsFinal(info.status())) << r.name;
  }
  EXPECT_FALSE(IsFinal(orvanta::TOLVAR_ENDING));
}

TEST(TolvarInfo, SetFailedTakesTheStatusOfCodedErrorsOnly) {
  struct Row {
    Error err;
    int32_t expected_code;
  } rows[] = {
      {Error("plain failure"), 499},  // uncoded: error_code keeps its previous value
      {Error("odd", code::kUnknown), 499},
      {ErrUploadFailed("S3", Error("x", code::kNotFound)), 499},  // upload failures are "unknown"
      {ErrNotEnoughCPU, 503},
      {ErrInvalidInput("url"), 400},
      {Error::Wrap("pipeline", ErrTrackNotFound("TR_a")), 404},  // code found along the chain
  };
  for (const auto& r : rows) {
    orvanta::TolvarInfo info;
    // Seeded with a non-zero code that no coded row expects, so "left untouched" can be told from
    // "reset to 0": the plain failure must still show 499, while ErrNotEnoughCPU must replace it
    // with 503.
    info.set_error_code(499);
    SetFailed(info, r.err);
    EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
    EXPECT_EQ(info.error(), r.err.text());
    EXPECT_EQ(info.error_code(), r.expected_code) << r.err.text();
    EXPECT_EQ(info.updated_at(), info.ended_at());
  }
}

}  // namespace
}  // namespace tolvar::info
