// How web jobs end early: a page showing the error element fails set-up; a page that never sends
// its start signal and is stopped ends ABORTED; a stop during set-up ends ABORTED without waiting
// for the page; a second stop and a stop after completion change nothing.
#include <thread>

#include "web_job.h"

namespace tolvar::pipeline::testing {
namespace {

TEST_F(WebJobTest, ErrorElementFailsTheJob) {
  auto req = Request("error.html", true);
  AddFile(req, orvanta::MP4, "e.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(bus::Context::Background(), conf, Options());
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
  auto c = Controller::New(bus::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto controller = *c;
  std::thread stopper([controller] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    controller->SendEOS(bus::Context::Background());
    controller->SendEOS(bus::Context::Background());  // a second stop does nothing
  });
  auto info = controller->Run(bus::Context::Background());
  stopper.join();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Start signal not received");
  EXPECT_EQ(info.error_code(), 412);
  controller->SendEOS(bus::Context::Background());  // after the end: nothing
  EXPECT_EQ(controller->Info().status(), orvanta::TOLVAR_ABORTED);
}

TEST_F(WebJobTest, StopDuringSetUpIsAborted) {
  auto req = Request("hang.html", true);  // its load event never fires
  AddFile(req, orvanta::MP4, "s.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto ctx = bus::Context::Background().WithCancel();
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ctx.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto c = Controller::New(ctx, conf, Options());
  stopper.join();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto info = (*c)->Run(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Stop called before pipeline could start");
  EXPECT_TRUE(Updates().empty());
}

TEST_F(WebJobTest, StopBeforeRunIsAborted) {
  auto req = Request("tone.html?audio=0", false);
  AddFile(req, orvanta::MP4, "b.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto c = Controller::New(bus::Context::Background(), conf, Options());
  ASSERT_TRUE(c.ok()) << c.error().text();
  (*c)->SendEOS(bus::Context::Background());
  auto info = (*c)->Run(bus::Context::Background());
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ABORTED);
  EXPECT_EQ(info.error(), "Stop called before pipeline could start");
}

}  // namespace
}  // namespace tolvar::pipeline::testing
