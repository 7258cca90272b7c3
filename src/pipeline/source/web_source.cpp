// Set-up and teardown of the web source's three helper programs, and the page's console contract.
#include "pipeline/source/web_source.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/url.hpp>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "protocol/redact.h"
#include "types/fd.h"
#include "types/tolvar_errors.h"
#include "types/tracing.h"

namespace tolvar::source {

using nlohmann::json;

namespace {

// The page signals by logging exactly this text: handleEvent compares a whole console argument, so
// "START_RECORDING now" does not count.
constexpr char kStartSignal[] = "START_RECORDING";
constexpr char kEndSignal[] = "END_RECORDING";
// Gives an empty string when the page has no div.error; launchChrome takes a non-empty string as a
// failed page load.
constexpr char kErrorElementScript[] =
    "(() => { const e = document.querySelector('div.error'); return e ? e.innerText : ''; })()";

// Escapes one query name or value byte by byte: "a b&c" becomes "a+b%26c". The unsigned char
// matters, since std::isalnum is undefined for negative values and bytes above 127 must format as
// two hex digits.
std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The job's sink name travels inside pactl module arguments: refuse anything that could end or
// extend an argument there.
bool safeSinkName(std::string_view id) {
  // The empty name needs its own test because all_of holds for an empty range. A quote or a space
  // is refused since createPulseSink puts the name between quotes in the module arguments.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

// Reads the display number Xvfb writes to -displayfd once it accepts connections.
Result<std::string> readDisplayNumber(int fd, ChildProcess& xvfb, std::chrono::milliseconds timeout,
                                      const std::shared_ptr<Latch>& cancel) {
  // One deadline covers the whole wait, however many partial reads it takes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char buf[64];
  for (;;) {
    // The number counts as complete only at its newline: a read may deliver "9" first and "9\n"
    // later, and ":9" would be another display.
    if (got.find('\n') != std::string::npos) break;
    if (cancel && cancel->IsRaised()) return Error("xvfb start canceled", code::kCanceled);
    if (std::chrono::steady_clock::now() >= deadline)
      return Errorf(code::kInternal, "Xvfb not ready within {} ms", timeout.count());
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that cancellation, the deadline and an exit of Xvfb are noticed
    // while the pipe is silent.
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return Errorf(code::kInternal, "poll: {}", strerror(errno));
    if (r > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        // Back to the newline check first, so that a complete number is accepted before the
        // process is checked for an exit.
        continue;
      }
      // End of file means that no write end is open any more. This works because launchXvfb closes
      // its own copy right after the spawn.
      if (n == 0) return Error("Xvfb exited before it was ready", code::kInternal);
    }
    if (xvfb.Wait(std::chrono::milliseconds(0))) return Error("Xvfb exited before it was ready", code::kInternal);
  }
  std::string number = got.substr(0, got.find('\n'));
  // Accepts digits and nothing else, so "99\n" gives ":99". An empty line is tested apart because
  // all_of would let it pass.
  if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit))
    return Errorf(code::kInternal, "Xvfb reported display {:?}", number);
  return ":" + number;
}

}  // namespace

Result<std::string> PageAddress(const config::PipelineConfig& conf, bool hide_token) {
  if (!conf.source.WebUrl.empty()) return hide_token ? protocol::RedactUrl(conf.source.WebUrl) : conf.source.WebUrl;
  auto parsed = boost::urls::parse_uri_reference(conf.source.BaseUrl);
  if (!parsed) return Error(parsed.error().message(), code::kInvalidArgument);
  boost::urls::url u(*parsed);
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u.params()) {
    // Earlier values of the three names are dropped here, so the ones appended below are the only
    // ones in the query.
    if (p.key == "layout" || p.key == "url" || p.key == "token") continue;
    // A name without a value is kept with an empty one: "?debug" comes out as "debug=".
    params.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
  }
  params.emplace_back("layout", conf.source.Layout);
  params.emplace_back("url", conf.base.ws_url);
  params.emplace_back("token", hide_token ? std::string() : conf.source.Token);
  // The stable sort keeps repeated names in their given order: b=2, a=1, b=1 becomes a=1, b=2,
  // b=1.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += formEscape(k) + "=" + formEscape(v);
  }
  // The names and values were decoded by params() and escaped once by formEscape, so the query is
  // set as already encoded; set_query would escape the percent signs a second time.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

// Needs conf.source.Display, which launchXvfb fills in, so it must run after the display is up.
// The window takes the same width and height as the X screen: 1920 by 1080 gives "1920,1080".
Switches ChromeSwitches(const config::PipelineConfig& conf, bool running_as_root) {
  Switches s{
      {"no-first-run", true},
      {"no-default-browser-check", true},
      {"disable-gpu", true},
      {"disable-infobars", true},
      {"excludeSwitches", std::string("enable-automation")},
      {"disable-background-networking", true},
      {"enable-features", std::string("NetworkService,NetworkServiceInProcess")},
      {"disable-background-timer-throttling", true},
      {"disable-backgrounding-occluded-windows", true},
      {"disable-breakpad", true},
      {"disable-client-side-phishing-detection", true},
      {"disable-default-apps", true},
      {"disable-dev-shm-usage", true},
      {"disable-extensions", true},
      {"disable-features", std::string("AudioServiceOutOfProcess,site-per-process,TranslateUI,BlinkGenPropertyTrees")},
      {"disable-hang-monitor", true},
      {"disable-ipc-flooding-protection", true},
      {"disable-popup-blocking", true},
      {"disable-prompt-on-repost", true},
      {"disable-renderer-backgrounding", true},
      {"disable-sync", true},
      {"force-color-profile", std::string("srgb")},
      {"metrics-recording-only", true},
      {"safebrowsing-disable-auto-update", true},
      {"password-store", std::string("basic")},
      {"use-mock-keychain", true},
      {"kiosk", true},
      {"disable-translate", true},
      {"enable-automation", false},
      {"autoplay-policy", std::string("no-user-gesture-required")},
      {"window-position", std::string("0,0")},
      {"window-size", fmt::format("{},{}", conf.video.Width, conf.video.Height)},
      {"display", conf.source.Display},
      // Keeps the browser from reaching out on its own (updates, crash dialogs).
      {"disable-component-update", true},
      {"noerrdialogs", true},
      // Only fatal browser log lines: it reports every missing desktop service at error level.
      {"log-level", std::string("3")},
  };
  s["no-sandbox"] = !conf.base.enable_chrome_sandbox || running_as_root;
  if (conf.base.insecure) {
    s["disable-web-security"] = true;
    s["allow-running-insecure-content"] = true;
  }
  return s;
}

std::optional<std::string> ConsoleArgText(const json& arg) {
  if (!arg.is_object() || !arg.contains("value")) return std::nullopt;
  const json& v = arg["value"];
  // Strings are returned as they are because dump() would put quotes around them, and a quoted
  // START_RECORDING would not match the signal. Other values do go through dump(), so the number 5
  // gives "5".
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Builds the source in dependency order: sink and display, then the browser, then its watch. Each
// failure goes through Close, which releases whatever had come up by then, so the caller gets
// either a running source or an error with nothing left to release.
Result<std::shared_ptr<WebSource>> NewWebSource(const Context& ctx, config::PipelineConfig& conf,
                                                const SourceEnv& env, const WebSourceLimits& limits) {
  tracing::Span span("WebInput.New");
  // The constructor is private, which make_shared could not reach; this function is a friend.
  std::shared_ptr<WebSource> s(new WebSource());
  s->limits_ = limits;
  s->endRecording_ = std::make_shared<Latch>();
  // Without this latch StartRecording() returns null, which tells the caller not to wait, and
  // handleEvent ignores the start signal.
  if (conf.source.AwaitStartSignal) s->startRecording_ = std::make_shared<Latch>();
  s->info_ = conf.Info;
  s->infoMu_ = env.info_mu;

  // The sink and the display come up side by side; the browser needs both. The display server is
  // started from this thread, which lives as long as the job (it dies with its starting thread).
  Status pulse = OK(), xvfb = OK();
  {
    // The block ends by destroying the runner, which waits for the sink task. Only after that may
    // `pulse` be read, and the task's references to locals stay valid until then.
    TaskRunner setup("web-setup");
    const bool apart = setup.Spawn("pulse-sink", [&] { pulse = s->createPulseSink(ctx, conf); });
    xvfb = s->launchXvfb(ctx, conf);
    // When no task could be started, the sink is made here, after the display.
    if (!apart) pulse = s->createPulseSink(ctx, conf);
  }
  // The results are looked at once both steps have finished, so Close also undoes the one that
  // succeeded. If both failed, the sink's error is returned.
  if (!pulse.ok()) {
    logging::Errorw("failed to create pulse sink", pulse.error());
    span.SetError(pulse.error());
    s->Close();
    return pulse.error();
  }
  if (!xvfb.ok()) {
    logging::Errorw("failed to launch xvfb", xvfb.error(), "display", conf.source.Display);
    span.SetError(xvfb.error());
    s->Close();
    return xvfb.error();
  }
  if (auto st = s->launchChrome(ctx, conf); !st.ok()) {
    logging::Warnw("failed to launch chrome", st.error(), "display", conf.source.Display);
    span.SetError(st.error());
    s->Close();
    return st.error();
  }
  // Needs the browser that launchChrome has just stored; the watch keeps a plain pointer to it.
  s->watchBrowser();
  return s;
}

Status WebSource::createPulseSink(const Context& ctx, const config::PipelineConfig& conf) {
  tracing::Span span("WebInput.createPulseSink");
  logging::Debugw("creating pulse sink");
  const std::string& id = conf.Info->tolvar_id();
  if (!safeSinkName(id)) return ErrInvalidInput("tolvarID");
  auto env = ChildEnvironment();
  auto out = RunCommand({"pactl", "load-module", "module-null-sink", fmt::format("sink_name=\"{}\"", id),
                         fmt::format("sink_properties=device.description=\"{}\"", id)},
                        env, "pactl", limits_.pactl, ctx.cancel);
  if (!out.ok()) {
    // Cancellation is passed on unwrapped, so that the caller can tell it from a failed start.
    if (out.error().code() == code::kCanceled) return out.error();
    return ErrProcessStartFailed(out.error());
  }
  // pactl prints the index of the loaded module and a newline; "23\n" is stored as "23" for the
  // later unload.
  std::string index = out->output;
  while (!index.empty() && (index.back() == '\n' || index.back() == '\r')) index.pop_back();
  // Set only once the module is loaded: Close takes a non-empty index as the sign that there is
  // something to unload.
  pulseSink_ = index;
  sinkName_ = id;

  // If this process dies without Close, the guard (not tied to us) unloads the module.
  SpawnOptions guard;
  // tail ends when this process is gone, and the shell then turns into pactl, which unloads the
  // module. Unlike Xvfb, the guard does not ask to die with its parent, as it has to outlive this
  // process.
  guard.argv = {"sh", "-c", fmt::format("tail --pid={} -f /dev/null; exec pactl unload-module {}", getpid(), index)};
  guard.env = env;
  guard.own_group = true;
  guard.stdout_path = "/dev/null";
  guard.stderr_path = "/dev/null";
  if (auto g = ChildProcess::Spawn(guard); g.ok()) {
    pulseGuard_ = std::move(g).value();
  } else {
    // A missing guard does not fail the job, since Close unloads the module itself.
    logging::Warnw("could not start pulse module guard", g.error());
  }
  return OK();
}

Status WebSource::launchXvfb(const Context& ctx, config::PipelineConfig& conf) {
  tracing::Span span("WebInput.launchXvfb");
  // Xvfb picks a free display itself (-displayfd) and reports it once it accepts connections, so
  // the browser never starts against a display that is not there yet.
  const std::string dims = fmt::format("{}x{}x{}", conf.video.Width, conf.video.Height, conf.video.Depth);
  logging::Debugw("creating X display", "display", "auto", "dims", dims);
  UniqueFd display_read, display_write;
  // Close-on-exec keeps the pipe out of other programs, such as the pactl that may be starting on
  // the other thread. One that inherited the write end would hold back the end of file
  // readDisplayNumber relies on.
  if (OpenPipe(display_read, display_write, O_CLOEXEC) != 0)
    return ErrProcessStartFailed(Errorf(code::kInternal, "pipe: {}", strerror(errno)));
  xvfbLog_ = std::make_unique<StderrLogger>("xvfb");
  SpawnOptions opts;
  // Display numbers go to descriptor 1, which stdout_path below connects to the pipe. With
  // -noreset the server keeps its state when its last client leaves.
  opts.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", dims, "-ac", "-nolisten", "tcp", "-nolisten", "unix",
               "-noreset"};
  opts.env = ChildEnvironment();
  opts.stdout_path = "/proc/self/fd/" + std::to_string(display_write.get());
  opts.stderr_path = xvfbLog_->WritePath();
  opts.own_group = true;
  opts.die_with_parent = true;
  auto proc = ChildProcess::Spawn(opts);
  // Must come after the spawn, which opens the pipe through this descriptor's path, and before the
  // wait: while this copy is open, an exit of Xvfb would not show as end of file.
  display_write.reset();
  xvfbLog_->CloseWriteEnd();
  if (!proc.ok()) return ErrProcessStartFailed(proc.error());
  // Stored before the wait, so that Close finds and ends the server when the display number does
  // not arrive.
  xvfb_ = std::move(proc).value();
  auto display = readDisplayNumber(display_read.get(), *xvfb_, limits_.xvfb_ready, ctx.cancel);
  display_read.reset();
  if (!display.ok()) {
    if (display.error().code() == code::kCanceled) return display.error();
    return ErrProcessStartFailed(display.error());
  }
  display_ = *display;
  // Passes the display on through the configuration, where ChromeSwitches reads it.
  conf.source.Display = display_;
  logging::Debugw("X display ready", "display", display_);
  return OK();
}

Status WebSource::launchChrome(const Context& ctx, const config::PipelineConfig& conf) {
  tracing::Span span("WebInput.launchChrome");
  auto url = PageAddress(conf);
  if (!url.ok()) return url.error();
  // A second address is made for the log line, so that the room token stays out of it.
  auto shown = PageAddress(conf, true);
  logging::Debugw("launching chrome", "url", shown.ok() ? *shown : std::string(), "sandbox",
                  conf.base.enable_chrome_sandbox, "insecure", conf.base.insecure);

  BrowserOptions opts;
  opts.executable = getenv("TOLVAR_CHROME_PATH") ? getenv("TOLVAR_CHROME_PATH") : "";
  opts.switches = ChromeSwitches(conf, geteuid() == 0);
  opts.env = ChildEnvironment();
  // The PulseAudio client library reads PULSE_SINK as its default sink, which sends the page's
  // sound to the job's null sink.
  opts.env["PULSE_SINK"] = conf.Info->tolvar_id();
  opts.profile_parent = conf.TmpDir;
  opts.guard_requests = !conf.base.allow_link_local_web_urls;
  opts.start_timeout = limits_.chrome_start;
  opts.cancel = ctx.cancel;
  auto browser = Browser::Launch(opts);
  if (!browser.ok()) {
    if (browser.error().code() == code::kCanceled) return browser.error();
    return ErrProcessStartFailed(browser.error());
  }
  chrome_ = std::move(browser).value();
  WebSource* self = this;
  // Installed before the navigation, because the page may log its start signal while it is still
  // loading. The raw pointer holds as long as Close, which the destructor also calls, ends the
  // browser before this object goes.
  chrome_->SetEventHandler([self](const std::string& m, const json& p) { self->handleEvent(m, p); });

  std::string error_text;
  auto nav = chrome_->Navigate(*url, limits_.page_load, ctx.cancel);
  if (!nav.ok()) {
    if (nav.error().code() == code::kCanceled) return nav.error();
    // A failed navigation, a failed evaluation and the text of the page's own error element all
    // end up in error_text and are reported as one page load error; cancellation returns directly.
    error_text = nav.error().text();
  } else {
    auto value = chrome_->Evaluate(kErrorElementScript, limits_.evaluate, ctx.cancel);
    if (!value.ok()) {
      if (value.error().code() == code::kCanceled) return value.error();
      error_text = value.error().text();
    } else if (value->is_string()) {
      error_text = value->get<std::string>();
    }
  }
  if (!error_text.empty()) return ErrPageLoadFailed(error_text);
  return OK();
}

void WebSource::watchBrowser() {
  watch_ = std::make_unique<TaskRunner>("web-source");
  Browser* browser = chrome_.get();
  // The browser lives until Close, which raises closing_ and closes the watch before it ends the
  // browser: the pointer outlives the task.
  watch_->Spawn("browser-watch", [this, browser] {
    // WaitAny gives the index of the raised latch: 0 is the lost connection, anything else means
    // that Close has begun and the browser's end is expected.
    if (WaitAny({&browser->Tab().Closed(), &closing_}) != 0) return;
    // The connection went without Close: the browser died or stopped answering. Its process
    // usually ends at the same moment; the reason says which it was.
    auto ended = browser->Ended(std::chrono::seconds(2));
    // Without an exit reason after two seconds the process may still be running, so the lost
    // connection itself is given as the reason.
    fail(ErrBrowserEnded(ended ? *ended : "devtools connection lost"));
  });
}

void WebSource::fail(const Error& err) {
  {
    std::scoped_lock lock(failureMu_);
    // The first failure stays. When the page crashes and the connection is then lost, Failure()
    // still says that the page crashed.
    if (failure_) return;
    failure_ = err;
  }
  logging::Errorw("web source failed", err);
  // Raised after the reason is stored and the lock released, so a thread woken by the latch finds
  // the real error in Failure().
  failed_->Raise();
}

Error WebSource::Failure() const {
  std::scoped_lock lock(failureMu_);
  // The general error is the answer while no failure has been recorded.
  return failure_ ? *failure_ : Error("source failed", code::kInternal);
}

// Runs on the connection's reader thread and acts on three events: a renderer crash fails the
// source, console calls may raise the start or end latch, and an uncaught exception is logged and
// may be noted in the job record. Other events are ignored.
void WebSource::handleEvent(const std::string& method, const json& params) {
  if (method == "Inspector.targetCrashed") {
    fail(ErrBrowserEnded("page crashed"));
    return;
  }
  if (method == "Runtime.consoleAPICalled") {
    // Each argument is compared by itself, so console.log("state", "END_RECORDING") ends the
    // recording too.
    for (const auto& arg : params.value("args", json::array())) {
      auto text = ConsoleArgText(arg);
      if (!text) continue;
      if (*text == kStartSignal) {
        // The latch is null when the job does not wait for a start signal. A repeated signal is
        // neither logged nor raised again.
        if (startRecording_ && !startRecording_->IsRaised()) {
          logging::Infow("chrome: START_RECORDING");
          startRecording_->Raise();
        }
      } else if (*text == kEndSignal) {
        if (!endRecording_->IsRaised()) {
          logging::Infow("chrome: END_RECORDING");
          endRecording_->Raise();
        }
      }
    }
    return;
  }
  if (method == "Runtime.exceptionThrown") {
    logging::Fields fields;
    if (params.is_object())
      for (const auto& [k, v] : params.items()) fields.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    logging::Logger("", fields).Debugw("chrome exception");
    const json details = params.value("exceptionDetails", json::object());
    // A thrown value may come without an exception object; it is then logged but leaves the job
    // record alone.
    if (!details.contains("exception")) return;
    std::string description = details["exception"].value("description", std::string());
    // The controller shares this lock for the job record. It covers both the check and the write,
    // so details set by another thread in between are not overwritten.
    std::scoped_lock lock(*infoMu_);
    if (info_->details().empty()) info_->set_details("Uncaught chrome exception: " + description);
  }
}

std::pair<pid_t, pid_t> WebSource::ChildPids() const {
  return {xvfb_ ? xvfb_->pid() : 0, chrome_ ? chrome_->pid() : 0};
}

// A fresh null sink renders its first block, of its largest latency (2 s), the moment it is
// loaded, before anyone listens, and the next one only when that block has played out: a capture
// that connects to its monitor meanwhile hears nothing for up to 2 s, and the page's sound of that
// time is lost. Suspending and resuming the sink restarts its clock: it renders at once, in blocks
// of the latency its clients ask for now.
void WebSource::CaptureStarted() {
  // Held over both commands, so Close cannot unload the sink between suspend and resume. A
  // concurrent Close waits until they are done or have run into their limits.
  std::scoped_lock lock(closeMu_);
  if (closing_.IsRaised() || sinkName_.empty()) return;
  logging::Debugw("restarting the audio sink's clock");
  // "1" suspends the sink and "0" resumes it, so the order matters: reversed, the sink would be
  // left suspended.
  for (const char* suspend : {"1", "0"}) {
    auto r = RunCommand({"pactl", "suspend-sink", sinkName_, suspend}, ChildEnvironment(), "pactl", limits_.pactl,
                        nullptr);
    if (!r.ok()) {
      logging::Warnw("could not restart the audio sink's clock", r.error());
      return;
    }
  }
}

// Both times are read from the clock at each call and not stored, so a caller that needs a fixed
// value has to keep the first one.
int64_t WebSource::GetStartedAt() { return info::NowNanos(); }
int64_t WebSource::GetEndedAt() { return info::NowNanos(); }

// Harmless after an explicit Close, because each teardown step first checks whether its part is
// still there.
WebSource::~WebSource() { Close(); }

// Ends things in reverse order of dependency: the watch, the browser, then the display and the
// sink the browser was using. The lock makes a second caller wait and then find nothing left to
// do.
void WebSource::Close() {
  std::scoped_lock lock(closeMu_);
  // Has to precede the reset below, which waits for the watch task: that task sleeps until the
  // connection is lost or this latch is raised. Raised first, it also keeps a deliberate shutdown
  // from being reported as a browser failure.
  closing_.Raise();
  // The watch task may call fail(), which takes failureMu_ alone. If it took closeMu_, this wait
  // would deadlock.
  watch_.reset();  // refuses new tasks and waits for the watch
  if (chrome_) {
    logging::Debugw("closing chrome");
    chrome_->Close();
    chrome_.reset();
  }
  if (xvfb_) {
    logging::Debugw("closing X display");
    xvfb_->Signal(SIGKILL);
    // Reaps the killed server before its handle and its log reader are dropped.
    xvfb_->Wait();
    xvfb_.reset();
    xvfbLog_.reset();
  }
  if (!pulseSink_.empty()) {
    logging::Debugw("unloading pulse module");
    // No cancel signal is passed, so the module is unloaded even when the job was canceled; the
    // time limit still bounds the command.
    auto r = RunCommand({"pactl", "unload-module", pulseSink_}, ChildEnvironment(), "pactl", limits_.pactl, nullptr);
    if (!r.ok()) logging::Errorw("failed to unload pulse sink", r.error());
    // Cleared even if the unload failed, so a later Close does not try again.
    pulseSink_.clear();
  }
  // The guard goes last, so the module stays covered if this process dies during teardown. Left
  // running, it would unload the same index again when the process exits.
  if (pulseGuard_.running()) {
    pulseGuard_.Signal(SIGKILL);
    pulseGuard_.Wait();
  }
}

}  // namespace tolvar::source
