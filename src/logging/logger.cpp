#include "logging/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

namespace tolvar::logging {
namespace {

struct Process {
  std::shared_mutex mu;
  std::shared_ptr<Backend> backend;
  Fields attached;
};

Process& process() {
  static Process* p = [] {
    auto* proc = new Process;
    proc->backend = ConsoleBackend();
    return proc;
  }();
  return *p;
}

std::string_view baseName(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return p;
  // Keep "dir/file.cpp" so callers are recognisable across subsystems.
  auto prev = p.rfind('/', slash - 1);
  return prev == std::string_view::npos ? p : p.substr(prev + 1);
}

class StreamBackend : public Backend {
 public:
  StreamBackend(Level min, bool json) : min_(min), json_(json) {}
  bool Enabled(Level level, std::string_view) const override { return level >= min_; }
  void Write(Level level, std::string_view component, std::string_view msg, const Fields& fields,
             const std::source_location& loc) override {
    auto now = std::chrono::system_clock::now();
    std::string caller = fmt::format("{}:{}", baseName(loc.file_name()), loc.line());
    std::string logger = component.empty() ? "tolvar" : fmt::format("tolvar.{}", component);
    std::string line;
    if (json_) {
      nlohmann::ordered_json j;
      j["level"] = LevelName(level);
      j["ts"] = std::chrono::duration<double>(now.time_since_epoch()).count();
      j["logger"] = logger;
      j["caller"] = caller;
      j["msg"] = msg;
      for (const auto& [k, v] : fields) j[k] = v;
      line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      auto t = std::chrono::system_clock::to_time_t(now);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      std::tm tm{};
      gmtime_r(&t, &tm);
      char ts[32];
      strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
      std::string upper(LevelName(level));
      for (auto& c : upper) c = static_cast<char>(toupper(c));
      line = fmt::format("{}.{:03d}Z\t{}\t{}\t{}\t{}", ts, ms, upper, logger, caller, msg);
      if (!fields.empty()) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [k, v] : fields) j[k] = v;
        line += "\t" + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
    line += "\n";
    std::scoped_lock lock(mu_);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }

 private:
  Level min_;
  bool json_;
  std::mutex mu_;
};

}  // namespace

void Configure(std::shared_ptr<Backend> backend, Fields attached) {
  auto& p = process();
  std::unique_lock lock(p.mu);
  p.backend = std::move(backend);
  p.attached = std::move(attached);
}

std::shared_ptr<Backend> ConsoleBackend(Level min_level, bool json) {
  return std::make_shared<StreamBackend>(min_level, json);
}

Level ParseLevel(std::string_view name, bool* ok) {
  if (ok) *ok = true;
  if (name == "debug") return Level::kDebug;
  if (name == "info" || name.empty()) return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (ok) *ok = false;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

namespace detail {

bool Enabled(Level level, std::string_view component) {
  auto& p = process();
  std::shared_lock lock(p.mu);
  return p.backend && p.backend->Enabled(level, component);
}

void Emit(Level level, std::string_view component, const Fields& base, const Msg& msg, Fields fields) {
  auto& p = process();
  std::shared_ptr<Backend> backend;
  Fields all;
  {
    std::shared_lock lock(p.mu);
    backend = p.backend;
    all = p.attached;
  }
  if (!backend) return;
  all.insert(all.end(), base.begin(), base.end());
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  backend->Write(level, component, msg.text, all, msg.loc);
}

}  // namespace detail
}  // namespace tolvar::logging
