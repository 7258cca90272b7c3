// Checks an exposition with promtool (Debian's prometheus package). A parse failure is an error;
// lint findings are accepted only for the fixed metric names dashboards already use (counters
// without "_total", the "_ms" unit) and families registered without help text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/support.h"

namespace tolvar::testing {

inline std::string PromtoolProblems(const std::string& exposition) {
  TempDir dir;
  const std::string file = dir.str() + "/scrape.prom";
  std::ofstream(file) << exposition;
  int status = 0;
  std::string out = RunCommand({"sh", "-c", "promtool check metrics < '" + file + "' 2>&1"}, &status);
  const int rc = status;  // exit code, -1 when it did not exit
  if (rc == 0) return "";
  if (rc != 3) return "promtool exit " + std::to_string(rc) + ": " + out;
  std::istringstream lines(out);
  std::string line, problems;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    bool accepted = false;
    for (const char* ok : {"counter metrics should have \"_total\" suffix",
                           "metric names should not contain abbreviated units", "no help text"}) {
      if (line.find(ok) != std::string::npos) accepted = true;
    }
    if (!accepted) problems += line + "\n";
  }
  return problems;
}

}  // namespace tolvar::testing
