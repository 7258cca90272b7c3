/*
 * Runs the pieces the service tests share: a real service process under its own configuration, an
 * in-process media server that records what the service reports, and helpers that read command
 * output and /proc. Reports arrive over the message bus as events in a mutex-guarded history,
 * which the wait functions poll until a matching entry appears. The fixture connects the bus and
 * starts the recorder during set-up, so test bodies launch their service with a listener already
 * in place. Tear-down goes the other way, recorder first and bus second.
 */
#include "service_fixture.h"

#include <google/protobuf/util/json_util.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus/redis_connect.h"
#include "config/service_config.h"
#include "logging/logger.h"

namespace tolvar::cmdtest {

namespace fs = std::filesystem;

// Shared by the whole suite and left null when the web tools are missing, so `SetUp` checks for
// the tools before it looks at these.
PulseServer* ServiceTest::pulse_ = nullptr;
PageServer* ServiceTest::pages_ = nullptr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Looks exactly one directory below `root`. A root that cannot be opened yields no entries, hence
// false.
bool anyHandlerSocket(const std::string& root) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(root, ec))
    if (fs::exists(dir.path() / "handler_ipc.sock", ec)) return true;
  return false;
}

}  // namespace

MediaServer::MediaServer(std::shared_ptr<bus::MessageBus> bus, std::string tmpRoot) : tmpRoot_(std::move(tmpRoot)) {
  bus::IOInfoHandlers h;
  h.create_tolvar = [this](const bus::Context&, const orvanta::TolvarInfo& info) -> Result<google::protobuf::Empty> {
    // The disk is checked as the call arrives, before this handler answers, so the flag tells
    // whether a handler socket existed ahead of the registration's reply.
    Event e{"CreateTolvar", info, {}, anyHandlerSocket(tmpRoot_)};
    std::scoped_lock lock(mu_);
    events_.push_back(std::move(e));
    return google::protobuf::Empty();
  };
  h.update_tolvar = [this](const bus::Context&, const orvanta::TolvarInfo& info) -> Result<google::protobuf::Empty> {
    std::scoped_lock lock(mu_);
    // The empty check keeps "" meaning "refuse nothing"; without it an update carrying an empty id
    // would match. Refused updates go to their own list, so `WaitForStatus` does not see them.
    if (!refused_.empty() && info.tolvar_id() == refused_) {
      refusedEvents_.push_back(Event{"UpdateTolvar", info, {}, false});
      return Error("the media server is not taking updates", code::kUnavailable);
    }
    events_.push_back(Event{"UpdateTolvar", info, {}, false});
    return google::protobuf::Empty();
  };
  h.update_metrics = [this](const bus::Context&, const rpc::UpdateMetricsRequest& m) -> Result<google::protobuf::Empty> {
    std::scoped_lock lock(mu_);
    // The job record inside the metrics is copied to `info`, because `EventsOf` filters on that
    // field for every kind of event.
    events_.push_back(Event{"UpdateMetrics", m.info(), m, false});
    return google::protobuf::Empty();
  };
  auto s = bus::NewIOInfoServer(std::move(h), std::move(bus));
  EXPECT_TRUE(s.ok());
  if (s.ok()) server_ = *s;
}

MediaServer::~MediaServer() {
  // The handlers capture `this` and use the mutex and the event lists, so the server is closed
  // here, before those members are destroyed. It is null if creation failed.
  if (server_) server_->Close(true);
}

void MediaServer::RefuseUpdates(const std::string& tolvarID) {
  std::scoped_lock lock(mu_);
  refused_ = tolvarID;
}

std::vector<Event> MediaServer::RefusedEvents() {
  std::scoped_lock lock(mu_);
  return refusedEvents_;
}

std::vector<Event> MediaServer::Events() {
  // Callers get a copy taken under the lock and can walk it while new events keep arriving.
  std::scoped_lock lock(mu_);
  return events_;
}

std::vector<Event> MediaServer::EventsOf(const std::string& tolvarID) {
  std::vector<Event> out;
  for (auto& e : Events())
    if (e.info.tolvar_id() == tolvarID) out.push_back(e);
  return out;
}

std::optional<orvanta::TolvarInfo> MediaServer::WaitForStatus(const std::string& tolvarID,
                                                              orvanta::TolvarStatus status,
                                                              std::chrono::milliseconds timeout) {
  std::optional<orvanta::TolvarInfo> found;
  WaitUntil(
      [&] {
        // Each poll rescans the whole history, so a status that arrived before the call is found
        // too. With several matches the last one wins.
        for (auto& e : EventsOf(tolvarID))
          if (e.method == "UpdateTolvar" && e.info.status() == status) found = e.info;
        return found.has_value();
      },
      timeout);
  return found;
}

bool MediaServer::WaitForMetrics(const std::string& tolvarID, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        for (auto& e : EventsOf(tolvarID))
          if (e.method == "UpdateMetrics") return true;
        return false;
      },
      timeout);
}

ServiceProcess::ServiceProcess(const std::string& redisAddress, const std::string& clusterID,
                               const std::string& tmpRoot, const std::string& extraYAML, int healthPort,
                               const std::string& binary, const std::map<std::string, std::string>& extraEnv) {
  // Tests run side by side on small machines: with full utilization allowed, jobs are not killed
  // for the load the other tests make, and with small costs every job kind fits on two cores.
  // An empty address leaves the redis section to `extraYAML`.
  std::ofstream(dir_.str() + "/config.yaml") << (redisAddress.empty() ? "" : "redis:\n  address: " + redisAddress + "\n")
                                             << "cluster_id: " << clusterID
                                             << "\nhealth_port: " << healthPort << "\ntemplate_port: 0\nlogging:\n  level: debug\n"
                                             << "cpu_cost:\n  web_cpu_cost: 0.1\n  audio_web_cpu_cost: 0.1\n  room_composite_cpu_cost: 0.1\n"
                                             << "  audio_room_composite_cpu_cost: 0.1\n  participant_cpu_cost: 0.1\n"
                                             << "  track_composite_cpu_cost: 0.1\n  track_cpu_cost: 0.1\n"
                                             << "  max_cpu_utilization: 1\n"
                                             << extraYAML;
  // The temporary stream above has been destroyed by now, which flushed and closed the
  // configuration file before the child can read it.
  auto env = CurrentEnvironment();
  for (const char* name : {"TOLVAR_CONFIG_FILE", "TOLVAR_CONFIG_BODY", "TOLVAR_HANDLER_CONFIG",
                           "TOLVAR_HANDLER_REQUEST"})
    env.erase(name);
  env["TMPDIR"] = tmpRoot;
  // Applied last, so a test can override TMPDIR or put back one of the variables erased above.
  for (const auto& [name, value] : extraEnv) env[name] = value;
  SpawnOptions opts;
  opts.argv = {binary, "--config", dir_.str() + "/config.yaml"};
  opts.env = env;
  opts.stdout_path = dir_.str() + "/service.log";
  opts.stderr_path = dir_.str() + "/service.err";
  opts.die_with_parent = true;
  auto child = ChildProcess::Spawn(opts);
  EXPECT_TRUE(child.ok());
  if (child.ok()) child_ = std::move(child).value();
  // Readiness is read from the log text, which holds stdout only; stderr goes to service.err. A
  // timeout records a failure but the constructor still completes.
  EXPECT_TRUE(WaitUntil([&] { return Log().find("service ready") != std::string::npos; }, 15s)) << Log();
}

int ServiceProcess::Finish(std::chrono::milliseconds timeout) {
  auto st = child_.Wait(timeout);
  if (!st) {
    child_.Stop();
    return -1;
  }
  // The wait status packs more than the exit code: on Linux `exit(3)` arrives as 0x300 and is
  // unpacked to 3.
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  // Errors are swallowed, so a process that has gone gives zeros. When a process measures itself,
  // the descriptor open for listing its fd directory is counted as well.
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir + "/task", ec)) f.threads++;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir + "/fd", ec)) f.fds++;
  std::istringstream maps(ReadFile(dir + "/maps"));
  for (std::string line; std::getline(maps, line);) f.mappings++;
  std::istringstream status(ReadFile(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; `atol` then passes the blanks and stops at the unit,
    // so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
  }
  return f;
}

rpc::StartTolvarRequest ShortJob(const std::string& id, const std::string& outDir) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* tc = req.mutable_track_composite();
  tc->set_room_name("unreachable");
  tc->set_audio_track_id("TR_none");
  tc->add_file_outputs()->set_filepath(outDir + "/" + id + ".ogg");
  return req;
}

CtlResult Ctl(const std::string& redisAddress, std::vector<std::string> args) {
  std::vector<std::string> argv = {kTolvarctl, "--redis", redisAddress};
  argv.insert(argv.end(), args.begin(), args.end());
  CtlResult r;
  r.out = RunCommand(argv, &r.status);
  return r;
}

std::optional<orvanta::TolvarInfo> ParseInfo(const std::string& json) {
  orvanta::TolvarInfo info;
  // Default parse options reject unknown fields, so output with extra keys gives no record.
  if (!google::protobuf::util::JsonStringToMessage(json, &info).ok()) return std::nullopt;
  return info;
}

std::map<std::string, std::vector<std::string>> ParseList(const std::string& out) {
  std::map<std::string, std::vector<std::string>> nodes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Indexing creates the entry even when no ids follow: "S1: a b" gives S1 two jobs, while "S1:"
    // gives it an empty list. The end-to-end job test relies on that to see an idle server.
    auto& ids = nodes[line.substr(0, colon)];
    std::istringstream rest(line.substr(colon + 1));
    std::string id;
    while (rest >> id) ids.push_back(id);
  }
  return nodes;
}

std::string ProcFile(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<ProcInfo> ProcessesBelow(pid_t root) {
  std::map<pid_t, ProcInfo> procs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string line = ProcFile(pid, "stat");
    // The command name may itself contain spaces and parentheses, so it runs from the first '(' to
    // the last ')'. For "42 (a) b) S 7" the name is "a) b", and the text two characters past the
    // last ')' gives state S and parent 7.
    auto open = line.find('('), close = line.rfind(')');
    // A process that exits between the listing and this read gives an empty line and is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    ProcInfo p;
    rest >> state >> p.ppid;
    if (state == 'Z') continue;
    p.pid = pid;
    p.comm = line.substr(open + 1, close - open - 1);
    p.cmdline = ProcFile(pid, "cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    procs[pid] = p;
  }
  std::vector<ProcInfo> out;
  for (const auto& [pid, p] : procs) {
    pid_t up = p.ppid;
    // Climbs from the parent, so `root` itself is not reported. The snapshot is not atomic and a
    // reused pid could form a loop, which the limit of 64 steps ends.
    for (int depth = 0; up > 1 && depth < 64; ++depth) {
      if (up == root) {
        out.push_back(p);
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.ppid;
    }
  }
  return out;
}

double ProbeDuration(const std::string& path) {
  std::string out =
      RunCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  // `stod` throws on empty or non-numeric output such as "N/A", which becomes 0; the newline after
  // a number is ignored.
  try {
    return std::stod(out);
  } catch (...) {
    return 0;
  }
}

void ServiceTest::SetUpTestSuite() {
  if (!WebToolsAvailable()) return;
  pulse_ = new PulseServer();
  pages_ = new PageServer();
}

void ServiceTest::TearDownTestSuite() {
  delete pages_;
  delete pulse_;
  pages_ = nullptr;
  pulse_ = nullptr;
}

void ServiceTest::SetUp() {
  // Skipping returns from here with the members below still null, yet `TearDown` runs all the
  // same, hence its check of `bus_`.
  if (!WebToolsAvailable()) GTEST_SKIP() << "Xvfb, PulseAudio or Chromium missing";
  ASSERT_TRUE(pulse_ && pulse_->ok());
  ASSERT_TRUE(pages_ && pages_->ok());
  redis_ = std::make_unique<RedisServer>();
  tmp_ = std::make_unique<TempDir>();
  auto bus = ConnectBus(redis_->address());
  ASSERT_TRUE(bus.ok()) << bus.error().text();
  bus_ = *bus;
  // Built last because it needs the connected bus and the directory that tests also pass to their
  // services as TMPDIR.
  media_ = std::make_unique<MediaServer>(bus_, tmp_->str());
}

Result<std::shared_ptr<bus::MessageBus>> ConnectBus(const std::string& address) {
  config::RedisConfig rc;
  rc.address = address;
  // A failed connection returns its error from here, and `SetUp` prints it.
  TOLVAR_ASSIGN_OR_RETURN(auto client, bus::NewRedisClient(rc));
  return bus::MessageBus::New(client);
}

void ServiceTest::TearDown() {
  // The recorder's server closes while the bus is still open. The redis-server and temporary
  // directory outlive both, as they go with the fixture object.
  media_.reset();
  if (bus_) bus_->Close();
}

}  // namespace tolvar::cmdtest
