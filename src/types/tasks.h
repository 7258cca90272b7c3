// Joinable tasks: every thread this code base starts belongs to a WorkerPool or a TaskRunner, and
// its owner waits for its end. A WorkerPool is a fixed set of named threads taking work from a
// bounded queue (back-pressure, or refusal with TrySubmit). A TaskRunner starts one named thread per
// task for work that blocks for long (a job's child process, a connection); a finished task's thread
// is joined at once by the runner's reaper, so finished tasks hold no stack, mapping or handle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <chrono>

namespace tolvar {

// Names the calling thread (as seen in /proc and debuggers; cut to 15 bytes).
void SetThreadName(std::string_view name);

class WorkerPool {
 public:
  // `threads` workers named "<name>" (at least one); at most `capacity` tasks wait in the queue.
  WorkerPool(std::string name, size_t threads, size_t capacity);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for room in the queue; false (the task is dropped) once the pool is closed.
  bool Submit(std::function<void()> task);
  // False when the queue is full or the pool closed; the task is dropped.
  bool TrySubmit(std::function<void()> task);
  // Refuses new tasks, lets the workers finish every queued one and joins them. Idempotent; must not
  // be called from one of the pool's own tasks.
  void Close();
  // Waits until the queue is empty and no task runs (new tasks may still be submitted).
  void Drain();

  size_t Queued() const;
  size_t Threads() const { return workers_.size(); }

 private:
  void workerLoop();

  const std::string name_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

class TaskRunner {
 public:
  // At most `max_tasks` tasks run at once (0: no limit).
  explicit TaskRunner(std::string name, size_t max_tasks = 0);
  // Close(), then waits for every task.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `fn` on a new thread named `thread_name`. False, and `fn` is not run, when the runner is
  // closed, at its limit, or the system refuses a new thread.
  bool Spawn(std::string thread_name, std::function<void()> fn);
  // Refuses new tasks; running ones go on.
  void Close();
  // Waits until no task runs and every finished thread is joined. Must not be called from a task.
  void Wait();
  // As Wait, with a time-out; true when every task had ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Waits until every task other than the caller's own has returned from its function (the same as
  // Wait's end for callers outside the runner). Lets a task end its owner's work without waiting
  // for itself.
  void WaitOthers();
  // True on a thread started by this runner.
  bool InTask() const;

  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reaperLoop();

  const std::string name_;
  const size_t max_tasks_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Task> tasks_;
  size_t running_ = 0;
  size_t joining_ = 0;  // finished threads taken off tasks_ and being joined
  bool closed_ = false;
  bool stopping_ = false;
  std::thread reaper_;
};

// The process's own runner, for tasks that may outlive every object of the code that started them:
// a wait given up on time (the late answer is dropped), or an owner's teardown handed over because
// the owner ended on one of its own threads. Such a task shares ownership of everything it touches.
// The runner lives as long as the process: at exit its tasks get up to kProcessTasksExitWait to
// end, and a task stuck longer (inside a frozen library call) ends with the process.
inline constexpr std::chrono::milliseconds kProcessTasksExitWait{5000};
TaskRunner& ProcessTasks();

}  // namespace tolvar
