/*
 * Starts a private audio server and a local page server for tests, and searches /proc for
 * processes left below the test process. Both constructors spawn a child whose output goes to a
 * temporary directory, then poll for up to ten seconds until it answers. Failure shows only
 * through ok(), so callers check that first. The page server's output file carries both the port
 * that Url() needs and the lines that HangRequests() counts. The audio server's address lives in
 * this process's environment, so only one such server can be current at a time.
 */
#include "pipeline/source/web_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tolvar::testing {

namespace fs = std::filesystem;

PulseServer::PulseServer() {
  fs::create_directories(dir_.path() / "run");
  fs::create_directories(dir_.path() / "home");
  const std::string socket = (dir_.path() / "native").string();
  // HOME and XDG_RUNTIME_DIR point into the temporary directory, which keeps the server away from
  // the user's own PulseAudio files.
  auto env = CurrentEnvironment();
  env["XDG_RUNTIME_DIR"] = (dir_.path() / "run").string();
  env["HOME"] = (dir_.path() / "home").string();
  SpawnOptions opts;
  opts.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "--use-pid-file=no", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
               "--log-target=stderr", "--log-level=error"};
  opts.env = env;
  opts.own_group = true;
  opts.die_with_parent = true;
  opts.stdout_path = "/dev/null";
  opts.stderr_path = (dir_.path() / "pulse.log").string();
  auto p = ChildProcess::Spawn(opts);
  if (!p.ok()) return;
  process_ = std::move(p).value();
  // Must precede the wait: pactl finds the server through this variable.
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  ok_ = WaitUntil(
      [] {
        int status = -1;
        RunCommand({"pactl", "info"}, &status);
        return status == 0;
      },
      std::chrono::seconds(10));
}

PulseServer::~PulseServer() {
  process_.Stop();
  unsetenv("PULSE_SERVER");
}

std::string PulseServer::Modules() const { return RunCommand({"pactl", "list", "short", "modules"}); }

PageServer::PageServer() {
  const std::string script = std::string(TOLVAR_SOURCE_DIR) + "/tests/pipeline/source/pages/server.py";
  const std::string port_file = (dir_.path() / "port").string();
  SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", "-u", script};
  opts.stdout_path = port_file;
  opts.stderr_path = "/dev/null";
  opts.own_group = true;
  opts.die_with_parent = true;
  auto p = ChildProcess::Spawn(opts);
  if (!p.ok()) return;
  process_ = std::move(p).value();
  WaitUntil(
      [&] {
        std::ifstream in(port_file);
        int port = 0;
        if (in >> port && port > 0) port_ = port;
        return port_ > 0;
      },
      std::chrono::seconds(10));
}

int PageServer::HangRequests() const {
  std::ifstream in(dir_.path() / "port");  // its output: the port, then one line per held request
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line == "hang") ++n;
  return n;
}

std::string PageServer::Url(const std::string& page) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + page;
}

std::vector<std::string> Descendants(const std::set<pid_t>& except) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (ppid, comm)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The name may itself hold spaces and parentheses, so it ends at the last ')'. From "12 (a b)
    // c) S 7" come the name "a b) c", state S and parent 7.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    procs[std::stoi(name)] = {ppid, line.substr(open + 1, close - open - 1)};
  }
  const pid_t self = getpid();
  std::vector<std::string> out;
  for (const auto& [pid, info] : procs) {
    pid_t p = info.first;
    bool excluded = except.count(pid) > 0, below = false;
    // Climbs from parent to parent until it meets this process, and an excluded pid met on the way
    // rules the entry out. The /proc scan is not an atomic snapshot, so the depth limit guarantees
    // an end even if reused pids form a loop.
    for (int depth = 0; p > 1 && depth < 64; ++depth) {
      if (except.count(p)) excluded = true;
      if (p == self) {
        below = true;
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.first;
    }
    if (below && !excluded) out.push_back(std::to_string(pid) + " " + info.second);
  }
  return out;
}

bool WebToolsAvailable() {
  for (const char* tool : {"Xvfb", "pulseaudio", "pactl"})
    if (FindOnPath(tool).empty()) return false;
  return !FindOnPath("chromium").empty() || !FindOnPath("google-chrome").empty() ||
         !FindOnPath("chromium-browser").empty();
}

}  // namespace tolvar::testing
