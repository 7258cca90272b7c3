// A private network of test hosts on one machine: the test process in a network namespace of its
// own holding a bridge (the hub, 10.200.0.1/24, where the test's peers listen), and each host a
// named network namespace linked to the bridge by a veth pair (10.200.0.11, .12, ...). Cutting a
// host's link is a real loss of its addresses; nothing ever leaves the machine. Needs root (or
// CAP_NET_ADMIN and CAP_SYS_ADMIN) and the ip tool; tests skip with the reason otherwise.
//
//   static const std::string kNoNet = tolvar::testing::EnterPrivateNetwork();  // before any thread
//   TestNetwork net;                       // the bridge
//   int h = net.AddHost();                 // a namespace on it
//   ChildProcess::Spawn({.argv = net.InHost(h, {"tolvar", ...})});
//   net.SetLink(h, false);                 // the host is cut off
#pragma once

#include <string>
#include <vector>

namespace tolvar::testing {

// Moves this process into a new network namespace with its loopback up. Call it before any thread
// starts (a static initializer does): a namespace change holds for the calling thread and the
// threads it starts later. Returns "" on success, else why the namespace could not be had.
std::string EnterPrivateNetwork();

class TestNetwork {
 public:
  // Creates the bridge in this process's namespace, which EnterPrivateNetwork must have made (the
  // bridge and addresses are then private to this process). Sweeps hosts left by earlier runs
  // whose process is gone.
  TestNetwork();
  // Deletes every host namespace; processes still inside keep theirs until they end.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The address of this process on the bridge: where peers for the hosts listen.
  std::string HubAddress() const { return "10.200.0.1"; }

  // Adds a host; returns its index (0, 1, ...), or -1 with error() set.
  int AddHost();
  std::string HostName(int host) const { return hosts_.at(static_cast<size_t>(host)); }
  std::string HostAddress(int host) const { return "10.200.0." + std::to_string(11 + host); }
  // `argv` run inside the host's namespace.
  std::vector<std::string> InHost(int host, const std::vector<std::string>& argv) const;
  // Brings the host's link to the bridge up or down (its bridge end, as a pulled cable).
  bool SetLink(int host, bool up);

 private:
  bool run(const std::vector<std::string>& argv);
  std::string prefix_;  // "tvnet<pid>h": host namespace names are the prefix and the index
  std::vector<std::string> hosts_;
  std::string error_;
};

}  // namespace tolvar::testing
