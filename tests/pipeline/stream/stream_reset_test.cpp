// Resets of RTMP endpoints in whole web jobs. A server that goes away after taking data leaves a
// port that closes every connection: the endpoint's reconnection attempts are spaced by the
// back-off (few within the window) while the other endpoint keeps streaming, and the URL ends
// FAILED once the window closes. Removing the URL, or ending the job, while a reset waits out its
// back-off cancels it: the URL ends FINISHED and no further attempt is made; the sink's failure
// reported after the removal leaves the job running.
#include <atomic>
#include <chrono>
#include <thread>

#include "stream_job.h"

namespace tolvar::pipeline::testing {
namespace {

class StreamResetTest : public StreamJobTest {
 protected:
  std::shared_ptr<Controller> Start(const std::vector<std::string>& urls, std::chrono::seconds window) {
    auto req = Request("tone.html", false);
    AddStream(req, urls);
    auto conf = Config(req);
    if (!conf) return nullptr;
    auto options = Options();
    options.stream.reconnect_window = window;
    auto made = Controller::New(tolvar::Context::Background(), conf, options);
    EXPECT_TRUE(made.ok()) << made.error().text();
    return made.ok() ? *made : nullptr;
  }
  // The server has acknowledged data of the endpoint (past its 64 KiB window), so a later failure
  // counts as a disconnection worth resetting.
  static bool TookData(const RtmpPeer& server, const std::string& key) {
    return WaitUntil([&] { return server.RecordedBytes(key) > 300000; }, 60s);
  }
  // The RTMP sink pushing to `url`, found by its "location".
  static gstreamer::ElementPtr SinkFor(GstElement* pipeline, const std::string& url) {
    gstreamer::ElementPtr found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "location") &&
          std::string(GST_OBJECT_NAME(e)).rfind("rtmp2sink_", 0) == 0) {
        gchar* location = nullptr;
        g_object_get(e, "location", &location, nullptr);
        if (location && url == location) found = gstreamer::ElementPtr::Ref(e);
        g_free(location);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  }
  // Keeps a reference to the next error one RTMP sink posts (the bus's sync handler runs on the
  // posting thread); the error still goes on to the bus handler as usual.
  class NextError {
   public:
    NextError(GstElement* pipeline, GstElement* sink) : sink_(sink), bus_(gst_element_get_bus(pipeline)) {
      gst_bus_set_sync_handler(bus_, onMessage, this, nullptr);
    }
    ~NextError() {
      gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
      gst_object_unref(bus_);
    }
    bool Wait() { return taken_.WaitFor(tolvar::testing::ScaledTimeout(20s)); }
    // Delivers the same message once more, as a report that reaches the bus handler late.
    void DeliverAgain() { gst_bus_post(bus_, gst_message_ref(message_.get())); }

   private:
    static GstBusSyncReply onMessage(GstBus*, GstMessage* m, gpointer data) {
      auto* self = static_cast<NextError*>(data);
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && GST_MESSAGE_SRC(m) == GST_OBJECT_CAST(self->sink_) &&
          !self->claimed_.exchange(true)) {
        self->message_ = gstreamer::GstPtr<GstMessage>::Ref(m);
        self->taken_.Raise();
      }
      return GST_BUS_PASS;
    }
    GstElement* sink_;
    GstBus* bus_;
    std::atomic<bool> claimed_{false};
    gstreamer::GstPtr<GstMessage> message_;  // set before taken_ is raised
    Latch taken_;
  };
  // Two endpoints stream until both servers took data; then the server of `lostKey` goes away and
  // its port closes every connection.
  struct LostEndpoint {
    RtmpPeer doomed, steady;
    std::string lost, kept;
    std::shared_ptr<Controller> c;
    std::unique_ptr<JobRun> run;
    std::unique_ptr<ClosingListener> refuser;
  };
  void LoseEndpoint(LostEndpoint& s, const std::string& lostKey, std::chrono::seconds window) {
    s.lost = s.doomed.Url(lostKey);
    s.kept = s.steady.Url("keptkey5678");
    s.c = Start({s.lost, s.kept}, window);
    ASSERT_TRUE(s.c);
    s.run = std::make_unique<JobRun>(s.c);
    ASSERT_TRUE(TookData(s.doomed, lostKey));
    ASSERT_TRUE(WaitUntil([&] { return s.steady.RecordedBytes("keptkey5678") > 20000; }, 30s));
    s.doomed.Stop();
    s.refuser = std::make_unique<ClosingListener>(s.doomed.Port());
    ASSERT_TRUE(s.refuser->Bound());
  }
  // The endpoint that stayed recorded one playable file.
  static void ExpectKeptRecording(const RtmpPeer& steady) {
    auto files = steady.Recordings("keptkey5678");
    ASSERT_EQ(files.size(), 1u);
    expectPlayableFlv(files.front());
  }
  static orvanta::StreamInfo::Status StatusOf(const Controller& c, const std::string& redactedUrl) {
    auto info = c.Info();
    const auto* r = Result(info, redactedUrl);
    return r ? r->status() : orvanta::StreamInfo::Status(-1);
  }
};

TEST_F(StreamResetTest, RefusingEndpointIsRetriedWithBackOffWhileTheOtherStreams) {
  LostEndpoint s;
  ASSERT_NO_FATAL_FAILURE(LoseEndpoint(s, "lostkey1234", 10s));
  auto& [doomed, steady, lost, kept, c, run, refuser] = s;
  const std::string lostRedacted = doomed.Url("{los...234}");
  const auto stopped = std::chrono::steady_clock::now();
  const int64_t keptBefore = steady.RecordedBytes("keptkey5678");

  // Half-way through the window the endpoint is still being reset, and the other one streams on.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(StatusOf(*c, lostRedacted), orvanta::StreamInfo::ACTIVE);
  EXPECT_GT(steady.RecordedBytes("keptkey5678"), keptBefore);
  EXPECT_EQ(c->Info().status(), orvanta::TOLVAR_ACTIVE);

  ASSERT_TRUE(WaitUntil([&] { return StatusOf(*c, lostRedacted) == orvanta::StreamInfo::FAILED; }, 40s))
      << c->Info().DebugString();
  const int attempts = refuser->Accepted();
  const double failedAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  std::cout << "connection attempts in the 10 s window: " << attempts << ", URL failed after " << failedAfter
            << " s\n";
  // Back-off 0.5 s doubling to 4 s: attempts at about 0.5, 1.5, 3.5, 7.5 and 10 s after the first
  // reset. Without it the endpoint is reconnected as fast as it refuses.
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 8);
  // Once dropped, the endpoint is left alone.
  std::this_thread::sleep_for(1s);
  const int settled = refuser->Accepted();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(refuser->Accepted(), settled);

  auto info = c->Info();
  EXPECT_EQ(info.status(), orvanta::TOLVAR_ACTIVE) << info.error();
  EXPECT_FALSE(Result(info, lostRedacted)->error().empty());
  const auto& final = run->Join();
  EXPECT_EQ(final.status(), orvanta::TOLVAR_COMPLETE) << final.error();
  EXPECT_EQ(Result(final, lostRedacted)->status(), orvanta::StreamInfo::FAILED);
  EXPECT_EQ(Result(final, steady.Url("{kep...678}"))->status(), orvanta::StreamInfo::FINISHED);
  ExpectKeptRecording(steady);
}

TEST_F(StreamResetTest, RemovingAUrlWhileItsResetIsPending) {
  LostEndpoint s;
  ASSERT_NO_FATAL_FAILURE(LoseEndpoint(s, "dropkey1234", 300s));  // cannot lapse before the removal
  auto& [doomed, steady, lost, kept, c, run, refuser] = s;
  const std::string lostRedacted = doomed.Url("{dro...234}");
  ASSERT_TRUE(WaitUntil([&] { return refuser->Accepted() >= 2; }, 20s));

  auto pipeline = c->GetPipeline();
  ASSERT_TRUE(pipeline);
  auto sink = SinkFor(pipeline->GetBin(), lost);
  ASSERT_TRUE(sink);

  // The sink's next refused connection: the bus handler schedules its reset at once.
  NextError failure(pipeline->GetBin(), sink.get());
  ASSERT_TRUE(failure.Wait());

  // Removed on request while that reset waits out its back-off: FINISHED, not FAILED, and left
  // alone.
  ASSERT_TRUE(c->UpdateStream(Context::Background(), Update({}, {lost})).ok());
  EXPECT_EQ(StatusOf(*c, lostRedacted), orvanta::StreamInfo::FINISHED);
  // The sink's report of a failed connection reaches the bus handler once more, after the removal.
  failure.DeliverAgain();
  const int atRemoval = refuser->Accepted();
  const int64_t keptBytes = steady.RecordedBytes("keptkey5678");
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(refuser->Accepted(), atRemoval);
  EXPECT_GT(steady.RecordedBytes("keptkey5678"), keptBytes);
  EXPECT_EQ(c->Info().status(), orvanta::TOLVAR_ACTIVE);

  const auto& final = run->Join();
  EXPECT_EQ(final.status(), orvanta::TOLVAR_COMPLETE) << final.error();
  const auto* lostRec = Result(final, lostRedacted);
  ASSERT_NE(lostRec, nullptr);
  EXPECT_EQ(lostRec->status(), orvanta::StreamInfo::FINISHED);
  EXPECT_TRUE(lostRec->error().empty()) << lostRec->error();
  ExpectKeptRecording(steady);
}

TEST_F(StreamResetTest, JobEndsCleanlyWhileAResetIsPending) {
  LostEndpoint s;
  // A window that cannot lapse before the job ends, however slowly the attempts come.
  ASSERT_NO_FATAL_FAILURE(LoseEndpoint(s, "pendkey1234", 300s));
  auto& [doomed, steady, lost, kept, c, run, refuser] = s;
  // Two refused attempts: the next reset now waits out a back-off of a second or more.
  ASSERT_TRUE(WaitUntil([&] { return refuser->Accepted() >= 2; }, 20s));

  const auto& final = run->Join();
  EXPECT_EQ(final.status(), orvanta::TOLVAR_COMPLETE) << final.error();
  const auto* lostRec = Result(final, doomed.Url("{pen...234}"));
  ASSERT_NE(lostRec, nullptr);
  EXPECT_EQ(lostRec->status(), orvanta::StreamInfo::FINISHED);
  EXPECT_EQ(Result(final, steady.Url("{kep...678}"))->status(), orvanta::StreamInfo::FINISHED);
  // The pending reset was canceled with the job: no attempt after the end (the back-off is at
  // most 4 s).
  const int atEnd = refuser->Accepted();
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(refuser->Accepted(), atEnd);
  ExpectKeptRecording(steady);
}

}  // namespace
}  // namespace tolvar::pipeline::testing
