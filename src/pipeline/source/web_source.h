// The web source: a private virtual display (Xvfb), a private PulseAudio null sink named after the
// job and a browser that shows the page on that display and plays into that sink. The source
// listens to the page's console for START_RECORDING / END_RECORDING and records the first uncaught
// page exception. Every set-up wait is bounded and gives way to the job's cancel signal; every
// helper program dies with the handler, and a small guard unloads the sink even if the handler is
// killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/source/chrome.h"
#include "pipeline/source/child_io.h"
#include "pipeline/source/source.h"
#include "types/context.h"
#include "types/process.h"
#include "types/tasks.h"

namespace tolvar::source {

// Bounds of the set-up steps.
struct WebSourceLimits {
  std::chrono::milliseconds pactl{10000};
  std::chrono::milliseconds xvfb_ready{10000};
  std::chrono::milliseconds chrome_start{20000};
  std::chrono::milliseconds page_load{30000};
  std::chrono::milliseconds evaluate{10000};
};

// The page address: WebUrl unchanged when set, else BaseUrl with "layout", "url" (the room server)
// and "token" set (replacing earlier values) and the query re-encoded in form encoding, sorted by
// name. With `hide_token` (for logs) the token's value is left out, and a WebUrl's query values
// are redacted.
Result<std::string> PageAddress(const config::PipelineConfig& conf, bool hide_token = false);

// The browser's switch set for this job. "no-sandbox" is passed when the sandbox is disabled by
// configuration or when running as root (the browser refuses to sandbox itself as root).
Switches ChromeSwitches(const config::PipelineConfig& conf, bool running_as_root);

// Text of one console argument as the page meant it: a string as itself, other values in JSON form,
// nothing for arguments without a value (objects passed by reference).
std::optional<std::string> ConsoleArgText(const nlohmann::json& arg);

class WebSource : public Source {
 public:
  ~WebSource() override;

  void Close() override;
  void CaptureStarted() override;
  std::shared_ptr<Latch> EndRecording() override { return endRecording_; }
  int64_t GetEndedAt() override;
  int64_t GetStartedAt() override;
  std::shared_ptr<Latch> StartRecording() override { return startRecording_; }
  // Raised when the browser dies (its process ends, its DevTools connection is lost or the page's
  // renderer crashes) before Close.
  std::shared_ptr<Latch> Failed() override { return failed_; }
  Error Failure() const override;

  // The job's X display (":N").
  const std::string& Display() const { return display_; }
  // Process ids of the display server and the browser (diagnostics); 0 when not running.
  std::pair<pid_t, pid_t> ChildPids() const;

  // DevTools event handler (runs on the connection's reader thread).
  void handleEvent(const std::string& method, const nlohmann::json& params);

 private:
  WebSource() = default;
  friend Result<std::shared_ptr<WebSource>> NewWebSource(const Context&, config::PipelineConfig&,
                                                         const SourceEnv&, const WebSourceLimits&);

  Status createPulseSink(const Context& ctx, const config::PipelineConfig& conf);
  Status launchXvfb(const Context& ctx, config::PipelineConfig& conf);
  Status launchChrome(const Context& ctx, const config::PipelineConfig& conf);
  // Watches the browser until Close: a lost DevTools connection means the browser is gone.
  void watchBrowser();
  void fail(const Error& err);

  WebSourceLimits limits_;
  std::string pulseSink_;       // module index; empty while no module is loaded
  std::string sinkName_;        // the null sink's name (the job id)
  ChildProcess pulseGuard_;     // unloads the module should this process die first
  std::unique_ptr<StderrLogger> xvfbLog_;
  std::optional<ChildProcess> xvfb_;
  std::unique_ptr<Browser> chrome_;
  std::shared_ptr<Latch> startRecording_;
  std::shared_ptr<Latch> endRecording_;
  std::shared_ptr<Latch> failed_ = std::make_shared<Latch>();
  mutable std::mutex failureMu_;
  std::optional<Error> failure_;
  Latch closing_;                       // Close began: the browser is going away on purpose
  std::unique_ptr<TaskRunner> watch_;  // the browser watch
  std::shared_ptr<orvanta::TolvarInfo> info_;
  std::shared_ptr<std::mutex> infoMu_;
  std::string display_;
  std::mutex closeMu_;
};

Result<std::shared_ptr<WebSource>> NewWebSource(const Context& ctx, config::PipelineConfig& conf,
                                                const SourceEnv& env, const WebSourceLimits& limits = {});

}  // namespace tolvar::source
