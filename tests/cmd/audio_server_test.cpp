// The service's own audio server: without PULSE_SERVER the service runs a private PulseAudio, web
// jobs record its sound, a server that dies is restarted, and the service stops it on exit. With a
// PULSE_SERVER that does not answer, page jobs are refused at the claim (no node claims them) while
// room jobs still are.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "cmd/service_fixture.h"

namespace tolvar::cmdtest {
namespace {

// Sets PULSE_SERVER (or clears it, for nullptr) for the services this test starts; restores it after.
class PulseEnv {
 public:
  explicit PulseEnv(const char* value) {
    if (const char* old = getenv("PULSE_SERVER")) saved_ = old;
    if (value) setenv("PULSE_SERVER", value, 1);
    else unsetenv("PULSE_SERVER");
  }
  ~PulseEnv() {
    if (saved_) setenv("PULSE_SERVER", saved_->c_str(), 1);
    else unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> saved_;
};

std::string AudioCodecOf(const std::string& path) {
  return RunCommand({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of",
                     "default=nw=1:nk=1", path});
}

class AudioServerTest : public ServiceTest {
 protected:
  // A web job on the tone page for a few seconds; its final record.
  std::optional<orvanta::TolvarInfo> RecordTone(const std::string& id, const std::string& file) {
    CtlResult started = Ctl(redis_->address(), {"--cluster", "c1", "start", "--id", id, "--web",
                                                PageURL("tone.html"), "--file", file});
    EXPECT_EQ(started.status, 0) << started.out;
    if (started.status != 0) return std::nullopt;
    EXPECT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 60s).has_value());
    std::this_thread::sleep_for(2s);  // media to record, not a timing assertion
    EXPECT_EQ(Ctl(redis_->address(), {"stop", id}).status, 0);
    return media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s);
  }
};

pid_t PidIn(const std::string& log, const std::string& message) {
  std::smatch m;
  std::regex re(message + R"([^\n]*"pid":"?(\d+))");
  pid_t last = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    last = std::stoi((*it)[1]);
  return last;
}

TEST_F(AudioServerTest, ManagedServerRecordsIsRestartedAndStopsWithTheService) {
  PulseEnv none(nullptr);
  ServiceProcess service(redis_->address(), "c1", tmp_->str());
  const pid_t first = PidIn(service.Log(), "audio server started");
  ASSERT_GT(first, 0) << service.Log();

  auto one = RecordTone("TV_audio_one", tmp_->str() + "/one.mp4");
  ASSERT_TRUE(one.has_value()) << service.Log();
  EXPECT_EQ(AudioCodecOf(tmp_->str() + "/one.mp4"), "aac\n");

  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return PidIn(service.Log(), "audio server restarted") > 0; }, 60s)) << service.Log();
  const pid_t second = PidIn(service.Log(), "audio server restarted");
  EXPECT_NE(second, first);
  auto two = RecordTone("TV_audio_two", tmp_->str() + "/two.mp4");
  ASSERT_TRUE(two.has_value()) << service.Log();
  EXPECT_EQ(AudioCodecOf(tmp_->str() + "/two.mp4"), "aac\n");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Finish(60s), 0);
  EXPECT_TRUE(WaitUntil([&] { return kill(second, 0) != 0; }, 10s)) << "audio server left running";
}

// Gone, or a zombie nobody reaped yet.
bool Ended(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

TEST_F(AudioServerTest, ManagedServerEndsSoonAfterAKilledService) {
  PulseEnv none(nullptr);
  ServiceProcess service(redis_->address(), "c1", tmp_->str());
  const pid_t pulse = PidIn(service.Log(), "audio server started");
  ASSERT_GT(pulse, 0) << service.Log();
  service.Signal(SIGKILL);
  service.Finish(10s);
  // Its last client went with the service; it ends after its idle time instead of living on.
  EXPECT_TRUE(WaitUntil([&] { return Ended(pulse); }, 60s)) << "audio server left running after the service died";
}

TEST_F(AudioServerTest, PageJobsAreRefusedAtTheClaimWhenAudioCannotBeHad) {
  PulseEnv dead(("unix:" + tmp_->str() + "/no-such-socket").c_str());
  ServiceProcess service(redis_->address(), "c1", tmp_->str());
  CtlResult refused = Ctl(redis_->address(), {"--cluster", "c1", "start", "--id", "TV_audio_refused", "--timeout", "5",
                                              "--web", PageURL("tone.html"), "--file", tmp_->str() + "/x.mp4"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(service.Log().find("request refused: no audio"), std::string::npos) << service.Log();
  EXPECT_NE(service.Log().find("does not answer"), std::string::npos) << service.Log();
  // Nothing was registered for it: the job was never claimed.
  EXPECT_TRUE(media_->EventsOf("TV_audio_refused").empty());
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Finish(60s), 0);
}

}  // namespace
}  // namespace tolvar::cmdtest
