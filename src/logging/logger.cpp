// Process-wide logger state: the installed backend and the pairs attached to every line. Loggers are
// plain values (component + pairs); each call looks the backend up under a shared lock, so
// Configure can swap it at any time from any thread.
#include "logging/logger.h"

#include <mutex>
#include <shared_mutex>

namespace tolvar::logging {
namespace {

struct Process {
  std::shared_mutex mu;
  std::shared_ptr<Backend> backend;
  Fields attached;
};

Process& process() {
  // Never destroyed: lines may be logged from threads still running during static destruction.
  static Process* p = [] {
    auto* proc = new Process;
    proc->backend = ConsoleBackend();
    return proc;
  }();
  return *p;
}

}  // namespace

void Configure(std::shared_ptr<Backend> backend, Fields attached) {
  auto& p = process();
  std::unique_lock lock(p.mu);
  p.backend = std::move(backend);
  p.attached = std::move(attached);
}

Level ParseLevel(std::string_view name, bool* ok) {
  if (ok) *ok = true;
  if (name == "debug") return Level::kDebug;
  if (name == "info" || name.empty()) return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "dpanic" || name == "panic" || name == "fatal") return Level::kOff;
  if (ok) *ok = false;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kOff: return "off";
  }
  return "info";
}

namespace detail {

bool Enabled(Level level, std::string_view component) {
  auto& p = process();
  std::shared_lock lock(p.mu);
  return p.backend && p.backend->Enabled(level, component);
}

void Emit(Level level, std::string_view component, const Fields& base, const Msg& msg, Fields fields,
          bool sampled) {
  auto& p = process();
  std::shared_ptr<Backend> backend;
  Fields all;
  {
    std::shared_lock lock(p.mu);
    backend = p.backend;
    all = p.attached;
  }
  if (!backend) return;
  if (sampled && !backend->SampleItem(level, msg.text)) return;
  all.insert(all.end(), base.begin(), base.end());
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  backend->Write(level, component, msg.text, all, msg.loc);
}

}  // namespace detail
}  // namespace tolvar::logging
