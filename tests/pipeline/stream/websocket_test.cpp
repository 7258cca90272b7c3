// The WebSocket output against a real server (Node "ws" in the test's temp dir, logging every
// event as a JSON line): raw audio from a real pipeline arrives as binary messages with the
// handshake's Content-Type, mutes and unmutes as {"muted":...} texts, server pings are answered
// with "pong", keep-alive pings carry "ping", and after closing writes end the app sink's stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"
#include "pipeline/builder/websocket_bin.h"
#include "pipeline/sink/websocket_sink.h"
#include "types/process.h"

// Runs the WebSocket sink against a Node child process and judges it by what that process logged.
// The script appends one JSON line per event and WsServer re-reads the file on each query, so the
// tests poll with WaitUntil instead of synchronising with the server. The two pipeline tests share
// an order: create the sink, which already connects, take its callbacks for the sink bin, link,
// build the runner, replace the error handler, then start the sink and last the runner. The
// certificate and refusal tests call the sink directly, with no pipeline.
extern char** environ;

namespace tolvar::sink {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::PipelineRunner;
using tolvar::testing::WaitUntil;

// Arguments from process.argv[2] on are the ws module's path, the port, the log file and the mode.
// Mode "once" exits after the first close; "drop" terminates each connection after 1.5 s without a
// closing handshake. Log writes are synchronous, so the close event is in the file before
// process.exit runs.
constexpr char kServerScript[] = R"JS(
const { WebSocketServer } = require(process.argv[2]);
const fs = require('fs');
const out = fs.openSync(process.argv[4], 'a');
const log = (o) => fs.writeSync(out, JSON.stringify(o) + '\n');
let wss;
if (process.env.WS_CERT) {
  const server = require('https').createServer({ cert: fs.readFileSync(process.env.WS_CERT), key: fs.readFileSync(process.env.WS_KEY) });
  wss = new WebSocketServer({ server });
  server.listen(Number(process.argv[3]), '127.0.0.1', () => log({ event: 'listening' }));
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[3]) });
  wss.on('listening', () => log({ event: 'listening' }));
}
wss.on('connection', (ws, req) => {
  log({ event: 'open', contentType: req.headers['content-type'] || '' });
  ws.ping(Buffer.from('abc'));
  ws.on('message', (data, isBinary) => {
    if (isBinary) log({ event: 'binary', size: data.length });
    else log({ event: 'text', text: data.toString() });
  });
  ws.on('ping', (d) => log({ event: 'ping', payload: d.toString() }));
  ws.on('pong', (d) => log({ event: 'pong', payload: d.toString() }));
  ws.on('close', (code) => { log({ event: 'close', code }); if (process.argv[5] === 'once') process.exit(0); });
  if (process.argv[5] === 'drop') setTimeout(() => ws.terminate(), 1500);
});
)JS";

// Owns the server process and the directory holding its script, log and certificate. The accessors
// read files or format strings and never talk to the process.
class WsServer {
 public:
  // Returns once the script has logged that it listens, or after 15 s. Failures here are EXPECTs,
  // so the test body still runs after one.
  explicit WsServer(const std::string& mode = "", bool tls = false) {
    port_ = tolvar::testing::FreePort();
    std::ofstream(dir_.path() / "server.js") << kServerScript;
    SpawnOptions opts;
    if (tls) {
      // The certificate is self-signed, so the same file can later serve as the trusted root. It
      // has to exist before the spawn, because the script reads both files while starting.
      tolvar::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", KeyPath(),
                                   "-out", CertPath()});
      std::map<std::string, std::string> env;
      // Copies the test's own environment, so the child keeps it beside the two additions. Each
      // entry is split at its first '=': "A=b=c" becomes key "A" with value "b=c".
      for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
      }
      // The presence of WS_CERT is what makes the script serve https instead of plain ws.
      env["WS_CERT"] = CertPath();
      env["WS_KEY"] = KeyPath();
      opts.env = env;
    }
    // Node puts its own path and the script's at process.argv[0] and [1], so the module path here
    // arrives as [2] and the mode as [5]. Keep this order in step with the script.
    opts.argv = {"node", (dir_.path() / "server.js").string(),
                 std::string(TOLVAR_SOURCE_DIR) + "/tools/peers/node_modules/ws", std::to_string(port_), logPath(),
                 mode};
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    EXPECT_TRUE(child.ok());
    if (child.ok()) process_ = std::move(child).value();
    EXPECT_TRUE(WaitUntil([&] { return !Events("listening").empty(); }, 15s));
  }
  std::string Url() const { return fmt::format("ws://127.0.0.1:{}/audio", port_); }
  // Uses the name localhost, not the address, because the certificate's alternative name covers
  // just DNS:localhost.
  std::string TlsUrl() const { return fmt::format("wss://localhost:{}/audio", port_); }
  std::string CertPath() const { return (dir_.path() / "cert.pem").string(); }
  std::string KeyPath() const { return (dir_.path() / "key.pem").string(); }
  std::string logPath() const { return (dir_.path() / "events.log").string(); }
  // Returns the events of one kind in the order they were logged. A last line that is still being
  // written fails to parse, is skipped without an exception, and is picked up by a later call. A
  // missing log gives an empty result.
  std::vector<nlohmann::json> Events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == kind) out.push_back(j);
    }
    return out;
  }
  // Adds up payload sizes, so the total does not depend on how the audio was cut into messages.
  int64_t BinaryBytes() const {
    int64_t n = 0;
    for (const auto& e : Events("binary")) n += e["size"].get<int64_t>();
    return n;
  }

 private:
  // Declared before process_, so the process object is destroyed first and the directory outlasts
  // it.
  tolvar::testing::TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

config::StreamConfig websocketConfig(const std::string& url) {
  config::StreamConfig ws;
  ws.OutputType = types::kMimeTypeRawAudio;
  ws.Urls = {url};
  return ws;
}

TEST(WebsocketOutput, RawAudioAndMuteNotices) {
  WsServer server;
  config::PipelineConfig conf;
  builder::testing::RoomSource(conf, true, false);
  conf.audio.AudioOutCodec = types::kMimeTypeRawAudio;
  auto wsConf = std::make_shared<config::StreamConfig>(websocketConfig(server.Url()));
  conf.Outputs[types::kTolvarTypeWebsocket].push_back(wsConf);

  auto callbacks = std::make_shared<gstreamer::Callbacks>();
  // The sink gets this and the callbacks as plain pointers, so both are declared before it and
  // outlive the test's own reference to it.
  source::TrackEvents tracks;
  // Guards jobErrors, since the error handler may run on a pipeline thread while the test reads
  // the list.
  std::mutex errMu;
  std::vector<std::string> jobErrors;
  WebsocketSinkOptions options;
  // Short enough for a keep-alive ping to show up well within the 10 s wait below.
  options.ping_period = 500ms;
  auto made = NewWebsocketSink(*wsConf, types::kMimeTypeRawAudio, callbacks.get(), &tracks, options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto sink = *made;
  // The sink has not been started yet: the handshake belongs to its creation, and the wait just
  // lets the other process write its log.
  ASSERT_TRUE(WaitUntil([&] { return !server.Events("open").empty(); }, 10s));
  EXPECT_EQ(server.Events("open").front()["contentType"], "audio/x-raw");

  auto pipeline = gstreamer::NewPipeline("pipeline", gstreamer::kLatency, callbacks);
  ASSERT_TRUE(pipeline.ok());
  auto audio = builder::BuildAudioBin(*pipeline, conf);
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  auto bin = builder::BuildWebsocketBin(*pipeline, sink->SinkCallbacks());
  ASSERT_TRUE(bin.ok());
  ASSERT_TRUE((*pipeline)->AddSinkBin(*bin).ok());
  ASSERT_TRUE((*pipeline)->Link().ok());
  PipelineRunner runner(*pipeline);
  // After the runner: its error handler is replaced by ours.
  callbacks->SetOnError([&](const Error& e) {
    std::scoped_lock lock(errMu);
    jobErrors.push_back(e.text());
  });
  ASSERT_TRUE(sink->Start().ok());
  runner.Start();

  // One second of S16LE stereo at 48 kHz is 192000 bytes.
  ASSERT_TRUE(WaitUntil([&] { return server.BinaryBytes() > 192000; }, 30s));
  tracks.OnTrackMuted("TR_audio");
  tracks.OnTrackUnmuted("TR_audio", 0);
  // Both notices travel over one connection, so their order in the log is the order of sending and
  // the indexes below are fixed.
  ASSERT_TRUE(WaitUntil([&] { return server.Events("text").size() >= 2; }, 10s));
  auto texts = server.Events("text");
  EXPECT_EQ(texts[0]["text"], R"({"muted":true})");
  EXPECT_EQ(texts[1]["text"], R"({"muted":false})");

  // These are events as the server sees them: "pong" is the sink's answer to the ping sent on
  // connection, "ping" the sink's own keep-alive. The answer carries the text "pong", not the
  // "abc" the server sent.
  ASSERT_TRUE(WaitUntil([&] { return !server.Events("pong").empty() && !server.Events("ping").empty(); }, 10s));
  EXPECT_EQ(server.Events("pong").front()["payload"], "pong");
  EXPECT_EQ(server.Events("ping").front()["payload"], "ping");

  ASSERT_TRUE(runner.Finish());
  // The streamed front() is evaluated just when the check fails, so it never touches an empty
  // list.
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
  // The app sink's end of stream closed the connection.
  EXPECT_TRUE(sink->IsClosed());
  ASSERT_TRUE(WaitUntil([&] { return !server.Events("close").empty(); }, 10s));
  // A stereo S16LE frame is 4 bytes, so no message may split one: 3840 bytes pass, 3842 would
  // leave 2.
  for (const auto& e : server.Events("binary")) EXPECT_EQ(e["size"].get<int64_t>() % 4, 0);
  {
    std::scoped_lock lock(errMu);
    EXPECT_TRUE(jobErrors.empty()) << jobErrors.front();
  }

  // Closed: writes are end-of-file, mutes are dropped, a second close is fine.
  const char bytes[4] = {0, 0, 0, 0};
  auto w = sink->Write(bytes, sizeof bytes);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "EOF");
  tracks.OnTrackMuted("TR_audio");
  EXPECT_TRUE(sink->Close().ok());
  // No wait is needed: the server has already logged the close, so no further text can arrive on
  // that connection.
  EXPECT_EQ(server.Events("text").size(), 2u);
}

TEST(WebsocketOutput, ServerDropReachesTheJobsErrorHandler) {
  WsServer server("drop");
  config::PipelineConfig conf;
  builder::testing::RoomSource(conf, true, false);
  conf.audio.AudioOutCodec = types::kMimeTypeRawAudio;
  auto wsConf = std::make_shared<config::StreamConfig>(websocketConfig(server.Url()));
  conf.Outputs[types::kTolvarTypeWebsocket].push_back(wsConf);
  auto callbacks = std::make_shared<gstreamer::Callbacks>();
  source::TrackEvents tracks;
  auto made = NewWebsocketSink(*wsConf, types::kMimeTypeRawAudio, callbacks.get(), &tracks);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto sink = *made;
  auto pipeline = gstreamer::NewPipeline("pipeline", gstreamer::kLatency, callbacks);
  ASSERT_TRUE(pipeline.ok());
  auto audio = builder::BuildAudioBin(*pipeline, conf);
  ASSERT_TRUE(audio.ok());
  auto bin = builder::BuildWebsocketBin(*pipeline, sink->SinkCallbacks());
  ASSERT_TRUE(bin.ok());
  ASSERT_TRUE((*pipeline)->AddSinkBin(*bin).ok());
  ASSERT_TRUE((*pipeline)->Link().ok());
  PipelineRunner runner(*pipeline);
  // Atomic because the handler may run on a pipeline thread while the test polls. Failures can
  // repeat, so the wait asks for at least one rather than an exact count.
  std::atomic<int> errors{0};
  callbacks->SetOnError([&](const Error&) { errors++; });
  ASSERT_TRUE(sink->Start().ok());
  runner.Start();
  // The server drops the connection after 1.5 s: the reader ends quietly, the next media writes
  // fail and each failure reaches the job's error handler while the graph keeps running.
  ASSERT_TRUE(WaitUntil([&] { return errors.load() > 0; }, 20s));
  // Failed writes alone do not mark the sink closed; that happens when the pipeline finishes.
  EXPECT_FALSE(sink->IsClosed());
  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(sink->IsClosed());
}

// wss: the certificate is checked against the system's trust (here pointed at the test's own
// certificate through OpenSSL's SSL_CERT_FILE), so an unknown certificate fails creation.
TEST(WebsocketOutput, SecureConnectionChecksTheCertificate) {
  WsServer server("", true);
  auto wsConf = websocketConfig(server.TlsUrl());
  // Runs before SSL_CERT_FILE is set, so the self-signed certificate is still unknown. The error
  // text shows that TCP connected and the TLS stage failed.
  auto untrusted = NewWebsocketSink(wsConf, types::kMimeTypeRawAudio, nullptr, nullptr);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().text().find("tls handshake"), std::string::npos) << untrusted.error().text();

  ::setenv("SSL_CERT_FILE", server.CertPath().c_str(), 1);
  auto callbacks = std::make_shared<gstreamer::Callbacks>();
  source::TrackEvents tracks;
  // The certificate is verified during creation, so the variable has to be set for this call and
  // can be cleared straight after it.
  auto made = NewWebsocketSink(wsConf, types::kMimeTypeRawAudio, callbacks.get(), &tracks);
  ::unsetenv("SSL_CERT_FILE");
  // Checked after the variable is cleared, because a failing ASSERT returns at once and would
  // leave it set for later tests in the process.
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE((*made)->Start().ok());
  const char pcm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE((*made)->Write(pcm, sizeof pcm).ok());
  tracks.OnTrackMuted("TR_audio");
  // Waits for the notice and the audio together. The 8 bytes, two stereo S16LE frames, must arrive
  // exactly, with nothing added or lost.
  ASSERT_TRUE(WaitUntil([&] { return !server.Events("text").empty() && server.BinaryBytes() == 8; }, 10s));
  EXPECT_EQ(server.Events("text").front()["text"], R"({"muted":true})");
  // The server's ping is answered through the same TLS session the reader uses.
  ASSERT_TRUE(WaitUntil([&] { return !server.Events("pong").empty(); }, 10s));
  EXPECT_EQ(server.Events("pong").front()["payload"], "pong");
  EXPECT_TRUE((*made)->Close().ok());
  ASSERT_TRUE(WaitUntil([&] { return !server.Events("close").empty(); }, 10s));
}

// Creation opens the TCP connection itself, so a port without a listener fails there and not at
// Start. "dial tcp" tells this stage from the "tls handshake" failure above.
TEST(WebsocketOutput, RefusedConnectionFailsCreation) {
  auto wsConf = websocketConfig(fmt::format("ws://127.0.0.1:{}/", tolvar::testing::FreePort()));
  auto made = NewWebsocketSink(wsConf, types::kMimeTypeRawAudio, nullptr, nullptr);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().text().find("dial tcp"), std::string::npos) << made.error().text();
}

}  // namespace
}  // namespace tolvar::sink
