// A job's own failure ends that job only: a web job's handler SIGKILLed mid-recording (as the OOM
// killer does) is reported FAILED with the signal named, and the same service process goes on to
// claim and start the next job.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

// The service's children started as handlers.
std::vector<pid_t> handlersOf(pid_t service) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != service) continue;
    if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("run-handler") != std::string::npos)
      out.push_back(pid);
  }
  closedir(proc);
  return out;
}

TEST_F(ServiceTest, KilledHandlerFailsItsJobAndTheNodeGoesOn) {
  ServiceProcess svc(redis_->address(), "c1", tmp_->str());
  const std::string killed = "TV_e2e_killed", next = "TV_e2e_next";
  auto start = [&](const std::string& id) {
    return Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html"), "--file",
                                   tmp_->str() + "/" + id + ".mp4", "--id", id});
  };
  CtlResult first = start(killed);
  ASSERT_EQ(first.status, 0) << first.out << svc.Log();
  ASSERT_TRUE(media_->WaitForStatus(killed, orvanta::TOLVAR_ACTIVE, 40s)) << svc.Log();
  auto handlers = handlersOf(svc.pid());
  ASSERT_EQ(handlers.size(), 1u);
  ASSERT_EQ(kill(handlers[0], SIGKILL), 0);

  auto failed = media_->WaitForStatus(killed, orvanta::TOLVAR_FAILED, 30s);
  ASSERT_TRUE(failed) << svc.Log();
  EXPECT_EQ(failed->error(), "handler killed by signal: Killed");
  EXPECT_EQ(failed->error_code(), 500);
  EXPECT_GT(failed->ended_at(), 0);

  // Still serving: the next job is claimed and started.
  CtlResult second = start(next);
  ASSERT_EQ(second.status, 0) << second.out << svc.Log();
  auto answer = ParseInfo(second.out);
  ASSERT_TRUE(answer) << second.out;
  EXPECT_EQ(answer->status(), orvanta::TOLVAR_STARTING);
  EXPECT_TRUE(svc.Running());
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.Finish(60s), 0) << svc.Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
