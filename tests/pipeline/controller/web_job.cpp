/*
 * Runs web jobs against one audio server and one page server shared by the whole suite, and
 * inspects the files they write. A test builds a request, adds outputs, turns it into a
 * configuration and passes that with the options to the controller, whose updates are gathered
 * under a mutex. The probing helpers run ffprobe and ffmpeg and turn unusable output into values
 * that a test's checks can reject. After each test the tear-down checks that no helper process or
 * audio sink of the job is left.
 */
#include "web_job.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <regex>

#include "logging/logger.h"

namespace tolvar::pipeline::testing {

PulseServer* WebJobTest::pulse_ = nullptr;
PageServer* WebJobTest::pages_ = nullptr;

std::vector<std::string> Probe::codecs() const {
  std::vector<std::string> out;
  // A missing stream list gives an empty result. Entries keep ffprobe's order and read like
  // "audio:aac", so comparisons with a fixed list depend on that order.
  for (const auto& s : json.value("streams", nlohmann::json::array()))
    out.push_back(s.value("codec_type", "") + ":" + s.value("codec_name", ""));
  return out;
}

// The result points into this probe's own JSON, so it is valid only while the probe lives
// unchanged.
const nlohmann::json* Probe::stream(const std::string& type) const {
  for (const auto& s : json["streams"])
    if (s.value("codec_type", "") == type) return &s;
  return nullptr;
}

// ffprobe writes durations as strings, hence the conversion; an absent one counts as 0.
double Probe::duration() const { return std::stod(json["format"].value("duration", "0")); }

Probe ProbeFile(const std::string& path) {
  std::string out = RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_type,codec_name,width,height,avg_frame_rate,start_time,duration:format=duration,format_name,start_time",
                                "-of", "json", path});
  Probe p;
  // Parsing without exceptions marks bad output as discarded, and an empty object then takes its
  // place.
  p.json = nlohmann::json::parse(out, nullptr, false);
  if (p.json.is_discarded()) p.json = nlohmann::json::object();
  return p;
}

double MeanVolume(const std::string& path) {
  // The filter reports its result on stderr, so that is merged into the captured output.
  std::string out = RunCommand({"sh", "-c", "ffmpeg -nostats -i '" + path + "' -vn -af volumedetect -f null - 2>&1"});
  std::smatch m;
  // The pattern accepts only digits and dots, so "-inf" or a failed run falls through to -1000,
  // below any sensible threshold.
  if (std::regex_search(out, m, std::regex("mean_volume: (-?[0-9.]+) dB"))) return std::stod(m[1]);
  return -1000;
}

std::string FrameAt(const std::string& path, double seconds) {
  // One gray byte per pixel at 64 by 36 makes a full thumbnail 2304 bytes.
  return RunCommand({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", path, "-frames:v", "1", "-vf",
                     "scale=64:36,format=gray", "-f", "rawvideo", "-"});
}

double FrameDifference(const std::string& a, const std::string& b) {
  // A failed grab gives -1, which can't pass a "greater than" check as movement.
  if (a.size() != b.size() || a.empty()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

void WebJobTest::SetUpTestSuite() {
  if (getenv("TOLVAR_TEST_DEBUG")) logging::Configure(logging::ConsoleBackend(logging::Level::kDebug));
  // Both servers stay null here, and each test then skips itself in its set-up.
  if (!WebToolsAvailable()) return;
  pulse_ = new PulseServer();
  pages_ = new PageServer();
}

void WebJobTest::TearDownTestSuite() {
  delete pages_;
  delete pulse_;
  pages_ = nullptr;
  pulse_ = nullptr;
}

void WebJobTest::SetUp() {
  if (!WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
  ASSERT_TRUE(pulse_ && pulse_->ok());
  ASSERT_TRUE(pages_ && pages_->ok());
  static std::atomic<int> counter{0};
  // The process ID separates test executables and the counter separates tests within one, so the
  // tear-down can look for this job's sink by name.
  id_ = "TV_ctl_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

void WebJobTest::TearDown() {
  // Tear-down also runs after a skipped set-up, when there are no servers to ask.
  if (!pulse_ || !pages_) return;
  // Nothing of the job may outlive it: no helper process, no audio module.
  EXPECT_EQ(Descendants({pulse_->pid(), pages_->pid()}), std::vector<std::string>{});
  EXPECT_EQ(pulse_->Modules().find("sink_name=\"" + id_ + "\""), std::string::npos) << pulse_->Modules();
}

rpc::StartTolvarRequest WebJobTest::Request(const std::string& page, bool await_start) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id_);
  auto* web = req.mutable_web();
  web->set_url(pages_->Url(page));
  web->set_await_start_signal(await_start);
  return req;
}

void WebJobTest::AddFile(rpc::StartTolvarRequest& req, orvanta::EncodedFileType type, const std::string& name) {
  auto* f = req.mutable_web()->add_file_outputs();
  f->set_file_type(type);
  f->set_filepath(out_.str() + "/" + name);
}

std::shared_ptr<config::PipelineConfig> WebJobTest::Config(const rpc::StartTolvarRequest& req,
                                                           const config::ServiceConfig& service) {
  config::NamingEnv naming;
  naming.staging_dir = out_.str() + "/staging";
  auto conf = config::GetValidatedPipelineConfig(service, req, naming);
  EXPECT_TRUE(conf.ok()) << conf.error().text();
  if (!conf.ok()) return nullptr;
  auto shared = std::make_shared<config::PipelineConfig>(std::move(conf).value());
  // Temporary files go below the test's own directory, which also lets a test find the job's
  // browser by its profile path.
  shared->TmpDir = out_.str();
  return shared;
}

ControllerOptions WebJobTest::Options() {
  ControllerOptions o;
  o.handler_update = [this](const orvanta::TolvarInfo& info) {
    // The controller may report from another thread while a test polls the statuses, so both sides
    // take the lock. The callback holds `this`: the fixture must outlive the controller's reports.
    std::scoped_lock lock(mu_);
    updates_.push_back(info);
  };
  return o;
}

std::vector<orvanta::TolvarStatus> WebJobTest::Updates() {
  std::scoped_lock lock(mu_);
  std::vector<orvanta::TolvarStatus> out;
  for (const auto& u : updates_) out.push_back(u.status());
  return out;
}

}  // namespace tolvar::pipeline::testing
