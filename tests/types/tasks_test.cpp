// Worker pool, task runner and wait-any: threads end when their owner says, finished tasks leave no
// thread behind, and the bounded queue pushes back. The process's runner lets its tasks end at exit.
#include "types/tasks.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "types/latch.h"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Counts the process's threads as entries of /proc/self/task, where Linux keeps one directory per
// thread. The dot test skips "." and "..". If the directory cannot be opened the result is 0.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

TEST(WorkerPool, RunsEveryQueuedTaskBeforeClosing) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool("test-pool", 3, 4);
    // A hundred tasks go through four queue places, so Submit has to wait for room where TrySubmit
    // would refuse.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ran++; }));
    pool.Close();
    EXPECT_FALSE(pool.Submit([&] { ran++; }));
    EXPECT_FALSE(pool.TrySubmit([&] { ran++; }));
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPool, TrySubmitRefusesWhenFull) {
  WorkerPool pool("test-full", 1, 2);
  Latch release;
  Latch started;
  ASSERT_TRUE(pool.Submit([&] {
    started.Raise();
    release.Wait();
  }));
  // The worker must have taken the first task off the queue before the count starts. Otherwise
  // that task could still fill one of the two places and the second TrySubmit would fail.
  started.Wait();
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_FALSE(pool.TrySubmit([] {}));
  EXPECT_EQ(pool.Queued(), 2u);
  // The only worker is blocked on this latch, so Drain would hang if it were called first.
  release.Raise();
  pool.Drain();
  EXPECT_EQ(pool.Queued(), 0u);
}

TEST(TaskRunner, FinishedTasksLeaveNoThread) {
  const size_t before = ThreadCount();
  TaskRunner runner("test-run");
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(runner.Spawn("test-task", [&] { done++; }));
    // The tasks hold a reference to this round's counter, so they must all be done before it goes
    // out of scope.
    runner.Wait();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(runner.Running(), 0u);
  }
  // Only the reaper is left.
  EXPECT_LE(ThreadCount(), before + 1);
}

TEST(TaskRunner, LimitAndCloseRefuseNewTasks) {
  TaskRunner runner("test-lim", 2);
  Latch release;
  ASSERT_TRUE(runner.Spawn("a", [&] { release.Wait(); }));
  ASSERT_TRUE(runner.Spawn("b", [&] { release.Wait(); }));
  EXPECT_FALSE(runner.Spawn("c", [] {}));
  EXPECT_FALSE(runner.WaitFor(20ms));
  release.Raise();
  EXPECT_TRUE(runner.WaitFor(10s));
  // Finished tasks give their places back: with a limit of 2 this would be refused if "a" and "b"
  // still counted.
  ASSERT_TRUE(runner.Spawn("d", [] {}));
  runner.Close();
  EXPECT_FALSE(runner.Spawn("e", [] {}));
}

TEST(TaskRunner, ThreadsCarryTheirNames) {
  TaskRunner runner("test-names");
  std::string seen;
  // Linux keeps 15 characters of a thread name plus the terminating zero, so the 22-character name
  // is cut to "a-long-thread-n".
  ASSERT_TRUE(runner.Spawn("a-long-thread-name-cut", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }));
  // The task writes the string without a lock; waiting for its end is what makes the read below
  // sound.
  runner.Wait();
  EXPECT_EQ(seen, "a-long-thread-n");
}

// A task that ends its owner's work waits for the other tasks, never for itself.
TEST(TaskRunner, WaitOthersFromATaskSkipsItself) {
  TaskRunner runner("test-others");
  Latch release, waited;
  std::atomic<bool> otherDone{false}, inTask{false};
  EXPECT_FALSE(runner.InTask());
  ASSERT_TRUE(runner.Spawn("other", [&] {
    release.Wait();
    otherDone = true;
  }));
  ASSERT_TRUE(runner.Spawn("closer", [&] {
    inTask = runner.InTask();
    release.Raise();
    // If the calling task were counted too, it would wait for itself and the latch below would
    // never be raised.
    runner.WaitOthers();
    EXPECT_TRUE(otherDone.load());
    waited.Raise();
  }));
  EXPECT_TRUE(waited.WaitFor(30s));
  runner.Wait();
  EXPECT_TRUE(inTask.load());
}

// At exit the process's runner lets a late task finish, and a task stuck for good does not keep
// the process from ending.
TEST(ProcessTasks, ExitWaitsForLateTasksNotForStuckOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ASSERT_TRUE(ProcessTasks().Spawn("late", [] {
          std::this_thread::sleep_for(300ms);
          std::fputs("late task done\n", stderr);
        }));
        auto* never = new Latch;  // still waited on while the process ends
        ASSERT_TRUE(ProcessTasks().Spawn("stuck", [never] { never->Wait(); }));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "late task done");
}

TEST(WaitAny, ReturnsTheRaisedLatchOrTimesOut) {
  Latch a, b, c;
  EXPECT_EQ(WaitAnyFor({&a, &b, &c}, 10ms), -1);
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    b.Raise();
  });
  // The result is an index into the list as passed. A null entry is accepted and does not disturb
  // the wait.
  EXPECT_EQ(WaitAnyUntil({&a, &b, nullptr, &c}, std::chrono::steady_clock::now() + 30s), 1);
  raiser.join();
  c.Raise();
  // Both c and b are raised by now. c stands at index 1 and b at index 2, so the answer is 1,
  // although b was raised earlier.
  EXPECT_EQ(WaitAny({&a, &c, &b}), 1);  // the first raised in list order
  // A zero timeout makes the call a plain poll.
  EXPECT_EQ(WaitAnyFor({&a}, 0ms), -1);
}

}  // namespace
}  // namespace tolvar
