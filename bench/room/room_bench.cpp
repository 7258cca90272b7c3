// Track composite through the real service: a simulated room's 1280x720 30 fps VP8 camera
// (1500 kbit/s) and Opus microphone recorded into H.264 + AAC MP4 by a handler of a real tolvar
// service, against a bare gst-launch-1.0 decode and encode of the same stream with the job's exact
// x264 settings (read back from both files and printed). The bare pipeline plays a file that holds
// the camera and microphone as the simulator encodes them, paced in real time; both run at once
// and their CPU is read from /proc over the same window, min/median/max over the rounds. Every job
// also times StartTolvar to ACTIVE (the record's own time), with extra short jobs up to the count
// asked for.
//
//   room_bench [seconds per round (30)] [rounds (3)] [starts (6)] [tolvar executable (this build's)]
#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "cmd/service_fixture.h"
#include "info/tolvar_info.h"
#include "sim_room.h"
#include "support/support.h"
#include "types/process.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720, kFramerate = 30, kCameraKbps = 1500, kVideoKbps = 3000;
constexpr auto kWarmUp = 5s;
constexpr const char* kAPIKey = "room-bench";
constexpr const char* kAPISecret = "room-bench-secret-0123456789abcdef";

// utime + stime of a process in seconds; negative when it is gone.
double cpuSeconds(pid_t pid) {
  std::string line = cmdtest::ProcFile(pid, "stat");
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The options part of x264's settings string in an encoded file ("cabac=1 ref=1 ...").
std::string x264Settings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = data.find("x264 - core");
  if (at == std::string::npos) return "";
  auto options = data.find("options: ", at);
  if (options == std::string::npos) return "";
  options += 9;
  auto end = data.find('\0', options);
  return data.substr(options, end == std::string::npos ? std::string::npos : end - options);
}

// x264's own settings minus the ones that name the stream rather than the encoder's work.
std::string comparable(const std::string& settings) {
  std::istringstream words(settings);
  std::string word, out;
  while (words >> word) {
    if (word.rfind("stats=", 0) == 0) continue;
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

struct Figures {
  double min = 0, median = 0, max = 0;
};
Figures figuresOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Decode and encode of the input with the job's exact x264 settings and audio format, paced by
// the clock as a live stream is. The exported file names no frame rate, which x264 needs for its
// rate control and key-frame interval: the camera's is set on the compressed stream.
std::vector<std::string> bareLaunch(const std::string& video, const std::string& audio, const std::string& out,
                                    int sampleRate) {
  std::string line = fmt::format(
      "gst-launch-1.0 -q -e filesrc location={video} ! matroskademux ! queue ! clocksync ! "
      "capssetter join=true caps=video/x-vp8,framerate=(fraction){fps}/1 ! vp8dec ! queue max-size-time=3000000000 max-size-bytes=0 max-size-buffers=0 ! "
      "x264enc speed-preset=veryfast threads={threads} sync-lookahead=0 rc-lookahead=5 vbv-buf-capacity=2000 "
      "bitrate={kbps} ! video/x-h264,profile=main ! queue ! m.video_0 "
      "filesrc location={audio} ! oggdemux ! queue ! clocksync ! opusdec ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,layout=interleaved,rate={rate},channels=2 ! audioconvert ! avenc_aac bitrate=128000 ! "
      "queue ! m.audio_0 mp4mux name=m ! filesink location={out}",
      fmt::arg("video", video), fmt::arg("audio", audio), fmt::arg("threads", std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
      fmt::arg("fps", kFramerate), fmt::arg("kbps", kVideoKbps), fmt::arg("rate", sampleRate), fmt::arg("out", out));
  return words(line);
}

rpc::StartTolvarRequest trackComposite(const std::string& id, const std::string& audio, const std::string& video,
                                       const std::string& path) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("room");
  tc->set_audio_track_id(audio);
  tc->set_video_track_id(video);
  auto* adv = tc->mutable_advanced();
  adv->set_width(kWidth);
  adv->set_height(kHeight);
  adv->set_framerate(kFramerate);
  adv->set_video_bitrate(kVideoKbps);
  auto* f = tc->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(path);
  return req;
}

rpc::StartTolvarRequest trackExport(const std::string& id, const std::string& track, const std::string& path) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* t = req.mutable_track();
  t->set_room_name("room");
  t->set_track_id(track);
  auto* f = t->mutable_file();
  f->set_filepath(path);
  return req;
}

class Bench {
 public:
  Bench(std::shared_ptr<bus::MessageBus> bus, cmdtest::MediaServer& media, cmdtest::ServiceProcess& svc)
      : media_(media), svc_(svc) {
    auto starter = bus::TolvarInternalClient::New(bus);
    auto stopper = bus::TolvarHandlerClient::New(bus);
    if (starter.ok()) starter_ = std::move(starter).value();
    if (stopper.ok()) stopper_ = std::move(stopper).value();
  }
  bool ok() const { return starter_ && stopper_; }

  // Starts the job and waits for ACTIVE; the seconds from the request to the record's own time.
  std::optional<double> Start(const rpc::StartTolvarRequest& req) {
    const int64_t sent = info::NowNanos();
    auto started = starter_->StartTolvar(bus::Context::WithTimeout(30s), "bench", req);
    if (!started.ok()) {
      std::fprintf(stderr, "start %s: %s\n", req.tolvar_id().c_str(), started.error().text().c_str());
      return std::nullopt;
    }
    auto active = media_.WaitForStatus(req.tolvar_id(), orvanta::TOLVAR_ACTIVE, 30s);
    if (!active) {
      std::fprintf(stderr, "job %s never became active\n", req.tolvar_id().c_str());
      return std::nullopt;
    }
    return static_cast<double>(active->updated_at() - sent) / 1e9;
  }

  pid_t HandlerPid() {
    for (const auto& p : cmdtest::ProcessesBelow(svc_.pid()))
      if (p.cmdline.find("run-handler") != std::string::npos) return p.pid;
    return -1;
  }

  bool Stop(const std::string& id) {
    orvanta::StopTolvarRequest req;
    req.set_tolvar_id(id);
    auto st = stopper_->StopTolvar(bus::Context::WithTimeout(30s), id, req);
    if (!st.ok()) std::fprintf(stderr, "stop %s: %s\n", id.c_str(), st.error().text().c_str());
    return media_.WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s).has_value();
  }

 private:
  cmdtest::MediaServer& media_;
  cmdtest::ServiceProcess& svc_;
  std::unique_ptr<bus::TolvarInternalClient> starter_;
  std::unique_ptr<bus::TolvarHandlerClient> stopper_;
};

int audioRate(const std::string& path) {
  std::string out = tolvar::testing::RunCommand(
      {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate", "-of", "csv=p=0", path});
  return std::atoi(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int starts = argc > 3 ? std::atoi(argv[3]) : 6;
  const std::string binary = argc > 4 ? argv[4] : cmdtest::kTolvar;
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: room_bench [seconds per round] [rounds] [starts] [tolvar executable]\n");
    return 2;
  }

  tolvar::testing::TempDir tmp;
  roomsim::SimConfig sc;
  sc.api_key = kAPIKey;
  sc.api_secret = kAPISecret;
  sc.video_width = kWidth;
  sc.video_height = kHeight;
  sc.video_fps = kFramerate;
  sc.video_bitrate_kbps = kCameraKbps;
  sc.audio_marker = false;
  auto sim = roomsim::SimRoom::Start(sc);
  if (!sim.ok()) {
    std::fprintf(stderr, "room simulator: %s\n", sim.error().text().c_str());
    return 1;
  }
  auto& room = **sim;
  if (room.Execute("add p1 vp8,opus").rfind("ok", 0) != 0) return 1;
  const std::string audioSID = room.TrackSID("p1", "opus"), videoSID = room.TrackSID("p1", "vp8");

  tolvar::testing::RedisServer redis;
  auto connected = cmdtest::ConnectBus(redis.address());
  if (!connected.ok()) {
    std::fprintf(stderr, "redis: %s\n", connected.error().text().c_str());
    return 1;
  }
  auto bus = *connected;
  int status = 0;
  {
    cmdtest::MediaServer media(bus, tmp.str());
    cmdtest::ServiceProcess svc(redis.address(), "bench", tmp.str(),
                                fmt::format("api_key: {}\napi_secret: {}\nws_url: {}\n", kAPIKey, kAPISecret, room.URL()),
                                0, binary);
    Bench bench(bus, media, svc);
    if (!svc.Running() || !bench.ok()) {
      std::fprintf(stderr, "the service did not start:\n%s\n", svc.Log().c_str());
      return 1;
    }

    // The bare pipeline's input: the camera and microphone as the job receives them, exported
    // without re-encoding by two track jobs.
    const std::string camera = tmp.str() + "/camera.webm", microphone = tmp.str() + "/microphone.ogg";
    const int inputSeconds = seconds + static_cast<int>(kWarmUp.count()) + 15;
    std::printf("recording %d s of the camera and microphone for the bare pipeline...\n", inputSeconds);
    std::fflush(stdout);
    if (!bench.Start(trackExport("TV_roombench_camera", videoSID, camera)) ||
        !bench.Start(trackExport("TV_roombench_microphone", audioSID, microphone))) {
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(inputSeconds));
    if (!bench.Stop("TV_roombench_camera") || !bench.Stop("TV_roombench_microphone")) return 1;

    std::vector<double> ratios, jobCores, bareCores, actives;
    std::string jobSettings, bareSettings;
    int sampleRate = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string id = fmt::format("TV_roombench_{}", r);
      const std::string jobPath = fmt::format("{}/job{}.mp4", tmp.str(), r);
      const std::string barePath = fmt::format("{}/bare{}.mp4", tmp.str(), r);
      auto active = bench.Start(trackComposite(id, audioSID, videoSID, jobPath));
      if (!active) {
        status = 1;
        break;
      }
      actives.push_back(*active);
      const pid_t handler = bench.HandlerPid();
      // The job's audio format is known from the first round's file; until then, its default.
      SpawnOptions opts;
      opts.argv = bareLaunch(camera, microphone, barePath, sampleRate > 0 ? sampleRate : 44100);
      opts.stdout_path = tmp.str() + "/bare.log";
      opts.stderr_path = tmp.str() + "/bare.err";
      opts.die_with_parent = true;
      auto bare = ChildProcess::Spawn(opts);
      if (handler < 0 || !bare.ok()) {
        std::fprintf(stderr, "no handler or bare pipeline\n");
        status = 1;
        break;
      }
      std::printf("round %d: handler %d, bare pipeline %d\n", r, handler, bare->pid());
      std::fflush(stdout);
      std::this_thread::sleep_for(kWarmUp);
      const double job0 = cpuSeconds(handler), bare0 = cpuSeconds(bare->pid());
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double job1 = cpuSeconds(handler), bare1 = cpuSeconds(bare->pid());
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      bare->Signal(SIGINT);
      const bool stopped = bench.Stop(id);
      auto bareStatus = bare->Wait(30s);
      if (job0 < 0 || job1 < 0 || bare0 < 0 || bare1 < 0 || !stopped) {
        std::fprintf(stderr, "round %d: a process ended early or the job did not complete\n%s\n", r,
                     tolvar::testing::RunCommand({"cat", tmp.str() + "/bare.err"}).c_str());
        status = 1;
        break;
      }
      (void)bareStatus;
      const double jc = (job1 - job0) / wall, bc = (bare1 - bare0) / wall;
      jobCores.push_back(jc);
      bareCores.push_back(bc);
      ratios.push_back(bc > 0 ? jc / bc : 0);
      std::printf("round %d: start -> ACTIVE %.2f s; job %.3f cores, bare %.3f cores, ratio %.3f\n", r, *active, jc, bc,
                  ratios.back());
      std::fflush(stdout);
      if (r == 0) {
        sampleRate = audioRate(jobPath);
        jobSettings = x264Settings(jobPath);
        bareSettings = x264Settings(barePath);
        if (sampleRate != 44100) std::printf("the job's audio is %d Hz: later rounds' bare pipelines follow\n", sampleRate);
      }
    }
    for (int s = static_cast<int>(actives.size()); status == 0 && s < starts; ++s) {
      const std::string id = fmt::format("TV_roombench_start_{}", s);
      auto active = bench.Start(trackComposite(id, audioSID, videoSID, fmt::format("{}/start{}.mp4", tmp.str(), s)));
      if (!active || !bench.Stop(id)) {
        status = 1;
        break;
      }
      actives.push_back(*active);
      std::printf("start %d: start -> ACTIVE %.2f s\n", s, *active);
      std::fflush(stdout);
    }

    std::printf("\njob x264 settings:  %s\nbare x264 settings: %s\n", jobSettings.c_str(), bareSettings.c_str());
    if (comparable(jobSettings) != comparable(bareSettings)) std::printf("WARNING: the encoder settings differ\n");
    auto ratio = figuresOf(ratios), job = figuresOf(jobCores), bare = figuresOf(bareCores),
         start = figuresOf(actives);
    std::printf("\n%-78s %-8s %s\n", "Measure", "Goal", "min / median / max");
    std::printf("%-78s %-8s %.3f / %.3f / %.3f  (job %.3f / %.3f / %.3f cores, bare %.3f / %.3f / %.3f; %zu rounds of %d s)\n",
                "Track composite VP8 720p30 + Opus -> H.264 MP4 vs bare decode+encode", "<= 1.05", ratio.min,
                ratio.median, ratio.max, job.min, job.median, job.max, bare.min, bare.median, bare.max, ratios.size(),
                seconds);
    std::printf("%-78s %-8s %.2f / %.2f / %.2f s  (%zu runs)\n", "StartTolvar -> ACTIVE, track composite", "<= 1 s",
                start.min, start.median, start.max, actives.size());
    svc.Signal(SIGTERM);
    if (svc.Finish(60s) != 0 && status == 0) status = 1;
    // The service's log (handlers' lines included), for a look at where the time went.
    if (const char* keep = std::getenv("ROOM_BENCH_SERVICE_LOG")) std::ofstream(keep) << svc.Log();
  }
  bus->Close();
  return status;
}
