// The WebSocket sink against servers that misbehave (Node "ws" serving the upgrade, then writing raw
// bytes or no longer reading): a frame announcing a huge length does not grow the reader's memory,
// and a server that stopped reading does not hold a room thread's mute callback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/sink/websocket_sink.h"
#include "support/support.h"
#include "types/latch.h"
#include "types/process.h"

namespace tolvar::sink {
namespace {

using namespace std::chrono_literals;

// argv: ws module, port, event log, mode ("flood": one binary frame of argv[6] bytes written raw,
// then a ping; "stall": stop reading the connection).
constexpr char kServerScript[] = R"JS(
const { WebSocketServer } = require(process.argv[2]);
const fs = require('fs');
const out = fs.openSync(process.argv[4], 'a');
const log = (o) => fs.writeSync(out, JSON.stringify(o) + '\n');
const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[3]) });
wss.on('listening', () => log({ event: 'listening' }));
wss.on('connection', (ws) => {
  log({ event: 'open' });
  ws.on('pong', (d) => log({ event: 'pong', payload: d.toString() }));
  ws.on('message', (data, isBinary) => { if (!isBinary) log({ event: 'text', text: data.toString() }); });
  const sock = ws._socket;
  if (process.argv[5] === 'stall') { sock.pause(); log({ event: 'stalled' }); return; }
  const total = Number(process.argv[6]);
  const head = Buffer.alloc(10);
  head[0] = 0x82; head[1] = 127; head.writeBigUInt64BE(BigInt(total), 2);
  sock.write(head);
  const chunk = Buffer.alloc(1 << 20, 0x61);
  let sent = 0;
  const pump = () => {
    while (sent < total) {
      const n = Math.min(chunk.length, total - sent);
      sent += n;
      if (!sock.write(n === chunk.length ? chunk : chunk.subarray(0, n))) { sock.once('drain', pump); return; }
    }
    log({ event: 'flooded', bytes: sent });
    ws.ping(Buffer.from('after'));
  };
  pump();
});
)JS";

class RawServer {
 public:
  RawServer(const std::string& mode, int64_t bytes = 0) {
    port_ = testing::FreePort();
    std::ofstream(dir_.path() / "server.js") << kServerScript;
    SpawnOptions opts;
    opts.argv = {"node", (dir_.path() / "server.js").string(),
                 std::string(TOLVAR_SOURCE_DIR) + "/tools/peers/node_modules/ws", std::to_string(port_), logPath(),
                 mode, std::to_string(bytes)};
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    EXPECT_TRUE(child.ok());
    if (child.ok()) process_ = std::move(child).value();
    EXPECT_TRUE(testing::WaitUntil([&] { return Has("listening"); }, 15s));
  }
  std::string Url() const { return fmt::format("ws://127.0.0.1:{}/audio", port_); }
  std::string logPath() const { return (dir_.path() / "events.log").string(); }
  bool Has(const std::string& kind) const { return !Events(kind).empty(); }
  std::vector<nlohmann::json> Events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == kind) out.push_back(j);
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

// Peak resident size of this process in KiB.
int64_t PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

Result<std::shared_ptr<WebsocketSink>> Connect(const RawServer& server, source::TrackEvents* tracks) {
  config::StreamConfig ws;
  ws.OutputType = types::kMimeTypeRawAudio;
  ws.Urls = {server.Url()};
  return NewWebsocketSink(ws, types::kMimeTypeRawAudio, nullptr, tracks);
}

TEST(WebsocketBounds, HugeAnnouncedFrameIsSkippedNotBuffered) {
  constexpr int64_t kFrame = 160LL << 20;  // announced and sent in full
  RawServer server("flood", kFrame);
  source::TrackEvents tracks;
  auto sink = Connect(server, &tracks);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  const int64_t before = PeakRSSKiB();
  ASSERT_TRUE((*sink)->Start().ok());
  // The ping after the frame is answered only once the reader went through the whole payload.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Has("pong"); }, 120s));
  EXPECT_EQ(server.Events("pong").front()["payload"], "pong");
  const int64_t grown = PeakRSSKiB() - before;
  EXPECT_LT(grown, 32 << 10) << "the reader held " << grown << " KiB of a frame it discards";
  EXPECT_TRUE((*sink)->Close().ok());
}

TEST(WebsocketBounds, StalledServerDoesNotHoldMuteCallbacks) {
  RawServer server("stall");
  source::TrackEvents tracks;
  auto made = Connect(server, &tracks);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto sink = *made;
  ASSERT_TRUE(sink->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Has("stalled"); }, 15s));

  // A media write far larger than the socket buffers: it waits for the server (up to its 10 s
  // write limit) while holding the frame lock.
  std::atomic<bool> writing{false}, written{false};
  std::thread media([&] {
    std::vector<char> big(64 << 20, 'x');
    writing = true;
    (void)sink->Write(big.data(), big.size());
    written = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return writing.load(); }, 10s));
  // A room thread reports a mute meanwhile: the callback returns while the write still waits.
  Latch muted;
  std::atomic<bool> writtenWhenMuted{true};
  std::thread room([&] {
    tracks.OnTrackMuted("TR_audio");
    writtenWhenMuted = written.load();
    muted.Raise();
  });
  ASSERT_TRUE(muted.WaitFor(60s));
  room.join();
  EXPECT_FALSE(writtenWhenMuted.load()) << "the mute callback waited for the stuck media write";
  // Closing cuts the stuck write instead of waiting out its limit.
  (void)sink->Close();
  media.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace tolvar::sink
