/*
 * Builds a small network out of Linux namespaces by running the ip tool. EnterPrivateNetwork must
 * come first, since the bridge and the hub ends of the links are created in whatever namespace the
 * process is in. TestNetwork then makes the bridge, and AddHost ties a named namespace to it by a
 * veth pair. Steps run in order and stop at the first failure, whose text is kept in error_.
 */
#include "support/test_network.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/support.h"
#include "types/process.h"

namespace tolvar::testing {

namespace {

// Runs a command; "" when it exited 0, else its error output (or why it did not run).
std::string runQuiet(const std::vector<std::string>& argv) {
  TempDir dir;
  const std::string err = (dir.path() / "err").string();
  SpawnOptions opts;
  opts.argv = argv;
  opts.stdout_path = "/dev/null";
  opts.stderr_path = err;
  auto child = ChildProcess::Spawn(opts);
  if (!child.ok()) return argv.front() + ": " + child.error().text();
  int st = child->Wait().value_or(-1);
  // Only a normal exit with 0 counts as success; death by a signal is reported as a failure.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  // The command leads the message, as in "ip link set lo up: failed" when it printed no error.
  return joined + ": " + (text.str().empty() ? "failed" : text.str());
}

constexpr const char* kBridge = "tvbr0";
constexpr const char* kNamePrefix = "tvnet";

// Host namespaces of earlier runs whose test process is gone (killed before its clean-up ran).
void sweepStale() {
  std::error_code ec;
  // With the error_code a missing /run/netns yields an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    // atol stops at the first non-digit: "tvnet1234h0" gives 1234.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kNamePrefix)));
    // Signal 0 only asks whether the process exists. Other errors, such as EPERM, mean it does, so
    // its namespace stays. The pid <= 0 test comes first because kill() treats such values as
    // process groups.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) runQuiet({"ip", "netns", "del", name});
  }
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (FindOnPath("ip").empty()) return "the ip tool (iproute2) is missing";
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("cannot create a network namespace (needs CAP_SYS_ADMIN/CAP_NET_ADMIN): ") +
           std::strerror(errno);
  // A new network namespace starts with its loopback down, and the peers' local connections need
  // it.
  if (auto err = runQuiet({"ip", "link", "set", "lo", "up"}); !err.empty()) return err;
  return "";
}

TestNetwork::TestNetwork() : prefix_(std::string(kNamePrefix) + std::to_string(getpid()) + "h") {
  sweepStale();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", kBridge, "type", "bridge"},
           {"ip", "addr", "add", HubAddress() + "/24", "dev", kBridge},
           {"ip", "link", "set", kBridge, "up"}}) {
    error_ = runQuiet(argv);
    if (!error_.empty()) return;
  }
}

TestNetwork::~TestNetwork() {
  // Deleting a namespace that nothing uses any more destroys its eth0, and the hub end of the veth
  // pair goes with it.
  for (const auto& name : hosts_) runQuiet({"ip", "netns", "del", name});
  runQuiet({"ip", "link", "del", kBridge});
}

int TestNetwork::AddHost() {
  const int host = static_cast<int>(hosts_.size());
  const std::string name = prefix_ + std::to_string(host);
  // The pid is not needed here: the interface lives in this process's own namespace, whereas
  // namespace names are visible machine-wide.
  const std::string hub_end = "tvh" + std::to_string(host);
  error_ = runQuiet({"ip", "netns", "add", name});
  if (!error_.empty()) return -1;
  // Recorded before the links are made, so the destructor also removes a half-built host. Its
  // index stays used: if host 1 fails here, the next call builds host 2.
  hosts_.push_back(name);
  // The peer end is created straight inside the namespace, so each host can call it eth0. Host 0
  // gets 10.200.0.11.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", hub_end, "type", "veth", "peer", "name", "eth0", "netns", name},
           {"ip", "link", "set", hub_end, "master", kBridge},
           {"ip", "link", "set", hub_end, "up"},
           {"ip", "-n", name, "link", "set", "lo", "up"},
           {"ip", "-n", name, "addr", "add", HostAddress(host) + "/24", "dev", "eth0"},
           {"ip", "-n", name, "link", "set", "eth0", "up"}}) {
    error_ = runQuiet(argv);
    if (!error_.empty()) return -1;
  }
  return host;
}

std::vector<std::string> TestNetwork::InHost(int host, const std::vector<std::string>& argv) const {
  // HostName throws std::out_of_range for an index AddHost never recorded.
  std::vector<std::string> out = {"ip", "netns", "exec", HostName(host)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool TestNetwork::SetLink(int host, bool up) {
  // Only the hub end changes, so the host keeps its address on eth0 and needs no new set-up when
  // the link returns.
  return run({"ip", "link", "set", "tvh" + std::to_string(host), up ? "up" : "down"});
}

bool TestNetwork::run(const std::vector<std::string>& argv) {
  auto err = runQuiet(argv);
  // Success leaves an earlier error_ in place, so after a failed SetLink ok() stays false until
  // AddHost next resets it.
  if (!err.empty()) error_ = err;
  return err.empty();
}

}  // namespace tolvar::testing
