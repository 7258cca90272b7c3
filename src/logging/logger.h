// The process-wide structured logger "tolvar": levels debug, info, warn, error; each line is a
// message plus key/value pairs, with the caller's file and line. Values are formatted with fmt, so
// anything fmt can print (including tolvar::Error) can be a value.
//
//   logging::Infow("handler ready", "tolvarID", id);
//   logging::Errorw("upload failed", err, "location", loc);
//   auto log = logging::Named("bus").With("channel", ch); log.Debugw("published");
//
// Output form (console or JSON lines), level, sampling and component levels are set by the config
// library through Configure(NewBackend(options)); until then lines go to stdout as console text at
// level info.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "types/errors.h"

namespace tolvar::logging {

// kOff is a threshold only: above every level, so nothing is written.
enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kOff = 4 };

using Fields = std::vector<std::pair<std::string, std::string>>;

// A call site. The compiler builtins are used instead of std::source_location because clang 14
// (the fuzzing compiler) cannot use libstdc++ 12's std::source_location.
struct SourceLocation {
  const char* file = "";
  unsigned line_number = 0;
  const char* file_name() const { return file; }
  unsigned line() const { return line_number; }
};

// The message of a log call, carrying the call site.
struct Msg {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& t, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(t), loc{file, line} {}
  std::string_view text;
  SourceLocation loc;
};

// Where lines go; implemented by the config library's sinks (console, JSON, sampling).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool Enabled(Level level, std::string_view component) const = 0;
  virtual void Write(Level level, std::string_view component, std::string_view msg, const Fields& fields,
                     const SourceLocation& loc) = 0;
  // The item sampler of loggers that ask for one (Logger::Sampled); false drops the line.
  virtual bool SampleItem(Level, std::string_view /*msg*/) { return true; }
};

// How the process backend writes. Both samplers count lines per (level, message) within one window:
// the first `item_sample_initial` pass, then every `item_sample_interval`-th (20 and 100 when 0).
struct Options {
  Level level = Level::kInfo;
  bool json = false;
  // Component name -> level; a dotted component takes the level of its longest dotted prefix here.
  std::map<std::string, Level, std::less<>> component_levels;
  bool sample = false;          // main sampler over every line, 1-second window
  int item_sample_seconds = 0;  // window of the item sampler (Logger::Sampled); 0 lets all through
  int item_sample_initial = 0;
  int item_sample_interval = 0;
  // Receives each finished line (with its newline); stdout when empty.
  std::function<void(std::string_view)> out;
};

std::shared_ptr<Backend> NewBackend(Options options);

// Installs the process backend and the pairs attached to every line.
void Configure(std::shared_ptr<Backend> backend, Fields attached = {});
// A console backend at `min_level`, the default before Configure.
std::shared_ptr<Backend> ConsoleBackend(Level min_level = Level::kInfo, bool json = false);
// "debug", "info" (also ""), "warn", "error"; "dpanic", "panic" and "fatal" are accepted as
// thresholds above error (kOff). Anything else sets *ok = false and gives kInfo.
Level ParseLevel(std::string_view name, bool* ok = nullptr);
std::string_view LevelName(Level level);

namespace detail {
void Emit(Level level, std::string_view component, const Fields& base, const Msg& msg, Fields fields,
          bool sampled = false);
bool Enabled(Level level, std::string_view component);

inline void Append(Fields&) {}
template <typename K, typename V, typename... Rest>
void Append(Fields& f, K&& key, V&& value, Rest&&... rest) {
  f.emplace_back(std::string(key), fmt::format("{}", std::forward<V>(value)));
  Append(f, std::forward<Rest>(rest)...);
}
}  // namespace detail

// A logger value: a component name and pairs attached to each of its lines.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string component, Fields fields = {})
      : component_(std::move(component)), fields_(std::move(fields)) {}

  template <typename... KV>
  Logger With(KV&&... kv) const {
    Logger l = *this;
    detail::Append(l.fields_, std::forward<KV>(kv)...);
    return l;
  }
  Logger Named(std::string_view sub) const {
    Logger l = *this;
    l.component_ = component_.empty() ? std::string(sub) : component_ + "." + std::string(sub);
    return l;
  }
  // The same logger with its lines thinned by the item sampler (logging.item_sample_*), for lines
  // that can repeat at media rate.
  Logger Sampled() const {
    Logger l = *this;
    l.sampled_ = true;
    return l;
  }

  template <typename... KV>
  void Debugw(Msg m, KV&&... kv) const { log(Level::kDebug, m, nullptr, std::forward<KV>(kv)...); }
  template <typename... KV>
  void Infow(Msg m, KV&&... kv) const { log(Level::kInfo, m, nullptr, std::forward<KV>(kv)...); }
  template <typename... KV>
  void Warnw(Msg m, const Error& err, KV&&... kv) const { log(Level::kWarn, m, &err, std::forward<KV>(kv)...); }
  template <typename... KV>
  void Warnw(Msg m, std::nullptr_t, KV&&... kv) const { log(Level::kWarn, m, nullptr, std::forward<KV>(kv)...); }
  template <typename... KV>
  void Errorw(Msg m, const Error& err, KV&&... kv) const { log(Level::kError, m, &err, std::forward<KV>(kv)...); }

  const std::string& component() const { return component_; }
  const Fields& fields() const { return fields_; }

 private:
  template <typename... KV>
  void log(Level level, const Msg& m, const Error* err, KV&&... kv) const {
    if (!detail::Enabled(level, component_)) return;
    Fields f;
    detail::Append(f, std::forward<KV>(kv)...);
    if (err) f.emplace_back("error", err->text());
    detail::Emit(level, component_, fields_, m, std::move(f), sampled_);
  }

  std::string component_;
  Fields fields_;
  bool sampled_ = false;
};

inline Logger Named(std::string_view component) { return Logger(std::string(component)); }

template <typename... KV>
void Debugw(Msg m, KV&&... kv) { Logger().Debugw(m, std::forward<KV>(kv)...); }
template <typename... KV>
void Infow(Msg m, KV&&... kv) { Logger().Infow(m, std::forward<KV>(kv)...); }
template <typename... KV>
void Warnw(Msg m, const Error& err, KV&&... kv) { Logger().Warnw(m, err, std::forward<KV>(kv)...); }
template <typename... KV>
void Warnw(Msg m, std::nullptr_t, KV&&... kv) { Logger().Warnw(m, nullptr, std::forward<KV>(kv)...); }
template <typename... KV>
void Errorw(Msg m, const Error& err, KV&&... kv) { Logger().Errorw(m, err, std::forward<KV>(kv)...); }

}  // namespace tolvar::logging
