/*
 * Brings up a whole service for a test and gives it jobs. StartService starts the room simulator
 * and the S3 emulator first, because their addresses go into the configuration, then builds the
 * server and runs it on a second thread. Request builders read the running room, Start and Stop
 * travel over the bus as a real client's calls would, and Scrape and MetricsOf observe the
 * outcome. TearDown ends the server before the peers its jobs use.
 */
#include "service_jobs.h"

#include <cstdlib>

#include <fmt/format.h>

#include "bus/io_client.h"
#include "cgroup_fixture.h"

namespace tolvar::stats::testing {

using tolvar::testing::WaitUntil;

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A failed ASSERT returns from this function only, so the calling test must check HasFatalFailure
// before it uses server_ or room_.
void ServiceJobs::StartService(const std::string& cpuCost, double cgroupCores) {
  // Handlers put their sockets and staging files under the test's directory.
  setenv("TMPDIR", tmp_->str().c_str(), 1);
  roomsim::SimConfig sim;
  sim.api_key = "jobs-key";
  sim.api_secret = "jobs-secret-for-the-simulated-room";
  auto started = roomsim::SimRoom::Start(sim);
  ASSERT_TRUE(started.ok()) << started.error().text();
  room_ = std::move(started).value();
  ASSERT_TRUE(room_->Execute("add alice vp8,opus").starts_with("ok"));
  s3_ = tolvar::testing::StartS3Peer();
  ASSERT_GT(s3_->port(), 0);

  // Two spaces nest every line under cpu_cost: "a: 1\nb: 2" becomes "  a: 1\n  b: 2\n". Deeper
  // indentation in the input is kept, and a trailing newline adds no blank line.
  std::string indented;
  for (size_t at = 0; at < cpuCost.size();) {
    size_t nl = cpuCost.find('\n', at);
    if (nl == std::string::npos) nl = cpuCost.size();
    indented += "  " + cpuCost.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  // The metrics port was free when chosen; another process may take it before the server binds it,
  // so a bind failure picks another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is part of the configuration, and the server takes ownership of the IO client, so
    // each attempt builds both anew.
    metricsPort_ = tolvar::testing::FreePort();
    auto conf = config::NewServiceConfig(fmt::format(
        "redis:\n  address: {}\ncluster_id: jobs\ntemplate_port: 0\nprometheus_port: {}\n"
        "api_key: {}\napi_secret: {}\nws_url: {}\n"
        "{}cpu_cost:\n{}",
        redis_->address(), metricsPort_, sim.api_key, sim.api_secret, room_->URL(),
        tolvar::testing::S3EmulatorYaml(s3_->port()), indented));
    ASSERT_TRUE(conf.ok()) << conf.error().text();
    conf_ = std::move(conf).value();

    auto io = bus::IOClient::New(bus_);
    ASSERT_TRUE(io.ok()) << io.error().text();
    server::ServerOptions opts;
    opts.handler_executable = cmdtest::kTolvar;
    if (cgroupCores > 0) {
      const auto cgroup = tmp_->path() / "cgroup";
      // Quota and period as in cgroup v2's cpu.max: 0.25 cores gives "25000 100000".
      tolvar::testing::MakeCgroupV2(cgroup, fmt::format("{} 100000\n", static_cast<int>(cgroupCores * 100000)));
      opts.monitor_options.cpu.cgroup_root = cgroup.string();
    }
    auto server = server::NewServer(conf_, bus_, std::move(io).value(), std::move(opts));
    // Only a taken port is retried, and only on the first four attempts; any other error, or a
    // fifth failure, reaches the assert below.
    if (!server.ok() && attempt < 4 && server.error().text().find("already in use") != std::string::npos) continue;
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
    break;
  }
  run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  // Run registers the start topic; a start sent before that finds no server.
  ASSERT_TRUE(WaitUntil([&] { return tolvar::testing::RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                                  fmt::format("http://127.0.0.1:{}/metrics", metricsPort_)}) == "200"; },
                        10s));
  // The 200 shows that the metrics endpoint answers, not that the topic is registered; the pause
  // leaves Run time for that.
  std::this_thread::sleep_for(300ms);
}

// Also runs when StartService stopped early or was never called, hence the null check. Run uses
// server_ on its own thread, so it is told to shut down and waited for before the server is
// destroyed.
void ServiceJobs::TearDown() {
  if (server_) {
    server_->Shutdown(true);
    if (run_.valid()) run_.wait_for(30s);
    server_.reset();
  }
  room_.reset();
  s3_.reset();
  cmdtest::ServiceTest::TearDown();
  unsetenv("TMPDIR");
}

// Needs a started room: the track ID is looked up in the simulator at each call. The job id in the
// output paths keeps concurrent jobs' files apart.
rpc::StartTolvarRequest ServiceJobs::TrackComposite(const std::string& id, bool segments) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* tc = req.mutable_track_composite();
  tc->set_room_name(room_->Config().room);
  tc->set_audio_track_id(room_->TrackSID("alice", "opus"));
  if (segments) {
    auto* s = tc->add_segment_outputs();
    s->set_filename_prefix(id + "/seg");
    s->set_playlist_name("index.m3u8");
    s->set_segment_duration(1);
  } else {
    tc->add_file_outputs()->set_filepath("out/" + id + ".ogg");
  }
  return req;
}

rpc::StartTolvarRequest ServiceJobs::Web(const std::string& id, const std::string& url) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* web = req.mutable_web();
  web->set_url(url);
  auto* f = web->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath("out/" + id + ".mp4");
  return req;
}

// An error means no client or a refused or failed call; an ok result can still carry a FAILED
// status, so callers check both.
Result<orvanta::TolvarInfo> ServiceJobs::Start(const rpc::StartTolvarRequest& req) {
  auto client = bus::TolvarInternalClient::New(bus_);
  if (!client.ok()) return client.error();
  return (*client)->StartTolvar(bus::Context::WithTimeout(30s), conf_.cluster_id, req);
}

// Addressed by job id to the handler running that job, not to the server.
Result<orvanta::TolvarInfo> ServiceJobs::Stop(const std::string& id) {
  auto client = bus::TolvarHandlerClient::New(bus_);
  if (!client.ok()) return client.error();
  orvanta::StopTolvarRequest req;
  req.set_tolvar_id(id);
  return (*client)->StopTolvar(bus::Context::WithTimeout(30s), id, req);
}

// Each call is a real scrape and so uses up an ended job's final metrics; keep the text if several
// checks need it.
std::string ServiceJobs::Scrape() {
  return tolvar::testing::RunCommand({"curl", "-s", fmt::format("http://127.0.0.1:{}/metrics", metricsPort_)});
}

std::optional<rpc::UpdateMetricsRequest> ServiceJobs::MetricsOf(const std::string& id,
                                                                 std::chrono::milliseconds timeout) {
  std::optional<rpc::UpdateMetricsRequest> found;
  WaitUntil(
      [&] {
        // No early exit, so the latest UpdateMetrics wins if there are several; on timeout the
        // result stays empty.
        for (auto& e : media_->EventsOf(id))
          if (e.method == "UpdateMetrics") found = e.metrics;
        return found.has_value();
      },
      timeout);
  return found;
}

}  // namespace tolvar::stats::testing
