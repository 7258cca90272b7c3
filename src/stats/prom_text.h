// Prometheus text exposition format (version 0.0.4): a parser into prometheus-cpp's MetricFamily
// records, a merger of families gathered from several processes and a writer. Merging is by family
// name, so the output never holds two HELP/TYPE lines for one name; a series (name plus label set)
// seen twice keeps its first value, and a family whose type disagrees with an earlier one is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "types/errors.h"

namespace tolvar::stats {

// Parses a whole exposition. Sample lines of a declared histogram or summary (`_bucket`, `_sum`,
// `_count`, quantiles) are folded into one metric per label set; undeclared samples become untyped
// families. Errors name the line: "text format parsing error in line N: ...".
Result<std::vector<prometheus::MetricFamily>> ParseText(std::string_view text);

// Adds label `name`=`value` to every metric that has no label of that name.
void AddLabel(std::vector<prometheus::MetricFamily>& families, const std::string& name, const std::string& value);

// Merges the sources in order into one list sorted by family name (metrics of a family sorted by
// their labels). Dropped families are logged at warning level, dropped series at debug level.
std::vector<prometheus::MetricFamily> MergeFamilies(std::vector<std::vector<prometheus::MetricFamily>> sources);

// The text exposition of `families`, in the given order. Labels are written sorted by name;
// families without metrics are left out.
std::string WriteText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace tolvar::stats
