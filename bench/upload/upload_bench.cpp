// Upload throughput of a 200 MB file to the loopback S3 emulator against `curl --aws-sigv4` putting
// the same file in the same run, with the ratio (goal >= 0.9) and peak RSS. Two uploader runs are
// measured: one PUT (the same request curl makes, so the ratio shows the HTTP layer's cost) and the
// default multipart upload (parts in parallel; the emulator then rewrites the whole object at
// Complete, which a single PUT never pays). Each runs three times; the best counts.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pipeline/sink/storage_peers.h"
#include "pipeline/sink/uploader/s3_uploader.h"

using namespace tolvar;

int main() {
  constexpr int64_t kSize = 200'000'000;
  constexpr int kRounds = 3;
  testing::TempDir dir;
  const std::string file = dir.str() + "/bench.bin";
  testing::WriteRandomFile(file, kSize, 42);
  auto s3 = testing::StartS3Peer();

  config::TolvarS3Upload conf;
  testing::S3EmulatorUpload(&conf.s3, s3->port());
  auto multipart = uploader::S3Uploader::Create(conf, {});
  auto single = uploader::S3Uploader::Create(conf, {});
  if (!multipart.ok() || !single.ok()) {
    fprintf(stderr, "uploader: could not create\n");
    return 1;
  }
  (*single)->set_part_size(2 * kSize);  // below one part: a single PUT

  auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double ours = 1e9, ours_single = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    testing::RunCommand({"curl", "-sS", "-f", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                         "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", file,
                         s3->url() + "/bucket/curl-" + std::to_string(round) + ".bin"},
                        &status);
    if (status != 0) {
      fprintf(stderr, "curl upload failed\n");
      return 1;
    }
    theirs = std::min(theirs, seconds(start));

    for (auto [u, best] : {std::pair{single->get(), &ours_single}, std::pair{multipart->get(), &ours}}) {
      start = std::chrono::steady_clock::now();
      auto r = u->upload(file, "ours-" + std::to_string(round) + ".bin", "application/octet-stream");
      if (!r.ok()) {
        fprintf(stderr, "upload failed: %s\n", r.error().text().c_str());
        return 1;
      }
      *best = std::min(*best, seconds(start));
    }
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);  // the largest child: curl or the emulator's launcher
  const double mb = kSize / 1e6;
  printf("upload of %.0f MB to the loopback S3 emulator (best of %d)\n", mb, kRounds);
  printf("  curl single PUT:      %.2f s  %6.1f MB/s\n", theirs, mb / theirs);
  printf("  uploader single PUT:  %.2f s  %6.1f MB/s  ratio %.2f (goal >= 0.90)\n", ours_single, mb / ours_single,
         theirs / ours_single);
  printf("  uploader multipart:   %.2f s  %6.1f MB/s  ratio %.2f (includes the emulator's reassembly)\n", ours,
         mb / ours, theirs / ours);
  printf("  peak RSS: bench process %ld MB, largest child %ld MB\n", self.ru_maxrss / 1024, children.ru_maxrss / 1024);
  return 0;
}
