// The stream bin against a real RTMP server (nginx recording each publish to FLV): one URL gives a
// playable FLV with H.264 and AAC; a URL added while running receives too; removing one leaves the
// other streaming; unknown URLs are "not found"; RTMPS works behind TLS with relaxed validation; a
// reset runs on a task (its caller never waits for the sink's state change), a removal while it
// runs is handed over to it, a failure while it runs gets its own reset, an error of a replaced
// connection none, and end-of-stream that meets a restarting sink still ends the pipeline.
#include <gtest/gtest.h>

#include <atomic>

#include "gstreamer/harness.h"
#include "pipeline/builder/builder_fixture.h"
#include "pipeline/builder/stream_bin.h"
#include "protocol/redact.h"
#include "rtmp_peer.h"

namespace tolvar::builder {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::FFProbe;
using tolvar::testing::PipelineRunner;
using tolvar::testing::RtmpPeer;
using tolvar::testing::StreamOfType;

struct StreamJob {
  config::PipelineConfig conf;
  std::shared_ptr<gstreamer::Pipeline> pipeline;
  std::shared_ptr<AudioBin> audio;
  std::shared_ptr<VideoBin> video;
  std::shared_ptr<StreamBin> stream;
};

Result<std::unique_ptr<StreamJob>> buildStreamJob(const std::vector<std::string>& urls, StreamBinOptions options = {}) {
  auto job = std::make_unique<StreamJob>();
  testing::RoomSource(job->conf, true, true);
  job->conf.video.Width = 640;
  job->conf.video.Height = 360;
  job->conf.video.Framerate = 25;
  job->conf.video.KeyFrameInterval = 1;
  auto sc = std::make_shared<config::StreamConfig>();
  sc->OutputType = types::kOutputTypeRTMP;
  sc->Urls = urls;
  job->conf.Outputs[types::kTolvarTypeStream].push_back(sc);
  TOLVAR_ASSIGN_OR_RETURN(job->pipeline, gstreamer::NewPipeline("pipeline", gstreamer::kLatency,
                                                               std::make_shared<gstreamer::Callbacks>()));
  TOLVAR_ASSIGN_OR_RETURN(job->audio, BuildAudioBin(job->pipeline, job->conf));
  TOLVAR_ASSIGN_OR_RETURN(job->video, BuildVideoBin(job->pipeline, job->conf));
  TOLVAR_ASSIGN_OR_RETURN(job->stream, BuildStreamBin(job->pipeline, job->conf, options));
  TOLVAR_RETURN_IF_ERROR(job->pipeline->AddSinkBin(job->stream->Bin()));
  TOLVAR_RETURN_IF_ERROR(job->pipeline->Link());
  return job;
}

void expectPlayableFlv(const std::string& path) {
  auto probe = FFProbe(path);
  const auto* video = StreamOfType(probe, "video");
  const auto* audio = StreamOfType(probe, "audio");
  ASSERT_NE(video, nullptr) << probe.dump();
  ASSERT_NE(audio, nullptr) << probe.dump();
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*audio)["codec_name"], "aac");
  std::string decoded = tolvar::testing::RunCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded, "") << path;
}

TEST(StreamBin, AddAndRemoveWhileRunning) {
  RtmpPeer server;
  auto job = buildStreamJob({server.Url("first")});
  ASSERT_TRUE(job.ok()) << job.error().text();
  auto& sb = *(*job)->stream;
  ASSERT_EQ(sb.StreamNames().size(), 1u);
  const std::string firstName = sb.StreamNames().front();
  // Element names carry the stream name after the "_".
  EXPECT_EQ(*sb.GetStreamUrl(firstName), server.Url("first"));
  EXPECT_EQ(firstName.size(), 12u);

  PipelineRunner runner((*job)->pipeline);
  runner.Start();
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("first") > 20000; }, 30s));

  ASSERT_TRUE(sb.AddStream(server.Url("second")).ok());
  ASSERT_EQ(sb.StreamNames().size(), 2u);
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("second") > 20000; }, 30s));

  ASSERT_TRUE(sb.RemoveStream(server.Url("first")).ok());
  EXPECT_EQ(sb.StreamNames().size(), 1u);
  EXPECT_FALSE(sb.GetStreamUrl(firstName).ok());
  // The departing endpoint is cut off at its next buffer; after that its recording stays put.
  std::this_thread::sleep_for(1500ms);
  const int64_t firstAfter = server.RecordedBytes("first");
  const int64_t secondAfter = server.RecordedBytes("second");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.RecordedBytes("first"), firstAfter);
  EXPECT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("second") > secondAfter; }, 30s));

  auto missing = sb.RemoveStream(server.Url("neverseen1"));
  ASSERT_FALSE(missing.ok());
  // The stream key is shown redacted.
  EXPECT_EQ(missing.error().text(), "stream " + server.Url("{nev...en1}") + " not found");
  EXPECT_EQ(missing.error().code(), code::kNotFound);
  auto unknownName = sb.MaybeResetStream("nosuchstream", Error("x"));
  EXPECT_FALSE(unknownName.first);
  EXPECT_FALSE(unknownName.second.ok());

  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
  for (const char* key : {"first", "second"}) {
    auto files = server.Recordings(key);
    ASSERT_EQ(files.size(), 1u) << key;
    expectPlayableFlv(files.front());
  }
}

// Holds a state change of one element: a bus sync handler (run on the thread changing the state)
// blocks on the element's first state message (any, or up into state `to`) until released, and
// counts the element's changes into NULL.
class StateChangeHold {
 public:
  StateChangeHold(GstElement* pipeline, std::string element, GstState to = GST_STATE_VOID_PENDING)
      : element_(std::move(element)), to_(to) {
    bus_ = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus_, onMessage, this, nullptr);
  }
  ~StateChangeHold() {
    Release();
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_object_unref(bus_);
  }
  bool Holding() const { return holding_.IsRaised(); }
  // How often the element went to NULL while this was installed (once per reset).
  int IntoNull() const { return intoNull_.load(); }
  void Release() { release_.Raise(); }

 private:
  // Thread of the state change (any thread posting on the bus for other messages).
  static GstBusSyncReply onMessage(GstBus*, GstMessage* m, gpointer data) {
    auto* self = static_cast<StateChangeHold*>(data);
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_STATE_CHANGED || self->element_ != GST_OBJECT_NAME(GST_MESSAGE_SRC(m)))
      return GST_BUS_PASS;
    GstState from, to, pending;
    gst_message_parse_state_changed(m, &from, &to, &pending);
    if (to == GST_STATE_NULL) ++self->intoNull_;
    const bool wanted = self->to_ == GST_STATE_VOID_PENDING || (to == self->to_ && from < to);
    if (wanted && !self->taken_.exchange(true)) {
      self->holding_.Raise();
      self->release_.WaitFor(std::chrono::seconds(20));
    }
    return GST_BUS_PASS;
  }

  std::string element_;
  GstState to_;
  GstBus* bus_ = nullptr;
  std::atomic<bool> taken_{false};
  std::atomic<int> intoNull_{0};
  Latch holding_;
  Latch release_;
};

TEST(StreamBin, ResetRunsOnATaskAndARemovalWaitsForIt) {
  RtmpPeer server(false, 4096);
  auto job = buildStreamJob({server.Url("resetme"), server.Url("bystander")});
  ASSERT_TRUE(job.ok()) << job.error().text();
  auto& sb = *(*job)->stream;
  std::string name;
  for (const auto& n : sb.StreamNames())
    if (*sb.GetStreamUrl(n) == server.Url("resetme")) name = n;
  ASSERT_FALSE(name.empty());

  PipelineRunner runner((*job)->pipeline);
  runner.Start();
  // Past the server's (small) acknowledgement window: an error now asks for an immediate reset.
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("resetme") > 20000; }, 60s));

  StateChangeHold hold((*job)->pipeline->GetBin(), "rtmp2sink_" + name);
  auto [reset, st] = sb.MaybeResetStream(name, Error("connection lost"));
  EXPECT_TRUE(reset);
  EXPECT_TRUE(st.ok()) << st.error().text();
  // The caller is back while the sink's state change has yet to finish.
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return hold.Holding(); }, 10s));
  // Further errors of the same failure join the pending reset.
  EXPECT_TRUE(sb.MaybeResetStream(name, Error("connection lost")).first);

  // Removing the endpoint now is handed to the running reset, which must not bring it back.
  ASSERT_TRUE(sb.RemoveStream(server.Url("resetme")).ok());
  EXPECT_FALSE(sb.GetStreamUrl(name).ok());
  EXPECT_TRUE(hold.Holding());
  const int64_t bystanderBytes = server.RecordedBytes("bystander");
  hold.Release();
  ASSERT_TRUE(tolvar::testing::WaitUntil(
      [&] {
        auto sinks = sb.Bin()->SinkNames();
        return std::find(sinks.begin(), sinks.end(), name) == sinks.end();
      },
      10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.Recordings("resetme").size(), 1u) << "the removed endpoint published again";
  EXPECT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("bystander") > bystanderBytes; }, 30s));

  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
  auto files = server.Recordings("bystander");
  ASSERT_EQ(files.size(), 1u);
  expectPlayableFlv(files.front());
}

TEST(StreamBin, FailureDuringAResetIsRetriedAndStaleErrorsAreIgnored) {
  RtmpPeer server(false, 4096);
  auto job = buildStreamJob({server.Url("again")});
  ASSERT_TRUE(job.ok()) << job.error().text();
  auto& sb = *(*job)->stream;
  const std::string name = sb.StreamNames().front();
  PipelineRunner runner((*job)->pipeline);
  runner.Start();
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("again") > 20000; }, 60s));
  // The number an error message of the current connection would carry.
  const guint32 beforeReset = gst_util_seqnum_next();
  // Held on the way back up, after the sink went through NULL.
  StateChangeHold hold((*job)->pipeline->GetBin(), "rtmp2sink_" + name, GST_STATE_PAUSED);
  ASSERT_TRUE(sb.MaybeResetStream(name, Error("connection lost")).first);
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return hold.Holding(); }, 10s));
  // The new connection fails while the reset still owns the sink: looked at once it is done.
  EXPECT_TRUE(sb.MaybeResetStream(name, Error("refused")).first);
  hold.Release();
  // That failure gets a reset of its own after the back-off.
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return hold.IntoNull() == 2; }, 20s));
  const int64_t bytes = server.RecordedBytes("again");
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("again") > bytes + 20000; }, 30s));
  // An error from before the resets belongs to a replaced connection: no reset for it.
  EXPECT_TRUE(sb.MaybeResetStream(name, Error("late"), beforeReset).first);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hold.IntoNull(), 2);

  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
}

TEST(StreamBin, EndOfStreamDuringAResetStillEndsThePipeline) {
  RtmpPeer server(false, 4096);
  auto job = buildStreamJob({server.Url("eosreset")});
  ASSERT_TRUE(job.ok()) << job.error().text();
  auto& sb = *(*job)->stream;
  const std::string name = sb.StreamNames().front();
  PipelineRunner runner((*job)->pipeline);
  runner.Start();
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("eosreset") > 20000; }, 60s));

  StateChangeHold hold((*job)->pipeline->GetBin(), "rtmp2sink_" + name);
  ASSERT_TRUE(sb.MaybeResetStream(name, Error("connection lost")).first);
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return hold.Holding(); }, 10s));
  // End-of-stream reaches the endpoint while its sink is between states; the endpoint's queue
  // holds it until the sink is back.
  GstElement* queue = gst_bin_get_by_name(GST_BIN((*job)->pipeline->GetBin()), ("queue_" + name).c_str());
  ASSERT_NE(queue, nullptr);
  GstPad* queueIn = gst_element_get_static_pad(queue, "sink");
  gst_object_unref(queue);
  std::atomic<bool> eosQueued{false};
  const gulong probe = gst_pad_add_probe(
      queueIn, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
          static_cast<std::atomic<bool>*>(data)->store(true);
        return GST_PAD_PROBE_OK;
      },
      &eosQueued, nullptr);
  (*job)->pipeline->SendEOS();
  EXPECT_TRUE(tolvar::testing::WaitUntil([&] { return eosQueued.load(); }, 10s));
  gst_pad_remove_probe(queueIn, probe);
  gst_object_unref(queueIn);
  hold.Release();
  // Well inside the end-of-stream watchdog a controller would apply.
  EXPECT_TRUE(runner.Join(15s));
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
}

TEST(StreamBin, RtmpsWithRelaxedValidation) {
  RtmpPeer server(true);
  StreamBinOptions options;
  options.tls_validation_flags = G_TLS_CERTIFICATE_NO_FLAGS;
  auto job = buildStreamJob({server.TlsUrl("secure")}, options);
  ASSERT_TRUE(job.ok()) << job.error().text();
  PipelineRunner runner((*job)->pipeline);
  runner.Start();
  ASSERT_TRUE(tolvar::testing::WaitUntil([&] { return server.RecordedBytes("secure") > 20000; }, 30s));
  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
  auto files = server.Recordings("secure");
  ASSERT_EQ(files.size(), 1u);
  expectPlayableFlv(files.front());
}

TEST(StreamBin, RtmpsStrictByDefaultRejectsSelfSigned) {
  RtmpPeer server(true);
  auto job = buildStreamJob({server.TlsUrl("strict")});
  ASSERT_TRUE(job.ok()) << job.error().text();
  PipelineRunner runner((*job)->pipeline);
  runner.Start();
  // The harness stops at the first error: the RTMP sink's certificate failure.
  ASSERT_TRUE(runner.Join(30s));
  ASSERT_FALSE(runner.Errors().empty());
  EXPECT_NE(runner.Errors().front().find("rtmp2sink_"), std::string::npos) << runner.Errors().front();
  EXPECT_EQ(server.RecordedBytes("strict"), 0);
}

TEST(StreamBin, OnlyRtmpIsBuilt) {
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, true);
  auto sc = std::make_shared<config::StreamConfig>();
  sc->OutputType = "srt";
  sc->Urls = {"srt://127.0.0.1:1"};
  conf.Outputs[types::kTolvarTypeStream].push_back(sc);
  auto p = gstreamer::NewPipeline("pipeline", gstreamer::kLatency, std::make_shared<gstreamer::Callbacks>());
  ASSERT_TRUE(p.ok());
  auto sb = BuildStreamBin(*p, conf);
  ASSERT_FALSE(sb.ok());
  EXPECT_EQ(sb.error().text(), "request has missing or invalid field: output type");
}

}  // namespace
}  // namespace tolvar::builder
