// Inside the framework only: what probes and tasks of links.cpp and removal.cpp, which are free
// functions, need of a Bin's private parts.
#pragma once

#include <mutex>

#include "gstreamer/bin.h"

namespace tolvar::gstreamer {

struct BinAccess {
  static std::mutex& Mutex(Bin& b) { return b.mu_; }
  static const PipelineShared& Shared(const Bin& b) { return *b.shared_; }
};

}  // namespace tolvar::gstreamer
