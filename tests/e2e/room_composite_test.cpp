// A room-composite job from request to finished file: the room simulator hosts two publishers, the
// template server serves the embedded layout page, and the controller runs the job in-process with
// real Xvfb, PulseAudio and Chromium. The simulator then ends the page's room session, and the job
// must end by itself; the MP4 must show both participants' moving tiles side by side and carry their
// tones. TOLVAR_TEST_DEBUG=1 shows the job's debug log; TOLVAR_E2E_KEEP=path keeps a copy of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/pipeline_config.h"
#include "logging/logger.h"
#include "pipeline/controller.h"
#include "pipeline/source/web_harness.h"
#include "server/templates_server.h"
#include "sim_room.h"
#include "templates/templates.h"

namespace tolvar::e2e {
namespace {

using namespace std::chrono_literals;
using namespace tolvar::testing;

// Status changes reported by the controller, with a wait for one of them.
class StatusLog {
 public:
  void Add(orvanta::TolvarStatus s) {
    std::scoped_lock lock(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // Marks the job's end; waiters return at once.
  void Finish() {
    std::scoped_lock lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Whether `s` was reported before the timeout or the job's end.
  bool WaitFor(orvanta::TolvarStatus s, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    auto seen = [&] { return std::find(seen_.begin(), seen_.end(), s) != seen_.end(); };
    cv_.wait_for(lock, timeout, [&] { return finished_ || seen(); });
    return seen();
  }
  std::vector<orvanta::TolvarStatus> All() {
    std::scoped_lock lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<orvanta::TolvarStatus> seen_;
  bool finished_ = false;
};

// Counts of pixels whose colour is clearly blue-ish or red-ish, as the two publishers' backgrounds.
struct Tint {
  int blue = 0, red = 0, total = 0;
};

constexpr int kThumbW = 64, kThumbH = 36;

// The frame at `seconds` as a small RGB thumbnail (empty when none decodes).
std::string ThumbAt(const std::string& path, double seconds) {
  std::string rgb = RunCommand({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", path, "-frames:v", "1",
                                "-vf", "scale=64:36", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
  return rgb.size() == static_cast<size_t>(kThumbW * kThumbH * 3) ? rgb : std::string();
}

// Tints of a thumbnail's left and right halves.
std::array<Tint, 2> Halves(const std::string& rgb) {
  std::array<Tint, 2> halves{};
  if (rgb.empty()) return halves;
  for (int y = 0; y < kThumbH; ++y) {
    for (int x = 0; x < kThumbW; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (y * kThumbW + x) * 3;
      const int r = p[0], g = p[1], b = p[2];
      Tint& t = halves[x < kThumbW / 2 ? 0 : 1];
      ++t.total;
      // Publisher backgrounds: 0x1f4e79 (blue) and 0x7a1f1f (red); the page itself is gray.
      if (b > 80 && b > r + 40) ++t.blue;
      if (r > 80 && r > b + 40 && r > g + 40) ++t.red;
    }
  }
  return halves;
}

// Mean absolute difference (0-255) of two thumbnails in their left and right halves.
std::array<double, 2> HalfChange(const std::string& a, const std::string& b) {
  std::array<double, 2> sum{};
  if (a.empty() || a.size() != b.size()) return sum;
  for (size_t i = 0; i < a.size(); ++i) {
    const int x = static_cast<int>(i / 3) % kThumbW;
    sum[x < kThumbW / 2 ? 0 : 1] += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
  }
  for (auto& v : sum) v /= static_cast<double>(a.size() / 2);
  return sum;
}

// Whether the simulator's stats of one client show `tracks` subscribed senders, of which `videos`
// have sent frames (only video senders count theirs).
bool Sending(const std::string& stats, size_t tracks, size_t videos) {
  auto j = nlohmann::json::parse(stats.substr(std::min(stats.find('{'), stats.size())), nullptr, false);
  if (!j.is_object() || !j.contains("senders")) return false;
  size_t subscribed = 0, sending = 0;
  for (const auto& s : j["senders"]) {
    if (!s.value("subscribed", false)) continue;
    ++subscribed;
    if (s.value("frames", 0) > 30) ++sending;
  }
  return subscribed >= tracks && sending >= videos;
}

double VolumeOf(const std::string& path, const std::string& which) {
  std::string out =
      RunCommand({"sh", "-c", "ffmpeg -nostats -i \"$0\" -vn -af volumedetect -f null - 2>&1", path});
  std::smatch m;
  if (std::regex_search(out, m, std::regex(which + "_volume: (-?[0-9.]+) dB"))) return std::stod(m[1]);
  return -1000;  // no audio or "-inf"
}

TEST(RoomCompositeTest, GridOfTwoPublishersEndsWithTheRoom) {
  if (!WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
  if (getenv("TOLVAR_TEST_DEBUG")) logging::Configure(logging::ConsoleBackend(logging::Level::kDebug));

  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());

  roomsim::SimConfig sim;
  sim.room = "e2e-room";
  sim.api_key = "e2e-key";
  sim.api_secret = "e2e-secret-for-the-simulated-room";
  auto started = roomsim::SimRoom::Start(sim);
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto room = std::move(started).value();
  ASSERT_EQ(room->Execute("add alice vp8,opus").rfind("ok", 0), 0u);
  ASSERT_EQ(room->Execute("add bob h264,opus").rfind("ok", 0), 0u);

  auto templates = server::TemplatesServer::Start(0, templates::Files());
  ASSERT_TRUE(templates.ok()) << templates.error().text();

  // The service's own road: the join token is made from the configured key and secret, and the
  // page address from the configured template base, the room's address and the layout.
  config::ServiceConfig service;
  service.api_key = sim.api_key;
  service.api_secret = sim.api_secret;
  service.ws_url = room->URL();
  service.template_base = "http://localhost:" + std::to_string((*templates)->port()) + "/";

  TempDir out;
  const std::string id = "TV_e2e_" + std::to_string(getpid());
  const std::string file = out.str() + "/grid.mp4";
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* rc = req.mutable_room_composite();
  rc->set_room_name(sim.room);
  rc->set_layout("grid");
  auto* f = rc->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(file);

  config::NamingEnv naming;
  naming.staging_dir = out.str() + "/staging";
  auto validated = config::GetValidatedPipelineConfig(service, req, naming);
  ASSERT_TRUE(validated.ok()) << validated.error().text();
  auto conf = std::make_shared<config::PipelineConfig>(std::move(validated).value());
  conf->TmpDir = out.str();

  StatusLog statuses;
  pipeline::ControllerOptions options;
  options.handler_update = [&](const orvanta::TolvarInfo& info) { statuses.Add(info.status()); };
  auto created = pipeline::Controller::New(tolvar::Context::Background(), conf, options);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto controller = *created;

  // After some seconds of recording the simulator sends the recorder away, as when the room
  // closes; the page then signals the end. A job that never becomes active is stopped instead.
  std::atomic<bool> closed{false}, forced{false};
  std::atomic<double> active_for{0};  // seconds from ACTIVE to the end of the room
  std::atomic<int> rejoins{0};
  std::mutex stats_mu;
  std::string stats;  // what the simulator sent to the page, for failure messages
  std::thread closer([&] {
    if (!statuses.WaitFor(orvanta::TOLVAR_ACTIVE, 90s)) {
      controller->SendEOS(tolvar::Context::Background());
      return;
    }
    const auto active_at = std::chrono::steady_clock::now();
    // The page's subscriptions come after the start signal; on a loaded machine they can take
    // seconds. Record until the simulator has been sending all four tracks to the page for a while.
    // The simulator can trickle its ICE candidates ahead of the offer they belong to; the page then
    // drops them and its connection never comes up (the senders stall). That race belongs to the
    // test rig, not to the job: a stalled page is told to rejoin, a bounded number of times.
    auto flowing = [&] { return Sending(room->Execute("stats " + id), 4, 2); };
    for (int attempt = 0; attempt < 3 && !WaitUntil(flowing, 20s); ++attempt) {
      ++rejoins;
      room->Execute("leave " + id + " reconnect");
    }
    std::this_thread::sleep_for(8s);
    active_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - active_at).count();
    {
      std::scoped_lock lock(stats_mu);
      stats = room->Execute("stats " + id);
    }
    closed = room->Execute("leave *").rfind("ok", 0) == 0;
    // Bounded: a job that ignores the end of the room is stopped so that the test fails cleanly.
    if (!statuses.WaitFor(orvanta::TOLVAR_ENDING, 60s)) {
      forced = true;
      controller->SendEOS(tolvar::Context::Background());
    }
  });
  auto info = controller->Run(tolvar::Context::Background());
  statuses.Finish();
  closer.join();

  ASSERT_TRUE(closed) << "the job never became active";
  EXPECT_FALSE(forced) << "the job went on after the room ended";
  EXPECT_EQ(statuses.All(), (std::vector<orvanta::TolvarStatus>{orvanta::TOLVAR_ACTIVE, orvanta::TOLVAR_ENDING}));
  {
    std::scoped_lock lock(stats_mu);
    RecordProperty("sent", stats);
    std::cout << "page rejoins: " << rejoins << "; simulator sent to the page: " << stats << std::endl;
  }
  EXPECT_EQ(info.status(), orvanta::TOLVAR_COMPLETE) << info.error();
  EXPECT_EQ(info.error(), "");
  ASSERT_EQ(info.file_results_size(), 1);
  EXPECT_EQ(info.file_results(0).location(), file);

  controller.reset();
  // Nothing of the job may outlive it: no Xvfb, no browser, no audio module.
  EXPECT_EQ(Descendants({pulse.pid()}), std::vector<std::string>{});
  EXPECT_EQ(pulse.Modules().find("sink_name=\"" + id + "\""), std::string::npos) << pulse.Modules();

  auto probe = nlohmann::json::parse(
      RunCommand({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration", "-of",
                  "json", file}),
      nullptr, false);
  ASSERT_FALSE(probe.is_discarded());
  std::vector<std::string> codecs;
  for (const auto& s : probe.value("streams", nlohmann::json::array()))
    codecs.push_back(s.value("codec_type", "") + ":" + s.value("codec_name", ""));
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ(codecs, (std::vector<std::string>{"audio:aac", "video:h264"})) << probe.dump();
  const double duration = std::stod(probe["format"].value("duration", "0"));
  // The time from ACTIVE to the end of the room, give or take start-up and the end's latency.
  EXPECT_GT(duration, 6.0);
  EXPECT_LT(duration, active_for + 10.0);
  if (const char* keep = getenv("TOLVAR_E2E_KEEP"))  // for a look at the recording
    std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);

  // Both tiles side by side: one half shows one publisher's background, the other half the other's.
  // Frames from the last seconds, while the simulator was known to be sending every track.
  const double at = std::max(0.0, duration - 4.0);
  const std::string mid = ThumbAt(file, at);
  ASSERT_FALSE(mid.empty()) << "no frame decoded";
  auto halves = Halves(mid);
  const auto& left = halves[0];
  const auto& right = halves[1];
  const bool blue_left = left.blue > left.total / 5 && right.red > right.total / 5;
  const bool red_left = left.red > left.total / 5 && right.blue > right.total / 5;
  EXPECT_TRUE(blue_left || red_left) << "left blue/red " << left.blue << "/" << left.red << " right blue/red "
                                     << right.blue << "/" << right.red << " of " << left.total;
  // And both pictures move (ball and frame counter) from one second to the next.
  auto change = HalfChange(mid, ThumbAt(file, at + 1));
  EXPECT_GT(change[0], 1.0);
  EXPECT_GT(change[1], 1.0);

  // The two 880 Hz tones reached the file through the page and the job's audio sink.
  EXPECT_GT(VolumeOf(file, "mean"), -40.0);
  EXPECT_GT(VolumeOf(file, "max"), -20.0);
}

}  // namespace
}  // namespace tolvar::e2e
