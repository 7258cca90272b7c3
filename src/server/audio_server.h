// The audio server that web and room-composite jobs play their pages' sound into. Unless the
// environment names one (PULSE_SERVER), the service runs its own private PulseAudio: a Unix socket
// in a directory of its own, no network module, restarted with back-off when it dies, stopped with
// the service. Handlers reach it through PULSE_SERVER, which Start sets in the service's environment
// before any handler is started. Unavailable() says why audio cannot be had right now, so such jobs
// are refused at the claim instead of failing after it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "types/errors.h"
#include "types/latch.h"
#include "types/process.h"

namespace tolvar::server {

class AudioServer {
 public:
  // `dir`: where a managed server keeps its socket, runtime files and log (created; at most ~90
  // bytes long so the socket path fits). A server named by PULSE_SERVER is used as it is.
  static Result<std::unique_ptr<AudioServer>> Start(const std::string& dir);
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Why audio cannot be had now, or nothing when the server answers.
  std::optional<std::string> Unavailable();
  bool managed() const { return managed_; }
  // The managed server's process id (0 when not running or not managed).
  pid_t pid() const;

 private:
  AudioServer(std::string dir, bool managed);
  Status spawn();
  bool answers() const;
  void supervise();

  const std::string dir_;
  const bool managed_;
  std::string socket_;
  mutable std::mutex mu_;
  ChildProcess child_;
  ChildProcess keeper_;  // the service's own client of the server
  bool running_ = false;
  Latch stopping_;
  std::thread supervisor_;
  // Given servers are asked at most once a second.
  std::chrono::steady_clock::time_point lastAsked_{};
  std::optional<std::string> lastAnswer_;
};

}  // namespace tolvar::server
