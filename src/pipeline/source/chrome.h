// Starting the browser for a web job and driving its one tab: launch with a switch set, a fresh
// profile and a restricted environment; connect to its debugging endpoint (the port the browser
// picks itself and writes to DevToolsActivePort, so there is no race for a port); navigate with a
// load wait; evaluate; close. Every wait is bounded and gives way to the job's cancel signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/source/child_io.h"
#include "pipeline/source/devtools.h"
#include "pipeline/source/request_guard.h"
#include "types/errors.h"
#include "types/latch.h"
#include "types/process.h"

namespace tolvar::source {

// Switches in their set form: true is passed bare, false left off, text as "--name=value".
using SwitchValue = std::variant<bool, std::string>;
using Switches = std::map<std::string, SwitchValue>;

// The command-line form of a switch set ("--name" / "--name=value"), sorted by name.
std::vector<std::string> SwitchArgs(const Switches& switches);

// The browser executable: `setting` when it is not empty (a path or a name on PATH), otherwise the
// first of chromium, chromium-browser, google-chrome, google-chrome-stable on PATH. Empty when none.
std::string FindBrowser(const std::string& setting);

struct BrowserOptions {
  std::string executable;  // empty: FindBrowser("")
  Switches switches;
  std::map<std::string, std::string> env;  // the browser's whole environment
  std::string profile_parent;              // a fresh profile directory is made below it
  std::chrono::milliseconds start_timeout{20000};
  std::shared_ptr<Latch> cancel;
  // Every request of the page is checked against link-local and metadata addresses (RequestGuard).
  bool guard_requests = false;
};

class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts the browser and attaches to its tab. Errors whose text begins with
  // "chrome failed to start:" mean the program could not run or never opened its endpoint.
  static Result<std::unique_ptr<Browser>> Launch(const BrowserOptions& opts);

  DevToolsConnection& Tab() { return *tab_; }
  pid_t pid() const { return process_.pid(); }
  // How the browser process ended ("killed by signal 9", "exit status 1"), waiting at most `wait`
  // for it to end; nullopt while it still runs. Reaps it: call only once the browser is lost.
  std::optional<std::string> Ended(std::chrono::milliseconds wait);

  // Page.navigate, then waits for the main frame's load event (or a same-document navigation).
  // Failures read "page load error <reason>"; a load still unfinished after `timeout` too.
  Status Navigate(const std::string& url, std::chrono::milliseconds timeout, const std::shared_ptr<Latch>& cancel);
  // Runtime.evaluate with the result returned by value.
  Result<nlohmann::json> Evaluate(const std::string& expression, std::chrono::milliseconds timeout,
                                  const std::shared_ptr<Latch>& cancel);
  // Registers the handler of every page event other than the ones Navigate consumes.
  void SetEventHandler(DevToolsConnection::EventHandler handler);

  // Ends the browser (its whole process group) and removes the profile; idempotent.
  void Close();

 private:
  Browser() = default;
  void onEvent(const std::string& method, const nlohmann::json& params);

  ChildProcess process_;
  std::unique_ptr<StderrLogger> stderr_;
  std::unique_ptr<DevToolsConnection> tab_;
  std::unique_ptr<RequestGuard> guard_;  // set before the tab's events are routed here
  std::string profile_dir_;

  std::mutex mu_;
  std::condition_variable cv_;
  DevToolsConnection::EventHandler handler_;
  // Navigation being waited for.
  bool navigating_ = false;
  std::string loader_id_;
  bool loaded_ = false;
  std::string load_error_;
  std::map<std::string, std::string> failed_requests_;  // request id -> error, before the loader id is known
};

}  // namespace tolvar::source
