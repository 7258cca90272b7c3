// Parser and writer of the text exposition format. The parser is strict about the syntax (names,
// label quoting and escapes, numbers) because its output is served again: anything it accepts must
// be written back as a valid exposition.
#include "stats/prom_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "logging/logger.h"

namespace tolvar::stats {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Metric names may contain ':' and label names may not, so the two label helpers below are these
// classes minus the colon. The explicit ranges don't depend on the locale, and bytes outside ASCII
// match none of them.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isLabelStart(char c) { return isNameStart(c) && c != ':'; }
bool isLabelChar(char c) { return isNameChar(c) && c != ':'; }

// The empty check must come first: both s[0] and begin() + 1 need at least one character.
bool validMetricName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), isNameChar);
}

// Matching is case-sensitive and exact. ParseText strips trailing blanks before the call and
// reports nullopt as an unknown type.
std::optional<MetricType> typeOf(std::string_view t) {
  if (t == "counter") return MetricType::Counter;
  if (t == "gauge") return MetricType::Gauge;
  if (t == "histogram") return MetricType::Histogram;
  if (t == "summary") return MetricType::Summary;
  if (t == "untyped") return MetricType::Untyped;
  return std::nullopt;
}

// Inverse of typeOf. A type without a case here is written as untyped, in step with the default
// branch of WriteText, which takes its value from the untyped field.
const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Summary: return "summary";
    default: return "untyped";
  }
}

// Accepts a number only when the whole string is used up: "1.5x" fails because ptr stops at the
// 'x', and "1e999" fails because from_chars reports it as out of range. An empty string gives
// nullopt, which callers rely on to detect a missing value or label.
std::optional<double> parseFloat(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    // from_chars rejects a leading '+'.
    if (s[0] == '+' && s.size() > 1) return parseFloat(s.substr(1));
    // For "+1.5" the call above strips the sign and parses "1.5"; a lone "+" is too short for that
    // and is rejected here.
    return std::nullopt;
  }
  return v;
}

// NaN and the infinities are spelled out because fmt would print "nan" and "inf", not the
// spellings of the format. Finite values use fmt's shortest form that reads back as the same
// double.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Undone by the escape handling in parseSample. A raw quote would end the value early and a raw
// newline would split the sample line in two.
std::string escapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Quotes stay as they are, since help text isn't quoted. Escaping them would even break a round
// trip: ParseText accepts only the backslash and 'n' escapes in a HELP line.
std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Cursor over one line. The line is a view, so the text behind it must outlive the parser. pos
// never exceeds line.size(), and code that reads line[pos] has to rule out done() first.
struct Parser {
  std::string_view line;
  size_t pos = 0;
  void skipSpaces() {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
  }
  bool done() const { return pos >= line.size(); }
  // Returns the characters up to the next blank and leaves pos on that blank. At the end of the
  // line, or on a blank, the token is empty.
  std::string_view token() {
    size_t b = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') pos++;
    return line.substr(b, pos - b);
  }
};

// One parsed sample line.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
  // Zero doubles as "no timestamp": addSample doesn't store it and WriteText doesn't print it.
  int64_t timestamp_ms = 0;
};

// Reads name, optional label set, value and optional timestamp from left to right. The caller has
// already skipped leading blanks, so the name must begin at position 0. Errors carry only a
// message here; ParseText adds the line number and the error code.
Result<Sample> parseSample(std::string_view line) {
  Parser p{line};
  Sample s;
  size_t b = p.pos;
  if (p.done() || !isNameStart(line[p.pos])) return Error("invalid metric name");
  while (p.pos < line.size() && isNameChar(line[p.pos])) p.pos++;
  s.name = std::string(line.substr(b, p.pos - b));
  p.skipSpaces();
  std::set<std::string> seen;
  if (!p.done() && line[p.pos] == '{') {
    p.pos++;
    // Each turn reads one name="value" pair or the closing brace. As the brace is tested at the
    // top, both an empty set {} and a trailing comma as in {a="1",} are accepted.
    for (;;) {
      p.skipSpaces();
      if (p.done()) return Error("unexpected end of label set");
      if (line[p.pos] == '}') {
        p.pos++;
        break;
      }
      size_t nb = p.pos;
      if (!isLabelStart(line[p.pos])) return Error(fmt::format("invalid label name for metric \"{}\"", s.name));
      while (p.pos < line.size() && isLabelChar(line[p.pos])) p.pos++;
      std::string name(line.substr(nb, p.pos - nb));
      p.skipSpaces();
      if (p.done() || line[p.pos] != '=') return Error(fmt::format("expected '=' after label name \"{}\"", name));
      p.pos++;
      p.skipSpaces();
      if (p.done() || line[p.pos] != '"') return Error(fmt::format("expected '\"' for the value of label \"{}\"", name));
      p.pos++;
      std::string value;
      bool closed = false;
      while (p.pos < line.size()) {
        char c = line[p.pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves closed false, so the line is reported as
          // unterminated and not read past its end.
          if (p.done()) break;
          char e = line[p.pos++];
          if (e == 'n') value += '\n';
          else if (e == '\\' || e == '"') value += e;
          else return Error(fmt::format("invalid escape sequence '\\{}'", e));
        } else {
          value += c;
        }
      }
      if (!closed) return Error("unterminated label value");
      // This test must precede the push below, which moves name away. Repeated names are refused
      // even when their values are equal.
      if (!seen.insert(name).second) return Error(fmt::format("duplicate label name \"{}\"", name));
      s.labels.push_back({std::move(name), std::move(value)});
      p.skipSpaces();
      if (!p.done() && line[p.pos] == ',') {
        p.pos++;
        continue;
      }
      p.skipSpaces();
      if (p.done() || line[p.pos] != '}') return Error("expected ',' or '}' in label set");
    }
    p.skipSpaces();
  }
  // No blank is required after '}', so {a="1"}5 is valid. A missing value yields an empty token,
  // which parseFloat refuses.
  auto valueText = p.token();
  auto value = parseFloat(valueText);
  if (!value) return Error(fmt::format("expected float as value, got \"{}\"", valueText));
  s.value = *value;
  p.skipSpaces();
  if (!p.done()) {
    auto ts = p.token();
    auto [ptr, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), s.timestamp_ms);
    // Comparing ptr with the end of the token refuses fractions: for "12.5" from_chars stops at
    // the '.'.
    if (ec != std::errc() || ptr != ts.data() + ts.size()) return Error(fmt::format("expected integer as timestamp, got \"{}\"", ts));
    p.skipSpaces();
    if (!p.done()) return Error("spurious text after timestamp");
  }
  return s;
}

// Brings labels into one canonical order, by name and then value, so that label sets can be
// compared and used as map keys whatever order they arrived in. It works on a copy, leaving the
// caller's order alone.
Labels sortedLabels(Labels l) {
  std::sort(l.begin(), l.end());
  return l;
}

// Splits off the label that tells apart the lines of one histogram or summary and returns the
// others sorted, ready as a key for metricFor. When the label is absent, *value is left untouched.
Labels without(const Labels& l, std::string_view name, std::string* value) {
  Labels out;
  for (const auto& x : l) {
    if (x.name == name) *value = x.value;
    else out.push_back(x);
  }
  return sortedLabels(out);
}

// Collects one family while lines are read. typed and helped record which header lines were seen,
// so that ParseText can refuse a second one. Each value in index is a position in family.metric,
// so metrics must not be removed or reordered while the builder is in use.
struct FamilyBuilder {
  MetricFamily family;
  bool typed = false;
  bool helped = false;
  std::map<Labels, size_t> index;  // label set (without le/quantile) -> metric
  // Expects labels already sorted, otherwise one series would get two metrics. The returned
  // reference is good only until a call that adds another metric, because the vector may then
  // reallocate.
  ClientMetric& metricFor(const Labels& labels) {
    // The current size is the slot that a new metric will take; for a known label set try_emplace
    // ignores it and keeps the stored position.
    auto [it, fresh] = index.try_emplace(labels, family.metric.size());
    if (fresh) {
      family.metric.emplace_back();
      family.metric.back().label = labels;
    }
    return family.metric[it->second];
  }
};

// The strict '>' demands something before the suffix, so a metric named just "_sum" doesn't match
// and the base name is never empty.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Stores a sample in three steps: find its family, find the metric for its labels, set the field
// that fits the type. A name without a family starts an untyped one. For plain types a repeated
// series overwrites the earlier value.
Status addSample(std::map<std::string, FamilyBuilder>& families, std::vector<std::string>& order, Sample s) {
  // The family: declared under the exact name, or a histogram/summary base name.
  std::string familyName = s.name;
  std::string suffix;
  // A TYPE line for the exact name wins over the suffix rule. With "rpc" declared a histogram and
  // "rpc_count" declared a counter, a sample "rpc_count" goes to the counter.
  if (!families.count(s.name) || !families[s.name].typed) {
    for (std::string_view sfx : {"_bucket", "_sum", "_count"}) {
      if (!endsWith(s.name, sfx)) continue;
      std::string base = s.name.substr(0, s.name.size() - sfx.size());
      auto it = families.find(base);
      if (it == families.end()) continue;
      auto t = it->second.family.type;
      // Summaries have no buckets, so "x_bucket" next to a summary "x" falls through and becomes a
      // family of its own.
      if (t == MetricType::Histogram || (t == MetricType::Summary && sfx != "_bucket")) {
        familyName = base;
        suffix = std::string(sfx);
      }
      break;
    }
  }
  auto [it, fresh] = families.try_emplace(familyName);
  FamilyBuilder& fb = it->second;
  if (fresh) {
    fb.family.name = familyName;
    fb.family.type = MetricType::Untyped;
    // New families are also entered in order, from which ParseText builds its result; one left out
    // of it would be lost.
    order.push_back(familyName);
  }
  auto type = fb.family.type;
  std::string special;
  switch (type) {
    case MetricType::Counter: fb.metricFor(sortedLabels(s.labels)).counter.value = s.value; break;
    case MetricType::Gauge: fb.metricFor(sortedLabels(s.labels)).gauge.value = s.value; break;
    case MetricType::Untyped: fb.metricFor(sortedLabels(s.labels)).untyped.value = s.value; break;
    case MetricType::Histogram: {
      // A histogram has no sample under its bare name, so an empty suffix means that name was used
      // directly.
      if (suffix.empty()) return Error(fmt::format("unexpected sample \"{}\" in histogram", s.name));
      // With le removed, x_bucket{le="1",p="a"}, x_sum{p="a"} and x_count{p="a"} all arrive at the
      // key {p="a"} and fill the same metric.
      Labels rest = without(s.labels, "le", &special);
      auto& h = fb.metricFor(rest).histogram;
      if (suffix == "_bucket") {
        auto le = parseFloat(special);
        // Also reached when the bucket has no le label: special is then still empty.
        if (!le) return Error(fmt::format("expected float as \"le\" label of \"{}\"", s.name));
        // Counts are parsed as floating point and rounded to an integer. Buckets are appended in
        // the order read; ParseText sorts them at the end.
        h.bucket.push_back({static_cast<uint64_t>(std::llround(s.value)), *le});
      } else if (suffix == "_sum") {
        h.sample_sum = s.value;
      } else {
        h.sample_count = static_cast<uint64_t>(std::llround(s.value));
      }
      break;
    }
    case MetricType::Summary: {
      Labels rest = without(s.labels, "quantile", &special);
      auto& m = fb.metricFor(rest).summary;
      if (suffix == "_sum") {
        m.sample_sum = s.value;
      } else if (suffix == "_count") {
        m.sample_count = static_cast<uint64_t>(std::llround(s.value));
      } else {
        // No suffix means a quantile line. The quantile label is required here but not on the _sum
        // and _count lines handled above.
        auto q = parseFloat(special);
        if (!q) return Error(fmt::format("expected float as \"quantile\" label of \"{}\"", s.name));
        m.quantile.push_back({*q, s.value});
      }
      break;
    }
    default: break;
  }
  // A metric holds one timestamp for all its lines, so the last non-zero one wins. The key has to
  // be built as in the switch above; metricFor then finds the existing metric instead of adding an
  // empty one.
  if (s.timestamp_ms) fb.metricFor(type == MetricType::Histogram || type == MetricType::Summary
                                       ? without(s.labels, type == MetricType::Histogram ? "le" : "quantile", &special)
                                       : sortedLabels(s.labels))
                          .timestamp_ms = s.timestamp_ms;
  return OK();
}

}  // namespace

// Reads line by line into builders, then checks and orders the result. The first bad line ends the
// parse and nothing of what was read is returned.
Result<std::vector<MetricFamily>> ParseText(std::string_view text) {
  std::map<std::string, FamilyBuilder> families;
  std::vector<std::string> order;
  size_t lineNo = 0;
  auto fail = [&](const std::string& what) {
    return Error(fmt::format("text format parsing error in line {}: {}", lineNo, what), code::kInvalidArgument);
  };
  while (!text.empty()) {
    // Counted before anything can be skipped, so blank lines and comments are included and the
    // first line is 1.
    lineNo++;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Accepts CRLF line ends; otherwise the '\r' would become part of the last token or of the
    // help text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Parser p{line};
    p.skipSpaces();
    if (p.done()) continue;
    if (line[p.pos] == '#') {
      p.pos++;
      p.skipSpaces();
      auto keyword = p.token();
      if (keyword != "HELP" && keyword != "TYPE") continue;  // other comments
      p.skipSpaces();
      std::string name(p.token());
      if (!validMetricName(name)) return fail(fmt::format("invalid metric name in comment \"{}\"", name));
      // Skipping just one character keeps further leading blanks as part of the help text.
      if (!p.done()) p.pos++;  // the single separator
      std::string_view rest = line.substr(std::min(p.pos, line.size()));
      auto [it, fresh] = families.try_emplace(name);
      FamilyBuilder& fb = it->second;
      if (fresh) {
        fb.family.name = name;
        order.push_back(name);
      } else if (!fb.family.metric.empty()) {
        return fail(fmt::format("{} line for metric \"{}\" after its samples", keyword, name));
      }
      if (keyword == "HELP") {
        if (fb.helped) return fail(fmt::format("second HELP line for metric name \"{}\"", name));
        fb.helped = true;
        std::string help;
        for (size_t i = 0; i < rest.size(); i++) {
          // A backslash at the very end has nothing to escape and is kept as a literal character.
          if (rest[i] == '\\' && i + 1 < rest.size()) {
            char e = rest[++i];
            if (e == 'n') help += '\n';
            else if (e == '\\') help += '\\';
            else return fail(fmt::format("invalid escape sequence '\\{}'", e));
          } else {
            help += rest[i];
          }
        }
        fb.family.help = std::move(help);
      } else {
        if (fb.typed) return fail(fmt::format("second TYPE line for metric name \"{}\"", name));
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
        auto t = typeOf(rest);
        if (!t) return fail(fmt::format("unknown metric type \"{}\"", rest));
        fb.typed = true;
        fb.family.type = *t;
      }
      continue;
    }
    auto sample = parseSample(line.substr(p.pos));
    if (!sample.ok()) return fail(sample.error().message());
    auto st = addSample(families, order, std::move(sample).value());
    if (!st.ok()) return fail(st.error().message());
  }
  std::vector<MetricFamily> out;
  // The map is sorted by name, so order is what restores the sequence of first appearance.
  // Families with only HELP or TYPE lines are returned too, without metrics.
  for (const auto& name : order) {
    auto& fam = families[name].family;
    for (auto& m : fam.metric) {
      if (fam.type == MetricType::Histogram) {
        auto& b = m.histogram.bucket;
        std::sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.upper_bound < y.upper_bound; });
        // Can be checked only now, since bucket lines may come in any order. After the sort +Inf
        // is last, and the empty test guards back(). A histogram with just _sum and _count lines
        // fails here as well.
        if (b.empty() || !std::isinf(b.back().upper_bound))
          return Error(fmt::format("histogram \"{}\" has no +Inf bucket", name), code::kInvalidArgument);
      }
    }
    out.push_back(std::move(fam));
  }
  return out;
}

// The label is appended, not put in sorted position; MergeFamilies and WriteText sort copies when
// order matters to them.
void AddLabel(std::vector<MetricFamily>& families, const std::string& name, const std::string& value) {
  for (auto& f : families) {
    for (auto& m : f.metric) {
      bool has = std::any_of(m.label.begin(), m.label.end(), [&](const auto& l) { return l.name == name; });
      if (!has) m.label.push_back({name, value});
    }
  }
}

// The first source to name a family fixes its type, and the first non-empty help text is kept.
// Sources are therefore in order of precedence.
std::vector<MetricFamily> MergeFamilies(std::vector<std::vector<MetricFamily>> sources) {
  std::map<std::string, MetricFamily> merged;
  std::map<std::string, std::set<Labels>> series;
  for (auto& source : sources) {
    for (auto& fam : source) {
      auto [it, fresh] = merged.try_emplace(fam.name);
      MetricFamily& into = it->second;
      if (fresh) {
        into.name = fam.name;
        into.help = fam.help;
        into.type = fam.type;
      } else if (into.type != fam.type) {
        logging::Warnw("dropping metric family of another type", nullptr, "name", fam.name, "type",
                       typeName(fam.type), "expected", typeName(into.type));
        continue;
      } else if (into.help.empty()) {
        into.help = fam.help;
      }
      auto& seen = series[fam.name];
      for (auto& m : fam.metric) {
        // The sorted key makes {a="1",b="2"} and {b="2",a="1"} one series. It is a copy, so moving
        // the metric below doesn't disturb it.
        if (!seen.insert(sortedLabels(m.label)).second) {
          // Expected while a finished handler is still registered: its final and live figures meet.
          logging::Debugw("dropping duplicate metric series", "name", fam.name);
          continue;
        }
        into.metric.push_back(std::move(m));
      }
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(merged.size());
  for (auto& [_, fam] : merged) {
    // Makes the output independent of the order in which sources delivered their series.
    std::stable_sort(fam.metric.begin(), fam.metric.end(),
                     [](const ClientMetric& a, const ClientMetric& b) { return sortedLabels(a.label) < sortedLabels(b.label); });
    out.push_back(std::move(fam));
  }
  return out;
}

// Formats each metric according to its family's type; histograms and summaries expand to several
// lines. Names are written unchecked, so they must already be valid.
std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  // extraName is null for lines without an le or quantile label; otherwise that label comes after
  // the sorted ones. extraValue isn't escaped, which suits the formatted numbers passed in.
  auto writeSample = [&out](const std::string& name, const Labels& labels, const char* extraName,
                            const std::string& extraValue, const std::string& value, int64_t ts) {
    out += name;
    if (!labels.empty() || extraName) {
      out += '{';
      bool first = true;
      for (const auto& l : labels) {
        if (!first) out += ',';
        first = false;
        out += l.name;
        out += "=\"";
        out += escapeLabel(l.value);
        out += '"';
      }
      if (extraName) {
        if (!first) out += ',';
        out += extraName;
        out += "=\"";
        out += extraValue;
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += value;
    if (ts) out += fmt::format(" {}", ts);
    out += '\n';
  };
  for (const auto& fam : families) {
    if (fam.metric.empty()) continue;
    if (!fam.help.empty()) out += fmt::format("# HELP {} {}\n", fam.name, escapeHelp(fam.help));
    out += fmt::format("# TYPE {} {}\n", fam.name, typeName(fam.type));
    for (const auto& m : fam.metric) {
      Labels labels = sortedLabels(m.label);
      switch (fam.type) {
        case MetricType::Counter: writeSample(fam.name, labels, nullptr, "", formatFloat(m.counter.value), m.timestamp_ms); break;
        case MetricType::Gauge: writeSample(fam.name, labels, nullptr, "", formatFloat(m.gauge.value), m.timestamp_ms); break;
        case MetricType::Histogram: {
          bool inf = false;
          for (const auto& b : m.histogram.bucket) {
            inf = inf || std::isinf(b.upper_bound);
            writeSample(fam.name + "_bucket", labels, "le", formatFloat(b.upper_bound),
                        std::to_string(b.cumulative_count), m.timestamp_ms);
          }
          // Supplies the closing bucket when the family has none. With buckets 0.5 and 2.5
          // counting 3 and 7 and a sample_count of 9, a third line le="+Inf" with 9 follows.
          // ParseText would refuse the histogram without it.
          if (!inf)
            writeSample(fam.name + "_bucket", labels, "le", "+Inf", std::to_string(m.histogram.sample_count), m.timestamp_ms);
          writeSample(fam.name + "_sum", labels, nullptr, "", formatFloat(m.histogram.sample_sum), m.timestamp_ms);
          writeSample(fam.name + "_count", labels, nullptr, "", std::to_string(m.histogram.sample_count), m.timestamp_ms);
          break;
        }
        case MetricType::Summary: {
          for (const auto& q : m.summary.quantile)
            writeSample(fam.name, labels, "quantile", formatFloat(q.quantile), formatFloat(q.value), m.timestamp_ms);
          writeSample(fam.name + "_sum", labels, nullptr, "", formatFloat(m.summary.sample_sum), m.timestamp_ms);
          writeSample(fam.name + "_count", labels, nullptr, "", std::to_string(m.summary.sample_count), m.timestamp_ms);
          break;
        }
        default: writeSample(fam.name, labels, nullptr, "", formatFloat(m.untyped.value), m.timestamp_ms); break;
      }
    }
  }
  return out;
}

}  // namespace tolvar::stats
