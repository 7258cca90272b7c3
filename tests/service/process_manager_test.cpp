// Handler supervision with real child processes (shell scripts standing in for handlers): ready
// time-out with SIGKILL of the whole group, one interrupt per child however often KillAll runs,
// leftovers of an exited handler ended, duplicate ids refused, exit statuses, and the status form.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include "service/process_manager.h"
#include "service/status_json.h"
#include "support/support.h"
#include "types/tolvar_errors.h"

namespace tolvar::service {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::TempDir;
using tolvar::testing::WaitUntil;

// A file that does not exist reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The check for a positive pid matters: kill with pid 0 addresses the caller's own process group
// and would succeed, so a pid not yet written would look alive.
bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Gives 0 when the file is missing or holds no number yet, which lets callers poll until the
// result is above 0.
pid_t readPid(const std::string& path) {
  std::ifstream in(path);
  pid_t p = 0;
  in >> p;
  return p;
}

// Runs inline shell scripts as handlers. The tests play the server's part themselves: they report
// readiness with HandlerStarted and remove entries with ProcessFinished.
class ProcessManagerTest : public ::testing::Test {
 protected:
  SpawnOptions script(const std::string& body) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", body};
    return o;
  }
  orvanta::TolvarInfo info(const std::string& id) {
    orvanta::TolvarInfo i;
    i.set_tolvar_id(id);
    i.mutable_web()->set_url("http://page.test/");
    return i;
  }
  // Launches on another thread and reports ready once `readyFile` exists.
  Result<pid_t> launchReady(ProcessManager& pm, const std::string& id, const SpawnOptions& cmd,
                            const std::string& readyFile, ProcessManager::ExitFunc onExit) {
    // Launch blocks until the handler is reported ready, so the report has to come from another
    // thread. Capturing by reference works because f.get() waits for the launch before this
    // function returns.
    auto f = std::async(std::launch::async, [&] {
      return pm.Launch("TVH_x", rpc::StartTolvarRequest(), info(id), cmd, dir_.str() + "/" + id, onExit);
    });
    // These are EXPECT checks because the ASSERT forms need a function that returns void.
    EXPECT_TRUE(WaitUntil([&] { return std::ifstream(readyFile).good(); }, 5s));
    EXPECT_TRUE(pm.HandlerStarted(id).ok());
    EXPECT_TRUE(pm.HandlerStarted(id).ok());  // a second report changes nothing
    return f.get();
  }
  TempDir dir_;
};

TEST_F(ProcessManagerTest, NotReadyInTimeIsKilledWithItsGroup) {
  // The short time-out of 700 ms keeps the test quick; nobody calls HandlerStarted here, so it is
  // bound to run out.
  ProcessManager pm(ProcessManager::Options{std::chrono::milliseconds(700)});
  const std::string child = dir_.str() + "/child.pid";
  bool exitCalled = false;
  auto r = pm.Launch("TVH_x", rpc::StartTolvarRequest(), info("TV_slow"),
                     script("sleep 600 & echo $! > " + child + "; trap '' INT; wait"), dir_.str() + "/TV_slow",
                     [&](const Status&) { exitCalled = true; });
  ASSERT_FALSE(r.ok());
  // A launch that timed out reports the same error as an unknown id.
  EXPECT_TRUE(r.error().Is(ErrTolvarNotFound));
  ASSERT_TRUE(WaitUntil([&] { return readPid(child) > 0; }, 2s));
  // The script ignores interrupts and its sleep would last 600 seconds, so the sleep disappears
  // this soon only if the kill reaches the whole group and not just the shell.
  EXPECT_TRUE(WaitUntil([&] { return !alive(readPid(child)); }, 3s));
  // The entry stays until the server's process end removes it.
  EXPECT_TRUE(pm.Has("TV_slow"));
  pm.ProcessFinished("TV_slow");
  EXPECT_FALSE(pm.Has("TV_slow"));
  // The exit callback is for handlers that became ready; before that, the failure is the result of
  // Launch.
  EXPECT_FALSE(exitCalled);
}

TEST_F(ProcessManagerTest, OneInterruptPerChildAndLeftoversEnded) {
  ProcessManager pm;
  const std::string ready = dir_.str() + "/ready", ints = dir_.str() + "/ints", child = dir_.str() + "/child.pid";
  // A promise takes one value and throws on a second, so the exit callback must run at most once.
  std::promise<Status> exited;
  // Counts interrupts, leaves a grandchild behind and exits 0 a moment after the first one.
  auto r = launchReady(pm, "TV_a",
                       script("trap 'echo int >> " + ints + "; touch " + dir_.str() + "/go' INT; sleep 600 & echo $! > " +
                              child + "; touch " + ready + "; while [ ! -e " + dir_.str() +
                              "/go ]; do sleep 0.05; done; sleep 0.3; exit 0"),
                       ready, [&](const Status& st) { exited.set_value(st); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  pid_t grandchild = readPid(child);
  EXPECT_TRUE(alive(grandchild));

  // The script stays up for about 0.3 seconds after the first interrupt, which leaves time for a
  // second one to be recorded if it were sent.
  pm.KillAll();
  pm.KillAll();
  auto f = exited.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // A handler that exits 0 after an interrupt counts as a success.
  EXPECT_TRUE(f.get().ok());
  // The trap appends one line per interrupt, so two of them would read "int" twice.
  EXPECT_EQ(readFile(ints), "int\n");
  // The sleep does not end with its parent shell, so its early end is the manager's doing.
  EXPECT_TRUE(WaitUntil([&] { return !alive(grandchild); }, 3s));
  pm.ProcessFinished("TV_a");
  pm.KillProcess("TV_a", 3);  // already ended: nothing happens
  EXPECT_TRUE(pm.GetActiveTolvarIDs().empty());
}

TEST_F(ProcessManagerTest, ExitStatusesAndDuplicates) {
  ProcessManager pm;
  // Each body runs only after the go file appears, so these are exits of a ready handler and reach
  // the callback. In the last case $$ is the shell's own pid, and the signal is reported by name.
  struct Case {
    std::string body;
    std::string want;  // "" for success
  } cases[] = {{"exit 0", ""}, {"exit 3", "handler exited with status 3"}, {"kill -9 $$", "handler killed by signal: Killed"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "TV_" + std::to_string(n++);
    const std::string ready = dir_.str() + "/" + id + ".ready", go = dir_.str() + "/" + id + ".go";
    std::promise<Status> exited;
    auto r = launchReady(pm, id,
                         script("touch " + ready + "; while [ ! -e " + go + " ]; do sleep 0.05; done; " + c.body),
                         ready, [&](const Status& st) { exited.set_value(st); });
    ASSERT_TRUE(r.ok());
    // The same id while it runs is refused and leaves the running entry alone.
    auto dup = pm.Launch("TVH_y", rpc::StartTolvarRequest(), info(id), script("exit 0"), dir_.str() + "/dup", nullptr);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().code(), code::kAlreadyExists);
    // The refused launch must not have replaced or removed the entry, so the client for the id is
    // still available.
    EXPECT_TRUE(pm.GetGRPCClient(id).ok());
    std::ofstream(go) << "";
    Status st = exited.get_future().get();
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.want);
    }
    pm.ProcessFinished(id);
  }
  // ProcessFinished ran for each case, so the first id is unknown again.
  EXPECT_FALSE(pm.GetGRPCClient("TV_0").ok());
  EXPECT_TRUE(pm.HandlerStarted("TV_0").error().Is(ErrTolvarNotFound));
}

// The server forgets a job from its exit callback and then counts itself idle: by then the id
// is free (no entry, no lock), so the same id can start again at once.
TEST_F(ProcessManagerTest, IdIsFreeWhenTheExitIsReported) {
  ProcessManager pm;
  const std::string ready = dir_.str() + "/ready", go = dir_.str() + "/go";
  std::promise<bool> heldAtExit;
  auto r = launchReady(pm, "TV_again",
                       script("touch " + ready + "; while [ ! -e " + go + " ]; do sleep 0.05; done; exit 0"), ready,
                       [&](const Status&) {
                         pm.ProcessFinished("TV_again");
                         heldAtExit.set_value(pm.Has("TV_again"));
                       });
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::ofstream(go) << "";
  auto f = heldAtExit.get_future();
  ASSERT_EQ(f.wait_for(tolvar::testing::ScaledTimeout(10s)), std::future_status::ready);
  EXPECT_FALSE(f.get()) << "the id's lock outlived the job";
}

TEST_F(ProcessManagerTest, ExitBeforeReadyFailsTheStartAtOnce) {
  // The ready time-out is far beyond the test's own deadline: only the exit can end the wait.
  ProcessManager pm(ProcessManager::Options{std::chrono::milliseconds(600'000)});
  bool exitCalled = false;
  auto f = std::async(std::launch::async, [&] {
    return pm.Launch("TVH_x", rpc::StartTolvarRequest(), info("TV_early"), script("exit 1"), dir_.str() + "/TV_early",
                     [&](const Status&) { exitCalled = true; });
  });
  // 30 seconds is far below the 600-second ready time-out, so a launch that waited for the
  // time-out would fail here.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "handler exited with status 1 before it was ready");
  // An early exit leaves the entry in place too, so the caller has to finish it just as after a
  // time-out.
  EXPECT_TRUE(pm.Has("TV_early"));
  pm.ProcessFinished("TV_early");
  EXPECT_FALSE(exitCalled);
}

TEST_F(ProcessManagerTest, MissingProgramFailsLaunch) {
  ProcessManager pm;
  SpawnOptions cmd;
  cmd.argv = {dir_.str() + "/no-such-tolvar", "run-handler"};
  auto r = pm.Launch("TVH_x", rpc::StartTolvarRequest(), info("TV_m"), cmd, dir_.str() + "/TV_m", nullptr);
  ASSERT_FALSE(r.ok());
  // The entry is made before the program is started and survives the failure, so ProcessFinished
  // is due even when no process ever ran.
  EXPECT_TRUE(pm.Has("TV_m"));
  pm.ProcessFinished("TV_m");
}

TEST(StatusJSON, GenericFormOfTheRequestRecord) {
  orvanta::TolvarInfo i;
  auto* web = i.mutable_web();
  web->set_url("http://page.test/");
  web->set_preset(orvanta::EncodingOptionsPreset(1));
  auto* f = web->add_file_outputs();
  f->set_filepath("out.mp4");
  f->mutable_s3()->set_bucket("b");
  // The comparison is exact, so fields left unset must not appear. The chosen variant adds a level
  // of its own, as with "Output" holding "S3", and the preset stays the number 1 instead of a
  // name.
  nlohmann::json want = {{"Web",
                          {{"url", "http://page.test/"},
                           {"Options", {{"Preset", 1}}},
                           {"file_outputs", {{{"filepath", "out.mp4"}, {"Output", {{"S3", {{"bucket", "b"}}}}}}}}}}};
  EXPECT_EQ(RequestJSON(i), want) << RequestJSON(i).dump();
  // A record without any request gives JSON null, not an empty object.
  EXPECT_TRUE(RequestJSON(orvanta::TolvarInfo()).is_null());
}

}  // namespace
}  // namespace tolvar::service
