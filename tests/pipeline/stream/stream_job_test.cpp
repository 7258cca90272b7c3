// Whole web jobs streaming to real RTMP servers: URLs added and removed while the job runs (with
// their result records and the update sent to the service), unknown and malformed URLs, a job
// without a stream output, removing the last URL ending the job normally, and a server that goes
// away: its URL ends FAILED while the job goes on with the other.
#include <filesystem>
#include <thread>

#include "stream_job.h"

namespace tolvar::pipeline::testing {
namespace {

TEST_F(StreamJobTest, AddAndRemoveUrlsWhileRunning) {
  RtmpPeer server;
  const std::string first = server.Url("firstkey123"), second = server.Url("secondkey456");
  auto req = Request("tone.html", false);
  AddStream(req, {first});
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto made = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto c = *made;
  JobRun run(c);

  ASSERT_TRUE(WaitUntil([&] { return server.RecordedBytes("firstkey123") > 20000; }, 60s));
  ASSERT_EQ(c->Info().status(), orvanta::TOLVAR_ACTIVE);

  // Unknown URL: not found, with the key redacted; nothing reported.
  const size_t before = UpdateCount();
  auto unknown = c->UpdateStream(tolvar::Context::Background(), Update({}, {server.Url("unknownkey789")}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "stream " + server.Url("{unk...789}") + " not found");
  EXPECT_EQ(unknown.error().code(), code::kNotFound);
  EXPECT_EQ(UpdateCount(), before);

  // One valid and one malformed URL: the valid one is added, one update, the malformed one's error.
  auto added = c->UpdateStream(tolvar::Context::Background(), Update({second, "http://127.0.0.1/live/x"}, {}));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().code(), code::kInvalidArgument) << added.error().text();
  EXPECT_EQ(UpdateCount(), before + 1);
  auto info = c->Info();
  ASSERT_EQ(info.stream_results_size(), 2);
  const auto* rec = Result(info, server.Url("{sec...456}"));
  ASSERT_NE(rec, nullptr) << info.DebugString();
  EXPECT_EQ(rec->status(), orvanta::StreamInfo::ACTIVE);
  EXPECT_GT(rec->started_at(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.RecordedBytes("secondkey456") > 20000; }, 30s));

  // Removing the first leaves the second streaming.
  ASSERT_TRUE(c->UpdateStream(tolvar::Context::Background(), Update({}, {first})).ok());
  info = c->Info();
  rec = Result(info, server.Url("{fir...123}"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status(), orvanta::StreamInfo::FINISHED);
  EXPECT_GT(rec->duration(), 0);
  EXPECT_EQ(rec->ended_at(), rec->started_at() + rec->duration());
  std::this_thread::sleep_for(1500ms);
  const int64_t firstBytes = server.RecordedBytes("firstkey123");
  const int64_t secondBytes = server.RecordedBytes("secondkey456");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.RecordedBytes("firstkey123"), firstBytes);
  EXPECT_TRUE(WaitUntil([&] { return server.RecordedBytes("secondkey456") > secondBytes; }, 30s));
  EXPECT_EQ(c->Info().status(), orvanta::TOLVAR_ACTIVE);

  // Removing the last URL of a stream-only job ends it normally.
  ASSERT_TRUE(c->UpdateStream(tolvar::Context::Background(), Update({}, {second})).ok());
  const auto& final = run.WaitEnd();
  EXPECT_EQ(final.status(), orvanta::TOLVAR_COMPLETE) << final.error();
  ASSERT_EQ(final.stream_results_size(), 2);
  for (const auto& s : final.stream_results()) {
    EXPECT_EQ(s.status(), orvanta::StreamInfo::FINISHED) << s.url();
    EXPECT_EQ(s.url().find("key"), std::string::npos) << "stream key in clear: " << s.url();
  }
  for (const char* key : {"firstkey123", "secondkey456"}) {
    auto files = server.Recordings(key);
    ASSERT_EQ(files.size(), 1u) << key;
    expectPlayableFlv(files.front());
  }
}

TEST_F(StreamJobTest, ServerGoingAwayFailsOnlyItsStream) {
  RtmpPeer doomed, steady;
  const std::string lost = doomed.Url("lostkey1234"), kept = steady.Url("keptkey5678");
  auto req = Request("tone.html", false);
  AddStream(req, {lost, kept});
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto options = Options();
  options.stream.reconnect_window = 2s;
  auto made = Controller::New(tolvar::Context::Background(), conf, options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto c = *made;
  JobRun run(c);

  // Past the server's acknowledgement window, so the endpoint counts as having transferred data.
  ASSERT_TRUE(WaitUntil([&] { return doomed.RecordedBytes("lostkey1234") > 300000; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return steady.RecordedBytes("keptkey5678") > 20000; }, 30s));
  doomed.Stop();

  // The endpoint had transferred data, so it is reset; resets fail until the 2 s window closes.
  auto failed = [&] {
    auto info = c->Info();
    const auto* r = Result(info, doomed.Url("{los...234}"));
    return r && r->status() == orvanta::StreamInfo::FAILED;
  };
  ASSERT_TRUE(WaitUntil(failed, 60s)) << c->Info().DebugString();
  auto info = c->Info();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ACTIVE) << info.error();
  EXPECT_FALSE(Result(info, doomed.Url("{los...234}"))->error().empty());
  const int64_t keptBytes = steady.RecordedBytes("keptkey5678");
  EXPECT_TRUE(WaitUntil([&] { return steady.RecordedBytes("keptkey5678") > keptBytes; }, 30s));

  const auto& final = run.Join();
  EXPECT_EQ(final.status(), orvanta::TOLVAR_COMPLETE) << final.error();
  const auto* lostRec = Result(final, doomed.Url("{los...234}"));
  const auto* keptRec = Result(final, steady.Url("{kep...678}"));
  ASSERT_NE(lostRec, nullptr);
  ASSERT_NE(keptRec, nullptr);
  EXPECT_EQ(lostRec->status(), orvanta::StreamInfo::FAILED);
  EXPECT_EQ(keptRec->status(), orvanta::StreamInfo::FINISHED);
  auto files = steady.Recordings("keptkey5678");
  ASSERT_EQ(files.size(), 1u);
  expectPlayableFlv(files.front());
}

// The endpoint transfers (and gets acknowledged) data before its server goes away for a moment.
TEST_F(StreamJobTest, EndpointThatTransferredDataIsResetAndReconnects) {
  RtmpPeer server;
  const std::string url = server.Url("resetkey123");
  auto req = Request("tone.html", false);
  AddStream(req, {url});
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto made = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto c = *made;
  JobRun run(c);

  ASSERT_TRUE(WaitUntil([&] { return server.RecordedBytes("resetkey123") > 300000; }, 60s));
  server.Stop();
  std::this_thread::sleep_for(500ms);
  server.Start();
  // The reset endpoint publishes again: a second recording appears and grows.
  ASSERT_TRUE(WaitUntil([&] { return server.Recordings("resetkey123").size() == 2; }, 30s));
  auto second = server.Recordings("resetkey123").back();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(second) > 20000; }, 30s));
  auto info = c->Info();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ACTIVE);
  const auto* rec = Result(info, server.Url("{res...123}"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status(), orvanta::StreamInfo::ACTIVE);

  const auto& final = run.Join();
  EXPECT_EQ(final.status(), orvanta::TOLVAR_COMPLETE) << final.error();
}

TEST_F(StreamJobTest, UpdateWithoutStreamOutput) {
  auto req = Request("tone.html", false);
  AddFile(req, orvanta::MP4, "only.mp4");
  auto conf = Config(req);
  ASSERT_TRUE(conf);
  auto made = Controller::New(tolvar::Context::Background(), conf, Options());
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto st = (*made)->UpdateStream(tolvar::Context::Background(), Update({"rtmp://127.0.0.1:1/live/k"}, {}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "UpdateStream called on non-streaming tolvar");
  (*made)->SendEOS(tolvar::Context::Background());
  (*made)->Run(tolvar::Context::Background());
}

}  // namespace
}  // namespace tolvar::pipeline::testing
