// Freed memory goes back to the system on request: a burst of large buffers (a backlog of decoded
// frames in a pipeline queue) that is freed again leaves the process's resident memory where it
// was once the allocator's free memory is released, instead of held for reuse.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stats/profile.h"

namespace tolvar::stats {
namespace {

// Resident anonymous memory of this process, in KiB.
long rssAnonKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

TEST(MemoryRelease, FreedBurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  const long before = rssAnonKiB();
  ASSERT_GT(before, 0);
  // 96 frames of 1280x720 I420 and some odd sizes between them, all touched, then all freed.
  constexpr size_t kFrame = 1280 * 720 * 3 / 2;
  std::vector<char*> blocks;
  for (int i = 0; i < 96; i++) {
    const size_t size = kFrame + static_cast<size_t>(i % 7) * 4096;
    char* p = new char[size];
    std::memset(p, i, size);
    blocks.push_back(p);
  }
  const long peak = rssAnonKiB();
  ASSERT_GT(peak - before, 100 * 1024) << "the burst was not resident";
  for (char* p : blocks) delete[] p;
  ReleaseFreeMemory();
  const long after = rssAnonKiB();
  EXPECT_LT(after - before, 16 * 1024) << "before " << before << " KiB, peak " << peak << " KiB, after " << after;
}

}  // namespace
}  // namespace tolvar::stats
