// How web jobs end early: a page showing the error element fails set-up; a page that never sends
// its start signal and is stopped ends ABORTED; a stop during set-up ends ABORTED without waiting
// for the page; a second stop and a stop after completion change nothing.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "web_job.h"

namespace tolvar::pipeline::testing {
namespace {

// The job's browser: the main process (no "--type=" switch) whose profile lies in `dir`.
pid_t browserIn(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string cmdline = text.str();
    if (cmdline.find("--user-data-dir=" + dir) == std::string::npos) continue;
    if (cmdline.find("--type=") != std::string::npos) continue;
    return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// The browser killed while the job records: the job ends failed with the reason at once (no
// frozen last frame for the rest of the run), and the file holds what was recorded until then.
TEST_F(WebJobTest, BrowserDeathFailsTheJobAndKeepsTheRecording) {
  auto req = Request("tone.html", false);
  AddFile(req, orvanta::MP4, "k.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto controller = *c;
  auto run = std::async(std::launch::async, [controller] { return controller->Run(tolvar::Context::Background()); });
  ASSERT_TRUE(WaitUntil([&] { return !Updates().empty(); }, std::chrono::seconds(30)));
  const auto active = std::chrono::steady_clock::now();
  const pid_t browser = browserIn(out_.str());
  ASSERT_GT(browser, 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));  // some recording
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - active).count();

  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    controller->SendEOS(tolvar::Context::Background());
    run.wait();
    FAIL() << "the job went on after its browser died";
  }
  auto info = run.get();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_FAILED);
  EXPECT_EQ(info.error(), "browser ended unexpectedly: killed by signal 9");
  EXPECT_EQ(info.error_code(), 503);
  ASSERT_EQ(info.file_results_size(), 1);
  const std::string path = out_.str() + "/k.mp4";
  EXPECT_EQ(info.file_results(0).location(), path);
  EXPECT_GT(info.file_results(0).size(), 10000);
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.json.dump();
  EXPECT_GT(probe.duration(), recorded - 1.5) << probe.json.dump();
  EXPECT_LT(probe.duration(), recorded + 2.5) << probe.json.dump();
}

TEST_F(WebJobTest, ErrorElementFailsTheJob) {
  auto req = Request("error.html", true);
  AddFile(req, orvanta::MP4, "e.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "template page load failed: could not join room: token expired");
  EXPECT_EQ(c.error().code(), "invalid_argument");
  EXPECT_EQ(c.error().http_status(), 400);
}

TEST_F(WebJobTest, StopWithoutStartSignalIsAborted) {
  auto req = Request("tone.html", true);  // never signals
  AddFile(req, orvanta::MP4, "n.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto controller = *c;
  std::thread stopper([controller] {
    // The job runs (and waits for the page's start signal).
    EXPECT_TRUE(WaitUntil([&] { return controller->Info().started_at() != 0; }, std::chrono::seconds(30)));
    controller->SendEOS(tolvar::Context::Background());
    controller->SendEOS(tolvar::Context::Background());  // a second stop does nothing
  });
  auto info = controller->Run(tolvar::Context::Background());
  stopper.join();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Start signal not received");
  EXPECT_EQ(info.error_code(), 412);
  controller->SendEOS(tolvar::Context::Background());  // after the end: nothing
  EXPECT_EQ(controller->Info().status(), orvanta::TOLVAR_ABORTED);
}

TEST_F(WebJobTest, StopDuringSetUpIsAborted) {
  auto req = Request("hang.html", true);  // its load event never fires
  AddFile(req, orvanta::MP4, "s.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto ctx = tolvar::Context::Background().WithCancel();
  const int held = pages_->HangRequests();
  std::thread stopper([ctx, held] {
    // The page is loading: the set-up waits for its load event.
    EXPECT_TRUE(WaitUntil([&] { return pages_->HangRequests() > held; }, std::chrono::seconds(30)));
    ctx.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto c = Controller::New(ctx, conf, Options());
  stopper.join();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(ctx);
  // Ended by the stop, not by the page's own load time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, tolvar::source::WebSourceLimits{}.page_load);
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Stop called before pipeline could start");
  EXPECT_TRUE(Updates().empty());
}

TEST_F(WebJobTest, StopBeforeRunIsAborted) {
  auto req = Request("tone.html?audio=0", false);
  AddFile(req, orvanta::MP4, "b.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->SendEOS(tolvar::Context::Background());
  auto info = (*c)->Run(tolvar::Context::Background());
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Stop called before pipeline could start");
}

}  // namespace
}  // namespace tolvar::pipeline::testing
