// Browser launch and tab control for the web source. The browser leads its own process group and
// dies with the handler (even on SIGKILL), so neither it nor its helpers outlive the job.
#include "pipeline/source/chrome.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "logging/logger.h"

namespace tolvar::source {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Shared by the launch failures; a cancelled launch is returned without it, so callers can tell
// the two apart.
constexpr char kStartFailed[] = "chrome failed to start: ";

// Time left until the deadline, never below 1 ms: a deadline passed 3 s ago still gives 1 ms, so
// calls never receive a zero or negative timeout.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// Reads "<port>\n<browser path>\n" that the browser writes once its endpoint listens.
bool readActivePort(const std::string& profile, int* port, std::string* path) {
  std::ifstream in(profile + "/DevToolsActivePort");
  // False means "not ready yet", and Launch simply asks again. A missing file, a missing second
  // line or an unreadable port are all treated this way, so catching the file half written does no
  // harm.
  if (!in) return false;
  std::string port_line, path_line;
  if (!std::getline(in, port_line) || !std::getline(in, path_line)) return false;
  try {
    *port = std::stoi(port_line);
  } catch (...) {
    return false;
  }
  *path = path_line;
  return *port > 0 && !path->empty();
}

}  // namespace

std::vector<std::string> SwitchArgs(const Switches& switches) {
  std::vector<std::string> args;
  // The map is walked in name order, so {"mute": true, "lang": "en", "x": false} gives --lang=en,
  // then --mute, and nothing for x.
  for (const auto& [name, value] : switches) {
    if (const bool* flag = std::get_if<bool>(&value)) {
      if (*flag) args.push_back("--" + name);
    } else {
      args.push_back("--" + name + "=" + std::get<std::string>(value));
    }
  }
  return args;
}

std::string FindBrowser(const std::string& setting) {
  // A configured browser has no fallback: if it is not found, the well-known names are not tried.
  if (!setting.empty()) return FindOnPath(setting);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string found = FindOnPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

Browser::~Browser() { Close(); }

Result<std::unique_ptr<Browser>> Browser::Launch(const BrowserOptions& opts) {
  std::string exe = opts.executable.empty() ? FindBrowser("") : FindBrowser(opts.executable);
  if (exe.empty())
    return Error(std::string(kStartFailed) + "exec: \"" + (opts.executable.empty() ? "chromium" : opts.executable) +
                     "\": executable file not found in $PATH",
                 code::kInternal);
  // From here on every early return destroys this object, and its destructor runs Close, which
  // stops a started browser and removes the profile.
  std::unique_ptr<Browser> b(new Browser());
  std::string tmpl = (opts.profile_parent.empty() ? fs::temp_directory_path().string() : opts.profile_parent) +
                     "/chrome-profile-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer. profile_dir_ is set only
  // after success, so Close never deletes a path that was not created here.
  if (!mkdtemp(tmpl.data())) return Error(std::string(kStartFailed) + "cannot create profile directory", code::kInternal);
  b->profile_dir_ = tmpl;

  SpawnOptions spawn;
  spawn.argv.push_back(exe);
  for (auto& a : SwitchArgs(opts.switches)) spawn.argv.push_back(std::move(a));
  spawn.argv.push_back("--user-data-dir=" + b->profile_dir_);
  // Port 0 lets the browser choose. As the profile is new, a DevToolsActivePort file found in it
  // can only come from this launch.
  spawn.argv.push_back("--remote-debugging-port=0");
  spawn.argv.push_back("about:blank");
  spawn.env = opts.env;
  spawn.own_group = true;
  spawn.die_with_parent = true;
  b->stderr_ = std::make_unique<StderrLogger>("chrome");
  spawn.stderr_path = b->stderr_->WritePath();
  spawn.stdout_path = "/dev/null";
  auto proc = ChildProcess::Spawn(spawn);
  // Once the browser holds its own copy, ours must be closed, or the logger would not see end of
  // file when the browser exits.
  b->stderr_->CloseWriteEnd();
  if (!proc.ok()) return Error(kStartFailed + proc.error().text(), code::kInternal);
  b->process_ = std::move(proc).value();

  const auto deadline = std::chrono::steady_clock::now() + opts.start_timeout;
  int port = 0;
  std::string path;
  while (!readActivePort(b->profile_dir_, &port, &path)) {
    // A zero wait only checks whether the browser has exited, so a crash at startup is reported at
    // once instead of after the full start timeout. Signal 11 is shown as 139.
    if (auto st = b->process_.Wait(std::chrono::milliseconds(0))) {
      int code_value = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
      return Error(fmt::format("{}browser exited with status {}", kStartFailed, code_value), code::kInternal);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Error(fmt::format("{}no debugging endpoint within {} ms", kStartFailed, opts.start_timeout.count()),
                   code::kInternal);
    // Waiting on the latch doubles as the 25 ms pause between polls, and a cancel cuts it short.
    if (opts.cancel && opts.cancel->WaitFor(std::chrono::milliseconds(25))) return Error("canceled", code::kCanceled);
    if (!opts.cancel) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One deadline covers the whole launch: if the port appears after 3 s of a 20 s limit, the
  // connection and the enable calls below share the remaining 17 s.
  auto tab = ConnectDevTools(port, path, remaining(deadline), opts.cancel);
  if (!tab.ok()) {
    if (tab.error().code() == code::kCanceled) return tab.error();
    return Error(kStartFailed + tab.error().text(), code::kInternal);
  }
  b->tab_ = std::move(tab).value();
  // onEvent reads guard_ without a lock, so it has to be in place before the handler below is
  // installed.
  if (opts.guard_requests) b->guard_ = std::make_unique<RequestGuard>(*b->tab_);
  // The raw pointer stays valid when the unique_ptr is moved to the caller, because the object
  // itself does not move; Close shuts the connection before the members go.
  Browser* self = b.get();
  b->tab_->SetEventHandler([self](const std::string& m, const json& p) { self->onEvent(m, p); });
  // Inspector: the page's renderer crashing is reported as Inspector.targetCrashed.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Inspector.enable"}) {
    auto r = b->tab_->Call(domain, json::object(), remaining(deadline), opts.cancel);
    if (!r.ok()) {
      if (r.error().code() == code::kCanceled) return r.error();
      return Error(kStartFailed + r.error().text(), code::kInternal);
    }
  }
  // Enabled after the handler is installed, so that its events have a route to the guard, and
  // before Launch returns, so it precedes any Navigate.
  if (b->guard_) {
    if (auto st = b->guard_->Enable(remaining(deadline), opts.cancel); !st.ok()) {
      if (st.error().code() == code::kCanceled) return st.error();
      return Error(kStartFailed + st.error().text(), code::kInternal);
    }
  }
  return b;
}

// Reader thread of the DevTools connection: navigation events are consumed here, the rest are
// handed to the web source's handler.
void Browser::onEvent(const std::string& method, const json& params) {
  // The guard sees each event first, and one it consumes goes no further.
  if (guard_ && guard_->OnEvent(method, params)) return;
  DevToolsConnection::EventHandler handler;
  {
    std::scoped_lock lock(mu_);
    if (navigating_) {
      if (method == "Page.loadEventFired" || method == "Page.navigatedWithinDocument") {
        loaded_ = true;
        cv_.notify_all();
        return;
      }
      // The main document's request carries the loader id as its request id, so this picks out its
      // failure alone; a failed image or script does not fail the navigation.
      if (method == "Network.loadingFailed" && params.value("requestId", std::string()) == loader_id_ &&
          !loader_id_.empty()) {
        load_error_ = params.value("errorText", std::string("load failed"));
        cv_.notify_all();
        return;
      }
      if (method == "Network.loadingFailed" && loader_id_.empty()) {
        // The reply with the loader id may not have been read yet: keep the first failure.
        failed_requests_.emplace(params.value("requestId", std::string()),
                                 params.value("errorText", std::string("load failed")));
      }
    }
    // Copied under the lock but called after it is released, so a handler may call SetEventHandler
    // without deadlocking on mu_.
    handler = handler_;
  }
  if (handler) handler(method, params);
}

void Browser::SetEventHandler(DevToolsConnection::EventHandler handler) {
  std::scoped_lock lock(mu_);
  handler_ = std::move(handler);
}

Status Browser::Navigate(const std::string& url, std::chrono::milliseconds timeout,
                         const std::shared_ptr<Latch>& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    // The state is reset before Page.navigate is sent, because the reader thread may deliver the
    // load event or a failure before this thread sees the reply.
    std::scoped_lock lock(mu_);
    navigating_ = true;
    loaded_ = false;
    loader_id_.clear();
    load_error_.clear();
    failed_requests_.clear();
  }
  // Takes mu_ itself, so it is only for the exits before the wait below; after that the lock is
  // already held and the flag is cleared directly.
  auto finish = [&] {
    std::scoped_lock lock(mu_);
    navigating_ = false;
  };
  // Network events are needed only to see the main document fail; they stop after the load.
  auto net = tab_->Call("Network.enable", json::object(), remaining(deadline), cancel);
  if (!net.ok()) {
    finish();
    return net.error();
  }
  auto nav = tab_->Call("Page.navigate", {{"url", url}}, remaining(deadline), cancel);
  if (!nav.ok()) {
    finish();
    if (nav.error().code() == code::kCanceled) return nav.error();
    return Error("page load error " + nav.error().text());
  }
  std::string error_text = nav->value("errorText", std::string());
  // A navigation can also fail within a successful reply, for example when the host name does not
  // resolve; the reason is then in errorText.
  if (!error_text.empty()) {
    finish();
    return Error("page load error " + error_text);
  }
  // The loader id is stored and earlier failures are searched under one lock. A failure of the
  // main document is therefore either in the map already or is matched by onEvent afterwards,
  // never lost in between.
  std::unique_lock lock(mu_);
  loader_id_ = nav->value("loaderId", std::string());
  if (auto it = failed_requests_.find(loader_id_); it != failed_requests_.end()) load_error_ = it->second;
  Status result = OK();
  for (;;) {
    // Tested before loaded_, so a recorded failure wins if both are set.
    if (!load_error_.empty()) {
      result = Error("page load error " + load_error_);
      break;
    }
    if (loaded_) break;
    if (cancel && cancel->IsRaised()) {
      result = Error("page load canceled", code::kCanceled);
      break;
    }
    if (tab_->Closed().IsRaised()) {
      result = Error("page load error browser connection closed");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = Error(fmt::format("page load error page did not finish loading within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      break;
    }
    // Only page events notify cv_. Cancel, a closed connection and the deadline do not, so the
    // wait is cut to 50 ms to check them again.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  navigating_ = false;
  // Released before the next call, which waits for a reply: the reader thread needs mu_ in onEvent
  // and would otherwise be held up.
  lock.unlock();
  (void)tab_->Call("Network.disable", json::object(), std::chrono::milliseconds(2000), cancel);
  return result;
}

Result<json> Browser::Evaluate(const std::string& expression, std::chrono::milliseconds timeout,
                               const std::shared_ptr<Latch>& cancel) {
  auto r = tab_->Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, timeout, cancel);
  if (!r.ok()) return r.error();
  // A script that throws still gets a successful protocol reply; the exception shows only in this
  // field.
  if (r->contains("exceptionDetails")) {
    const auto& d = (*r)["exceptionDetails"];
    return Error("evaluate: " + d.value("text", std::string("exception")));
  }
  // An undefined result has no value field and comes back as JSON null.
  return r->value("result", json::object()).value("value", json());
}

std::optional<std::string> Browser::Ended(std::chrono::milliseconds wait) {
  auto status = process_.Wait(wait);
  if (!status) return std::nullopt;
  if (WIFSIGNALED(*status)) return fmt::format("killed by signal {}", WTERMSIG(*status));
  return fmt::format("exit status {}", WEXITSTATUS(*status));
}

void Browser::Close() {
  if (tab_) tab_->Close();
  guard_.reset();  // after the connection: no event can reach it any more
  if (process_.running()) process_.Stop(std::chrono::milliseconds(1500));
  // The logger goes after the process has stopped, so the browser's last lines are still logged.
  stderr_.reset();
  // Removed only after the browser was stopped, since it writes there while running. Errors go
  // into ec rather than being thrown, which matters because the destructor calls this, and
  // clearing the name makes a second Close skip the step.
  if (!profile_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(profile_dir_, ec);
    profile_dir_.clear();
  }
}

}  // namespace tolvar::source
