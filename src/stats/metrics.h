// The process-wide metrics registry: prometheus-cpp families plus gauge functions (a value computed
// at every gathering, which prometheus-cpp lacks). Gathering merges families of one name, so a name
// registered by several owners (one gauge function per segment sink, say) is exposed once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

namespace tolvar::stats {

prometheus::Registry& DefaultRegistry();

// A registered gauge function; destroying the handle unregisters it and waits for a call in
// progress, so the function may capture objects that live as long as the handle.
class GaugeFunc {
 public:
  ~GaugeFunc();
  GaugeFunc(const GaugeFunc&) = delete;
  GaugeFunc& operator=(const GaugeFunc&) = delete;

  struct Entry;

 private:
  friend std::unique_ptr<GaugeFunc> NewGaugeFunc(std::string, std::string, prometheus::Labels,
                                                 std::function<double()>);
  explicit GaugeFunc(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

// `name` is the full exposed name (namespace_subsystem_name).
std::unique_ptr<GaugeFunc> NewGaugeFunc(std::string name, std::string help, prometheus::Labels const_labels,
                                        std::function<double()> value);

// Every family of the process (registry and gauge functions), merged by name, sorted by name.
std::vector<prometheus::MetricFamily> Gather();
// Gather() in the text exposition format.
std::string GatherText();

}  // namespace tolvar::stats
