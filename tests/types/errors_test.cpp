/*
 * Checks the error type, its code tables, the error collector, the one-shot latch and child
 * processes against small real cases. The error cases build a cause, wrap or collect it, and then
 * read back text and code. The latch case depends on call order, because it times out first and
 * raises afterwards. The process case starts real programs, so `true` and `sleep` must be on the
 * PATH.
 */
#include "types/errors.h"

#include <gtest/gtest.h>

#include "types/latch.h"
#include "types/process.h"

namespace tolvar {
namespace {

TEST(Error, WrapJoinsTextAndKeepsCode) {
  Error cause("connection refused");
  // The code given here becomes the wrapper's own; the wrap below passes none and keeps the
  // cause's code instead.
  Error e = Error::Wrap("S3 upload failed", cause, code::kUnknown);
  EXPECT_EQ(e.text(), "S3 upload failed: connection refused");
  EXPECT_EQ(e.code(), "unknown");
  Error inner("not here", code::kNotFound);
  Error outer = Error::Wrap("lookup", inner);
  EXPECT_EQ(outer.code(), "not_found");
  EXPECT_TRUE(outer.Is(inner));
  // Is looks from the wrapper down to its causes, so a cause does not match the error around it.
  EXPECT_FALSE(inner.Is(outer));
}

TEST(Error, CodeTable) {
  struct Row {
    std::string_view code;
    int http, grpc;
  } rows[] = {{"", 200, 0},          {"unknown", 500, 2},        {"invalid_argument", 400, 3},
              {"not_found", 404, 5}, {"not_acceptable", 406, 2}, {"already_exists", 409, 6},
              {"unavailable", 503, 14}, {"malformed_result", 500, 13}, {"something_else", 500, 2}};
  // The last row is a code outside the table: it falls back to 500 and 2, the same pair as
  // "unknown".
  for (const auto& r : rows) {
    EXPECT_EQ(HTTPStatusOf(r.code), r.http) << r.code;
    EXPECT_EQ(GRPCStatusOf(r.code), r.grpc) << r.code;
  }
  EXPECT_EQ(CodeOfGRPCStatus(3), "invalid_argument");
}

TEST(ErrArray, JoinsMessagesAndTakesFirstCode) {
  ErrArray empty;
  EXPECT_FALSE(empty.ToError().has_value());
  ErrArray errs;
  errs.AppendErr(Error("first"));
  errs.Check(Status(Error("second", code::kNotFound)));
  errs.Check(OK());
  auto e = errs.ToError();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "first\nsecond");
  // The first error was built without a code, so the joined error takes its code from the second.
  EXPECT_EQ(e->code(), "not_found");
}

TEST(Latch, RaisesOnceAndReleasesWaiters) {
  Latch l;
  EXPECT_FALSE(l.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_TRUE(l.Raise());
  EXPECT_FALSE(l.Raise());
  l.Wait();
  EXPECT_TRUE(l.IsRaised());
}

TEST(ChildProcess, SpawnWaitAndMissingProgram) {
  auto ok = ChildProcess::Spawn({.argv = {"true"}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Wait().value(), 0);
  auto missing = ChildProcess::Spawn({.argv = {"no-such-program-xyz"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("executable file not found"), std::string::npos);
  // The destructor stops a running child.
  pid_t pid;
  {
    auto sleeper = ChildProcess::Spawn({.argv = {"sleep", "30"}, .own_group = true});
    ASSERT_TRUE(sleeper.ok());
    pid = sleeper->pid();
  }
  // Signal 0 only probes for the pid. An unreaped zombie would still be found, so this also
  // requires the destructor to have waited for the child.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace tolvar
