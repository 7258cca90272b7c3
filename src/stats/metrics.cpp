// Gauge functions live in a list beside the prometheus-cpp registry. Gathering copies the list and
// calls each function under its entry's own lock, never under the list lock, so a value function
// may take other locks (the CPU monitor's) without ordering against registration.
#include "stats/metrics.h"

#include <algorithm>
#include <mutex>

#include "stats/prom_text.h"

namespace tolvar::stats {

struct GaugeFunc::Entry {
  std::mutex mu;  // held while the function runs; unregistering waits on it
  bool dead = false;
  std::string name;
  std::string help;
  prometheus::Labels labels;
  std::function<double()> value;
};

namespace {

struct GaugeFuncs {
  std::mutex mu;
  std::vector<std::shared_ptr<GaugeFunc::Entry>> entries;
};

GaugeFuncs& gaugeFuncs() {
  static auto* g = new GaugeFuncs;
  return *g;
}

}  // namespace

prometheus::Registry& DefaultRegistry() {
  static auto* r = new prometheus::Registry;
  return *r;
}

std::unique_ptr<GaugeFunc> NewGaugeFunc(std::string name, std::string help, prometheus::Labels const_labels,
                                        std::function<double()> value) {
  auto e = std::make_shared<GaugeFunc::Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->labels = std::move(const_labels);
  e->value = std::move(value);
  auto& g = gaugeFuncs();
  std::scoped_lock lock(g.mu);
  g.entries.push_back(e);
  return std::unique_ptr<GaugeFunc>(new GaugeFunc(e));
}

GaugeFunc::~GaugeFunc() {
  {
    std::scoped_lock lock(entry_->mu);
    entry_->dead = true;
  }
  auto& g = gaugeFuncs();
  std::scoped_lock lock(g.mu);
  std::erase(g.entries, entry_);
}

std::vector<prometheus::MetricFamily> Gather() {
  std::vector<std::shared_ptr<GaugeFunc::Entry>> entries;
  {
    auto& g = gaugeFuncs();
    std::scoped_lock lock(g.mu);
    entries = g.entries;
  }
  std::vector<prometheus::MetricFamily> funcs;
  for (const auto& e : entries) {
    std::scoped_lock lock(e->mu);
    if (e->dead) continue;
    prometheus::MetricFamily f;
    f.name = e->name;
    f.help = e->help;
    f.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    for (const auto& [k, v] : e->labels) m.label.push_back({k, v});
    m.gauge.value = e->value ? e->value() : 0;
    f.metric.push_back(std::move(m));
    funcs.push_back(std::move(f));
  }
  return MergeFamilies({DefaultRegistry().Collect(), std::move(funcs)});
}

std::string GatherText() { return WriteText(Gather()); }

}  // namespace tolvar::stats
