// Fixture trees of cgroup CPU accounting files (version 1 and 2) for the sampler and the monitor.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvar::testing {

inline void WriteFixture(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// A version 2 tree whose cpu.max is `max` ("" leaves the file out).
inline void MakeCgroupV2(const std::filesystem::path& root, const std::string& max) {
  WriteFixture(root / "cpu.stat", "usage_usec 5000\nuser_usec 3000\nsystem_usec 2000\n");
  if (!max.empty()) WriteFixture(root / "cpu.max", max);
}

}  // namespace tolvar::testing
