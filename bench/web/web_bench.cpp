// Records an animated 720p30 page for N seconds (default 60) three ways, one after another, each in
// a child process: the web job through the controller; Chromium on Xvfb captured by ffmpeg x11grab
// with libx264 veryfast at the same bit rate (baseline); and Chromium on Xvfb captured by a bare
// gst-launch-1.0 ximagesrc -> x264enc pipeline (ceiling), converting to 4:2:0 like the job and the
// baseline (left to itself the encoder takes 4:4:4, which costs more). This process is a child
// subreaper, so the CPU time of every descendant (browser helpers included) is counted when it is
// reaped. Then five short jobs measure the time from job start to ACTIVE. Prints the CPU-seconds
// ratios (goals: job / baseline <= 0.85, job / ceiling <= 1.1) and the median time to ACTIVE
// (goal <= 2 s).
//
//   web_bench [seconds=60]
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "info/tolvar_info.h"
#include "logging/logger.h"
#include "pipeline/controller.h"
#include "pipeline/source/chrome.h"
#include "pipeline/source/web_harness.h"
#include "pipeline/source/web_source.h"

namespace {

using namespace tolvar;
constexpr int kWidth = 1280, kHeight = 720, kFramerate = 30, kBitrate = 3000;

// ---- child modes ----

// A video-only web job that records for `seconds` after it turned ACTIVE; writes the time from
// start to ACTIVE (ms) to `result`.
int runJob(const std::string& url, double seconds, const std::string& dir, const std::string& result) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id("TV_bench_" + std::to_string(getpid()));
  auto* web = req.mutable_web();
  web->set_url(url);
  web->set_video_only(true);
  auto* adv = web->mutable_advanced();
  adv->set_width(kWidth);
  adv->set_height(kHeight);
  adv->set_framerate(kFramerate);
  adv->set_video_bitrate(kBitrate);
  auto* f = web->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(dir + "/job.mp4");
  config::NamingEnv naming;
  naming.staging_dir = dir + "/staging";
  auto conf = config::GetValidatedPipelineConfig(config::ServiceConfig{}, req, naming);
  if (!conf.ok()) return 1;
  auto shared = std::make_shared<config::PipelineConfig>(std::move(conf).value());
  shared->TmpDir = dir;

  const auto start = std::chrono::steady_clock::now();
  auto active = std::make_shared<tolvar::Latch>();
  std::atomic<int64_t> active_ms{-1};
  pipeline::ControllerOptions opts;
  opts.handler_update = [&, active](const orvanta::TolvarInfo& info) {
    if (info.status() == orvanta::TOLVAR_ACTIVE && active->Raise())
      active_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
  };
  auto c = pipeline::Controller::New(bus::Context::Background(), shared, opts);
  if (!c.ok()) {
    fmt::print(stderr, "job failed: {}\n", c.error().text());
    return 1;
  }
  auto controller = *c;
  std::thread stopper([&] {
    if (active->WaitFor(std::chrono::seconds(30)))
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
    controller->SendEOS(bus::Context::Background());
  });
  auto info = controller->Run(bus::Context::Background());
  stopper.join();
  std::ofstream(result) << active_ms.load() << " " << info.status() << "\n";
  return info.status() == orvanta::TOLVAR_COMPLETE ? 0 : 1;
}

// Chromium on its own Xvfb showing `url`, recorded by `encoder` ("ffmpeg" or "gst").
int runBaseline(const std::string& url, double seconds, const std::string& dir, const std::string& encoder) {
  const std::string display_file = dir + "/display";
  SpawnOptions x;
  x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", kWidth, kHeight), "-nolisten", "tcp",
            "-noreset"};
  x.stdout_path = display_file;
  x.stderr_path = "/dev/null";
  x.own_group = true;
  x.die_with_parent = true;
  auto xvfb = ChildProcess::Spawn(x);
  if (!xvfb.ok()) return 1;
  std::string display;
  for (int i = 0; i < 200 && display.empty(); ++i) {
    std::ifstream in(display_file);
    std::string n;
    if (std::getline(in, n) && !n.empty() && in.good()) display = ":" + n;
    if (display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (display.empty()) return 1;

  config::PipelineConfig conf;
  conf.Width = kWidth;
  conf.Height = kHeight;
  conf.Display = display;
  source::BrowserOptions b;
  b.switches = source::ChromeSwitches(conf, geteuid() == 0);
  b.env = source::ChildEnvironment();
  b.profile_parent = dir;
  auto browser = source::Browser::Launch(b);
  if (!browser.ok()) return 1;
  if (!(*browser)->Navigate(url, std::chrono::seconds(30), nullptr).ok()) return 1;

  SpawnOptions e;
  const std::string secs = fmt::format("{:.1f}", seconds);
  if (encoder == "ffmpeg") {
    e.argv = {"ffmpeg", "-y", "-v", "error", "-f", "x11grab", "-framerate", std::to_string(kFramerate), "-video_size",
              fmt::format("{}x{}", kWidth, kHeight), "-draw_mouse", "0", "-i", display, "-t", secs, "-c:v", "libx264",
              "-preset", "veryfast", "-b:v", fmt::format("{}k", kBitrate), "-pix_fmt", "yuv420p", dir + "/ffmpeg.mp4"};
  } else {
    e.argv = {"timeout", "-s", "INT", secs, "gst-launch-1.0", "-q", "-e", "ximagesrc", "display-name=" + display,
              "use-damage=false", "show-pointer=false", "!", "videoconvert", "!", "videorate", "!",
              fmt::format("video/x-raw,format=I420,framerate={}/1", kFramerate), "!", "x264enc", "speed-preset=veryfast",
              fmt::format("bitrate={}", kBitrate), "!", "mp4mux", "!", "filesink", "location=" + dir + "/gst.mp4"};
  }
  e.stdout_path = "/dev/null";
  e.own_group = true;
  e.die_with_parent = true;
  auto enc = ChildProcess::Spawn(e);
  if (!enc.ok()) return 1;
  enc->Wait();
  (*browser)->Close();
  xvfb->Stop();
  return 0;
}

// ---- driver ----

double childCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Runs this program in `mode` and returns the CPU seconds of it and everything it started.
double measure(const std::vector<std::string>& args, const std::set<pid_t>& keep, bool* ok) {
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
  // Orphaned helpers come to us (subreaper): reap them all so their time is counted.
  for (int i = 0; i < 400; ++i) {
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (testing::Descendants(keep).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return childCPUSeconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 6 && args[1] == "job") return runJob(args[2], std::stod(args[3]), args[4], args[5]);
  if (args.size() >= 6 && args[1] == "baseline") return runBaseline(args[2], std::stod(args[3]), args[4], args[5]);

  const double seconds = args.size() > 1 ? std::stod(args[1]) : 60;
  logging::Configure(logging::ConsoleBackend(logging::Level::kError));
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::PulseServer pulse;
  testing::PageServer pages;
  if (!pulse.ok() || !pages.ok()) {
    fmt::print(stderr, "PulseAudio or page server did not start\n");
    return 1;
  }
  const std::set<pid_t> keep{pulse.pid(), pages.pid()};
  const std::string url = pages.Url("tone.html?audio=0");
  testing::TempDir dir;
  const std::string secs = std::to_string(seconds);

  bool ok_job, ok_base, ok_ceil;
  const double job = measure({self, "job", url, secs, dir.str(), dir.str() + "/job.txt"}, keep, &ok_job);
  const double base = measure({self, "baseline", url, secs, dir.str(), "ffmpeg"}, keep, &ok_base);
  const double ceil = measure({self, "baseline", url, secs, dir.str(), "gst"}, keep, &ok_ceil);
  if (!ok_job || !ok_base || !ok_ceil) {
    fmt::print(stderr, "a run failed (job {}, baseline {}, ceiling {})\n", ok_job, ok_base, ok_ceil);
    return 1;
  }

  std::vector<long> active;
  for (int i = 0; i < 5; ++i) {
    const std::string result = dir.str() + fmt::format("/active{}.txt", i);
    bool ok;
    measure({self, "job", url, "1", dir.str(), result}, keep, &ok);
    long ms = -1;
    std::ifstream(result) >> ms;
    if (ok && ms >= 0) active.push_back(ms);
  }
  std::sort(active.begin(), active.end());
  const double median = active.empty() ? -1 : active[active.size() / 2] / 1000.0;

  fmt::print("web job:  {:.1f} CPU-s for {:.0f} s of 720p30\n", job, seconds);
  fmt::print("baseline: {:.1f} CPU-s (Chromium + Xvfb + ffmpeg x11grab libx264 veryfast {} kbit/s)\n", base, kBitrate);
  fmt::print("ceiling:  {:.1f} CPU-s (Chromium + Xvfb + gst-launch-1.0 ximagesrc ! x264enc)\n", ceil);
  fmt::print("job / baseline = {:.2f} (goal <= 0.85)\n", job / base);
  fmt::print("job / ceiling  = {:.2f} (goal <= 1.10)\n", job / ceil);
  fmt::print("start to ACTIVE: median {:.2f} s over {} jobs (goal <= 2 s)\n", median, active.size());
  return 0;
}
