// Process profiles for the debug endpoints. "cpu" is a sampling CPU profile of this process in the
// profiler's own format; the profiler has one process-wide sampler, so concurrent CPU profiles
// are refused rather than mixed.
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "handler/handler.h"

namespace tolvar::handler {

Result<std::string> Profile(const std::string& name, int seconds, int /*debug*/,
                            const std::function<bool()>& canceled) {
  if (name != "cpu") return Error("profile not found", code::kNotFound);
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return Error("cpu profiling already in use", code::kUnavailable);
  struct Release {
    ~Release() { busy = false; }
  } release;
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/cpu-" + std::to_string(getpid()) + ".prof";
  if (!ProfilerStart(path.c_str())) return Error("could not start cpu profile", code::kInternal);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 30);
  bool wasCanceled = false;
  while (std::chrono::steady_clock::now() < until) {
    if (canceled && canceled()) {
      wasCanceled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  std::remove(path.c_str());
  if (wasCanceled) return Error("context canceled", code::kCanceled);
  return data.str();
}

}  // namespace tolvar::handler
