// The CPU profiler writes to a file: it goes into a fresh directory made with mkdtemp (mode 0700,
// so the profile, which shows the process's code and data addresses, is private to the service's
// user) and both are removed before returning. The profiler has one sampler per process, so a
// second concurrent CPU profile is refused instead of mixed into the first.
#include "stats/profile.h"
#include "stats/thread_dump.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef TOLVAR_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

namespace tolvar::stats {
namespace {

namespace fs = std::filesystem;

const Error kErrProfileNotFound("profile not found", code::kNotFound);

std::string tmpRoot() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf(code::kInternal, "could not read profile: {}", strerror(errno));
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

Result<std::string> cpuProfile(int seconds, const std::function<bool()>& canceled) {
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return Error("cpu profiling already in use", code::kUnavailable);
  struct Release {
    ~Release() { busy = false; }
  } release;
  seconds = CPUProfileSeconds(seconds);

  std::string dirTemplate = tmpRoot() + "/tolvar-pprof-XXXXXX";
  if (!mkdtemp(dirTemplate.data())) return Errorf(code::kInternal, "could not create profile directory: {}", strerror(errno));
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dirTemplate};
  const std::string path = dirTemplate + "/cpu.prof";
  if (!ProfilerStart(path.c_str())) return Error("could not start cpu profile", code::kInternal);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool wasCanceled = false;
  while (std::chrono::steady_clock::now() < until) {
    if (canceled && canceled()) {
      wasCanceled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProfilerStop();
  if (wasCanceled) return Error("context canceled", code::kCanceled);
  return readAll(path);
}

}  // namespace

int CPUProfileSeconds(int requested) {
  if (requested <= 0) return kDefaultCPUProfileSeconds;
  return std::min(requested, kMaxCPUProfileSeconds);
}

std::vector<std::string> ProfileNames() {
#ifdef TOLVAR_HAVE_TCMALLOC
  return {"cpu", "heap", "growth", "threads"};
#else
  return {"cpu", "threads"};
#endif
}

void ReleaseFreeMemory() {
#ifdef TOLVAR_HAVE_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
}

Result<std::string> Profile(const std::string& name, int seconds, int debug, const std::function<bool()>& canceled) {
  (void)debug;  // the profiles here have one rendering each
  if (name == "cpu") return cpuProfile(seconds, canceled);
  if (name == "threads") return ThreadDump();
#ifdef TOLVAR_HAVE_TCMALLOC
  if (name == "heap" || name == "growth") {
    std::string out;
    if (name == "heap") MallocExtension::instance()->GetHeapSample(&out);
    else MallocExtension::instance()->GetHeapGrowthStacks(&out);
    if (out.empty()) return Error("heap profile unavailable", code::kInternal);
    return out;
  }
#endif
  return kErrProfileNotFound;
}

}  // namespace tolvar::stats
