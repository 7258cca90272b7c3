// Bins added and removed while media flows, and the time limit on stuck state changes. A file is
// written alongside the changes and must stay continuous; the selector and tee must end with the
// pads they started with.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "gstreamer/harness.h"
#include "gstreamer/pipeline.h"
#include "types/tolvar_errors.h"

namespace tolvar::gstreamer {
namespace {

using testing::PipelineRunner;
using testing::WaitUntil;
using namespace std::chrono_literals;

ElementPtr make(const char* factory, const std::string& name = {}) {
  auto e = MakeElement(factory, name);
  EXPECT_TRUE(e.ok()) << factory;
  return *e;
}

std::shared_ptr<Bin> videoSource(Bin& parent, const std::string& name, const char* pattern) {
  auto bin = *parent.NewBin(name);
  auto src = make("videotestsrc");
  g_object_set(src.get(), "is-live", TRUE, nullptr);
  gst_util_set_object_arg(G_OBJECT(src.get()), "pattern", pattern);
  auto caps = make("capsfilter");
  GstCaps* c = gst_caps_from_string("video/x-raw,format=I420,width=160,height=120,framerate=30/1");
  g_object_set(caps.get(), "caps", c, nullptr);
  gst_caps_unref(c);
  EXPECT_TRUE(bin->AddElements({src.get(), caps.get()}).ok());
  return bin;
}

std::shared_ptr<Bin> fakeSink(Bin& parent, const std::string& name) {
  auto bin = *parent.NewBin(name);
  auto queue = make("queue");
  auto sink = make("fakesink");
  g_object_set(sink.get(), "sync", FALSE, nullptr);  // prerolls (async) when added while running
  EXPECT_TRUE(bin->AddElements({queue.get(), sink.get()}).ok());
  return bin;
}

int padCount(GstElement* e, GstPadDirection dir) {
  GST_OBJECT_LOCK(e);
  int n = dir == GST_PAD_SRC ? e->numsrcpads : e->numsinkpads;
  GST_OBJECT_UNLOCK(e);
  return n;
}

GstState stateOf(GstElement* e) {
  GST_OBJECT_LOCK(e);
  GstState s = GST_STATE(e);
  GST_OBJECT_UNLOCK(e);
  return s;
}

std::string describe(Bin& sink, Bin& parent) {
  GstState cur, pending;
  GstStateChangeReturn r = gst_element_get_state(sink.GetBin(), &cur, &pending, 0);
  PadPtr gs = parent.GhostPad(sink.Name());
  return fmt::format(" state {} pending {} return {} linked {}", gst_element_state_get_name(cur),
                     gst_element_state_get_name(pending), gst_element_state_change_return_get_name(r),
                     gs && gst_pad_is_linked(gs.get()));
}

TEST(LiveChanges, HundredCyclesOfSourceAndSinkKeepTheFileContinuous) {
  testing::TempDir dir;
  std::string path = dir.str() + "/live.mp4";
  auto p = *NewPipeline("pipeline", kLatency, std::make_shared<Callbacks>());

  // "mix": selector -> tee; its permanent input "base"; it feeds the recorded file.
  auto mix = *p->NewBin("mix");
  auto selector = make("input-selector");
  auto tee = make("tee");
  g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
  ASSERT_TRUE(mix->AddElements({selector.get(), tee.get()}).ok());
  ASSERT_TRUE(mix->AddSourceBin(videoSource(*mix, "base", "smpte")).ok());
  ASSERT_TRUE(p->AddSourceBin(mix).ok());

  auto file = *p->NewBin("file");
  auto enc = make("x264enc");
  gst_util_set_object_arg(G_OBJECT(enc.get()), "speed-preset", "ultrafast");
  gst_util_set_object_arg(G_OBJECT(enc.get()), "tune", "zerolatency");
  auto mux = make("mp4mux");
  auto sink = make("filesink");
  g_object_set(sink.get(), "location", path.c_str(), nullptr);
  ASSERT_TRUE(file->AddElements({make("queue").get(), enc.get(), mux.get(), sink.get()}).ok());
  ASSERT_TRUE(p->AddSinkBin(file).ok());
  ASSERT_TRUE(p->Link().ok());
  // The permanent input stays active, as the video bin keeps its selector on a chosen input.
  PadPtr base_pad = PadPtr::Adopt(gst_element_get_static_pad(selector.get(), "sink_0"));
  ASSERT_TRUE(base_pad);
  g_object_set(selector.get(), "active-pad", base_pad.get(), nullptr);

  PipelineRunner runner(p);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(500ms));
  const int selector_pads = padCount(selector.get(), GST_PAD_SINK);
  const int tee_pads = padCount(tee.get(), GST_PAD_SRC);
  const int children = GST_BIN_NUMCHILDREN(GST_BIN(p->GetBin()));

  for (int i = 0; i < 100; ++i) {
    auto extra = videoSource(*mix, fmt::format("extra_{}", i), "ball");
    auto tap = fakeSink(*mix, fmt::format("tap_{}", i));
    ASSERT_TRUE(mix->AddSourceBin(extra).ok()) << i;
    ASSERT_TRUE(mix->AddSinkBin(tap).ok()) << i;
    // The new sink plays once data reached it; the new source is linked on its first buffer.
    ASSERT_TRUE(WaitUntil([&] { return stateOf(tap->GetBin()) == GST_STATE_PLAYING; }, 10s))
        << i << describe(*tap, *mix) << (runner.Errors().empty() ? "" : " after " + runner.Errors().front());
    ASSERT_TRUE(WaitUntil([&] { return gst_pad_is_linked(extra->GhostPad("mix").get()); }, 10s)) << i;

    ASSERT_TRUE(mix->RemoveSourceBin(extra->Name()).first);
    ASSERT_TRUE(mix->RemoveSinkBin(tap->Name()).first);
    ASSERT_TRUE(WaitUntil([&] {
      return GST_ELEMENT_PARENT(extra->GetBin()) == nullptr && GST_ELEMENT_PARENT(tap->GetBin()) == nullptr &&
             stateOf(extra->GetBin()) == GST_STATE_NULL && stateOf(tap->GetBin()) == GST_STATE_NULL;
    }, 10s)) << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return padCount(selector.get(), GST_PAD_SINK) == selector_pads; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return padCount(tee.get(), GST_PAD_SRC) == tee_pads; }, 5s));
  EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(p->GetBin())), children);
  EXPECT_EQ(mix->SourceNames(), std::vector<std::string>{"base"});

  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();

  auto frames = testing::VideoFrames(path);
  ASSERT_GT(frames.size(), 30u);
  double frame = 1.0 / 30;
  for (size_t i = 1; i < frames.size(); ++i)
    ASSERT_LE(frames[i].pts - frames[i - 1].pts, frame * 1.5) << "gap before frame " << i << " at " << frames[i].pts;
}

// A tee fed as fast as its outputs take data pushes on a new branch the moment its request pad is
// connected: every sink added while it runs must start without disturbing the stream.
TEST(LiveChanges, SinksAddedToABusyTeeStartWithoutStoppingTheStream) {
  auto p = *NewPipeline("pipeline", kLatency, std::make_shared<Callbacks>());
  auto fan = *p->NewBin("fan");
  auto tee = make("tee");
  g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
  ASSERT_TRUE(fan->AddElement(tee.get()).ok());
  auto src = *fan->NewBin("flood");
  auto test_src = make("videotestsrc");  // not live: as fast as the branches accept
  auto caps = make("capsfilter");
  GstCaps* c = gst_caps_from_string("video/x-raw,format=I420,width=16,height=16,framerate=30/1");
  g_object_set(caps.get(), "caps", c, nullptr);
  gst_caps_unref(c);
  ASSERT_TRUE(src->AddElements({test_src.get(), caps.get()}).ok());
  ASSERT_TRUE(fan->AddSourceBin(src).ok());
  ASSERT_TRUE(fan->AddSinkBin(fakeSink(*fan, "keep")).ok());
  ASSERT_TRUE(p->AddSourceBin(fan).ok());
  ASSERT_TRUE(p->Link().ok());

  PipelineRunner runner(p);
  runner.Start();
  ASSERT_TRUE(WaitUntil([&] { return stateOf(p->GetBin()) == GST_STATE_PLAYING; }, 30s));
  for (int i = 0; i < 20; ++i) {
    auto tap = fakeSink(*fan, fmt::format("tap_{}", i));
    ASSERT_TRUE(fan->AddSinkBin(tap).ok()) << i;
    ASSERT_TRUE(WaitUntil([&] { return stateOf(tap->GetBin()) == GST_STATE_PLAYING; }, 10s))
        << i << describe(*tap, *fan) << (runner.Errors().empty() ? "" : " after " + runner.Errors().front());
    ASSERT_TRUE(fan->RemoveSinkBin(tap->Name()).first);
    ASSERT_TRUE(WaitUntil([&] {
      return GST_ELEMENT_PARENT(tap->GetBin()) == nullptr && stateOf(tap->GetBin()) == GST_STATE_NULL;
    }, 10s)) << i;
  }
  EXPECT_TRUE(runner.Errors().empty()) << runner.Errors().front();
  EXPECT_EQ(p->GetState(), State::kRunning);
  EXPECT_EQ(fan->SinkNames(), std::vector<std::string>{"keep"});
  p->Stop();
  EXPECT_TRUE(runner.Join(30s));
}

// Blocks the streaming thread on the first buffer after `armed`, until released.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  bool released = false;
  std::atomic<bool> blocked{false};
};
// Streaming thread of the source: holds it (and so its stream lock) while armed.
GstPadProbeReturn blockWhileArmed(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* b = static_cast<Blocker*>(data);
  std::unique_lock lock(b->mu);
  if (!b->armed) return GST_PAD_PROBE_OK;
  b->blocked = true;
  b->cv.wait(lock, [&] { return b->released; });
  return GST_PAD_PROBE_OK;
}

TEST(Frozen, StuckElementEndsInFrozenStopWithinTheLimit) {
  auto p = *NewPipeline("pipeline", kLatency, std::make_shared<Callbacks>());
  auto video = videoSource(*p, "video", "black");
  auto identity = make("identity");
  ASSERT_TRUE(video->AddElement(identity.get()).ok());
  ASSERT_TRUE(p->AddSourceBin(video).ok());
  auto out = *p->NewBin("out");
  auto sink = make("fakesink");
  ASSERT_TRUE(out->AddElement(sink.get()).ok());
  ASSERT_TRUE(p->AddSinkBin(out).ok());
  ASSERT_TRUE(p->Link().ok());

  Blocker blocker;
  PadPtr pad = PadPtr::Adopt(gst_element_get_static_pad(identity.get(), "src"));
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, blockWhileArmed, &blocker, nullptr);

  PipelineRunner runner(p);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(300ms));
  {
    std::scoped_lock lock(blocker.mu);
    blocker.armed = true;
  }
  ASSERT_TRUE(WaitUntil([&] { return blocker.blocked.load(); }, 5s));

  // EOS cannot get past the stuck element; the state change to NULL cannot finish either.
  p->SendEOS();
  EXPECT_EQ(ChangeState(p->GetBin(), GST_STATE_NULL, 200ms).error().message(), "pipeline frozen");
  auto started = std::chrono::steady_clock::now();
  p->Stop();  // uses the full 15 s limit
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(p->GetState(), State::kFinished);
  EXPECT_GE(took, kStateChangeTimeout - 1s);
  EXPECT_LT(took, kStateChangeTimeout + 5s);
  EXPECT_TRUE(runner.Join(5s));

  {
    std::scoped_lock lock(blocker.mu);
    blocker.released = true;
  }
  blocker.cv.notify_all();
  // The late transitions finish (or not) on their own tasks; the framework keeps no record of them.
  WaitUntil([&] { return stateOf(p->GetBin()) == GST_STATE_NULL; }, 5s);
}

}  // namespace
}  // namespace tolvar::gstreamer
