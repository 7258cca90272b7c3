// Identifier generator shared by every client, server and request of the process.
#include "bus/ids.h"

#include <chrono>
#include <mutex>
#include <random>

namespace tolvar::bus {
namespace {

// Appends random characters to a prefix, drawing them from one Mersenne Twister that is seeded
// from the system clock on first use. The generator has no locking of its own, so NewID holds the
// mutex for its whole drawing loop.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kIDLength = 12;

std::mutex& GeneratorMutex() {
  static std::mutex mu;
  return mu;
}

std::mt19937_64& Generator() {
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return gen;
}

}  // namespace

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id.reserve(prefix.size() + kIDLength);
  std::scoped_lock lock(GeneratorMutex());
  int left = kIDLength;
  while (left > 0) {
    uint64_t draw = Generator()() >> 1;  // 63 bits
    for (int i = 0; i < 10 && left > 0; ++i, draw >>= 6) {
      size_t v = draw & 0x3f;
      // Skipping 62 and 63, rather than wrapping them round, keeps all characters equally likely.
      if (v >= kAlphabet.size()) continue;
      id += kAlphabet[v];
      --left;
    }
  }
  return id;
}

}  // namespace tolvar::bus
