// The embedded layout page in headless Chromium against the in-process room simulator, which also
// serves the page on loopback. The browser is driven over its DevTools protocol: console messages,
// DOM queries and a screenshot whose colours show which participants' tiles are on screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "roomclient/websocket.h"
#include "sim_room.h"
#include "support/support.h"
#include "templates/templates.h"

namespace tolvar::templates {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tolvar::testing::WaitUntil;

// A DevTools session on the browser's first page.
class DevTools {
 public:
  ~DevTools() {
    // The reader leaves its loop only when Read fails, so the connection is closed before the
    // join. Both checks cover an Attach that gave up before it had a connection or a thread.
    if (ws_) ws_->Close();
    if (reader_.joinable()) reader_.join();
  }

  bool Attach(int port) {
    std::string ws_url;
    // The endpoint may not answer yet, or may list no page, while the browser starts. Each such
    // case returns false and is polled again.
    bool found = WaitUntil([&] {
      auto res = roomclient::HTTPGet(fmt::format("http://127.0.0.1:{}/json/list", port), {}, 2s);
      if (!res.ok() || res->status != 200) return false;
      // With exceptions turned off, a malformed body parses to a discarded value, which fails the
      // array check below.
      auto list = json::parse(res->body, nullptr, false);
      if (!list.is_array()) return false;
      for (auto& t : list)
        if (t.value("type", "") == "page") ws_url = t.value("webSocketDebuggerUrl", "");
      return !ws_url.empty();
    }, 60s);
    if (!found) return false;
    auto conn = roomclient::DialWebSocket(ws_url, {}, 5s, nullptr);
    if (!conn.ok()) {
      ADD_FAILURE() << "devtools dial " << ws_url << ": " << conn.error().text();
      return false;
    }
    ws_ = std::move(conn).value();
    reader_ = std::thread([this] { read(); });
    // The reader must already run, because Call waits for a reply that only read() stores.
    // Enabling Runtime also turns on the console events that Logged and Console depend on.
    return Call("Runtime.enable").is_object();
  }

  // Sends one command and blocks until read() files the reply with the same id. A failed send or a
  // timeout gives null. A protocol error still comes back as an object, so callers look for
  // "result" before using it.
  json Call(const std::string& method, json params = json::object()) {
    int id;
    {
      std::scoped_lock lock(mu_);
      id = ++next_id_;
    }
    json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!ws_->Send(msg.dump(), false).ok()) return nullptr;
    // Taken only after the send. A reply that arrived in between is not lost, because the
    // predicate is tested before the first wait.
    std::unique_lock lock(mu_);
    auto replied = [&] { return replies_.count(id) > 0; };
    if (!cv_.wait_for(lock, tolvar::testing::ScaledTimeout(60s), replied)) return nullptr;
    return replies_[id];
  }

  json Eval(const std::string& expr) {
    auto r = Call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
    if (!r.is_object() || !r.contains("result")) return nullptr;
    // The outer result belongs to the reply, the inner one describes the evaluated value.
    // JavaScript undefined has no "value" field and becomes null.
    return r["result"]["result"].value("value", json());
  }

  bool Logged(const std::string& text) {
    std::scoped_lock lock(mu_);
    // Matches a whole string argument, not a part of one.
    return std::find(console_.begin(), console_.end(), text) != console_.end();
  }

  std::string Console() {
    std::scoped_lock lock(mu_);
    std::string out;
    for (auto& line : console_) out += line + "\n";
    return out;
  }

  std::string Screenshot() {
    // The reply carries the PNG as base64 text; an empty string means that no picture was
    // obtained.
    auto r = Call("Page.captureScreenshot", {{"format", "png"}});
    if (!r.is_object() || !r.contains("result")) return "";
    return r["result"].value("data", "");
  }

 private:
  void read() {
    for (;;) {
      // Reads without the mutex, so that Call can register and wait while no message is arriving.
      auto msg = ws_->Read();
      if (!msg.ok()) return;
      auto j = json::parse(msg->data, nullptr, false);
      if (!j.is_object()) continue;
      std::scoped_lock lock(mu_);
      // Replies carry the id of their command and events have none, which is what separates the
      // two kinds here.
      if (j.contains("id")) {
        replies_[j["id"].get<int>()] = j;
        cv_.notify_all();
      } else if (j.value("method", "") == "Runtime.consoleAPICalled") {
        // Each string argument becomes its own entry; numbers and objects are dropped.
        for (auto& arg : j["params"]["args"])
          if (arg.contains("value") && arg["value"].is_string()) console_.push_back(arg["value"]);
      }
    }
  }

  std::unique_ptr<roomclient::WSConnection> ws_;
  std::thread reader_;
  // Guards next_id_, replies_ and console_, which the test thread and the reader share. ws_ is set
  // before the reader starts.
  std::mutex mu_;
  std::condition_variable cv_;
  int next_id_ = 0;
  std::map<int, json> replies_;
  std::vector<std::string> console_;
};

std::string Base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of unread bits beyond the next whole byte, so it starts at -8 and a byte is
  // ready once it reaches 0. For "TWFu", T and W (19, 22) make val 1238 and bits 4, and 1238 >> 4
  // is 77, the letter M; F and u then complete "an".
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    // Skips the "=" padding and anything else outside the alphabet.
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

class LayoutPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roomsim::SimConfig config;
    config.files = &Files();
    auto sim = roomsim::SimRoom::Start(config);
    ASSERT_TRUE(sim.ok()) << sim.error().text();
    sim_ = std::move(sim).value();
  }
  void TearDown() override {
    // The session goes first, while its browser still runs, and the simulator last, because the
    // page is served by it and connected to it.
    devtools_.reset();
    browser_.Stop();
    sim_.reset();
  }

  // Opens the page with the given query in a fresh headless browser.
  void Open(const std::string& query) {
    SpawnOptions opts;
    // Port 0: the browser picks a free port and names it in DevToolsActivePort, so browsers of
    // tests running side by side never share a debugging endpoint.
    opts.argv = {"chromium", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-default-apps", "--disable-extensions", "--disable-breakpad", "--disable-quic",
                 "--password-store=basic", "--use-mock-keychain", "--noerrdialogs", "--mute-audio",
                 "--autoplay-policy=no-user-gesture-required", "--window-size=1280,720",
                 "--disable-features=WebRtcHideLocalIpsWithMdns",
                 "--user-data-dir=" + profile_.str(), "--remote-debugging-address=127.0.0.1",
                 "--remote-debugging-port=0",
                 fmt::format("http://127.0.0.1:{}/index.html?{}", sim_->Port(), query)};
    // Chromium refuses to run as root with its sandbox on. The flag goes right after the program
    // name.
    if (geteuid() == 0) opts.argv.insert(opts.argv.begin() + 1, "--no-sandbox");
    opts.stdout_path = "/dev/null";
    opts.stderr_path = "/dev/null";
    opts.own_group = true;
    auto child = ChildProcess::Spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().text();
    browser_ = std::move(child).value();
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] {
      // Opened afresh on each poll, since the file appears only once the browser listens. Its
      // first line is the port; a missing file or an unreadable number means another try.
      std::ifstream in(profile_.str() + "/DevToolsActivePort");
      std::string line;
      if (!std::getline(in, line)) return false;
      port = std::atoi(line.c_str());
      return port > 0;
    }, 60s)) << "no DevToolsActivePort";
    devtools_ = std::make_unique<DevTools>();
    // A fatal assertion leaves only this helper, so tests wrap Open in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(devtools_->Attach(port));
  }

  std::string RoomQuery(const std::string& layout) {
    // The page joins as "rec", the name that the later metadata, drop and leave commands address.
    return fmt::format("url={}&token={}&layout={}", sim_->URL(), sim_->Token("rec"), layout);
  }

  bool WaitTrue(const std::string& expr, std::chrono::milliseconds timeout) {
    // Only a real boolean true matches, which is why callers write "!!" before a querySelector. A
    // failed Eval gives null and is polled again. One Eval may itself wait up to a scaled 60 s, so
    // a stuck page can outlast the timeout.
    return WaitUntil([&] { return devtools_->Eval(expr) == json(true); }, timeout);
  }

  // Share of screenshot pixels close to each colour.
  std::vector<double> ColourShares(const std::vector<uint32_t>& colours) {
    std::string png = Base64Decode(devtools_->Screenshot());
    auto png_path = (profile_.path() / "shot.png").string(), raw_path = (profile_.path() / "shot.rgb").string();
    // The temporary stream closes at the end of this statement, so ffmpeg finds the complete file.
    std::ofstream(png_path, std::ios::binary) << png;
    int status = 0;
    tolvar::testing::RunCommand({"ffmpeg", "-v", "error", "-y", "-i", png_path, "-f", "rawvideo", "-pix_fmt", "rgb24",
                                 raw_path}, &status);
    std::ifstream in(raw_path, std::ios::binary);
    std::string rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> shares(colours.size(), 0);
    size_t pixels = rgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
      // Goes through uint8_t because plain char may be signed, which would turn 0xff into -1.
      int r = static_cast<uint8_t>(rgb[3 * i]), g = static_cast<uint8_t>(rgb[3 * i + 1]),
          b = static_cast<uint8_t>(rgb[3 * i + 2]);
      for (size_t c = 0; c < colours.size(); ++c) {
        int cr = (colours[c] >> 16) & 0xff, cg = (colours[c] >> 8) & 0xff, cb = colours[c] & 0xff;
        // Every channel must lie within 23 of the target, which leaves room for video compression.
        // For 0x1f4e79 the red channel is 31, so 8 to 54 passes.
        if (std::abs(r - cr) < 24 && std::abs(g - cg) < 24 && std::abs(b - cb) < 24) shares[c] += 1;
      }
    }
    // No pixels gives shares of 0, so a missing picture fails a threshold instead of dividing by
    // zero.
    for (auto& s : shares) s = pixels ? s / pixels : 0;
    return shares;
  }

  std::unique_ptr<roomsim::SimRoom> sim_;
  // Declared before browser_, so the directory is removed only after the browser object is gone.
  tolvar::testing::TempDir profile_;
  ChildProcess browser_;
  std::unique_ptr<DevTools> devtools_;
};

// Counts videos that hold a decoded frame (readyState 2 or more) with a real width; an element
// merely present in the page does not count.
constexpr char kPlayingVideos[] =
    "Array.from(document.querySelectorAll('%s video')).filter(v => v.readyState >= 2 && v.videoWidth > 0).length";

std::string PlayingVideos(const std::string& scope) {
  std::string expr = kPlayingVideos;
  expr.replace(expr.find("%s"), 2, scope);
  return expr;
}

TEST(TemplateFilesTest, TreeHasEveryServedFile) {
  for (const char* f : {"index.html", "asset-manifest.json", "manifest.json", "favicon.ico", "logo.png", "logo.svg",
                        "robots.txt", "static/css/main.css", "static/js/main.js", "static/js/main.js.LICENSE.txt"}) {
    // Fatal, because at() below throws for a missing key.
    ASSERT_TRUE(Files().count(f)) << f;
    EXPECT_FALSE(Files().at(f).empty()) << f;
  }
  EXPECT_NE(Files().at("index.html").find("id=\"root\""), std::string_view::npos);
  EXPECT_EQ(ContentType("static/js/main.js"), "application/javascript; charset=utf-8");
}

TEST_F(LayoutPageTest, MissingTokenShowsTheError) {
  ASSERT_NO_FATAL_FAILURE(Open("url=" + sim_->URL()));
  EXPECT_TRUE(WaitUntil([&] {
    return devtools_->Eval("(document.querySelector('div.error') || {}).textContent") ==
           json("missing required params url and token");
  }, 60s));
  // Gives a wrongly sent start signal time to arrive before its absence is checked.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(devtools_->Logged("START_RECORDING"));
}

TEST_F(LayoutPageTest, RefusedTokenShowsTheServersReason) {
  // Signed with a secret the simulator does not share, so the refusal is about the signature, as
  // the expected text says.
  std::string bad = roomsim::CreateToken("devkey", "wrong", "rec", "room");
  ASSERT_NO_FATAL_FAILURE(Open(fmt::format("url={}&token={}&layout=grid", sim_->URL(), bad)));
  EXPECT_TRUE(WaitUntil([&] {
    return devtools_->Eval("(document.querySelector('div.error') || {}).textContent") ==
           json("unauthorized: invalid token: signature is invalid");
  }, 60s)) << devtools_->Eval("document.body.innerHTML");
  EXPECT_FALSE(devtools_->Logged("START_RECORDING"));
}

TEST_F(LayoutPageTest, GridOfFourThenScreenShareThenSingleSpeakerThenEnd) {
  // Only the first two characters are compared, as the reply may carry more after "ok".
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(sim_->Execute(fmt::format("add p{} vp8", i)).substr(0, 2), "ok");
  ASSERT_NO_FATAL_FAILURE(Open(RoomQuery("grid")));
  ASSERT_TRUE(WaitUntil([&] { return devtools_->Logged("START_RECORDING"); }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return devtools_->Eval(PlayingVideos(".lk-grid-layout")) == json(4); }, 60s))
      << devtools_->Eval("document.body.innerHTML");
  EXPECT_TRUE(WaitTrue("document.querySelector('.roomContainer').classList.contains('dark')", 10s));
  // Each participant's test pattern has its own background colour: all four tiles are on screen
  // once their first frames are painted.
  std::vector<double> shares;
  EXPECT_TRUE(WaitUntil([&] {
    // In any two of these colours some channel differs by at least 59, more than twice the
    // tolerance of 23, so no pixel counts for two participants. The last measurement stays in
    // shares for the messages below.
    shares = ColourShares({0x1f4e79, 0x7a1f1f, 0x1f6b2a, 0x6b5a1f});
    return std::all_of(shares.begin(), shares.end(), [](double share) { return share > 0.03; });
  }, 30s));
  for (size_t i = 0; i < shares.size(); ++i) EXPECT_GT(shares[i], 0.03) << "participant " << i + 1;

  ASSERT_EQ(sim_->Execute("publish p2 vp8 screen").substr(0, 2), "ok");
  EXPECT_TRUE(WaitTrue("!!document.querySelector('.lk-focus-layout .lk-focus .screen-share video')", 60s));
  EXPECT_TRUE(WaitTrue("!document.querySelector('.lk-grid-layout')", 10s));

  ASSERT_EQ(sim_->Execute(R"(metadata rec {"layout":"single-speaker"})"), "ok");
  EXPECT_TRUE(WaitTrue("!!document.querySelector('.lk-single-layout') && !document.querySelector('.lk-focus-layout')", 30s));
  // Four cameras and one screen share are published by now, so a single video shows that the
  // layout really picks one.
  EXPECT_EQ(devtools_->Eval("document.querySelectorAll('.lk-single-layout video').length"), json(1));

  // Checked just before the recorder leaves, so that the end signal seen next can be put down to
  // the leaving.
  EXPECT_FALSE(devtools_->Logged("END_RECORDING"));
  ASSERT_EQ(sim_->Execute("leave rec"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return devtools_->Logged("END_RECORDING"); }, 30s));
  EXPECT_TRUE(WaitTrue("document.querySelectorAll('video').length === 0", 20s));
}

TEST_F(LayoutPageTest, EmptyRoomStartsAtFirstTrackGridLightTurnsFocusAndDropResumes) {
  ASSERT_NO_FATAL_FAILURE(Open(RoomQuery("grid-light")));
  ASSERT_TRUE(WaitTrue("!!document.querySelector('.roomContainer.light')", 60s));
  // With nobody publishing, the page must hold back its start signal; the pause gives a premature
  // one time to show.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(devtools_->Logged("START_RECORDING"));
  ASSERT_EQ(sim_->Execute("add p1 vp8,opus").substr(0, 2), "ok");
  ASSERT_EQ(sim_->Execute("publish p1 vp8 screen").substr(0, 2), "ok");
  EXPECT_TRUE(WaitUntil([&] { return devtools_->Logged("START_RECORDING"); }, 60s)) << devtools_->Console();
  // Two videos, the camera and the screen share, both from p1.
  EXPECT_TRUE(WaitUntil([&] { return devtools_->Eval(PlayingVideos(".lk-focus-layout")) == json(2); }, 60s))
      << devtools_->Eval("document.body.innerHTML");
  EXPECT_TRUE(WaitTrue("!!document.querySelector('.roomContainer.light .lk-focus-layout')", 10s));
  // The microphone plays from a hidden element.
  EXPECT_TRUE(WaitTrue("document.querySelectorAll('audio').length === 1 && "
                       "getComputedStyle(document.querySelector('audio').parentElement).display === 'none'", 10s));

  // A dropped signalling connection is resumed: no end signal, the tiles keep playing.
  ASSERT_EQ(sim_->Execute("drop rec"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return sim_->Resumes("rec") == 1; }, 30s));
  // Leaves time for a mistaken end signal after the resume.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(devtools_->Logged("END_RECORDING"));
  EXPECT_EQ(devtools_->Eval(PlayingVideos(".lk-focus-layout")), json(2));
}

// A participant who comes back under a new SID keeps its tile when the departure of its earlier
// session arrives afterwards.
TEST_F(LayoutPageTest, RejoinedParticipantKeepsItsTile) {
  ASSERT_EQ(sim_->Execute("add p1 vp8").substr(0, 2), "ok");
  ASSERT_NO_FATAL_FAILURE(Open(RoomQuery("grid")));
  ASSERT_TRUE(WaitUntil([&] { return devtools_->Eval(PlayingVideos(".lk-grid-layout")) == json(1); }, 30s))
      << devtools_->Eval("document.body.innerHTML");
  ASSERT_EQ(sim_->Execute("rejoin p1").substr(0, 2), "ok");
  // An update after the stale departure: once its microphone plays, the departure was handled.
  ASSERT_EQ(sim_->Execute("add p2 opus").substr(0, 2), "ok");
  ASSERT_TRUE(WaitTrue("document.querySelectorAll('audio').length === 1", 20s));
  // Still exactly one: 0 would mean the stale departure took the tile away, 2 that the old session
  // kept one. p2 publishes only a microphone and so adds no video.
  EXPECT_TRUE(WaitUntil([&] { return devtools_->Eval(PlayingVideos(".lk-grid-layout")) == json(1); }, 20s))
      << devtools_->Eval("document.body.innerHTML");
  EXPECT_FALSE(devtools_->Logged("END_RECORDING"));
}

}  // namespace
}  // namespace tolvar::templates
