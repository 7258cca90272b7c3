// Output naming: lexical cleaning, known extensions, inert token values, single-pass substitution,
// the time tokens against a fixed clock, and directory creation.
#include "config/naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/support.h"

namespace tolvar::config {
namespace {

TEST(NamingTest, Clean) {
  struct Row {
    std::string in, want;
  };
  for (const Row& row : std::vector<Row>{{"recordings/", "recordings/"},
                                         {"a//b/./c", "a/b/c"},
                                         {"a/b/../c", "a/c"},
                                         {"../../etc/x.mp4", "etc/x.mp4"},
                                         {"..", ""},
                                         {".", ""},
                                         {"", ""},
                                         {"../", ""},
                                         {"a/../..", ""},
                                         {"a/../../b/", "b/"},
                                         {"/abs/../x", "/x"},
                                         {"/..", "/"},
                                         {"/", "/"},
                                         {"x/..//y//", "y/"}}) {
    EXPECT_EQ(Clean(row.in), row.want) << row.in;
  }
}

TEST(NamingTest, RemoveKnownExtension) {
  EXPECT_EQ(RemoveKnownExtension("list.m3u8"), "list");
  EXPECT_EQ(RemoveKnownExtension("out.ogg"), "out");
  EXPECT_EQ(RemoveKnownExtension("out.final"), "out.final");
  EXPECT_EQ(RemoveKnownExtension("a.mp4.jpeg"), "a.mp4");
  EXPECT_EQ(RemoveKnownExtension("plain"), "plain");
}

TEST(NamingTest, TokenValuesCannotAddPathElements) {
  EXPECT_EQ(SanitizeTokenValue("demo"), "demo");
  EXPECT_EQ(SanitizeTokenValue("team.sync"), "team.sync");
  EXPECT_EQ(SanitizeTokenValue("../../etc"), ".._.._etc");
  EXPECT_EQ(SanitizeTokenValue(".."), "__");
  EXPECT_EQ(SanitizeTokenValue("."), "_");
  EXPECT_EQ(SanitizeTokenValue("/abs"), "_abs");
  EXPECT_EQ(SanitizeTokenValue(""), "");

  // Two dot values side by side, or a dot value beside a literal dot, still make no ".." element.
  const TokenMap tokens = {{"{room_name}", SanitizeTokenValue(".")}, {"{room_id}", SanitizeTokenValue(".")}};
  EXPECT_EQ(ReplaceTokensAndClean("a/{room_name}{room_id}/x", tokens), "a/__/x");
  EXPECT_EQ(ReplaceTokensAndClean("a/.{room_name}/x", tokens), "a/._/x");
}

TEST(NamingTest, ReplaceTokensIsOnePass) {
  const TokenMap tokens = {{"{room_name}", "{time}"}, {"{time}", "T"}};
  EXPECT_EQ(ReplaceTokens("{room_name}-{time}-{room_name}", tokens), "{time}-T-{time}");
  EXPECT_EQ(ReplaceTokens("{unknown}/{", tokens), "{unknown}/{");
}

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(NamingTest, TimeTokensUseOneLocalClockReading) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1716212701034LL));
  {
    ScopedTZ utc("UTC");
    EXPECT_EQ(FormatTimeToken(t), "2024-05-20T134501");
    EXPECT_EQ(FormatUTCToken(t), "20240520134501034");
  }
  {
    ScopedTZ tokyo("JST-9");
    EXPECT_EQ(FormatTimeToken(t), "2024-05-20T224501");
    EXPECT_EQ(FormatUTCToken(t), "20240520224501034");
  }
  NamingEnv env;
  env.now = [t] { return t; };
  EXPECT_EQ(env.Now(), t);
  EXPECT_EQ(NamingEnv{}.StagingDir(), "/home/tolvar/tmp");
}

TEST(NamingTest, JoinAndSplit) {
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b/"), "a/b/");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(SplitDir("a/b/c.mp4"), std::make_pair(std::string("a/b/"), std::string("c.mp4")));
  EXPECT_EQ(SplitDir("c.mp4"), std::make_pair(std::string(""), std::string("c.mp4")));
  EXPECT_EQ(SplitDir("a/"), std::make_pair(std::string("a/"), std::string("")));
}

TEST(NamingTest, MakeDirsAll) {
  ::tolvar::testing::TempDir dir;
  const std::string deep = dir.str() + "/a/b/c/";
  ASSERT_TRUE(MakeDirsAll(deep).ok());
  ASSERT_TRUE(MakeDirsAll(deep).ok());  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat((dir.str() + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  std::ofstream(dir.str() + "/file") << "x";
  auto blocked = MakeDirsAll(dir.str() + "/file/sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "mkdir " + dir.str() + "/file: Not a directory");
}

}  // namespace
}  // namespace tolvar::config
