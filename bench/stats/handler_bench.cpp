// What one job's handler costs, through the real service: a tolvar service process on a private
// redis-server, the room simulator sending a 1280x720 30 frame/s VP8 camera at 1.5 Mbit/s with Opus,
// and, for a web job, the service's own audio server, Xvfb and Chromium on a loopback page.
//
// - Raw track VP8 -> WebM: the handler process's cores while it writes, next to a bare copy measured
//   at the same time (gst-launch-1.0 depayloading and muxing the same stream, sent to it as plain RTP
//   over UDP by a gst-launch-1.0 sender of its own). Goal: at most 0.01 cores.
// - Handler RSS of the handler process alone (its browser and display server not counted), for a
//   web job, a track-composite job with video and an audio-only one, next to bare gst-launch-1.0
//   runs of the same decode and encode with the job's encoder settings, and how the handler's
//   share splits into anonymous memory, mapped files and shared memory. Goal: at most 120 MB each.
//
//   stats_handler_bench [seconds measured (30)] [tolvar executable (this build's)]
//                       [rows: all (default) | raw | composite (the track-composite row three times)]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "cmd/service_fixture.h"
#include "pipeline/source/web_harness.h"
#include "sim_room.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;
using tolvar::testing::WaitUntil;

constexpr double kCoresGoal = 0.01;
constexpr double kRSSGoalMB = 120;
constexpr char kAPIKey[] = "bench-key";
constexpr char kAPISecret[] = "bench-secret-for-the-simulated-room";

// CPU time of every thread of a process now, in seconds (schedstat: nanoseconds).
double threadSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// CPU seconds of each thread of a process by thread id, with its name.
std::map<pid_t, std::pair<std::string, double>> perThread(pid_t pid) {
  std::map<pid_t, std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(t.path() / "schedstat"), comm(t.path() / "comm");
    double ns = 0;
    std::string name;
    if (stat >> ns && std::getline(comm, name)) out[std::atoi(t.path().filename().c_str())] = {name, ns / 1e9};
  }
  return out;
}

// The threads that used most between two readings, "name cores" each.
std::string busiestThreads(const std::map<pid_t, std::pair<std::string, double>>& before,
                           const std::map<pid_t, std::pair<std::string, double>>& after, double wall) {
  std::vector<std::pair<double, std::string>> used;
  for (const auto& [tid, v] : after) {
    auto it = before.find(tid);
    used.emplace_back((v.second - (it == before.end() ? 0 : it->second.second)) / wall, v.first);
  }
  std::sort(used.rbegin(), used.rend());
  std::string out;
  for (size_t i = 0; i < used.size() && i < 10 && used[i].first >= 0.0002; i++)
    out += fmt::format("{}{} {:.4f}", out.empty() ? "" : ", ", used[i].second, used[i].first);
  return out;
}

// VmRSS and VmHWM of a process, in MB.
std::pair<double, double> rssMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
  }
  return {rss, hwm};
}

// Where a process's resident memory is, by mapping (smaps): anonymous (the heap: encoder frames,
// queued buffers, every allocation), shared libraries and the executable, shared memory (the
// display's image).
std::string residentKinds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, name;
  double anon = 0, files = 0, shmem = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      const auto slash = line.find('/');
      name = slash == std::string::npos ? std::string() : line.substr(slash);
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    const double mb = std::atof(line.c_str() + 4) / 1024;
    if (name.find("SYSV") != std::string::npos || name.rfind("/memfd:", 0) == 0 || name.rfind("/dev/shm/", 0) == 0)
      shmem += mb;
    else if (name.empty())
      anon += mb;
    else
      files += mb;
  }
  return fmt::format("anonymous {:.0f} MB, files {:.0f} MB, shared memory {:.0f} MB", anon, files, shmem);
}

// How many threads a process has, and their names with a count each ("event_engine x15, ...").
std::pair<int, std::string> threadNames(pid_t pid) {
  std::map<std::string, int> names;
  int total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    names[name]++;
    total++;
  }
  std::string list;
  for (const auto& [name, n] : names)
    list += fmt::format("{}{}{}", list.empty() ? "" : ", ", name, n > 1 ? fmt::format(" x{}", n) : "");
  return {total, list};
}

// gst-launch-1.0 with a description, split into words (no word of ours holds a space).
ChildProcess launch(const std::string& description, const std::string& log) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q", "-e"};
  std::istringstream words(description);
  for (std::string w; words >> w;) argv.push_back(w);
  SpawnOptions opts;
  opts.argv = argv;
  opts.stdout_path = log;
  opts.stderr_path = log;
  opts.die_with_parent = true;
  auto c = ChildProcess::Spawn(opts);
  if (!c.ok()) {
    std::fprintf(stderr, "gst-launch-1.0: %s\n", c.error().text().c_str());
    std::exit(1);
  }
  return std::move(c).value();
}

// The job's encoder settings, as its pipeline configures them (1280x720 at 30 frames/s).
constexpr char kX264[] =
    "x264enc threads=4 sync-lookahead=0 rc-lookahead=5 speed-preset=veryfast bitrate=3000 vbv-buf-capacity=2000 ! "
    "video/x-h264,profile=main";
constexpr char kRaw[] = "video/x-raw,format=I420,width=1280,height=720,framerate=30/1";
constexpr char kVP8Caps[] = "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";
constexpr char kOpusCaps[] =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111";

class Bench {
 public:
  enum class Rows { kAll, kRaw, kComposite };
  Bench(int seconds, std::string binary, Rows rows) : seconds_(seconds), binary_(std::move(binary)), rows_(rows) {}

  int Run() {
    auto connected = cmdtest::ConnectBus(redis_.address());
    if (!connected.ok()) return fail("redis: " + connected.error().text());
    bus_ = *connected;
    media_ = std::make_unique<cmdtest::MediaServer>(bus_, tmp_.str());
    roomsim::SimConfig sim;
    sim.api_key = kAPIKey;
    sim.api_secret = kAPISecret;
    sim.video_width = 1280;
    sim.video_height = 720;
    sim.video_fps = 30;
    sim.video_bitrate_kbps = 1500;
    auto room = roomsim::SimRoom::Start(sim);
    if (!room.ok()) return fail("room simulator: " + room.error().text());
    room_ = std::move(room).value();
    if (!room_->Execute("add alice vp8,opus").starts_with("ok")) return fail("no publisher");
    service_ = std::make_unique<cmdtest::ServiceProcess>(
        redis_.address(), "bench", tmp_.str(),
        fmt::format("api_key: {}\napi_secret: {}\nws_url: {}\n", kAPIKey, kAPISecret, room_->URL()), 0, binary_);
    if (!service_->Running()) return fail("the service did not start:\n" + service_->Log());
    auto starter = bus::TolvarInternalClient::New(bus_);
    if (!starter.ok()) return fail(starter.error().text());
    starter_ = std::move(starter).value();
    // The bare runs' own sender: the same picture size, rate and bit rate as the simulated camera.
    vp8Port_ = tolvar::testing::FreePort();
    opusPort_ = tolvar::testing::FreePort();
    sender_ = launch(fmt::format("videotestsrc is-live=true pattern=ball ! {} ! vp8enc deadline=1 target-bitrate=1500000 "
                                 "cpu-used=8 ! rtpvp8pay pt=96 ! udpsink host=127.0.0.1 port={} "
                                 "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
                                 "rtpopuspay pt=111 ! udpsink host=127.0.0.1 port={}",
                                 kRaw, vp8Port_, opusPort_),
                     tmp_.str() + "/sender.log");

    int status = 0;
    if (rows_ == Rows::kComposite) {
      for (int i = 1; i <= 3; i++)
        rssRow(fmt::format("track composite with video, run {}", i), trackComposite(fmt::format("TV_tcv{}", i), true),
               compositeBare());
    } else {
      status = rawTrack();
      if (rows_ == Rows::kAll) status |= memory();
    }
    service_->Signal(SIGTERM);
    service_->Finish(60s);
    sender_.Stop();
    bus_->Close();
    return status;
  }

 private:
  int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  }

  // Starts a job and waits until it records; its handler's process ID, or 0.
  pid_t start(const rpc::StartTolvarRequest& req) {
    auto info = starter_->StartTolvar(bus::Context::WithTimeout(30s), "bench", req);
    if (!info.ok()) {
      std::fprintf(stderr, "start %s: %s\n", req.tolvar_id().c_str(), info.error().text().c_str());
      return 0;
    }
    if (!media_->WaitForStatus(req.tolvar_id(), orvanta::TOLVAR_ACTIVE, 60s)) {
      std::fprintf(stderr, "%s never became active\n", req.tolvar_id().c_str());
      return 0;
    }
    for (const auto& p : cmdtest::ProcessesBelow(service_->pid()))
      if (p.cmdline.find("run-handler") != std::string::npos && !known_.count(p.pid)) {
        known_.insert(p.pid);
        return p.pid;
      }
    return 0;
  }

  void stop(const std::string& id) {
    auto client = bus::TolvarHandlerClient::New(bus_);
    if (!client.ok()) return;
    orvanta::StopTolvarRequest req;
    req.set_tolvar_id(id);
    (void)(*client)->StopTolvar(bus::Context::WithTimeout(30s), id, req);
    media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s);
  }

  rpc::StartTolvarRequest trackComposite(const std::string& id, bool video) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    auto* tc = req.mutable_track_composite();
    tc->set_room_name(room_->Config().room);
    tc->set_audio_track_id(room_->TrackSID("alice", "opus"));
    if (video) tc->set_video_track_id(room_->TrackSID("alice", "vp8"));
    tc->add_file_outputs()->set_filepath(fmt::format("{}/out/{}.{}", tmp_.str(), id, video ? "mp4" : "ogg"));
    return req;
  }

  int rawTrack() {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id("TV_raw");
    auto* t = req.mutable_track();
    t->set_room_name(room_->Config().room);
    t->set_track_id(room_->TrackSID("alice", "vp8"));
    t->mutable_file()->set_filepath(tmp_.str() + "/out/raw.webm");
    const pid_t handler = start(req);
    if (!handler) return 1;
    ChildProcess bare = launch(fmt::format("udpsrc port={} caps={} ! rtpvp8depay ! webmmux ! filesink location={}/bare.webm",
                                           vp8Port_, kVP8Caps, tmp_.str()),
                               tmp_.str() + "/bare-copy.log");
    std::this_thread::sleep_for(5s);  // both past their start
    const double h0 = threadSeconds(handler), b0 = threadSeconds(bare.pid());
    const auto threads0 = perThread(handler);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    const double h1 = threadSeconds(handler), b1 = threadSeconds(bare.pid());
    const auto threads1 = perThread(handler);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto [rss, hwm] = rssMB(handler);
    bare.Signal(SIGINT);
    bare.Wait(10s);
    stop(req.tolvar_id());
    const double ours = (h1 - h0) / wall, copy = (b1 - b0) / wall;
    std::printf("Raw track VP8 → WebM, cores per job: %.4f (bare copy %.4f, ratio %.2f) over %.0f s; goal <= %.2f: %s\n",
                ours, copy, copy > 0 ? ours / copy : 0.0, wall, kCoresGoal, ours <= kCoresGoal ? "met" : "NOT met");
    std::printf("  raw track handler RSS %.0f MB (peak %.0f MB); its busiest threads (cores): %s\n", rss, hwm,
                busiestThreads(threads0, threads1, wall).c_str());
    std::fflush(stdout);
    return 0;
  }

  // One row: the job's handler and a bare run side by side for the measured time; RSS at its end and
  // the peak (VmHWM) of each.
  void rssRow(const std::string& label, const rpc::StartTolvarRequest& req, const std::string& bareDescription) {
    const pid_t handler = start(req);
    ChildProcess bare = launch(bareDescription, tmp_.str() + "/bare-" + req.tolvar_id() + ".log");
    const double cores0 = handler ? threadSeconds(handler) : 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    const double cores = handler ? (threadSeconds(handler) - cores0) / seconds_ : 0;
    const auto [rss, hwm] = handler ? rssMB(handler) : std::pair<double, double>{0, 0};
    const std::string kinds = handler ? residentKinds(handler) : std::string();
    const auto [threads, names] = handler ? threadNames(handler) : std::pair<int, std::string>{0, ""};
    const auto [bareRSS, bareHWM] = rssMB(bare.pid());
    bare.Signal(SIGINT);
    bare.Wait(10s);
    stop(req.tolvar_id());
    std::printf("Handler RSS, %s: %.0f MB after %d s (peak %.0f MB); bare gst-launch %.0f MB (peak %.0f MB); "
                "goal <= %.0f MB: %s  [handler %.3f cores]\n",
                label.c_str(), rss, seconds_, hwm, bareRSS, bareHWM, kRSSGoalMB,
                handler && rss <= kRSSGoalMB ? "met" : "NOT met", cores);
    if (handler) {
      std::printf("  handler resident: %s\n", kinds.c_str());
      std::printf("  handler threads: %d (%s)\n", threads, names.c_str());
    }
    std::fflush(stdout);
  }

  int memory() {
    const std::string dir = tmp_.str();
    const std::string audioIn = audioBare();
    if (tolvar::testing::WebToolsAvailable()) {
      tolvar::testing::PageServer pages;
      rpc::StartTolvarRequest req;
      req.set_tolvar_id("TV_web");
      auto* web = req.mutable_web();
      web->set_url(pages.Url("tone.html"));
      auto* f = web->add_file_outputs();
      f->set_file_type(orvanta::MP4);
      f->set_filepath(dir + "/out/web.mp4");
      rssRow("web", req,
             fmt::format("videotestsrc is-live=true pattern=ball ! {} ! queue ! {} ! queue ! mp4mux name=m ! "
                         "filesink location={}/bare-web.mp4 audiotestsrc is-live=true ! audioconvert ! "
                         "avenc_aac bitrate=128000 ! queue ! m.",
                         kRaw, kX264, dir));
    } else {
      std::printf("Handler RSS, web: not measured (Xvfb, PulseAudio or Chromium missing)\n");
    }
    rssRow("track composite with video", trackComposite("TV_tcv", true), compositeBare());
    rssRow("audio-only", trackComposite("TV_tca", false),
           fmt::format("{} ! opusenc ! oggmux ! filesink location={}/bare-audio.ogg", audioIn, dir));
    return 0;
  }

  std::string audioBare() const {
    return fmt::format(
        "udpsrc port={} caps={} ! rtpjitterbuffer ! rtpopusdepay ! opusdec ! audioconvert ! audioresample", opusPort_,
        kOpusCaps);
  }

  // The same decode and encode as a track-composite job with video, in gst-launch-1.0.
  std::string compositeBare() const {
    return fmt::format("udpsrc port={} caps={} ! rtpjitterbuffer ! rtpvp8depay ! vp8dec ! videoconvert ! videoscale ! "
                       "videorate ! {} ! queue ! {} ! queue ! mp4mux name=m ! filesink location={}/bare-tc.mp4 "
                       "{} ! avenc_aac bitrate=128000 ! queue ! m.",
                       vp8Port_, kVP8Caps, kRaw, kX264, tmp_.str(), audioBare());
  }

  const int seconds_;
  const std::string binary_;
  const Rows rows_;
  tolvar::testing::RedisServer redis_;
  tolvar::testing::TempDir tmp_;
  std::shared_ptr<bus::MessageBus> bus_;
  std::unique_ptr<cmdtest::MediaServer> media_;
  std::unique_ptr<roomsim::SimRoom> room_;
  std::unique_ptr<cmdtest::ServiceProcess> service_;
  std::unique_ptr<bus::TolvarInternalClient> starter_;
  ChildProcess sender_;
  int vp8Port_ = 0, opusPort_ = 0;
  std::set<pid_t> known_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string binary = argc > 2 && argv[2][0] ? argv[2] : cmdtest::kTolvar;
  const std::string rows = argc > 3 ? argv[3] : "all";
  if (seconds <= 0 || (rows != "all" && rows != "raw" && rows != "composite")) {
    std::fprintf(stderr, "usage: stats_handler_bench [seconds] [tolvar executable] [all|raw|composite]\n");
    return 2;
  }
  return Bench(seconds, binary,
               rows == "raw" ? Bench::Rows::kRaw : rows == "composite" ? Bench::Rows::kComposite : Bench::Rows::kAll)
      .Run();
}
