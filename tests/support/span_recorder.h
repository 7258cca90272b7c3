// A tracer that keeps every span it is told of, installed for the recorder's lifetime.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "types/tracing.h"

namespace tolvar::testing {

class SpanRecorder {
 public:
  // The callbacks and the accessors work on this one object, so both sides must take its mutex.
  SpanRecorder() : tracer_(std::make_shared<Recording>()) { tracing::SetTracer(tracer_); }
  // Leaves no tracer installed rather than putting an earlier one back, so recorders must not
  // overlap.
  ~SpanRecorder() { tracing::SetTracer(nullptr); }

  std::vector<tracing::SpanData> Ended() const {
    std::scoped_lock lock(tracer_->mu);
    return tracer_->ended;
  }
  size_t Open() const {
    std::scoped_lock lock(tracer_->mu);
    // Spans begun but not yet finished: 3 started and 2 ended gives 1.
    return tracer_->started - tracer_->ended.size();
  }
  // The ended spans of this name.
  std::vector<tracing::SpanData> Named(const std::string& name) const {
    // Ended() locks and returns a copy, so the mutex must not be held here: it is not recursive.
    auto all = Ended();
    std::vector<tracing::SpanData> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& s) { return s.name == name; });
    return out;
  }

 private:
  struct Recording : tracing::Tracer {
    mutable std::mutex mu;
    size_t started = 0;
    std::vector<tracing::SpanData> ended;
    void OnStart(const tracing::SpanData&) override {
      std::scoped_lock lock(mu);
      started++;
    }
    void OnEnd(const tracing::SpanData& span) override {
      std::scoped_lock lock(mu);
      ended.push_back(span);
    }
  };
  std::shared_ptr<Recording> tracer_;
};

}  // namespace tolvar::testing
