// Density of jobs on a node of two pinned cores: how many jobs of a kind the node carries without a
// dropped frame, next to how many the service's admission control lets in with the static costs
// and with learned costs. The service (and so every handler, browser and display server below it)
// runs under `taskset` on the chosen cores; this process, the room simulator, Redis, PulseAudio and
// the page server run on the other cores, so the simulator's encoders cost the node nothing.
//
// Kinds: track_composite (one simulated camera, VP8 1280x720 at 30 frames/s and 1.5 Mbit/s, and its
// Opus microphone, recorded as H.264 720p30 MP4) and web (an animated page with a tone, H.264
// 720p30 MP4). Every source frame differs from the one before (a moving picture with a running
// counter), so a repeated frame in an output is a frame the job could not make in time. Drops are
// counted with ffmpeg's mpdecimate filter (repeated frames) and from the frame timestamps (gaps of
// more than 1.5 frame intervals, counted as the frames missing): a frame-rate converter fills gaps
// with copies, which a frame count would hide. Drops count from 5 s after the last job of a set
// went ACTIVE (at least 3 s into each output) to 1 s before the end: what the node carries once
// every job runs, not how it takes a new one (the reservation hold is about that).
//
// Phases per kind, each with a fresh service:
//   capacity  costs too small to refuse anything; k = 1, 2, ... jobs, started one after another,
//             record together for --run seconds, then stop; the largest k with no drop in any of
//             its outputs is what the node carries. A set that dropped frames is tried again
//             (--retries times): the node's cores are not reserved for it, and another program's
//             burst on them drops a frame now and then that the jobs did not cause.
//   static    the default costs (web: the node's cores when the default is more): jobs are started one at a time, each --settle seconds after the
//             previous one went ACTIVE (past the 30 s reservation hold by default), until the
//             service refuses one; the admitted set then records --run seconds more.
//   learned   the same with cpu_cost.learned on: --learn-jobs jobs run one at a time first (each
//             --learn-run seconds), then the same ramp.
//
//   admission_bench [--kinds=track_composite,web] [--cores=A,B] [--max-jobs=TC,WEB] [--run=S]
//                   [--settle=S] [--learn-jobs=N] [--learn-run=S] [--warmup=S] [--util=U] [--retries=N]
//                   [--short]
//
// Defaults: both kinds, the last two cores this process may use, at most 8 track-composite and 3
// web jobs, --run=20 --settle=35 --learn-jobs=3 --learn-run=20 --warmup=5 --util=0.8 (the default
// max_cpu_utilization) --retries=1. --short is --max-jobs=4,2 --run=8 --settle=5 --learn-jobs=2 --learn-run=10
// --warmup=3 (static reservations are then still held when the next job asks).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "cmd/service_fixture.h"
#include "config/service_config.h"
#include "pipeline/source/web_harness.h"
#include "sim_room.h"
#include "types/process.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr char kCluster[] = "density";

struct Options {
  std::vector<std::string> kinds = {"track_composite", "web"};
  std::vector<int> cores;
  int maxTrackComposite = 8, maxWeb = 3;
  int run = 20, settle = 35, learnJobs = 3, learnRun = 20, warmup = 5, retries = 1;
  double util = 0.8;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--short") {
      o.maxTrackComposite = 4;
      o.maxWeb = 2;
      o.run = 8;
      o.settle = 5;
      o.learnJobs = 2;
      o.learnRun = 10;
      o.warmup = 3;
      continue;
    }
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) return std::nullopt;
    const std::string key = a.substr(2, eq - 2), value = a.substr(eq + 1);
    if (key == "kinds") {
      o.kinds = split(value, ',');
    } else if (key == "cores") {
      o.cores.clear();
      for (const auto& c : split(value, ',')) o.cores.push_back(std::atoi(c.c_str()));
    } else if (key == "max-jobs") {
      auto v = split(value, ',');
      if (v.size() != 2) return std::nullopt;
      o.maxTrackComposite = std::atoi(v[0].c_str());
      o.maxWeb = std::atoi(v[1].c_str());
    } else if (key == "run") {
      o.run = std::atoi(value.c_str());
    } else if (key == "settle") {
      o.settle = std::atoi(value.c_str());
    } else if (key == "learn-jobs") {
      o.learnJobs = std::atoi(value.c_str());
    } else if (key == "learn-run") {
      o.learnRun = std::atoi(value.c_str());
    } else if (key == "warmup") {
      o.warmup = std::atoi(value.c_str());
    } else if (key == "retries") {
      o.retries = std::atoi(value.c_str());
    } else if (key == "util") {
      o.util = std::atof(value.c_str());
    } else {
      return std::nullopt;
    }
  }
  for (const auto& k : o.kinds)
    if (k != "track_composite" && k != "web") return std::nullopt;
  if (o.retries < 0 || o.run <= 0 || o.settle < 0 || o.learnJobs <= 0 || o.learnRun <= 0 || o.warmup <= 0 || o.util <= 0 ||
      o.util > 1 || o.maxTrackComposite <= 0 || o.maxWeb <= 0)
    return std::nullopt;
  return o;
}

std::string join(const std::vector<int>& v) {
  std::string out;
  for (int c : v) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// What every service of the run shares.
struct Peers {
  std::string redis, tmp, wsURL, apiKey, apiSecret, pageURL, audioSID, videoSID, room, cores;
  std::shared_ptr<bus::MessageBus> bus;
  cmdtest::MediaServer* media = nullptr;
};

// A tolvar service under taskset on the node's cores, with the given cpu_cost record.
class PinnedService {
 public:
  PinnedService(const Peers& p, const std::string& cpuCost) {
    metricsPort_ = tolvar::testing::FreePort();
    std::string indented;
    for (const auto& line : split(cpuCost, '\n')) indented += "  " + line + "\n";
    std::ofstream(dir_.str() + "/config.yaml")
        << "redis:\n  address: " << p.redis << "\ncluster_id: " << kCluster << "\ntemplate_port: 0\n"
        << "prometheus_port: " << metricsPort_ << "\napi_key: " << p.apiKey << "\napi_secret: " << p.apiSecret
        << "\nws_url: " << p.wsURL << "\nlogging:\n  level: info\ncpu_cost:\n"
        << indented;
    auto env = CurrentEnvironment();
    env["TMPDIR"] = p.tmp;
    SpawnOptions opts;
    opts.argv = {"taskset", "-c", p.cores, cmdtest::kTolvar, "--config", dir_.str() + "/config.yaml"};
    opts.env = env;
    opts.stdout_path = dir_.str() + "/service.log";
    opts.stderr_path = dir_.str() + "/service.err";
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    if (!child.ok()) return;
    child_ = std::move(child).value();
    ok_ = tolvar::testing::WaitUntil([&] { return Log().find("service ready") != std::string::npos; }, 20s);
  }
  ~PinnedService() {
    if (!ok_) std::fprintf(stderr, "service log:\n%s\n", Log().c_str());
    child_.Signal(SIGTERM);
    if (!child_.Wait(90s)) child_.Stop();
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return child_.pid(); }
  std::string Log() const { return cmdtest::ReadFile(dir_.str() + "/service.log"); }
  // The cost in use for `kind` from the monitor's gauge, or -1.
  double Cost(const std::string& kind) const {
    const std::string text =
        tolvar::testing::RunCommand({"curl", "-s", fmt::format("http://127.0.0.1:{}/metrics", metricsPort_)});
    for (const auto& line : split(text, '\n')) {
      if (!line.starts_with("orvanta_tolvar_cpu_cost{") || line.find("kind=\"" + kind + "\"") == std::string::npos)
        continue;
      return std::atof(line.substr(line.rfind(' ') + 1).c_str());
    }
    return -1;
  }

 private:
  tolvar::testing::TempDir dir_;
  ChildProcess child_;
  int metricsPort_ = 0;
  bool ok_ = false;
};

// CPU ticks, read from /proc: busy time of the node's cores, and the time used by the service and
// every process below it.
struct CPUTicks {
  double busy = 0, own = 0;
  Clock::time_point at;
};

CPUTicks cpuTicks(const std::vector<int>& cores, pid_t service) {
  CPUTicks t;
  t.at = Clock::now();
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    for (int c : cores) {
      const std::string name = "cpu" + std::to_string(c) + " ";
      if (!line.starts_with(name)) continue;
      std::istringstream in(line.substr(name.size()));
      double v[8] = {};
      for (double& x : v) in >> x;
      t.busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // all but idle and iowait
    }
  }
  std::vector<pid_t> pids{service};
  for (const auto& p : cmdtest::ProcessesBelow(service)) pids.push_back(p.pid);
  for (pid_t pid : pids) {
    const std::string text = cmdtest::ProcFile(pid, "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && in >> field; i++)
      if (i == 14 || i == 15) t.own += std::atof(field.c_str());
  }
  return t;
}

// "the node's cores were busy B of N: the jobs O, other programs F" between two readings.
std::string coreUse(const CPUTicks& a, const CPUTicks& b, size_t cores) {
  static const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double s = std::chrono::duration<double>(b.at - a.at).count();
  if (s <= 0) return "";
  const double busy = (b.busy - a.busy) / hz / s, own = (b.own - a.own) / hz / s;
  return fmt::format("node cores busy {:.2f} of {}: the jobs {:.2f}, other programs {:.2f}", busy, cores, own,
                     std::max(0.0, busy - own));
}

struct Drops {
  int frames = 0, repeated = 0, missing = 0;
  bool readable = false;
  std::string failed;  // the job's error when it failed
  int total() const { return repeated + missing; }
};

// Repeated frames (mpdecimate) and frames missing at timestamp gaps, between `head` seconds after
// the first frame and `tail` seconds before the last.
Drops analyze(const std::string& path, double head = 3, double tail = 1) {
  Drops d;
  const std::string out = tolvar::testing::RunCommand(
      {"sh", "-c",
       "ffmpeg -hide_banner -nostats -loglevel debug -i '" + path + "' -map 0:v:0 -vf mpdecimate -f null - 2>&1"});
  std::vector<std::pair<double, bool>> frames;  // (pts seconds, kept)
  for (const auto& line : split(out, '\n')) {
    if (line.find("Parsed_mpdecimate") == std::string::npos) continue;
    const bool keep = line.find(" keep pts:") != std::string::npos;
    const bool drop = line.find(" drop pts:") != std::string::npos;
    const auto at = line.find("pts_time:");
    if ((!keep && !drop) || at == std::string::npos) continue;
    frames.emplace_back(std::atof(line.c_str() + at + 9), keep);
  }
  if (frames.size() < 10) return d;
  d.readable = true;
  std::vector<double> deltas;
  for (size_t i = 1; i < frames.size(); i++) deltas.push_back(frames[i].first - frames[i - 1].first);
  std::nth_element(deltas.begin(), deltas.begin() + deltas.size() / 2, deltas.end());
  const double interval = deltas[deltas.size() / 2];
  const double from = frames.front().first + head, to = frames.back().first - tail;
  for (size_t i = 0; i < frames.size(); i++) {
    const double t = frames[i].first;
    if (t < from || t > to) continue;
    d.frames++;
    if (!frames[i].second) d.repeated++;
    if (i > 0 && interval > 0) {
      const double gap = t - frames[i - 1].first;
      if (gap > 1.5 * interval) d.missing += static_cast<int>(gap / interval + 0.5) - 1;
    }
  }
  return d;
}

class Jobs {
 public:
  Jobs(const Peers& p, std::string kind) : p_(p), kind_(std::move(kind)) {
    auto s = bus::TolvarInternalClient::New(p_.bus);
    auto h = bus::TolvarHandlerClient::New(p_.bus);
    if (s.ok()) starter_ = std::move(s).value();
    if (h.ok()) stopper_ = std::move(h).value();
  }
  bool ok() const { return starter_ && stopper_; }

  std::string OutputOf(const std::string& id) const { return p_.tmp + "/out/" + id + ".mp4"; }

  // Starts a job and waits for it to be ACTIVE. False when the service refused it (or it failed).
  bool Start(const std::string& id, std::string* why = nullptr) {
    rpc::StartTolvarRequest req;
    req.set_tolvar_id(id);
    orvanta::EncodedFileOutput* file = nullptr;
    if (kind_ == "track_composite") {
      auto* tc = req.mutable_track_composite();
      tc->set_room_name(p_.room);
      tc->set_audio_track_id(p_.audioSID);
      tc->set_video_track_id(p_.videoSID);
      tc->set_preset(orvanta::H264_720P_30);
      file = tc->add_file_outputs();
    } else {
      auto* web = req.mutable_web();
      web->set_url(p_.pageURL);
      web->set_preset(orvanta::H264_720P_30);
      file = web->add_file_outputs();
    }
    file->set_file_type(orvanta::MP4);
    file->set_filepath(OutputOf(id));
    auto info = starter_->StartTolvar(bus::Context::WithTimeout(30s), kCluster, req);
    if (!info.ok()) {
      if (why) *why = info.error().text();
      return false;
    }
    if (!p_.media->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 60s)) {
      if (why) *why = "not ACTIVE within 60 s";
      return false;
    }
    running_.emplace_back(id, Clock::now());
    lastActive_ = Clock::now();
    return true;
  }

  // When the latest job went ACTIVE.
  Clock::time_point LastActive() const { return lastActive_; }

  // Stops every running job, waits for their final records, and returns their drops from `from`
  // on (at least 3 s into each output; an output starts about when its job went ACTIVE).
  std::vector<std::pair<std::string, Drops>> StopAll(Clock::time_point from = {}) {
    for (const auto& [id, _] : running_) {
      orvanta::StopTolvarRequest req;
      req.set_tolvar_id(id);
      (void)stopper_->StopTolvar(bus::Context::WithTimeout(30s), id, req);
    }
    std::vector<std::pair<std::string, Drops>> out;
    for (const auto& [id, active] : running_) {
      tolvar::testing::WaitUntil(
          [&] {
            return p_.media->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 0ms) ||
                   p_.media->WaitForStatus(id, orvanta::TOLVAR_FAILED, 0ms);
          },
          90s);
      const double head = std::max(3.0, std::chrono::duration<double>(from - active).count());
      Drops d = analyze(OutputOf(id), head);
      if (auto failed = p_.media->WaitForStatus(id, orvanta::TOLVAR_FAILED, 0ms)) d.failed = failed->error();
      out.emplace_back(id, d);
    }
    running_.clear();
    // The service forgets a job (and its monitor learns from it) when its handler has exited.
    std::this_thread::sleep_for(3s);
    return out;
  }

 private:
  const Peers& p_;
  std::string kind_;
  std::unique_ptr<bus::TolvarInternalClient> starter_;
  std::unique_ptr<bus::TolvarHandlerClient> stopper_;
  std::vector<std::pair<std::string, Clock::time_point>> running_;  // id, when ACTIVE
  Clock::time_point lastActive_;
};

std::string describe(const std::vector<std::pair<std::string, Drops>>& results, int* total) {
  std::string s;
  *total = 0;
  for (const auto& [id, d] : results) {
    if (!d.readable) {
      s += " [unreadable]";
      *total += 1;
      continue;
    }
    s += fmt::format(" [{} frames, {} repeated, {} missing{}]", d.frames, d.repeated, d.missing,
                     d.failed.empty() ? "" : "; failed: " + d.failed);
    *total += d.total() + (d.failed.empty() ? 0 : 1);
  }
  return s;
}

// Phase 1: the largest number of jobs recorded together without a drop.
int capacity(const Peers& p, const Options& o, const std::string& kind, int maxJobs) {
  PinnedService svc(p,
                    "max_cpu_utilization: 1\nroom_composite_cpu_cost: 0.01\naudio_room_composite_cpu_cost: 0.01\n"
                    "web_cpu_cost: 0.01\naudio_web_cpu_cost: 0.01\nparticipant_cpu_cost: 0.01\n"
                    "track_composite_cpu_cost: 0.01\ntrack_cpu_cost: 0.01");
  if (!svc.ok()) return -1;
  Jobs jobs(p, kind);
  int carried = 0;
  for (int k = 1; k <= maxJobs; k++) {
    bool passed = false, started = true;
    for (int attempt = 0; attempt <= o.retries && !passed && started; attempt++) {
      for (int i = 0; i < k && started; i++) {
        std::string why;
        started = jobs.Start(fmt::format("TV_cap_{}_{}_{}_{}", kind, k, attempt, i), &why);
        if (!started) std::printf("  capacity: job %d of %d did not start: %s\n", i + 1, k, why.c_str());
        std::this_thread::sleep_for(2s);
      }
      // Drops count once every job is past its start-up: what the node carries, not how it takes a
      // new job (admission's reservation hold is about that).
      const auto from = jobs.LastActive() + 5s;
      std::string use;
      if (started) {
        std::this_thread::sleep_until(from);
        const auto before = cpuTicks(o.cores, svc.pid());
        std::this_thread::sleep_until(from + std::chrono::seconds(o.run));
        use = coreUse(before, cpuTicks(o.cores, svc.pid()), o.cores.size());
      }
      int total = 0;
      const std::string detail = describe(jobs.StopAll(from), &total);
      std::printf("  capacity: %d job%s together%s: %d dropped frames in %d s (%s):%s\n", k, k == 1 ? "" : "s",
                  attempt > 0 ? " (again)" : "", total, o.run, use.c_str(), detail.c_str());
      std::fflush(stdout);
      passed = started && total == 0;
    }
    if (!passed) break;
    carried = k;
  }
  return carried;
}

// Phases 2 and 3: jobs started one at a time until the service refuses one.
struct Admitted {
  int jobs = 0;
  double cost = -1;
  int drops = 0;
  bool hitMax = false;
};

Admitted admission(const Peers& p, const Options& o, const std::string& kind, int maxJobs, bool learned) {
  std::string cost = fmt::format("max_cpu_utilization: {}", o.util);
  // The default web cost (4) is more than the node has: not even an idle node would take one, and
  // none could be learned from. The web cost is then the node's cores.
  if (kind == "web" && o.cores.size() < config::kDefaultWebCPUCost)
    cost += fmt::format("\nweb_cpu_cost: {}", o.cores.size());
  if (learned)
    cost += fmt::format("\nlearned:\n  enabled: true\n  jobs: {}\n  warmup: {}s", o.learnJobs, o.warmup);
  PinnedService svc(p, cost);
  Admitted a;
  if (!svc.ok()) return a;
  Jobs jobs(p, kind);
  const char* phase = learned ? "learned" : "static";
  if (learned) {
    for (int i = 0; i < o.learnJobs; i++) {
      std::string why;
      if (!jobs.Start(fmt::format("TV_learn_{}_{}", kind, i), &why)) {
        std::printf("  learned: learning job %d did not start: %s\n", i + 1, why.c_str());
        jobs.StopAll();
        return a;
      }
      std::this_thread::sleep_for(std::chrono::seconds(o.learnRun));
      jobs.StopAll();
      std::printf("  learned: after %d learning job%s the %s cost is %.3f\n", i + 1, i == 0 ? "" : "s", kind.c_str(),
                  svc.Cost(kind));
      std::fflush(stdout);
    }
  }
  if (learned) {
    // The peaks the monitor learned from, as it logged them.
    for (const auto& line : split(svc.Log(), '\n')) {
      const auto at = line.find("\"peak\":\"");
      if (line.find("learned cpu cost") == std::string::npos || at == std::string::npos) continue;
      std::printf("  learned: a job's peak past its start-up: %.3f cores\n", std::atof(line.c_str() + at + 8));
    }
  }
  a.cost = svc.Cost(kind);
  for (int i = 0; i < maxJobs; i++) {
    std::string why;
    if (!jobs.Start(fmt::format("TV_{}_{}_{}", phase, kind, i), &why)) {
      std::printf("  %s: job %d refused: %s\n", phase, i + 1, why.c_str());
      break;
    }
    a.jobs++;
    std::printf("  %s: job %d admitted (cost %.3f)\n", phase, i + 1, svc.Cost(kind));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::max(o.settle, 1)));
  }
  a.hitMax = a.jobs == maxJobs;
  const auto from = jobs.LastActive() + 5s;
  // The last job's settle time may already have run past `from`: the set records --run seconds more.
  const auto start = std::max(from, Clock::now());
  std::this_thread::sleep_until(start);
  const auto before = cpuTicks(o.cores, svc.pid());
  std::this_thread::sleep_until(start + std::chrono::seconds(o.run));
  const std::string use = coreUse(before, cpuTicks(o.cores, svc.pid()), o.cores.size());
  const std::string detail = describe(jobs.StopAll(from), &a.drops);
  std::printf("  %s: the %d admitted jobs dropped %d frames once all ran (%.0f s; %s):%s\n", phase, a.jobs, a.drops,
              std::chrono::duration<double>(Clock::now() - from).count(), use.c_str(), detail.c_str());
  return a;
}

std::string verdict(int admitted, int carried) {
  if (carried <= 0) return admitted > 0 ? "above (the node carries none)" : "ok";
  if (admitted > carried) return "above";
  return admitted >= 0.8 * carried ? "ok" : "below";
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: admission_bench [--kinds=track_composite,web] [--cores=A,B] [--max-jobs=TC,WEB] [--run=S]\n"
                 "                       [--settle=S] [--learn-jobs=N] [--learn-run=S] [--warmup=S] [--util=U] "
                 "[--retries=N] [--short]\n");
    return 2;
  }
  Options o = *parsed;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &mine)) allowed.push_back(c);
  if (o.cores.empty()) {
    if (allowed.size() < 4) {
      std::fprintf(stderr, "needs at least 4 cores: 2 for the node, the rest for the simulator and peers\n");
      return 1;
    }
    o.cores = {allowed[allowed.size() - 2], allowed.back()};
  }
  // Everything but the service runs beside the node's cores; threads started later inherit this.
  cpu_set_t others;
  CPU_ZERO(&others);
  for (int c : allowed)
    if (std::find(o.cores.begin(), o.cores.end(), c) == o.cores.end()) CPU_SET(c, &others);
  if (CPU_COUNT(&others) == 0 || sched_setaffinity(0, sizeof others, &others) != 0) {
    std::fprintf(stderr, "cannot keep this process off cores %s\n", join(o.cores).c_str());
    return 1;
  }

  tolvar::testing::RedisServer redis;
  tolvar::testing::TempDir tmp;
  tolvar::testing::PulseServer pulse;
  tolvar::testing::PageServer pages;
  if (!pulse.ok() || !pages.ok()) {
    std::fprintf(stderr, "PulseAudio or the page server did not start\n");
    return 1;
  }
  roomsim::SimConfig sim;
  sim.api_key = "density-key";
  sim.api_secret = "density-secret-for-the-simulated-room";
  sim.video_width = 1280;
  sim.video_height = 720;
  sim.video_fps = 30;
  sim.video_bitrate_kbps = 1500;
  auto room = roomsim::SimRoom::Start(sim);
  if (!room.ok()) {
    std::fprintf(stderr, "room simulator: %s\n", room.error().text().c_str());
    return 1;
  }
  if (!(*room)->Execute("add alice vp8,opus").starts_with("ok")) return 1;
  auto connected = cmdtest::ConnectBus(redis.address());
  if (!connected.ok()) {
    std::fprintf(stderr, "redis: %s\n", connected.error().text().c_str());
    return 1;
  }
  auto bus = *connected;
  {
    cmdtest::MediaServer media(bus, tmp.str());
    Peers p;
    p.redis = redis.address();
    p.tmp = tmp.str();
    p.wsURL = (*room)->URL();
    p.apiKey = sim.api_key;
    p.apiSecret = sim.api_secret;
    p.pageURL = pages.Url("tone.html");
    p.room = (*room)->Config().room;
    p.audioSID = (*room)->TrackSID("alice", "opus");
    p.videoSID = (*room)->TrackSID("alice", "vp8");
    p.cores = join(o.cores);
    p.bus = bus;
    p.media = &media;

    std::printf("node: cores %s (taskset); simulator and peers on the other %d cores\n", p.cores.c_str(),
                CPU_COUNT(&others));
    std::printf("settings: run %d s, settle %d s, learning %d jobs of %d s (warm-up %d s), max_cpu_utilization %.2f\n",
                o.run, o.settle, o.learnJobs, o.learnRun, o.warmup, o.util);
    std::fflush(stdout);
    struct Row {
      std::string kind;
      int carried;
      Admitted statik, learned;
      int maxJobs;
    };
    std::vector<Row> rows;
    for (const auto& kind : o.kinds) {
      const int maxJobs = kind == "web" ? o.maxWeb : o.maxTrackComposite;
      std::printf("%s (%s)\n", kind.c_str(),
                  kind == "web" ? "animated page with a tone -> H.264 720p30 + AAC MP4"
                                : "VP8 1280x720 30 fps 1.5 Mbit/s + Opus -> H.264 720p30 + AAC MP4");
      std::fflush(stdout);
      if (kind == "web" && o.cores.size() < config::kDefaultWebCPUCost)
        std::printf("  the default web_cpu_cost (%g) is above the node's %zu cores: no web job would be admitted; "
                    "web_cpu_cost %zu below\n",
                    config::kDefaultWebCPUCost, o.cores.size(), o.cores.size());
      Row r{kind, capacity(p, o, kind, maxJobs), {}, {}, maxJobs};
      r.statik = admission(p, o, kind, maxJobs, false);
      r.learned = admission(p, o, kind, maxJobs, true);
      rows.push_back(r);
    }

    std::printf("\n%-70s %s\n", "Admission: jobs admitted vs jobs the node carries with no dropped frame",
                "goal: admitted within 20 % of the measured capacity, never above it");
    for (const auto& r : rows) {
      auto cell = [&](const Admitted& a) {
        return fmt::format("{}{} (cost {:.2f}; {}{})", a.jobs, a.hitMax ? "+" : "", a.cost,
                           verdict(a.jobs, r.carried), a.drops > 0 ? fmt::format(", {} dropped", a.drops) : "");
      };
      std::printf("  %-16s cores %s: carries %d%s; admitted static %s, learned %s\n", r.kind.c_str(),
                  p.cores.c_str(), r.carried, r.carried == r.maxJobs ? "+" : "", cell(r.statik).c_str(),
                  cell(r.learned).c_str());
    }
  }
  bus->Close();
  return 0;
}
