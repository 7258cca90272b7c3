// The learned CPU cost of each job kind: the highest peak that the kind's latest jobs really used
// on this node (their start-up left out), within the kind's bounds. A kind is charged its static
// cost until enough of its jobs were measured, and always when learning is off. Not thread-safe:
// the monitor calls it with its lock held.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "config/service_config.h"

namespace tolvar::stats {

class LearnedCosts {
 public:
  // `conf` with its defaults applied (config::NewServiceConfig does that).
  explicit LearnedCosts(const config::CPUCostConfig& conf);

  // The cores a job of `kind` reserves; `learned` (when given) tells whether the learned figure
  // was used. An unknown kind costs 0.
  double Cost(std::string_view kind, bool* learned = nullptr) const;
  // The peak of a finished job of `kind` past its start-up. Ignored when learning is off.
  void Record(std::string_view kind, double peak);
  // Measured jobs of `kind` in the estimate (at most the window).
  size_t Jobs(std::string_view kind) const;
  bool Enabled() const { return enabled_; }

 private:
  struct Kind {
    double staticCost = 0;
    double min = 0;
    double max = 0;  // 0: unbounded
    std::deque<double> peaks;  // newest last
  };

  bool enabled_;
  size_t jobs_;
  size_t window_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace tolvar::stats
