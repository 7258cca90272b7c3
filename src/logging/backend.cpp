// The configured log backend: level and per-component level filters, console or JSON-line
// formatting, and two count samplers (the main one for every line, the item one for loggers that ask
// for it). Samplers count lines per (level, message) within a fixed window aligned to the clock and
// forget every count when the window moves on, so their memory is bounded by one window's variety.
#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace tolvar::logging {
namespace {

constexpr std::string_view kRoot = "tolvar";

std::string_view callerPath(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return p;
  // Keep "dir/file.cpp" so callers are recognisable across subsystems.
  auto prev = p.rfind('/', slash - 1);
  return prev == std::string_view::npos ? p : p.substr(prev + 1);
}

std::string stackTrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Skip the frames of the logger itself.
  for (int i = 3; i < n; ++i) {
    if (!out.empty()) out += "\n";
    out += symbols ? symbols[i] : "?";
  }
  free(symbols);
  return out;
}

// First `initial` lines of each (level, message) per window pass, then every `interval`-th.
class CountSampler {
 public:
  CountSampler(std::chrono::seconds window, int initial, int interval)
      : window_(window), initial_(initial > 0 ? initial : 20), interval_(interval > 0 ? interval : 100) {}

  bool Allow(Level level, std::string_view msg) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    int64_t tick = now / window_;
    std::string key;
    key.reserve(msg.size() + 2);
    key.push_back(static_cast<char>('0' + static_cast<int>(level)));
    key.push_back('|');
    key.append(msg);
    std::scoped_lock lock(mu_);
    if (tick != tick_) {
      tick_ = tick;
      counts_.clear();
    }
    uint64_t n = ++counts_[key];
    if (n <= static_cast<uint64_t>(initial_)) return true;
    return (n - initial_) % interval_ == 0;
  }

 private:
  std::chrono::steady_clock::duration window_;
  int initial_;
  int interval_;
  std::mutex mu_;
  int64_t tick_ = -1;
  std::unordered_map<std::string, uint64_t> counts_;
};

class ConfiguredBackend : public Backend {
 public:
  explicit ConfiguredBackend(Options o) : opts_(std::move(o)) {
    if (opts_.sample)
      main_sampler_ = std::make_unique<CountSampler>(std::chrono::seconds(1), opts_.item_sample_initial,
                                                     opts_.item_sample_interval);
    if (opts_.item_sample_seconds > 0)
      item_sampler_ = std::make_unique<CountSampler>(std::chrono::seconds(opts_.item_sample_seconds),
                                                     opts_.item_sample_initial, opts_.item_sample_interval);
  }

  bool Enabled(Level level, std::string_view component) const override {
    return level != Level::kOff && level >= levelOf(component);
  }

  bool SampleItem(Level level, std::string_view msg) override {
    return !item_sampler_ || item_sampler_->Allow(level, msg);
  }

  void Write(Level level, std::string_view component, std::string_view msg, const Fields& fields,
             const SourceLocation& loc) override {
    if (main_sampler_ && !main_sampler_->Allow(level, msg)) return;
    auto now = std::chrono::system_clock::now();
    std::string caller = fmt::format("{}:{}", callerPath(loc.file_name()), loc.line());
    std::string logger = component.empty() ? std::string(kRoot) : fmt::format("{}.{}", kRoot, component);
    std::string line = opts_.json ? jsonLine(now, level, logger, caller, msg, fields)
                                  : consoleLine(now, level, logger, caller, msg, fields);
    line += "\n";
    std::scoped_lock lock(mu_);
    if (opts_.out) {
      opts_.out(line);
    } else {
      fwrite(line.data(), 1, line.size(), stdout);
      fflush(stdout);
    }
  }

 private:
  // Longest dotted prefix of the logger's name found in the table, else the global level. Names
  // may be written with or without the root "tolvar." ("bus.client" or "tolvar.bus.client");
  // "tolvar" alone names every logger.
  Level levelOf(std::string_view component) const {
    if (opts_.component_levels.empty()) return opts_.level;
    std::string full = component.empty() ? std::string(kRoot) : fmt::format("{}.{}", kRoot, component);
    std::string_view name = full;
    for (;;) {
      if (auto it = opts_.component_levels.find(name); it != opts_.component_levels.end()) return it->second;
      if (name.size() > kRoot.size()) {
        auto it = opts_.component_levels.find(name.substr(kRoot.size() + 1));
        if (it != opts_.component_levels.end()) return it->second;
      }
      auto dot = name.rfind('.');
      if (dot == std::string_view::npos) break;
      name = name.substr(0, dot);
    }
    return opts_.level;
  }

  static std::string jsonLine(std::chrono::system_clock::time_point now, Level level, const std::string& logger,
                              const std::string& caller, std::string_view msg, const Fields& fields) {
    nlohmann::ordered_json j;
    j["level"] = LevelName(level);
    j["ts"] = std::chrono::duration<double>(now.time_since_epoch()).count();
    j["logger"] = logger;
    j["caller"] = caller;
    j["msg"] = msg;
    for (const auto& [k, v] : fields) j[k] = v;
    if (level == Level::kError) j["stacktrace"] = stackTrace();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static std::string consoleLine(std::chrono::system_clock::time_point now, Level level, const std::string& logger,
                                 const std::string& caller, std::string_view msg, const Fields& fields) {
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[32];
    strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string upper(LevelName(level));
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string line = fmt::format("{}.{:03d}Z\t{}\t{}\t{}\t{}", ts, ms, upper, logger, caller, msg);
    if (!fields.empty()) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      for (const auto& [k, v] : fields) j[k] = v;
      line += "\t" + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return line;
  }

  Options opts_;
  std::unique_ptr<CountSampler> main_sampler_;
  std::unique_ptr<CountSampler> item_sampler_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Backend> NewBackend(Options options) {
  return std::make_shared<ConfiguredBackend>(std::move(options));
}

std::shared_ptr<Backend> ConsoleBackend(Level min_level, bool json) {
  Options o;
  o.level = min_level;
  o.json = json;
  return NewBackend(std::move(o));
}

}  // namespace tolvar::logging
