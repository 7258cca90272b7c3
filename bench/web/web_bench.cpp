// The cost and the start time of a web job with audio, measured through the real service, against
// the same page recorded without it. Each round records an animated 720p30 page with a tone for
// N seconds (default 30) four ways, one after another:
//   - the web job, started over the bus on a tolvar service of its own (StartTolvar, stop with
//     StopTolvar), so the CPU counted is the service's children: handler, browser, display;
//   - plain ffmpeg: Chromium on Xvfb captured by x11grab + pulse, libx264 veryfast with the job's
//     own encoder settings (3000k with VBV) and AAC at the job's rate;
//   - the same with the zerolatency tune and a CRF (VBV kept), as browser recorders run it;
//   - a bare gst-launch-1.0 capture (ximagesrc, pulsesrc) with the job's own encoder settings: the
//     ceiling.
// The job's encoder settings are read back from the settings text x264 writes into its output and
// given to the baselines; their outputs are read back too and every difference is printed. This
// process is a child subreaper, so the CPU time of every descendant (browser helpers included) is
// counted when it is reaped; the service's own CPU time is left out. Then short jobs with audio and
// video only on one running service measure StartTolvar -> ACTIVE. Prints min / median / max of the
// rounds with each goal.
//
//   web_bench [seconds=30] [rounds=3]
// WEB_BENCH_KEEP=dir keeps the outputs and service logs, WEB_BENCH_DEBUG=1 logs at debug level,
// WEB_BENCH_TOLVAR=path runs another build's service (to compare builds).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "logging/logger.h"
#include "pipeline/source/chrome.h"
#include "pipeline/source/web_harness.h"
#include "pipeline/source/web_source.h"
#include "x264_settings.h"

namespace {

using namespace tolvar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The job request and the baselines both take their size, rate and bitrates from these constants,
// so changing one here changes every recording alike.
constexpr int kWidth = 1280, kHeight = 720, kFramerate = 30, kBitrate = 3000;
constexpr int kAudioBitrate = 128, kAudioFrequency = 44100;  // kbit/s, Hz
// An unset or an empty WEB_BENCH_TOLVAR both fall back to the binary in the build tree.
std::string tolvarBinary() {
  const char* other = getenv("WEB_BENCH_TOLVAR");
  return other && *other ? other : TOLVAR_BINARY_DIR "/src/cmd/tolvar";
}
// Written into the service's config as cluster_id and passed with each StartTolvar call, so both
// sides name the same cluster.
constexpr char kCluster[] = "bench";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fields of /proc/<pid>/stat after the command name (field 3 onwards); empty when gone.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or ')', so the split starts
  // after the last ')'. A process that is gone gives an empty line, finds no ')' and yields no
  // fields.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  // Skipping ") " makes index 0 the state (field 3), so field n of the stat line sits at index n -
  // 3: the parent pid is f[1].
  std::istringstream rest(line.substr(close + 2));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// CPU seconds of the process itself, all its threads, not its children.
double processCPUSeconds(pid_t pid) {
  auto f = statFields(pid);
  // f[11] and f[12] are fields 14 and 15, user and system time in clock ticks. With 100 ticks a
  // second, 250 + 50 ticks give 3.0 s. A process that has gone counts as 0.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child of `parent` whose command line holds `word`; 0 when none.
pid_t childWith(pid_t parent, const std::string& word) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only entries made of digits alone are processes; this also keeps std::stoi from throwing on
    // names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = statFields(std::stoi(name));
    // A process may end between the directory listing and this read; its empty field list is
    // skipped here.
    if (f.size() < 2 || f[1] != std::to_string(parent)) continue;
    std::ifstream in(entry.path() / "cmdline");
    // The arguments are separated by NUL bytes, which this read keeps, so `word` has to lie within
    // a single argument to match.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(word) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// ---- the media server's side: when each job turned ACTIVE and when it ended ----

class StatusSide {
 public:
  // Answers the service's reports over the bus. Creation and metrics calls are only acknowledged;
  // updates are recorded by job id for WaitActive and WaitFinal. If the server can't be made,
  // server_ stays null and ok() is false.
  explicit StatusSide(std::shared_ptr<bus::MessageBus> bus) {
    bus::IOInfoHandlers h;
    h.create_tolvar = [](const bus::Context&, const orvanta::TolvarInfo&) -> Result<google::protobuf::Empty> {
      return google::protobuf::Empty();
    };
    h.update_tolvar = [this](const bus::Context&, const orvanta::TolvarInfo& info) -> Result<google::protobuf::Empty> {
      // Taken before the lock, so time spent waiting for the mutex does not lengthen the measured
      // start.
      const auto now = Clock::now();
      std::scoped_lock lock(mu_);
      // emplace keeps the time of the first ACTIVE update when later ones repeat the status,
      // whereas final_ below takes the latest record.
      if (info.status() == orvanta::TOLVAR_ACTIVE) active_.emplace(info.tolvar_id(), now);
      // Relies on the order of the status enum: COMPLETE and every value above it count as ended.
      if (info.status() >= orvanta::TOLVAR_COMPLETE) final_[info.tolvar_id()] = info;
      cv_.notify_all();
      return google::protobuf::Empty();
    };
    h.update_metrics = [](const bus::Context&, const rpc::UpdateMetricsRequest&) -> Result<google::protobuf::Empty> {
      return google::protobuf::Empty();
    };
    auto s = bus::NewIOInfoServer(std::move(h), std::move(bus));
    if (s.ok()) server_ = *s;
  }
  // The update handler holds `this`, so the server is closed here, while the mutex and the maps
  // are still alive.
  ~StatusSide() {
    if (server_) server_->Close(true);
  }
  bool ok() const { return server_ != nullptr; }
  // Returns when the ACTIVE update arrived, not when the waiter woke. Gives nothing on timeout or
  // when the job ended without turning ACTIVE.
  std::optional<Clock::time_point> WaitActive(const std::string& id, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // The final record also ends the wait, so a job that fails early does not use up the whole
    // timeout. An update that came before this call is seen at once, because the condition is
    // tested before sleeping.
    if (!cv_.wait_for(lock, timeout, [&] { return active_.count(id) > 0 || final_.count(id) > 0; })) return {};
    auto it = active_.find(id);
    return it == active_.end() ? std::nullopt : std::optional(it->second);
  }
  // Returns a copy made under the lock. Records are never erased, so each job needs an id of its
  // own; a reused one would return the earlier job's record at once.
  std::optional<orvanta::TolvarInfo> WaitFinal(const std::string& id, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return final_.count(id) > 0; })) return {};
    return final_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> active_;
  std::map<std::string, orvanta::TolvarInfo> final_;
  std::shared_ptr<bus::RPCServer> server_;
};

// ---- a tolvar service of its own ----

class Service {
 public:
  // Writes the config, spawns the service and blocks until its log reports that it is ready. ok()
  // stays false if the spawn fails or 20 s pass, and callers must check it before using the
  // service.
  Service(const std::string& redis, const std::string& dir) : dir_(dir) {
    fs::create_directories(dir + "/tmp");
    // The temporary stream is closed at the end of this statement, so the config is complete on
    // disk before the service is spawned.
    std::ofstream(dir + "/config.yaml") << "redis:\n  address: " << redis << "\ncluster_id: " << kCluster
                                        << "\nhealth_port: 0\ntemplate_port: 0\nlogging:\n  level: "
                                        << (getenv("WEB_BENCH_DEBUG") ? "debug" : "info")
                                        << "\ncpu_cost:\n  web_cpu_cost: 0.1\n  audio_web_cpu_cost: 0.1\n"
                                           "  max_cpu_utilization: 1\n";
    auto env = CurrentEnvironment();
    // Removed so that config settings in the environment of the bench do not reach the service
    // beside the file given in argv.
    for (const char* name : {"TOLVAR_CONFIG_FILE", "TOLVAR_CONFIG_BODY"}) env.erase(name);
    env["TMPDIR"] = dir + "/tmp";
    SpawnOptions o;
    o.argv = {tolvarBinary(), "--config", dir + "/config.yaml"};
    o.env = env;
    o.stdout_path = dir + "/service.log";
    o.stderr_path = dir + "/service.err";
    o.die_with_parent = true;
    auto child = ChildProcess::Spawn(o);
    if (!child.ok()) return;
    child_ = std::move(child).value();
    // Each poll reads the whole log again from the start, so a line caught half written is found
    // complete on a later poll.
    ok_ = testing::WaitUntil(
        [&] {
          std::ifstream in(dir + "/service.log");
          std::stringstream s;
          s << in.rdbuf();
          return s.str().find("service ready") != std::string::npos;
        },
        20s);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return child_.pid(); }
  // CPU seconds of the service process itself (not its children).
  double OwnCPUSeconds() const { return processCPUSeconds(child_.pid()); }
  // Asks for an orderly end first and waits up to 30 s for it; only if the service is still there
  // does the second step follow.
  void Stop() {
    child_.Signal(SIGTERM);
    if (!child_.Wait(30s)) child_.Stop();
  }

 private:
  std::string dir_;
  ChildProcess child_;
  bool ok_ = false;
};

// The audio settings are filled in even for a video-only job; video_only alone tells the two kinds
// apart.
rpc::StartTolvarRequest webRequest(const std::string& id, const std::string& url, bool audio, const std::string& file) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* web = req.mutable_web();
  web->set_url(url);
  web->set_video_only(!audio);
  auto* adv = web->mutable_advanced();
  adv->set_width(kWidth);
  adv->set_height(kHeight);
  adv->set_framerate(kFramerate);
  adv->set_video_bitrate(kBitrate);
  adv->set_audio_bitrate(kAudioBitrate);
  adv->set_audio_frequency(kAudioFrequency);
  auto* f = web->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(file);
  return req;
}

struct JobRun {
  bool ok = false;
  // Stays -1 when ACTIVE was never received.
  double active_s = -1;  // StartTolvar sent -> ACTIVE received
  // Filled in by measureJob, not by runJob, so it stays 0 for the short start jobs.
  double handler_cpu = 0;  // the handler process itself, until the stop
  std::string error;
};

// One job on a running service: start, `record` seconds after ACTIVE, stop, final record.
// `before_stop` runs when the recording time is up, before the stop request.
JobRun runJob(const std::shared_ptr<bus::MessageBus>& bus, StatusSide& status, const std::string& id,
              const std::string& url, bool audio, const std::string& file, double record,
              const std::function<void()>& before_stop = {}) {
  JobRun r;
  auto starter = bus::TolvarInternalClient::New(bus);
  auto stopper = bus::TolvarHandlerClient::New(bus);
  if (!starter.ok() || !stopper.ok()) return r;
  // The clock starts before the request is built, so active_s covers the bus round trip as well as
  // the launch of the job.
  const auto sent = Clock::now();
  auto started = (*starter)->StartTolvar(bus::Context::WithTimeout(30s), kCluster, webRequest(id, url, audio, file));
  if (!started.ok()) {
    r.error = started.error().text();
    return r;
  }
  auto active = status.WaitActive(id, 60s);
  // The recording time counts from the moment this thread sees ACTIVE. A job that never turned
  // ACTIVE is not waited for and goes straight to the stop request.
  if (active) {
    r.active_s = seconds(*active - sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(record * 1000)));
  }
  // Runs even when ACTIVE never came, so the hook must cope with a job that has no handler
  // process.
  if (before_stop) before_stop();
  // The stop is sent in either case and its reply is ignored: the final record decides how the job
  // went.
  orvanta::StopTolvarRequest stop;
  stop.set_tolvar_id(id);
  (void)(*stopper)->StopTolvar(bus::Context::WithTimeout(30s), id, stop);
  auto final = status.WaitFinal(id, 90s);
  // Success needs both the ACTIVE update and a final status of exactly COMPLETE. If no final
  // record arrives within 90 s, the run fails with an empty error text.
  r.ok = active && final && final->status() == orvanta::TOLVAR_COMPLETE;
  if (final && !r.ok) r.error = final->error();
  return r;
}

// ---- baselines (child mode) ----

struct Encoding {
  // main fills this struct by position from the child's arguments, so the order of the fields
  // matters.
  std::string x264_params;  // the job's settings as x264 parameters
  std::string profile;      // "main", "high", ...
  // The rate and bitrate keep the values requested from the job; probeEncoding replaces only the
  // profile and the channel count.
  int audio_rate = kAudioFrequency;
  int audio_channels = 2;
  int audio_kbps = kAudioBitrate;
};

// Chromium on its own Xvfb playing into its own null sink, recorded by `encoder`.
int runBaseline(const std::string& url, double secs, const std::string& dir, const std::string& encoder,
                const Encoding& enc) {
  // The pid in the name keeps the sink apart from those of other baseline runs.
  const std::string sink = fmt::format("bench_{}", getpid());
  auto loaded = source::RunCommand({"pactl", "load-module", "module-null-sink", "sink_name=" + sink},
                                   source::ChildEnvironment(), "pactl", 10s, nullptr);
  if (!loaded.ok()) return 1;
  // pactl prints the index of the loaded module. The trailing newline has to go, because the index
  // is passed back as an argument to unload it.
  std::string module = loaded->output;
  while (!module.empty() && (module.back() == '\n')) module.pop_back();
  // Unloads the sink on every way out of the function. It is declared before the display and the
  // browser, so it is destroyed after them.
  struct Unload {
    std::string module;
    ~Unload() {
      (void)source::RunCommand({"pactl", "unload-module", module}, source::ChildEnvironment(), "pactl", 10s, nullptr);
    }
  } unload{module};

  const std::string display_file = dir + "/display-" + encoder;
  // A file left by an earlier run in a kept directory would otherwise be read below as the new
  // display's number.
  fs::remove(display_file);
  SpawnOptions x;
  // With -displayfd 1, Xvfb picks a free display itself and writes its number to stdout, which is
  // the file polled below.
  x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", kWidth, kHeight), "-ac", "-nolisten",
            "tcp", "-nolisten", "unix", "-noreset"};
  x.stdout_path = display_file;
  x.stderr_path = "/dev/null";
  x.own_group = true;
  x.die_with_parent = true;
  auto xvfb = ChildProcess::Spawn(x);
  if (!xvfb.ok()) return 1;
  std::string display;
  // Up to 400 tries 25 ms apart, so about 10 s for the display to come up.
  for (int i = 0; i < 400 && display.empty(); ++i) {
    std::ifstream in(display_file);
    std::string n;
    // getline sets eof when it stops without a newline, so good() rejects a number still being
    // written. "99\n" gives ":99", while "9" without its newline is tried again.
    if (std::getline(in, n) && !n.empty() && in.good()) display = ":" + n;
    if (display.empty()) std::this_thread::sleep_for(25ms);
  }
  if (display.empty()) return 1;

  config::PipelineConfig conf;
  conf.video.Width = kWidth;
  conf.video.Height = kHeight;
  conf.source.Display = display;
  source::BrowserOptions b;
  b.switches = source::ChromeSwitches(conf, geteuid() == 0);
  b.env = source::ChildEnvironment();
  // PulseAudio clients play to the sink named here, so the page's tone reaches the null sink whose
  // monitor the encoder records.
  b.env["PULSE_SINK"] = sink;
  b.profile_parent = dir;
  auto browser = source::Browser::Launch(b);
  if (!browser.ok()) return 1;
  if (!(*browser)->Navigate(url, 30s, nullptr).ok()) return 1;

  SpawnOptions e;
  const std::string duration = fmt::format("{:.1f}", secs);
  const std::string out = dir + "/" + encoder + ".mp4";
  // PulseAudio offers what is played into a sink as a source named after it with ".monitor" added.
  const std::string monitor = sink + ".monitor";
  if (encoder == "gst") {
    // gst-launch has no duration option here, so `timeout` sends it SIGINT after the recording
    // time. With -e the interrupt becomes an end of stream, which mp4mux needs to finish the file.
    // The buffer is given in milliseconds: 2000 ms at 3000 kbit/s is 6000 kbit, the same as
    // ffmpeg's -bufsize. avenc_aac takes bit/s, hence the factor 1000 on its bitrate.
    e.argv = {"timeout", "-s", "INT", duration, "gst-launch-1.0", "-q", "-e", "ximagesrc", "display-name=" + display,
              "use-damage=false", "show-pointer=false", "!", "videoconvert", "!", "videorate", "!",
              fmt::format("video/x-raw,format=I420,framerate={}/1", kFramerate), "!", "x264enc",
              "speed-preset=veryfast", fmt::format("bitrate={}", kBitrate), "vbv-buf-capacity=2000",
              "option-string=" + enc.x264_params, "!", "video/x-h264,profile=" + enc.profile, "!", "mp4mux", "name=m",
              "!", "filesink", "location=" + out, "pulsesrc", "device=" + monitor, "provide-clock=false", "!",
              "audioconvert", "!", "audioresample", "!",
              fmt::format("audio/x-raw,rate={},channels={}", enc.audio_rate, enc.audio_channels), "!", "avenc_aac",
              fmt::format("bitrate={}", enc.audio_kbps * 1000), "!", "m."};
  } else {
    // -t stands after both inputs, so it limits the length of the output.
    e.argv = {"ffmpeg", "-y", "-v", "error", "-nostdin", "-f", "x11grab", "-framerate", std::to_string(kFramerate),
              "-video_size", fmt::format("{}x{}", kWidth, kHeight), "-draw_mouse", "0", "-i", display, "-f", "pulse",
              "-i", monitor, "-t", duration, "-c:v", "libx264", "-preset", "veryfast"};
    // The buffer is twice the bitrate, 6000k for 3000k. The job's settings go in through
    // -x264-params on top of the veryfast preset.
    if (encoder == "ffmpeg") {
      e.argv.insert(e.argv.end(), {"-b:v", fmt::format("{}k", kBitrate), "-maxrate", fmt::format("{}k", kBitrate),
                                   "-bufsize", fmt::format("{}k", 2 * kBitrate), "-profile:v", enc.profile,
                                   "-x264-params", enc.x264_params});
    } else {  // zerolatency
      // Takes none of the job's x264 settings: CRF replaces the target bitrate, and only the rate
      // cap and the buffer are the same as above.
      e.argv.insert(e.argv.end(), {"-tune", "zerolatency", "-crf", "23", "-maxrate", fmt::format("{}k", kBitrate),
                                   "-bufsize", fmt::format("{}k", 2 * kBitrate)});
    }
    // Shared by both ffmpeg variants. The output path has to come last, since ffmpeg applies the
    // options before a file name to that file.
    e.argv.insert(e.argv.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", fmt::format("{}k", enc.audio_kbps),
                                 "-ar", std::to_string(enc.audio_rate), "-ac", std::to_string(enc.audio_channels),
                                 out});
  }
  e.stdout_path = "/dev/null";
  e.stderr_path = dir + "/" + encoder + ".err";
  e.own_group = true;
  e.die_with_parent = true;
  // RUSAGE_CHILDREN counts a child only once it has been waited for. Xvfb and the browser are
  // still running at both readings, so their time is not in the difference.
  auto children = [] {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  };
  const double before = children();
  auto encoding = ChildProcess::Spawn(e);
  if (!encoding.ok()) return 1;
  auto st = encoding->Wait();
  // Read after Wait() so the encoder's time is included, and before the browser and display are
  // closed. main reads this file back for the "encoding process" figure.
  std::ofstream(dir + "/" + encoder + ".cpu") << children() - before << "\n";
  (*browser)->Close();
  xvfb->Stop();
  // 124 is how `timeout` reports that the time ran out, which is the normal end of the gst
  // recording.
  return st && WIFEXITED(*st) && (WEXITSTATUS(*st) == 0 || WEXITSTATUS(*st) == 124) ? 0 : 1;
}

// ---- driver ----

double childCPUSeconds() {
  // Covers only descendants that have been waited for, so callers stop and reap everything before
  // taking the second reading.
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Orphaned helpers come to us (subreaper): reap them all so their time is counted.
void reapOrphans(const std::set<pid_t>& keep) {
  // Up to 400 passes of 50 ms, about 20 s, because helpers may outlive the process that started
  // them. Call it only after the measured child has been waited for: waitpid(-1) takes the exit
  // status of any child.
  for (int i = 0; i < 400; ++i) {
    int status;
    // WNOHANG returns 0 while children are still running and -1 when there are none; both end the
    // inner loop.
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (testing::Descendants(keep).empty()) break;
    std::this_thread::sleep_for(50ms);
  }
}

// Members are destroyed in reverse order, so the status server closes while the bus and Redis
// still exist.
struct Peers {
  testing::PulseServer pulse;
  testing::PageServer pages;
  testing::RedisServer redis;
  std::shared_ptr<bus::MessageBus> bus;
  std::unique_ptr<StatusSide> status;
};

// A web job with audio on a fresh service; CPU seconds of everything below the service.
double measureJob(Peers& p, const std::string& dir, const std::string& id, const std::string& file, double secs,
                  JobRun* run, const std::set<pid_t>& keep) {
  // Read before the service starts, so its whole tree falls between the two readings.
  const double before = childCPUSeconds();
  Service svc(p.redis.address(), dir);
  // Leaves run->ok false, which main takes as a failed job; the 0 is not used as a figure.
  if (!svc.ok()) return 0;
  double handler_cpu = 0;
  *run = runJob(p.bus, *p.status, id, p.pages.Url("tone.html"), true, file, secs, [&] {
    // Sampled just before the stop request, while the handler still has a /proc entry to read.
    if (pid_t handler = childWith(svc.pid(), "run-handler")) handler_cpu = processCPUSeconds(handler);
  });
  run->handler_cpu = handler_cpu;
  // The service's total enters the children's time once it is reaped, so its own share is noted
  // while it is alive and subtracted at the end. A growth of 52 s with 2 s of its own gives 50 s.
  const double own = svc.OwnCPUSeconds();
  svc.Stop();
  reapOrphans(keep);
  return childCPUSeconds() - before - own;
}

// Runs the bench binary again in child mode and returns the CPU time of that whole tree: browser,
// display, encoder and the child itself. Nothing is subtracted, unlike in measureJob.
double measureBaseline(const std::vector<std::string>& args, const std::set<pid_t>& keep, bool* ok) {
  const double before = childCPUSeconds();
  SpawnOptions o;
  o.argv = args;
  o.stdout_path = "/dev/null";
  o.own_group = true;
  auto child = ChildProcess::Spawn(o);
  if (!child.ok()) {
    *ok = false;
    return 0;
  }
  auto st = child->Wait();
  *ok = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  reapOrphans(keep);
  return childCPUSeconds() - before;
}

struct Spread {
  double min = 0, median = 0, max = 0;
  size_t n = 0;
};
// Takes a copy because it sorts. An empty input returns n = 0, which show() prints as "no figure".
Spread spread(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  // An even count averages the two middle values: {3, 1, 2, 10} sorts to 1, 2, 3, 10 and gives
  // 2.5.
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}
std::string show(const Spread& s, int digits) {
  if (s.n == 0) return "no figure";
  // Each inner {} takes the precision from the argument after its value, so `digits` follows every
  // figure.
  return fmt::format("{:.{}f} / {:.{}f} / {:.{}f}", s.min, digits, s.median, digits, s.max, digits);
}

// The H.264 profile and the audio channels of the job's output, via ffprobe.
bool probeEncoding(const std::string& file, Encoding* enc) {
  const std::string out = testing::RunCommand(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,profile,channels", "-of", "json", file});
  // With exceptions turned off, output that is not JSON comes back as a discarded value, and so as
  // a plain failure here.
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded()) return false;
  bool video = false;
  for (const auto& s : doc.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "video") {
      std::string profile = s.value("profile", "main");
      std::transform(profile.begin(), profile.end(), profile.begin(), ::tolower);
      // ffprobe's spelling becomes the one the encoders take: "Constrained Baseline" turns into
      // "constrained-baseline".
      for (auto& c : profile)
        if (c == ' ') c = '-';
      enc->profile = profile;
      video = true;
    } else if (s.value("codec_type", "") == "audio") {
      enc->audio_channels = s.value("channels", 2);
    }
  }
  // Only the video stream is required; without an audio stream the channel count keeps its
  // default.
  return video;
}

void printSettings(const std::string& what, const bench::Settings& mine, const bench::Settings& job) {
  // The job goes in first although it is the last parameter, so each line reads "name: job's value
  // vs baseline's value".
  auto diff = bench::SettingsDiff(job, mine);
  if (diff.empty()) {
    fmt::print("  {}: same x264 settings as the job\n", what);
    return;
  }
  fmt::print("  {}: x264 settings differ from the job's (job vs {}):\n", what, what);
  for (const auto& d : diff) fmt::print("    {}\n", d);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Child mode, started by measureBaseline: args[2] to args[10] are url, seconds, directory,
  // encoder, x264 parameters, profile, rate, channels and kbit/s. It is handled before anything
  // else is set up, so the child starts no servers of its own.
  if (args.size() >= 11 && args[1] == "baseline") {
    Encoding enc{args[6], args[7], std::stoi(args[8]), std::stoi(args[9]), std::stoi(args[10])};
    return runBaseline(args[2], std::stod(args[3]), args[4], args[5], enc);
  }

  const double secs = args.size() > 1 ? std::stod(args[1]) : 30;
  const int rounds = args.size() > 2 ? std::stoi(args[2]) : 3;
  logging::Configure(logging::ConsoleBackend(logging::Level::kError));
  // Set before the first process is started. The flag is not inherited, so orphans from a baseline
  // child also come to this process and not to that child.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Resolved through /proc, so the baselines can be started whatever argv[0] and the PATH are.
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  Peers p;
  if (!p.pulse.ok() || !p.pages.ok()) {
    fmt::print(stderr, "PulseAudio or page server did not start\n");
    return 1;
  }
  config::RedisConfig rc;
  rc.address = p.redis.address();
  auto client = bus::NewRedisClient(rc);
  if (!client.ok()) {
    fmt::print(stderr, "redis: {}\n", client.error().text());
    return 1;
  }
  p.bus = bus::MessageBus::New(*client);
  p.status = std::make_unique<StatusSide>(p.bus);
  if (!p.status->ok()) return 1;
  // The peers run for the whole bench: everything below this process now is theirs.
  std::set<pid_t> keep = {p.pulse.pid(), p.pages.pid()};
  // Collected before the first job, so whatever a measurement leaves behind is outside the set and
  // reapOrphans waits for it.
  for (const auto& d : testing::Descendants({})) keep.insert(std::stoi(d));

  testing::TempDir tmp;
  const std::string dir = getenv("WEB_BENCH_KEEP") ? getenv("WEB_BENCH_KEEP") : tmp.str();
  fs::create_directories(dir);
  const std::string url = p.pages.Url("tone.html");

  std::vector<double> job_cpu, ffmpeg_cpu, zl_cpu, gst_cpu, job_ratio, ceil_ratio, zl_ratio, av_active;
  Encoding enc;
  bench::Settings job_settings;
  for (int r = 0; r < rounds; ++r) {
    const std::string round = fmt::format("{}/round{}", dir, r);
    fs::create_directories(round);
    JobRun run;
    const std::string job_file = round + "/job.mp4";
    const double job = measureJob(p, round + "/service", fmt::format("TV_bench_cpu_{}_{}", getpid(), r), job_file,
                                  secs, &run, keep);
    // Ends the whole bench, because the baselines take their settings from the job's output.
    if (!run.ok) {
      fmt::print(stderr, "round {}: the job failed: {}\n", r, run.error);
      return 1;
    }
    av_active.push_back(run.active_s);
    // The settings are read from the first round's job only and used for the baselines of every
    // round.
    if (r == 0) {
      job_settings = bench::ParseX264Options(bench::ReadX264Options(job_file));
      if (job_settings.empty() || !probeEncoding(job_file, &enc)) {
        fmt::print(stderr, "no x264 settings in the job's output\n");
        return 1;
      }
      enc.x264_params = bench::X264Params(job_settings);
      fmt::print("job's x264 settings: {}\n", bench::ReadX264Options(job_file));
      fmt::print("as parameters:       {}\n", enc.x264_params);
      fmt::print("profile {}, AAC {} Hz {} ch {} kbit/s\n", enc.profile, enc.audio_rate, enc.audio_channels,
                 enc.audio_kbps);
    }
    // Returns 0 for a failed baseline. Its settings are compared in the first round only, as later
    // rounds get the same parameters.
    auto baseline = [&](const std::string& encoder) {
      bool ok = false;
      const double cpu = measureBaseline({self, "baseline", url, fmt::format("{}", secs), round, encoder,
                                          enc.x264_params, enc.profile, std::to_string(enc.audio_rate),
                                          std::to_string(enc.audio_channels), std::to_string(enc.audio_kbps)},
                                         keep, &ok);
      if (!ok) fmt::print(stderr, "round {}: the {} baseline failed (see {}/{}.err)\n", r, encoder, round, encoder);
      if (r == 0 && ok) {
        const std::string options = bench::ReadX264Options(round + "/" + encoder + ".mp4");
        // Printed without a comparison, since this variant is not given the job's settings.
        if (encoder == "zerolatency") fmt::print("zerolatency settings: {}\n", options);
        else printSettings(encoder, bench::ParseX264Options(options), job_settings);
      }
      return ok ? cpu : 0;
    };
    const double ff = baseline("ffmpeg");
    const double zl = baseline("zerolatency");
    const double gst = baseline("gst");
    // Any failed baseline ends the bench here, which also keeps a zero out of the divisions below.
    if (ff <= 0 || zl <= 0 || gst <= 0) return 1;
    job_cpu.push_back(job);
    ffmpeg_cpu.push_back(ff);
    zl_cpu.push_back(zl);
    gst_cpu.push_back(gst);
    // Ratios are formed within a round, from recordings made one after another, and only then
    // summarised: 30 CPU-s against ffmpeg's 40 gives 0.75.
    job_ratio.push_back(job / ff);
    zl_ratio.push_back(job / zl);
    ceil_ratio.push_back(job / gst);
    // Reads the figure runBaseline left in the round's directory; a missing file gives 0.
    auto encoderCPU = [&](const std::string& encoder) {
      double v = 0;
      std::ifstream(round + "/" + encoder + ".cpu") >> v;
      return v;
    };
    fmt::print("round {}: CPU-s (encoding process / whole tree): job {:.1f} / {:.1f} (ACTIVE after {:.2f} s), "
               "ffmpeg {:.1f} / {:.1f}, ffmpeg zerolatency/crf {:.1f} / {:.1f}, gst-launch {:.1f} / {:.1f}\n",
               r, run.handler_cpu, job, run.active_s, encoderCPU("ffmpeg"), ff, encoderCPU("zerolatency"), zl,
               encoderCPU("gst"), gst);
    // Shows each round as it finishes even when stdout is a pipe or a file, where it would
    // otherwise be buffered.
    std::fflush(stdout);
  }

  // Start times on one running service, with audio and video only in turn.
  std::vector<double> start_av, start_video;
  {
    Service svc(p.redis.address(), dir + "/start-service");
    if (!svc.ok()) {
      fmt::print(stderr, "service did not start\n");
      return 1;
    }
    // Even numbers record audio and odd ones video only, so 3 rounds give jobs 0, 2, 4 with audio
    // and 1, 3, 5 without.
    for (int i = 0; i < 2 * rounds; ++i) {
      const bool audio = i % 2 == 0;
      const std::string id = fmt::format("TV_bench_start_{}_{}", getpid(), i);
      auto run = runJob(p.bus, *p.status, id, audio ? url : p.pages.Url("tone.html?audio=0"), audio,
                        fmt::format("{}/start{}.mp4", dir, i), 1);
      // A failed start job is left out of the figures and the rest go on, unlike in the CPU
      // rounds.
      if (!run.ok) {
        fmt::print(stderr, "start job {} failed: {}\n", i, run.error);
        continue;
      }
      (audio ? start_av : start_video).push_back(run.active_s);
    }
    svc.Stop();
  }

  fmt::print("\n{} s of 720p30 + audio, {} rounds (min / median / max)\n", secs, rounds);
  fmt::print("CPU-s: job {}, ffmpeg {}, ffmpeg zerolatency/crf {}, gst-launch {}\n", show(spread(job_cpu), 1),
             show(spread(ffmpeg_cpu), 1), show(spread(zl_cpu), 1), show(spread(gst_cpu), 1));
  // Below 1 means the job used less CPU than the baseline it is compared with.
  fmt::print("Web 720p30 + audio CPU vs ffmpeg: {} (goal <= 0.75)\n", show(spread(job_ratio), 3));
  fmt::print("vs gst-launch ceiling with the job's exact settings: {} (goal <= 1.02)\n", show(spread(ceil_ratio), 3));
  fmt::print("vs ffmpeg with zerolatency/crf 23: {} (no goal)\n", show(spread(zl_ratio), 3));
  auto all_av = av_active;
  all_av.insert(all_av.end(), start_av.begin(), start_av.end());
  fmt::print("StartTolvar -> ACTIVE, web with audio: {} s (goal <= 1 s)\n", show(spread(start_av), 2));
  // Kept apart from the line above: these are the first jobs of newly started services, while the
  // others shared one running service.
  fmt::print("StartTolvar -> ACTIVE, web with audio, on a fresh service: {} s\n", show(spread(av_active), 2));
  fmt::print("StartTolvar -> ACTIVE, web video only: {} s\n", show(spread(start_video), 2));
  return 0;
}
