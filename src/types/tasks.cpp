// Worker pool and task runner. Thread creation failure (std::system_error when the process is out of
// threads or mappings) is caught here and reported as a refused task, never thrown to a caller.
#include "types/tasks.h"

#include <pthread.h>

#include <system_error>

namespace tolvar {

void SetThreadName(std::string_view name) {
  // Linux allows 16 bytes including the terminator and rejects longer names outright, so
  // "recorder-worker-3" is cut to "recorder-worker".
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

WorkerPool::WorkerPool(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      // A worker may run before the constructor returns. That works because workers_ is declared
      // after the members the loop uses, so those are already built.
      workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error&) {
      break;  // runs with the workers it got; Submit still works while at least one started
    }
  }
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // The capacity is at least 1, so a pool that got no workers never blocks here: its queue stays
  // empty and the next check refuses the task.
  not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_ || workers_.empty()) return false;
  queue_.push_back(std::move(task));
  not_empty_.notify_one();
  return true;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::scoped_lock lock(mu_);
  if (closed_ || workers_.empty() || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(task));
  not_empty_.notify_one();
  return true;
}

void WorkerPool::Close() {
  {
    // Both conditions are notified, to wake idle workers and submitters blocked on a full queue.
    // The lock is released before joining because workers need it to finish the queue.
    std::scoped_lock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void WorkerPool::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

size_t WorkerPool::Queued() const {
  std::scoped_lock lock(mu_);
  return queue_.size();
}

void WorkerPool::workerLoop() {
  SetThreadName(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so Drain can't see an empty queue and no running
    // task while this one is in hand.
    ++running_;
    not_full_.notify_one();
    lock.unlock();
    // Runs unlocked, so a task may itself submit work. It must not throw: an exception leaving a
    // thread function terminates the process.
    task();
    task = nullptr;  // captured state goes before the next wait
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

TaskRunner::TaskRunner(std::string name, size_t max_tasks) : name_(std::move(name)), max_tasks_(max_tasks) {}

TaskRunner::~TaskRunner() {
  Close();
  // The reaper is what empties tasks_, so it may be told to stop only after this wait has ended.
  Wait();
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (reaper_.joinable()) reaper_.join();
}

bool TaskRunner::Spawn(std::string thread_name, std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  if (closed_ || (max_tasks_ != 0 && running_ >= max_tasks_)) return false;
  try {
    // Started with the first task, and before it, so a task never runs without a thread to join
    // it.
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reaperLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  auto it = tasks_.emplace(tasks_.end());
  try {
    // The new thread can't set done before this call ends, because it needs mu_, held here. So
    // it->thread is assigned and running_ counted first. The captured iterator stays valid because
    // list nodes don't move, even when spliced.
    it->thread = std::thread([this, it, thread_name = std::move(thread_name), fn = std::move(fn)]() mutable {
      SetThreadName(thread_name);
      fn();
      // Captured state is destroyed before done is set, so waiters that see the flag know it is
      // gone.
      fn = nullptr;
      std::scoped_lock done_lock(mu_);
      it->done = true;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    tasks_.erase(it);
    return false;
  }
  ++running_;
  return true;
}

void TaskRunner::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
}

void TaskRunner::Wait() {
  std::unique_lock lock(mu_);
  // An empty tasks_ isn't enough: the reaper takes finished entries off the list before joining
  // them, and joining_ covers that gap.
  changed_.wait(lock, [&] { return tasks_.empty() && joining_ == 0; });
}

bool TaskRunner::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return tasks_.empty() && joining_ == 0; });
}

void TaskRunner::WaitOthers() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  // Looks at done flags instead of waiting for an empty list, since the caller's own entry stays
  // until its task returns. Tasks spawned during the wait count too.
  changed_.wait(lock, [&] {
    for (auto& t : tasks_)
      if (!t.done && t.thread.get_id() != self) return false;
    return true;
  });
}

bool TaskRunner::InTask() const {
  const auto self = std::this_thread::get_id();
  std::scoped_lock lock(mu_);
  for (auto& t : tasks_)
    if (t.thread.get_id() == self) return true;
  return false;
}

size_t TaskRunner::Running() const {
  std::scoped_lock lock(mu_);
  return running_;
}

void TaskRunner::reaperLoop() {
  SetThreadName(name_ + "-reap");
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      if (stopping_) return true;
      for (auto& t : tasks_) {
        if (t.done) return true;
      }
      return false;
    });
    // Join outside the lock: a finished thread may still be leaving its lambda.
    std::list<Task> finished;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Fetched first, because after the splice the iterator belongs to the other list.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    // A slot under max_tasks_ is freed here, not when the function returns, so a Spawn just after
    // a task ends can still be refused.
    running_ -= finished.size();
    joining_ += finished.size();
    lock.unlock();
    for (auto& t : finished) t.thread.join();
    lock.lock();
    joining_ -= finished.size();
    finished.clear();
    changed_.notify_all();  // Wait() watches tasks_ becoming empty
    if (stopping_ && tasks_.empty()) return;
  }
}

TaskRunner& ProcessTasks() {
  // Never destroyed, so exit cannot block on a stuck task; the guard below gives the others their
  // chance to end first.
  static TaskRunner* const runner = new TaskRunner("process");
  struct ExitWait {
    ~ExitWait() {
      runner->Close();
      (void)runner->WaitFor(kProcessTasksExitWait);
    }
  };
  static ExitWait exit_wait;
  return *runner;
}

}  // namespace tolvar
