// A long HLS run through the segment sink: N segments (default 50,000, about 14 h of 1 s segments)
// are reported opened and closed as the splitting sink reports them and uploaded to the loopback S3
// emulator. Threads, memory mappings and resident memory of this process are printed at the start
// (after a warm-up of 100 segments, the baseline of this run), at every tenth and at the end, with
// the end/start ratios: flat is the goal. The playlists are written and "uploaded" to local disk
// only: the event playlist is uploaded whole after every segment, which over 50,000 segments would
// make the emulator store ~100 GB and measure its disk instead of the sink.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pipeline/sink/segment_sink.h"
#include "pipeline/sink/storage_peers.h"

using namespace tolvar;
namespace fs = std::filesystem;

namespace {

struct Sample {
  size_t threads = 0, mappings = 0;
  int64_t rss_kib = 0;
};

Sample sample() {
  Sample s;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++s.threads;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++s.mappings;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stoll(line.substr(6));
  return s;
}

// Segments to the storage, playlists and manifests to local disk (see the file comment).
class SegmentsToStorage : public uploader::Uploader {
 public:
  SegmentsToStorage(std::shared_ptr<uploader::Uploader> storage, std::shared_ptr<uploader::Uploader> local)
      : storage_(std::move(storage)), local_(std::move(local)) {}
  Result<uploader::UploadResult> Upload(const std::string& local_path, const std::string& storage_path,
                                        const std::string& output_type, bool delete_after,
                                        std::string_view kind) override {
    return (kind == "segment" ? storage_ : local_)->Upload(local_path, storage_path, output_type, delete_after, kind);
  }

 private:
  std::shared_ptr<uploader::Uploader> storage_, local_;
};

}  // namespace

int main(int argc, char** argv) {
  const int segments = argc > 1 ? std::atoi(argv[1]) : 50000;
  constexpr int kWarmUp = 100;
  testing::TempDir dir;
  auto s3 = testing::StartS3Peer();

  config::TolvarS3Upload conf;
  testing::S3EmulatorUpload(&conf.s3, s3->port());
  auto storage = uploader::New(conf, "", nullptr, {});
  auto local = uploader::New(config::UploadConfig{}, "", nullptr, {});
  if (!storage.ok() || !local.ok()) {
    std::fprintf(stderr, "no uploader\n");
    return 1;
  }

  config::PipelineConfig job;
  job.Info->set_tolvar_id("TV_bench");
  orvanta::SegmentsInfo info;
  auto seg = std::make_shared<config::SegmentConfig>();
  seg->OutputType = types::kOutputTypeHLS;
  seg->SegmentsInfo = &info;
  seg->LocalDir = dir.str() + "/";
  seg->StorageDir = "bench/";
  seg->PlaylistFilename = "playlist.m3u8";
  seg->LivePlaylistFilename = "live.m3u8";
  seg->SegmentDuration = 1;
  seg->DisableManifest = true;
  gstreamer::Callbacks callbacks;
  std::atomic<int> errors{0};
  callbacks.SetOnError([&](const Error&) { ++errors; });
  auto made = sink::NewSegmentSink(std::make_shared<SegmentsToStorage>(*storage, *local), &job, seg, &callbacks,
                                   nullptr);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  auto& s = **made;
  if (!s.Start().ok()) return 1;

  const std::string payload(4096, 'T');
  auto drained = [&] {
    while (s.PendingSegmentUploads() > 0 || s.PendingPlaylistUpdates() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Sample start;
  std::printf("%10s %8s %9s %10s\n", "segments", "threads", "mappings", "rss_kib");
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < segments; ++i) {
    const std::string path = seg->LocalDir + "seg_" + std::to_string(i) + ".ts";
    std::ofstream(path) << payload;
    if (!s.FragmentOpened(path, int64_t{i} * 1000000000).ok()) return 1;
    // A splitting sink closes one segment per second; here the queue is kept half full instead.
    while (s.PendingSegmentUploads() >= sink::kMaxPendingUploads / 2)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!s.FragmentClosed(path, int64_t{i + 1} * 1000000000).ok()) return 1;
    if (i + 1 == kWarmUp) {
      drained();
      start = sample();
      std::printf("%10d %8zu %9zu %10lld  (start)\n", i + 1, start.threads, start.mappings,
                  static_cast<long long>(start.rss_kib));
    } else if ((i + 1) % (segments / 10 > 0 ? segments / 10 : 1) == 0) {
      Sample now = sample();
      std::printf("%10d %8zu %9zu %10lld\n", i + 1, now.threads, now.mappings, static_cast<long long>(now.rss_kib));
      std::fflush(stdout);
    }
  }
  drained();
  Sample end = sample();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%10d %8zu %9zu %10lld  (end)\n", segments, end.threads, end.mappings,
              static_cast<long long>(end.rss_kib));
  if (!s.Close().ok()) ++errors;
  std::printf("end/start: threads %.2f, mappings %.2f, rss %.2f; %d segments uploaded in %.1f s (%.0f/s), %d errors\n",
              static_cast<double>(end.threads) / static_cast<double>(start.threads),
              static_cast<double>(end.mappings) / static_cast<double>(start.mappings),
              static_cast<double>(end.rss_kib) / static_cast<double>(start.rss_kib),
              static_cast<int>(info.segment_count()), secs, info.segment_count() / secs, errors.load());
  return errors.load() == 0 ? 0 : 1;
}
