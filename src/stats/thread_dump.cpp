/*
 * Turns each entry of the kernel's per-thread directory into two lines of text, and returns an
 * empty string when that directory cannot be opened.
 */
#include "stats/thread_dump.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvar::stats {

std::string ThreadDump() {
  std::ostringstream out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A file that cannot be opened, say because its thread just ended, gives an empty field.
    auto read = [&](const char* file) {
      std::ifstream in(entry.path() / file);
      std::string s;
      std::getline(in, s);
      return s;
    };
    out << "thread " << entry.path().filename().string() << " name=" << read("comm") << " wchan=" << read("wchan")
        << "\n  " << read("stat") << "\n";
  }
  return out.str();
}

}  // namespace tolvar::stats
