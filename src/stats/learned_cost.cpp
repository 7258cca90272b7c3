/*
 * Keeps a short history of measured peaks per cost kind and turns it into the cores to charge. The
 * constructor fixes the kinds, Record appends to their histories, and Cost takes the largest peak
 * kept, so one heavy job sets the figure until newer ones push it out.
 */
#include "stats/learned_cost.h"

#include <algorithm>

namespace tolvar::stats {

// A window below `jobs` is raised to it: Record trims to the window, so Cost would otherwise never
// find enough peaks.
LearnedCosts::LearnedCosts(const config::CPUCostConfig& conf)
    : enabled_(conf.learned.enabled),
      jobs_(static_cast<size_t>(std::max(conf.learned.jobs, 1))),
      window_(static_cast<size_t>(std::max(conf.learned.window, conf.learned.jobs))) {
  for (auto name : config::kCPUCostKinds) {
    Kind k;
    k.staticCost = conf.StaticCost(name);
    if (auto it = conf.learned.min.find(std::string(name)); it != conf.learned.min.end()) k.min = it->second;
    if (auto it = conf.learned.max.find(std::string(name)); it != conf.learned.max.end()) k.max = it->second;
    kinds_.emplace(std::string(name), std::move(k));
  }
}

double LearnedCosts::Cost(std::string_view kind, bool* learned) const {
  if (learned) *learned = false;
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) return 0;
  const Kind& k = it->second;
  if (!enabled_ || k.peaks.size() < jobs_) return k.staticCost;
  double peak = *std::max_element(k.peaks.begin(), k.peaks.end());
  // The cap is applied last and wins: peak 1.2 with min 2 and max 1.5 gives 1.5.
  peak = std::max(peak, k.min);
  if (k.max > 0) peak = std::min(peak, k.max);
  if (learned) *learned = true;
  return peak;
}

void LearnedCosts::Record(std::string_view kind, double peak) {
  if (!enabled_) return;
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) return;
  auto& peaks = it->second.peaks;
  peaks.push_back(peak);
  while (peaks.size() > window_) peaks.pop_front();
}

size_t LearnedCosts::Jobs(std::string_view kind) const {
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? 0 : it->second.peaks.size();
}

}  // namespace tolvar::stats
