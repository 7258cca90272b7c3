// A handler killed with SIGKILL leaves nothing behind: its display server and browser die with it,
// and the guard unloads its PulseAudio module.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pipeline/source/web_harness.h"

namespace tolvar::source {
namespace {

// A zombie counts as dead: a killed process keeps its /proc entry until its parent reaps it. In
// "42 (Xvfb) S 1" the state is the character two places after the last ')'.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(WebSourceKill, NothingOutlivesAKilledHandler) {
  if (!testing::WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  testing::PageServer pages;
  ASSERT_TRUE(pages.ok());
  testing::TempDir dir;
  const std::string id = "TV_kill_" + std::to_string(getpid());
  const std::string out = dir.str() + "/out";
  SpawnOptions opts;
  opts.argv = {WEB_SOURCE_CHILD, pages.Url("console.html"), id, dir.str()};
  opts.stdout_path = out;
  auto child = ChildProcess::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().text();
  std::string word;
  pid_t xvfb = 0, chrome = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // The helper's log lines share its output; find the one that reports readiness.
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
          std::istringstream fields(line);
          // Stopping on "failed" as well ends the wait at once instead of using up the 30 seconds;
          // the assertion on word after the wait tells the two apart.
          if ((fields >> word) && (word == "ready" || word == "failed")) {
            fields >> xvfb >> chrome;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(word, "ready");
  EXPECT_TRUE(alive(xvfb));
  EXPECT_TRUE(alive(chrome));
  // Establishes that the module is loaded before the kill; without this, its absence afterwards
  // would prove nothing.
  EXPECT_NE(pulse.Modules().find("sink_name=\"" + id + "\""), std::string::npos);

  // SIGKILL cannot be caught, so the handler runs no cleanup of its own. Whatever disappears after
  // this point was removed by something other than the handler's shutdown code.
  child->Signal(SIGKILL);
  child->Wait();
  // The processes and the module go away some time after the handler dies, so both checks poll
  // rather than look once.
  EXPECT_TRUE(testing::WaitUntil([&] { return !alive(xvfb) && !alive(chrome); }, std::chrono::seconds(10)));
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return pulse.Modules().find("sink_name=\"" + id + "\"") == std::string::npos; },
      std::chrono::seconds(10)))
      << pulse.Modules();
}

}  // namespace
}  // namespace tolvar::source
