/*
 * Gives each span an id and a parent and reports its start and end to the installed tracer. A
 * thread-local id links nested spans: opening one saves the previous id and ending it puts that
 * back.
 */
#include "types/tracing.h"

#include <atomic>
#include <mutex>

namespace tolvar::tracing {
namespace {

std::atomic<bool> installed{false};
std::mutex tracerMu;
std::shared_ptr<Tracer> current;  // guarded by tracerMu
// Starts at 1 because 0 means no parent.
std::atomic<uint64_t> nextID{1};
thread_local uint64_t threadSpan = 0;

std::shared_ptr<Tracer> installedTracer() {
  // Skips the mutex when no tracer is installed; the pointer itself is read only under the lock.
  if (!installed.load(std::memory_order_acquire)) return nullptr;
  std::scoped_lock lock(tracerMu);
  return current;
}

}  // namespace

void SetTracer(std::shared_ptr<Tracer> tracer) {
  std::scoped_lock lock(tracerMu);
  current = std::move(tracer);
  installed.store(current != nullptr, std::memory_order_release);
}

Span::Span(std::string_view name) : tracer_(installedTracer()) {
  if (!tracer_) return;
  data_.name = name;
  data_.id = nextID.fetch_add(1, std::memory_order_relaxed);
  data_.parent = threadSpan;
  data_.start = std::chrono::steady_clock::now();
  outer_ = threadSpan;
  threadSpan = data_.id;
  tracer_->OnStart(data_);
}

void Span::SetError(const Error& err) {
  if (tracer_) data_.error = err.text();
}

void Span::End() {
  if (!tracer_) return;
  data_.end = std::chrono::steady_clock::now();
  // Spans end in reverse order on their thread; one ended elsewhere leaves the thread's chain alone.
  if (threadSpan == data_.id) threadSpan = outer_;
  // Emptying tracer_ before the callback makes a second End return at once.
  auto tracer = std::move(tracer_);
  tracer->OnEnd(data_);
}

}  // namespace tolvar::tracing
