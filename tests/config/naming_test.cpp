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

// Cleaning works on the text alone. A ".." removes the element before it and is dropped when there
// is none, so no result climbs above its start: in "a/../../b/" the first ".." cancels "a", the
// second has nothing left to remove, and "b/" remains. A trailing slash survives, since it marks a
// directory, unless nothing is left of a relative path: "../" gives "", not the root.
TEST(NamingTest, Clean) {
  struct Row {
    std::string in, want;
  };
  // The last two rows pass an explicit length, as a plain literal would end at its NUL. The path
  // is cut there: "a/b" stays whole because the ".." elements after the NUL no longer count.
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
                                         {"x/..//y//", "y/"},
                                         {std::string("..\0/x", 5), ""},
                                         {std::string("a/b\0/../..", 10), "a/b"}}) {
    EXPECT_EQ(Clean(row.in), row.want) << row.in;
  }
}

// Just the last extension goes, and only if it is a known one: "a.mp4.jpeg" keeps its ".mp4", and
// "out.final" is left whole.
TEST(NamingTest, RemoveKnownExtension) {
  EXPECT_EQ(RemoveKnownExtension("list.m3u8"), "list");
  EXPECT_EQ(RemoveKnownExtension("out.ogg"), "out");
  EXPECT_EQ(RemoveKnownExtension("out.final"), "out.final");
  EXPECT_EQ(RemoveKnownExtension("a.mp4.jpeg"), "a.mp4");
  EXPECT_EQ(RemoveKnownExtension("plain"), "plain");
}

// Two steps keep a value inside its path element. SanitizeTokenValue turns slashes and NULs into
// underscores but leaves dots, so a value of ".." is dealt with only after substitution, when the
// whole element can be seen.
TEST(NamingTest, TokenValuesCannotAddPathElements) {
  EXPECT_EQ(SanitizeTokenValue("demo"), "demo");
  EXPECT_EQ(SanitizeTokenValue("team.sync"), "team.sync");
  EXPECT_EQ(SanitizeTokenValue("../../etc"), ".._.._etc");
  EXPECT_EQ(SanitizeTokenValue("/abs"), "_abs");
  EXPECT_EQ(SanitizeTokenValue(std::string("x\0y", 3)), "x_y");
  EXPECT_EQ(SanitizeTokenValue(""), "");

  struct Row {
    std::string path, name, id, want;
  };
  // An element that substitution turns into "." or ".." becomes underscores of the same length:
  // "." and "." side by side give "__". An element left empty disappears, so an empty room_id at
  // the front does not make a relative path absolute.
  for (const Row& row : std::vector<Row>{
           {"a/{room_name}/x", "..", "", "a/__/x"},
           {"a/{room_name}/x", ".", "", "a/_/x"},
           {"a/{room_name}{room_id}/x", ".", ".", "a/__/x"},    // two dot values side by side
           {"a/.{room_name}/x", ".", "", "a/__/x"},             // a dot value beside a literal dot
           {"a/{room_id}../", "x", "", "a/__/"},                // an empty value beside literal dots
           {"a/{room_name}.mp4", "..", "", "a/...mp4"},         // dots inside a name are harmless
           {"{room_id}/{room_name}.mp4", "demo", "", "demo.mp4"},  // stays relative
           {"{room_id}{room_id}//x", "", "", "x"},
           {"/abs/{room_id}/x", "", "", "/abs/x"},
           {"rec/{room_id}", "", "", "rec/"},
           {"rec/../{room_name}", "../etc", "", ".._etc"},
       }) {
    // The template is cleaned before the values go in, so its own ".." is resolved as written:
    // "rec/../{room_name}" is already "{room_name}" when the value arrives.
    const TokenMap tokens = {{"{room_name}", SanitizeTokenValue(row.name)}, {"{room_id}", SanitizeTokenValue(row.id)}};
    EXPECT_EQ(ReplaceTokensAndClean(Clean(row.path), tokens), row.want) << row.path;
  }
}

TEST(NamingTest, ReplaceTokensIsOnePass) {
  // The first value looks like a token itself. It must come out literally as "{time}"; a second
  // pass would turn it into "T".
  const TokenMap tokens = {{"{room_name}", "{time}"}, {"{time}", "T"}};
  EXPECT_EQ(ReplaceTokens("{room_name}-{time}-{room_name}", tokens), "{time}-T-{time}");
  EXPECT_EQ(ReplaceTokens("{unknown}/{", tokens), "{unknown}/{");
}

// Sets the time zone of the whole process for one scope and puts the previous one back. Each
// change needs tzset, because setenv alone does not update the C library's zone data.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string at once, since the setenv that follows may invalidate the pointer from
    // getenv.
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
  // The 34 milliseconds show the padding: the token must end in "034".
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1716212701034LL));
  {
    ScopedTZ utc("UTC");
    EXPECT_EQ(FormatTimeToken(t), "2024-05-20T134501");
    EXPECT_EQ(FormatUTCToken(t), "20240520134501034");
  }
  {
    // POSIX zone strings count westward, so "JST-9" is nine hours ahead of UTC and 13:45 becomes
    // 22:45. Both tokens follow the local zone, FormatUTCToken included.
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
  // Exactly one slash stands at the joint, whichever side brings it, and an empty side adds none,
  // so joining "" and "b" stays relative.
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b/"), "a/b/");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // The directory half keeps its slash, so the two halves put together give the input again.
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
  // Checks that no permission beyond 0755 is set, not for equality, because the umask may take
  // further bits away.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  std::ofstream(dir.str() + "/file") << "x";
  // A regular file stands where a directory is needed. The error names that file, the element that
  // stopped the walk, and not the full path asked for.
  auto blocked = MakeDirsAll(dir.str() + "/file/sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "mkdir " + dir.str() + "/file: Not a directory");
}

}  // namespace
}  // namespace tolvar::config
