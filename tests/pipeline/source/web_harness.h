// Real peers for web-job tests: a private PulseAudio server (its address exported as PULSE_SERVER
// for this process and every child), a loopback HTTP server for the test pages, and checks that a
// job left no helper process and no PulseAudio module behind.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "types/process.h"

namespace tolvar::testing {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  bool ok() const { return ok_; }
  pid_t pid() const { return process_.pid(); }
  // Lines of "pactl list short modules".
  std::string Modules() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  bool ok_ = false;
};

class PageServer {
 public:
  PageServer();
  bool ok() const { return port_ > 0; }
  pid_t pid() const { return process_.pid(); }
  std::string Url(const std::string& page) const;
  // Requests to /hang the server holds unanswered since it started (a page that waits for its load).
  int HangRequests() const;

 private:
  ChildProcess process_;
  TempDir dir_;
  int port_ = 0;
};

// Processes below this one, excluding `except` and their descendants: "pid comm" entries.
std::vector<std::string> Descendants(const std::set<pid_t>& except);

// Whether the browser, Xvfb and the audio tools needed by web jobs are installed.
bool WebToolsAvailable();

}  // namespace tolvar::testing
