// The room-job fixture: simulator per test, requests, in-process controller runs, ffprobe helpers.
#include "room_job.h"

#include <unistd.h>

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "logging/logger.h"
#include "pipeline/source/sdk/sdk_source.h"

namespace tolvar::source::sdk::testing {

// Keys that ffprobe left out become empty strings, and a probe without streams gives an empty
// list, so a comparison with the expected codecs fails instead of throwing.
std::vector<std::string> Probe::codecs() const {
  std::vector<std::string> out;
  for (const auto& s : json.value("streams", nlohmann::json::array()))
    out.push_back(s.value("codec_type", "") + ":" + s.value("codec_name", ""));
  return out;
}

// ffprobe writes durations as JSON strings, hence the conversion. A file that could not be probed
// counts as 0 s long.
double Probe::duration() const {
  if (!json.contains("format")) return 0;
  return std::stod(json["format"].value("duration", "0"));
}

// The first stream of the type decides; 0 means there is none.
double Probe::streamDuration(const std::string& type) const {
  for (const auto& s : json.value("streams", nlohmann::json::array()))
    if (s.value("codec_type", "") == type) return std::stod(s.value("duration", "0"));
  return 0;
}

Probe ProbeFile(const std::string& path) {
  std::string out = tolvar::testing::RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_type,codec_name,duration:format=duration,format_name", "-of", "json",
                                path});
  Probe p;
  // With exceptions turned off, unparsable output comes back as a discarded value. It is replaced
  // by an empty object because value() throws on anything that is not an object.
  p.json = nlohmann::json::parse(out, nullptr, false);
  if (p.json.is_discarded()) p.json = nlohmann::json::object();
  return p;
}

std::vector<PacketInfo> ProbePackets(const std::string& path, const std::string& type) {
  std::string out = tolvar::testing::RunCommand({"ffprobe", "-v", "error", "-select_streams",
                                                 type == "audio" ? "a:0" : "v:0", "-show_entries",
                                                 "packet=pts_time,size", "-of", "csv=p=0", path});
  std::vector<PacketInfo> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    PacketInfo p;
    // A line such as "0.021000,341" becomes pts 0.021 and size 341; a line without both numbers is
    // skipped.
    if (std::sscanf(line.c_str(), "%lf,%d", &p.pts, &p.size) == 2) packets.push_back(p);
  }
  return packets;
}

bool Decodes(const std::string& path) {
  std::string out = tolvar::testing::RunCommand({"sh", "-c", "ffmpeg -v error -i '" + path + "' -f null - 2>&1; echo rc=$?"});
  return out.find("rc=0") != std::string::npos;
}

namespace {
// One gray byte per pixel, so a frame is 64 * 36 = 2304 bytes. Past the end of the picture the
// output is empty.
std::string frameAt(const std::string& path, double seconds) {
  return tolvar::testing::RunCommand({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", path, "-frames:v",
                                      "1", "-vf", "scale=64:36,format=gray", "-f", "rawvideo", "-"});
}
}  // namespace

double FrameDifference(const std::string& path, double a, double b) {
  std::string fa = frameAt(path, a), fb = frameAt(path, b);
  // A negative result cannot be mistaken for two equal frames, which give 0.
  if (fa.size() != fb.size() || fa.empty()) return -1;
  double sum = 0;
  // The bytes go through unsigned char first, since a signed char would turn a brightness of 200
  // into -56.
  for (size_t i = 0; i < fa.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(fa[i])) - static_cast<unsigned char>(fb[i]));
  return sum / static_cast<double>(fa.size());
}

void RoomJobTest::SetUp() {
  if (getenv("TOLVAR_TEST_DEBUG")) logging::Configure(logging::ConsoleBackend(logging::Level::kDebug));
  auto sim = roomsim::SimRoom::Start(simConfig_);
  ASSERT_TRUE(sim.ok()) << sim.error().text();
  sim_ = std::move(sim).value();
  static std::atomic<int> counter{0};
  id_ = "TV_room_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

void RoomJobTest::TearDown() { sim_.reset(); }

std::string RoomJobTest::Exec(const std::string& line) { return sim_->Execute(line); }

rpc::StartTolvarRequest RoomJobTest::Request() {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id_);
  // Tests ask the simulator about this job under the same "recorder-" identity.
  req.set_token(sim_->Token("recorder-" + id_));
  req.set_ws_url(sim_->URL());
  return req;
}

std::shared_ptr<config::PipelineConfig> RoomJobTest::Config(const rpc::StartTolvarRequest& req) {
  config::NamingEnv naming;
  naming.staging_dir = out_.str() + "/staging";
  auto conf = config::GetValidatedPipelineConfig(config::ServiceConfig{}, req, naming);
  EXPECT_TRUE(conf.ok()) << conf.error().text();
  if (!conf.ok()) return nullptr;
  auto shared = std::make_shared<config::PipelineConfig>(std::move(conf).value());
  shared->TmpDir = out_.str();
  return shared;
}

orvanta::TolvarInfo RoomJobTest::RunJob(const std::shared_ptr<config::PipelineConfig>& conf,
                                        std::optional<std::chrono::milliseconds> stop_after,
                                        std::function<void()> during) {
  auto ctx = tolvar::Context::Background();
  auto c = pipeline::Controller::New(ctx, conf, {});
  if (!c.ok()) {
    orvanta::TolvarInfo failed;
    failed.set_status(orvanta::TOLVAR_FAILED);
    failed.set_error(c.error().text());
    return failed;
  }
  auto controller = *c;
  {
    std::scoped_lock lock(controllerMu_);
    controller_ = controller;
  }
  if (runDelay_.count() > 0) std::this_thread::sleep_for(runDelay_);
  if (beforeRun_) beforeRun_();
  Latch done;
  std::thread helper([&] {
    if (during) during();
    if (!stop_after) return;
    // Stopped once the pipeline ran that much longer (from its start, or from the end of `during`),
    // not that long after the call: on a loaded machine the build and the first packets take a
    // while, and the file would come out short.
    const double stopAt =
        RunningSeconds().value_or(0) + std::chrono::duration<double>(*stop_after).count();
    tolvar::testing::WaitUntil(
        [&] {
          auto rt = RunningSeconds();
          return done.IsRaised() || (rt && *rt >= stopAt);
        },
        std::chrono::seconds(60));
    if (!done.IsRaised()) controller->SendEOS(ctx);
  });
  auto info = controller->Run(ctx);
  done.Raise();
  helper.join();
  {
    std::scoped_lock lock(controllerMu_);
    controller_.reset();
  }
  return info;
}

std::optional<double> RoomJobTest::RunningSeconds() {
  std::shared_ptr<pipeline::Controller> c;
  {
    // The copy keeps the controller alive during the query even if RunJob resets its own reference
    // meanwhile, and the lock is not held while GStreamer is asked.
    std::scoped_lock lock(controllerMu_);
    c = controller_;
  }
  auto p = c ? c->GetPipeline() : nullptr;
  GstElement* e = p ? p->GetPipeline() : nullptr;
  if (!e) return std::nullopt;
  GstClockTime rt = gst_element_get_current_running_time(e);
  // GStreamer gives an invalid time while the pipeline has no clock or base time yet.
  if (!GST_CLOCK_TIME_IS_VALID(rt)) return std::nullopt;
  return static_cast<double>(rt) / GST_SECOND;
}

bool RoomJobTest::WaitRunning(double seconds) {
  return tolvar::testing::WaitUntil(
      [&] {
        // No running time counts as not there yet, so the wait also covers the build of the
        // pipeline.
        auto rt = RunningSeconds();
        return rt && *rt >= seconds;
      },
      std::chrono::seconds(60));
}

std::vector<std::pair<double, double>> RoomJobTest::BlackIntervals(const std::string& path) {
  // blackdetect reports through ffmpeg's log on stderr, hence the redirect and the default log
  // level. Black shorter than 0.3 s is not reported.
  std::string out = tolvar::testing::RunCommand(
      {"sh", "-c", "ffmpeg -hide_banner -nostats -i '" + path +
                       "' -an -vf blackdetect=d=0.3:pix_th=0.05 -f null - 2>&1 | grep -o 'black_start:[0-9.]* "
                       "black_end:[0-9.]*'"});
  std::vector<std::pair<double, double>> intervals;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    double a = 0, b = 0;
    if (std::sscanf(line.c_str(), "black_start:%lf black_end:%lf", &a, &b) == 2) intervals.emplace_back(a, b);
  }
  return intervals;
}

}  // namespace tolvar::source::sdk::testing
