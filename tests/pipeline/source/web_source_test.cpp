// The web source against a real PulseAudio server, Xvfb and Chromium: console signals, the first
// page exception, the error element, a page that never finishes loading, cancellation during set-up,
// a missing browser; after each case no helper process and no PulseAudio module of the job remain.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "pipeline/source/web_harness.h"
#include "pipeline/source/web_source.h"

namespace tolvar::source {
namespace {

using testing::Descendants;

// The two servers are shared by the whole suite, while the temporary directory is new for each
// test. A test's source is a local variable, so it is destroyed before TearDown looks for
// leftovers; that check therefore covers the source's own clean-up, after failed set-ups too.
class WebSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::WebToolsAvailable()) return;
    pulse_ = new testing::PulseServer();
    pages_ = new testing::PageServer();
  }
  // Both pointers are still null when the tools are missing, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete pages_;
    delete pulse_;
  }
  void SetUp() override {
    if (!testing::WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
    ASSERT_TRUE(pulse_->ok());
    ASSERT_TRUE(pages_->ok());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skips the test, and then there are no servers to
    // ask.
    if (!pulse_ || !pages_) return;
    // A single look without waiting: helpers must be gone by the time the source is destroyed or
    // its creation has failed.
    EXPECT_EQ(Descendants({pulse_->pid(), pages_->pid()}), std::vector<std::string>{});
    EXPECT_EQ(pulse_->Modules().find("sink_name=\"" + id_ + "\""), std::string::npos) << pulse_->Modules();
  }

  config::PipelineConfig conf(const std::string& page, bool await_start) {
    config::PipelineConfig c;
    c.RequestType = "web";
    c.source.SourceType = "web";
    c.source.WebUrl = pages_->Url(page);
    c.source.AwaitStartSignal = await_start;
    c.video.Width = 640;
    c.video.Height = 360;
    c.TmpDir = tmp_.str();
    c.Info->set_tolvar_id(id_);
    return c;
  }

  // The same for every test in this process, so a sink left by one test would also be found by the
  // checks of later ones.
  std::string id_ = "TV_websrc_" + std::to_string(getpid());
  testing::TempDir tmp_;
  static testing::PulseServer* pulse_;
  static testing::PageServer* pages_;
};

testing::PulseServer* WebSourceTest::pulse_ = nullptr;
testing::PageServer* WebSourceTest::pages_ = nullptr;

TEST_F(WebSourceTest, ConsoleSignalsAndDisplay) {
  auto c = conf("console.html", true);
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{});
  ASSERT_TRUE(src.ok()) << src.error().text();
  // NewWebSource writes the display it chose back into the caller's configuration.
  EXPECT_EQ(c.source.Display, (*src)->Display());
  EXPECT_EQ(c.source.Display.rfind(":", 0), 0u);
  EXPECT_NE(pulse_->Modules().find("sink_name=\"" + id_ + "\""), std::string::npos);
  // Null unless the configuration awaits a start signal, so this is checked before the latch is
  // used.
  ASSERT_TRUE((*src)->StartRecording());
  EXPECT_TRUE((*src)->StartRecording()->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE((*src)->EndRecording()->WaitFor(std::chrono::seconds(10)));
  (*src)->Close();
}

// The helpers see neither the handler's configuration nor its request (they carry credentials).
TEST_F(WebSourceTest, HelpersGetOnlyTheirEnvironment) {
  setenv("TOLVAR_HANDLER_CONFIG", "api_secret: s3cr3t", 1);
  setenv("ORVANTA_API_SECRET", "s3cr3t", 1);
  auto c = conf("console.html", false);
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{});
  // Removed before the assertion below, because a failed ASSERT leaves the test at once and would
  // leak the variables into later tests.
  unsetenv("TOLVAR_HANDLER_CONFIG");
  unsetenv("ORVANTA_API_SECRET");
  ASSERT_TRUE(src.ok()) << src.error().text();
  auto [xvfb, chrome] = (*src)->ChildPids();
  for (pid_t pid : {xvfb, chrome}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file gives an empty string, which would let the searches for secrets pass
    // without proving anything.
    EXPECT_FALSE(env.empty());
    EXPECT_EQ(env.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(env.find("TOLVAR_HANDLER_CONFIG"), std::string::npos);
    if (pid == chrome) {
      EXPECT_NE(env.find("PULSE_SINK=" + id_), std::string::npos);
    }
  }
}

// The page is the one that raises the start signal in the first test; here no start latch exists,
// yet the end signal must still arrive.
TEST_F(WebSourceTest, StartSignalIgnoredWithoutAwait) {
  auto c = conf("console.html", false);
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{});
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_FALSE((*src)->StartRecording());
  EXPECT_TRUE((*src)->EndRecording()->WaitFor(std::chrono::seconds(10)));
}

TEST_F(WebSourceTest, FirstExceptionReachesDetails) {
  auto c = conf("tone.html?throw=1&audio=0", false);
  // Points to the same info object that the source fills in, so the details can be watched from
  // here.
  auto info = c.Info;
  SourceEnv env;
  auto src = NewWebSource(tolvar::Context::Background(), c, env);
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::scoped_lock lock(*env.info_mu);
        return !info->details().empty();
      },
      std::chrono::seconds(10)));
  // Leaves time for a later exception to overwrite the details, so the check below shows that the
  // first one is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Declared after the source and so released before it is destroyed: teardown never runs with
  // this mutex held by the test.
  std::scoped_lock lock(*env.info_mu);
  EXPECT_EQ(info->details().rfind("Uncaught chrome exception: Error: first failure", 0), 0u) << info->details();
}

TEST_F(WebSourceTest, ErrorElementFailsPageLoad) {
  auto c = conf("error.html", true);
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{});
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().text(), "template page load failed: could not join room: token expired");
  EXPECT_EQ(src.error().code(), "invalid_argument");
}

TEST_F(WebSourceTest, PageThatNeverLoadsFailsAfterLimit) {
  auto c = conf("hang.html", true);
  WebSourceLimits limits;
  // Shortened from the default so that the failure comes quickly.
  limits.page_load = std::chrono::seconds(3);
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{}, limits);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().code(), "invalid_argument");
  EXPECT_EQ(src.error().text().rfind("template page load failed: page load error", 0), 0u) << src.error().text();
}

TEST_F(WebSourceTest, UnreachablePageFailsPageLoad) {
  auto c = conf("x", true);
  // Replaces the page server's address with a port where nothing is expected to listen, so the
  // browser's connection is refused.
  c.source.WebUrl = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{});
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().text(), "template page load failed: page load error net::ERR_CONNECTION_REFUSED");
}

TEST_F(WebSourceTest, CancelDuringSetUpEndsIt) {
  auto c = conf("hang.html", true);
  auto ctx = tolvar::Context::Background().WithCancel();
  // The count runs from the server's start and may include requests of earlier tests, so only
  // growth counts: with 1 held before, the cancel waits for 2.
  const int held = pages_->HangRequests();
  std::thread canceler([&] {
    // The page is loading: the set-up waits for its load event.
    EXPECT_TRUE(testing::WaitUntil([&] { return pages_->HangRequests() > held; }, std::chrono::seconds(30)));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto src = NewWebSource(ctx, c, SourceEnv{});
  // Joined before any assertion can return, since destroying a thread that is still joinable
  // terminates the program. The thread ends even if the request never comes, as its wait is
  // limited to 30 seconds.
  canceler.join();
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().code(), "canceled");
  // Ended by the cancel, not by the page's own load time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, WebSourceLimits{}.page_load);
}

TEST_F(WebSourceTest, MissingBrowserIsInternal) {
  setenv("TOLVAR_CHROME_PATH", "/nonexistent/chromium", 1);
  auto c = conf("console.html", false);
  auto src = NewWebSource(tolvar::Context::Background(), c, SourceEnv{});
  // Cleared before the assertions, or a failure here would leave later tests without a browser.
  unsetenv("TOLVAR_CHROME_PATH");
  ASSERT_FALSE(src.ok());
  // A browser that cannot start is reported as internal, unlike the page failures above, which are
  // invalid_argument.
  EXPECT_EQ(src.error().code(), "internal");
  EXPECT_EQ(src.error().text().rfind("chrome failed to start:", 0), 0u) << src.error().text();
}

}  // namespace
}  // namespace tolvar::source
