// The part-upload workers of the multipart uploads; see part_upload.h.
#include "pipeline/sink/uploader/part_upload.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvar::uploader {

Status UploadParts(int parts, int concurrency, const std::function<Status(int part)>& send) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> first_error;  // under mu
  // Each worker thread: takes the next part until none is left or one failed.
  auto worker = [&] {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= parts || failed.load()) return;
      if (auto st = send(i); !st.ok()) {
        std::scoped_lock lock(mu);
        if (!first_error) first_error = st.error();
        failed = true;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::min(std::max(concurrency, 1), parts); ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (first_error) return *first_error;
  return OK();
}

}  // namespace tolvar::uploader
