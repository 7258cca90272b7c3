// Signals of the running service with two jobs: SIGTERM stops new work but lets both jobs run to
// their own end, and a second signal (SIGINT) changes nothing; SIGINT first interrupts both
// handlers, whose files are finalised and reported before the service exits. Exit status 0 both
// times.
#include <signal.h>

#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

class SignalTest : public ServiceTest {
 protected:
  void startTwo(const std::string& prefix, const std::string& page, bool awaitStart) {
    for (int i = 0; i < 2; ++i) {
      ids_.push_back(prefix + std::to_string(i));
      std::vector<std::string> args = {"--cluster", "c1", "start", "--web", PageURL(page), "--file",
                                       tmp_->str() + "/" + ids_.back() + ".mp4", "--id", ids_.back()};
      if (awaitStart) args.push_back("--await-start-signal");
      CtlResult r = Ctl(redis_->address(), args);
      ASSERT_EQ(r.status, 0) << r.out << svc_->Log();
    }
    for (const auto& id : ids_) ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s)) << svc_->Log();
  }
  std::unique_ptr<ServiceProcess> svc_;
  std::vector<std::string> ids_;
};

TEST_F(SignalTest, SigtermLetsJobsFinishAndASecondSignalChangesNothing) {
  svc_ = std::make_unique<ServiceProcess>(redis_->address(), "c1", tmp_->str());
  // The page ends each recording 12 s after it started.
  startTwo("TV_term_", "tone.html?start=0&end=12000", true);
  svc_->Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return svc_->Log().find("shutting down") != std::string::npos; }, 5s));
  svc_->Signal(SIGINT);
  // No longer taking requests: nobody claims.
  CtlResult refused = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                              tmp_->str() + "/late.mp4", "--id", "TV_late", "--timeout", "5"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_TRUE(svc_->Running());
  for (const auto& id : ids_) {
    auto done = media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s);
    ASSERT_TRUE(done) << svc_->Log();
    EXPECT_EQ(done->details().find("service terminated by deployment"), std::string::npos) << done->details();
    EXPECT_GT(ProbeDuration(tmp_->str() + "/" + id + ".mp4"), 5.0);
  }
  EXPECT_EQ(svc_->Finish(30s), 0) << svc_->Log();
}

TEST_F(SignalTest, SigintInterruptsBothHandlers) {
  svc_ = std::make_unique<ServiceProcess>(redis_->address(), "c1", tmp_->str());
  startTwo("TV_int_", "tone.html", false);
  std::this_thread::sleep_for(3s);
  svc_->Signal(SIGINT);
  for (const auto& id : ids_) {
    auto done = media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s);
    ASSERT_TRUE(done) << svc_->Log();
    EXPECT_EQ(done->details(), "service terminated by deployment");
    EXPECT_GT(ProbeDuration(tmp_->str() + "/" + id + ".mp4"), 1.0);
  }
  EXPECT_EQ(svc_->Finish(30s), 0) << svc_->Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
