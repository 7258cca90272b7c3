// Test helpers shared by every test: private temp dirs, free loopback ports, bounded waits, and real
// peers (redis-server, ...) started on free ports and stopped by pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "types/process.h"

namespace tolvar::testing {

// A private directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's range for connecting
// sockets and not handed out before by this process.
int FreePort();

// The factor by which every test deadline is stretched: TOLVAR_TEST_TIME_SCALE (a positive number,
// 1 when unset or unreadable). Slow or loaded machines set it; deadlines are already chosen so that
// a loaded 2-core machine passes at 1, and a passing wait returns as soon as its event happens.
double TimeScale();

// `d` stretched by TimeScale(). Use it for every deadline a test waits on for a peer, a page, a
// process or a thread; never for a duration the test itself measures.
std::chrono::milliseconds ScaledTimeout(std::chrono::milliseconds d);

// Polls `pred` every 20 ms until it holds or ScaledTimeout(timeout) passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs a command to completion and returns its standard output; exit status in *status when given.
std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr);

// A redis-server on a free loopback port in its own temp dir.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra_args = {});
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() { process_.Stop(); }
  bool Restart();

 private:
  bool start(int port);
  TempDir dir_;
  int port_ = 0;
  std::vector<std::string> extra_;
  ChildProcess process_;
};

}  // namespace tolvar::testing
