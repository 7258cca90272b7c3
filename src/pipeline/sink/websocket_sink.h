// The WebSocket output: every buffer reaching the WebSocket bin's app sink goes to the server as
// one binary message, a mute or unmute of a track as the text {"muted":true|false}. The client is
// our own small RFC 6455 implementation on a non-blocking socket (optionally TLS): every frame is
// written whole under `mu`, and the reader task alone reads, so pings are answered with the pong
// payload "pong" (a library that echoes the ping payload cannot do that) and a TLS session is
// never read and written at the same time. Bounds: the reader keeps at most one frame header and
// one control payload (a data frame of any announced length is skipped as it streams in), and a mute
// callback only queues its notice for the control task, so a room thread never waits on a slow
// server (a media write may hold `mu` for up to its 10 s write limit).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/output_config.h"
#include "gstreamer/callbacks.h"
#include "pipeline/builder/websocket_bin.h"
#include "pipeline/sink/sink.h"
#include "pipeline/source/track_events.h"

namespace tolvar::sink {

inline constexpr std::chrono::seconds kWebsocketPingPeriod{30};
// Mute notices queued while the server is slow; beyond this the oldest are dropped (the last state
// always goes out).
inline constexpr size_t kMaxPendingMuteNotices = 32;

struct WebsocketSinkOptions {
  std::chrono::milliseconds ping_period = kWebsocketPingPeriod;
  std::chrono::milliseconds connect_timeout{10000};
};

class WebsocketConn;

class WebsocketSink : public Sink, public std::enable_shared_from_this<WebsocketSink> {
 public:
  ~WebsocketSink() override;

  // The app sink callbacks for BuildWebsocketBin (they hold the sink weakly).
  builder::AppSinkCallbacks SinkCallbacks();

  Status Start() override;
  // One binary message; (bytes written, error). After Close the error is end-of-file.
  Result<size_t> Write(const void* data, size_t size);
  void OnTrackMuted(const std::string& trackID);
  void OnTrackUnmuted(const std::string& trackID, int64_t pts);
  Status Close() override;
  void Cleanup() override {}

  bool IsClosed() const { return closed_.load(); }

 private:
  WebsocketSink() = default;
  friend Result<std::shared_ptr<WebsocketSink>> NewWebsocketSink(const config::StreamConfig&, const std::string&,
                                                                 gstreamer::Callbacks*, source::TrackEvents*,
                                                                 WebsocketSinkOptions);
  void readLoop();
  void controlLoop();
  void queueMuteMessage(bool muted);

  WebsocketSinkOptions options_;
  gstreamer::Callbacks* callbacks_ = nullptr;
  // Every outgoing frame and the closing. Timed: a Close that cannot have it soon (a media write
  // stuck on a server that stopped reading) cuts the connection first, which ends that write.
  std::timed_mutex mu_;
  std::unique_ptr<WebsocketConn> conn_;
  std::atomic<bool> closed_{false};
  // Mute notices waiting for the control task, oldest first; wakes it for them and at closing.
  std::mutex controlMu_;
  std::condition_variable controlCv_;
  std::deque<bool> pendingMutes_;
  std::thread reader_;
  std::thread control_;  // keep-alive pings and mute notices
  std::atomic<bool> started_{false};
};

// Connects to the output's first URL with the header "Content-Type: <content type>" and subscribes
// to the mute events of the room source's `tracks` (when given); write failures go to `callbacks`
// (when given). A failed connection or refused upgrade is returned.
Result<std::shared_ptr<WebsocketSink>> NewWebsocketSink(const config::StreamConfig& conf,
                                                        const std::string& content_type,
                                                        gstreamer::Callbacks* callbacks,
                                                        source::TrackEvents* tracks,
                                                        WebsocketSinkOptions options = {});

}  // namespace tolvar::sink
