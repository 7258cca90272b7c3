// The process-wide tracing hook. Operations open named spans ("Service.StartTolvar",
// "Pipeline.Run", ...) as scoped objects, so a span ends on every exit of its operation. Nothing is
// recorded unless a tracer is installed; without one a span costs one atomic load.
//
//   tracing::Span span("Handler.Run");
//   if (!st.ok()) span.SetError(st.error());
//
// Spans nest per thread: a span opened while another is open on the same thread is its child.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::tracing {

struct SpanData {
  std::string name;
  uint64_t id = 0;
  uint64_t parent = 0;  // 0: a root span
  std::chrono::steady_clock::time_point start, end;
  std::string error;  // empty unless SetError was called
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Called on the thread that opens or ends the span; must not block.
  virtual void OnStart(const SpanData& span) = 0;
  virtual void OnEnd(const SpanData& span) = 0;
};

// Installs `tracer` for spans opened from now on (nullptr removes it). Spans already open report
// their end to the tracer they started with.
void SetTracer(std::shared_ptr<Tracer> tracer);

class Span {
 public:
  explicit Span(std::string_view name);
  ~Span() { End(); }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void SetError(const Error& err);
  // Ends the span early; later calls and the destructor do nothing.
  void End();
  bool Recording() const { return tracer_ != nullptr; }

 private:
  std::shared_ptr<Tracer> tracer_;
  SpanData data_;
  uint64_t outer_ = 0;  // the thread's current span before this one
};

}  // namespace tolvar::tracing
