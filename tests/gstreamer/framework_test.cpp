// The media graph framework against real GStreamer: state order, callbacks, queue limits, attach
// rules, build-time linking (direct and through fan-out queues, pads chosen by media kind),
// lifecycle edge cases, end-of-stream into a playable file, and the Graphviz export.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "gstreamer/bin_access.h"
#include "gstreamer/harness.h"
#include "gstreamer/pipeline.h"
#include "types/tolvar_errors.h"

namespace tolvar::gstreamer {
namespace {

using testing::PipelineRunner;

// Each pipeline gets its own Callbacks, so stop handlers added in one test never run for another
// pipeline. The check is an EXPECT because ASSERT macros work only in functions that return void.
std::shared_ptr<Pipeline> newPipeline() {
  auto p = NewPipeline("pipeline", kLatency, std::make_shared<Callbacks>());
  EXPECT_TRUE(p.ok());
  return *p;
}

// The returned pointer holds a reference of its own. A temporary such as make("tee").get()
// therefore lives until the end of the full expression, long enough for the bin to take the
// element.
ElementPtr make(const char* factory, const std::string& name = {}) {
  auto e = MakeElement(factory, name);
  EXPECT_TRUE(e.ok()) << factory;
  return *e;
}

// "video": live test picture at 320x240, 30 frames per second.
std::shared_ptr<Bin> videoSource(Bin& parent, const std::string& name, bool live = true, int buffers = -1) {
  // The parent only creates the bin here. It joins the graph when the caller passes it to
  // AddSourceBin or AddSinkBin.
  auto bin = *parent.NewBin(name);
  auto src = make("videotestsrc");
  // A live source is paced by the clock, which lets a test wait for running time. A num-buffers of
  // -1 means the source does not end by itself.
  g_object_set(src.get(), "is-live", live, "num-buffers", buffers, nullptr);
  auto caps = make("capsfilter");
  GstCaps* c = gst_caps_from_string("video/x-raw,format=I420,width=320,height=240,framerate=30/1");
  g_object_set(caps.get(), "caps", c, nullptr);
  // Setting the property took a reference to the caps, so the local one has to be released.
  gst_caps_unref(c);
  EXPECT_TRUE(bin->AddElements({src.get(), caps.get()}).ok());
  return bin;
}

std::shared_ptr<Bin> mp4Sink(Bin& parent, const std::string& name, const std::string& path) {
  auto bin = *parent.NewBin(name);
  auto enc = make("x264enc");
  gst_util_set_object_arg(G_OBJECT(enc.get()), "speed-preset", "ultrafast");
  // With zerolatency the encoder keeps no lookahead, so frames reach the muxer as they arrive.
  gst_util_set_object_arg(G_OBJECT(enc.get()), "tune", "zerolatency");
  // By default mp4mux writes the index when it gets end-of-stream. Stopping without it would leave
  // a file that players cannot open.
  auto mux = make("mp4mux");
  auto sink = make("filesink");
  g_object_set(sink.get(), "location", path.c_str(), nullptr);
  EXPECT_TRUE(bin->AddElements({enc.get(), mux.get(), sink.get()}).ok());
  return bin;
}

std::shared_ptr<Bin> fakeSink(Bin& parent, const std::string& name) {
  auto bin = *parent.NewBin(name);
  auto queue = make("queue");
  auto sink = make("fakesink");
  // Without sync the sink takes buffers as they arrive and does not wait for their clock time.
  g_object_set(sink.get(), "sync", FALSE, nullptr);
  EXPECT_TRUE(bin->AddElements({queue.get(), sink.get()}).ok());
  return bin;
}

TEST(StateManager, MovesOnlyForward) {
  StateManager s;
  EXPECT_EQ(s.GetState(), State::kBuilding);
  auto [old, ok] = s.UpgradeState(State::kRunning);
  EXPECT_TRUE(ok);
  EXPECT_EQ(old, State::kBuilding);
  // Upgrading to the current state is refused just like going back, and the returned state is the
  // one still in force.
  for (State earlier : {State::kRunning, State::kStarted}) {
    auto [cur, moved] = s.UpgradeState(earlier);
    EXPECT_FALSE(moved);
    EXPECT_EQ(cur, State::kRunning);
  }
  EXPECT_EQ(StateText(State::kStarted), "starting");
  EXPECT_EQ(StateText(static_cast<State>(9)), "unknown");
}

TEST(Callbacks, OnStopRunsEveryHandlerAndJoinsErrors) {
  Callbacks cb;
  int calls = 0;
  cb.AddOnStop([&] { ++calls; return Status(Error("first failed", code::kNotFound)); });
  cb.AddOnStop([&] { ++calls; return OK(); });
  cb.AddOnStop([&] { ++calls; return Status(Error("third failed")); });
  Status st = cb.OnStop();
  EXPECT_EQ(calls, 3);
  ASSERT_FALSE(st.ok());
  // Messages are joined by newlines in the order the handlers were added. The handler that
  // returned OK leaves no blank line, and the code comes from the first error.
  EXPECT_EQ(st.error().message(), "first failed\nthird failed");
  EXPECT_EQ(st.error().code(), code::kNotFound);
  cb.OnError(Error("no handler: nothing happens"));
}

TEST(BuildQueue, LatencyBoundsByTimeOnly) {
  gst_init(nullptr, nullptr);
  // A latency of 0 leaves the queue's built-in limits in place: one second and 200 buffers.
  auto defaults = *BuildQueue("q0", 0, false);
  auto timed = *BuildQueue("q1", kLatency, true);
  // g_object_get writes through untyped pointers, so these widths must match the properties: 64
  // bits for time, 32 bits for bytes and buffers.
  guint64 time0, time1;
  guint bytes0, bytes1, buffers0, buffers1;
  g_object_get(defaults.get(), "max-size-time", &time0, "max-size-bytes", &bytes0, "max-size-buffers", &buffers0, nullptr);
  g_object_get(timed.get(), "max-size-time", &time1, "max-size-bytes", &bytes1, "max-size-buffers", &buffers1, nullptr);
  EXPECT_EQ(time0, GST_SECOND);
  EXPECT_EQ(buffers0, 200u);
  EXPECT_EQ(time1, kLatency);
  // Zero turns a limit off. If the byte or buffer limit stayed on, large frames could fill the
  // queue before kLatency was reached.
  EXPECT_EQ(bytes1, 0u);
  EXPECT_EQ(buffers1, 0u);
  int leaky;
  g_object_get(timed.get(), "leaky", &leaky, nullptr);
  EXPECT_EQ(leaky, 2);  // downstream
}

TEST(Pipeline, AttachRules) {
  auto p = newPipeline();
  auto bin = videoSource(*p, "video");
  ASSERT_TRUE(p->AddSourceBin(bin).ok());
  // A bin can take only one role: already attached as a source, it is refused as a sink.
  Status twice = p->AddSinkBin(bin);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().Is(ErrBinAlreadyAdded));
  EXPECT_TRUE(p->AddElement(make("fakesink").get()).error().Is(ErrWrongHierarchy));

  // The same rule from the other side: a pipeline holds either plain elements or bins, and
  // whichever comes first decides.
  auto flat = newPipeline();
  ASSERT_TRUE(flat->AddElement(make("fakesink").get()).ok());
  EXPECT_TRUE(flat->AddSourceBin(videoSource(*flat, "video")).error().Is(ErrWrongHierarchy));

  // Removing an unknown name is not an error. The first value says whether anything was found.
  auto [found, st] = p->RemoveSinkBin("nothing");
  EXPECT_FALSE(found);
  EXPECT_TRUE(st.ok());
}

TEST(Pipeline, SendEOSBeforeRunStopsAtOnce) {
  auto p = newPipeline();
  ASSERT_TRUE(p->AddSourceBin(videoSource(*p, "video")).ok());
  int stops = 0;
  p->AddOnStop([&] { ++stops; return OK(); });
  // No Run is active to carry the event through, so SendEOS finishes the pipeline and calls the
  // stop handlers before it returns.
  p->SendEOS();
  EXPECT_EQ(p->GetState(), State::kFinished);
  EXPECT_EQ(stops, 1);
  p->SendEOS();
  p->Stop();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(p->Run().ok());  // returns at once, nothing plays
  EXPECT_EQ(GST_STATE(p->GetBin()), GST_STATE_NULL);
  // Attaching after the end succeeds and changes nothing.
  auto late = fakeSink(*p, "late");
  EXPECT_TRUE(p->AddSinkBin(late).ok());
  // No parent means the bin was accepted but never placed in the finished pipeline.
  EXPECT_EQ(GST_ELEMENT_PARENT(late->GetBin()), nullptr);
}

// Threads of this process named by the framework ("gst-loop", "gst-stop", ...).
int frameworkThreads() {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("gst-", 0) == 0) ++n;
  }
  return n;
}

// The last owner may let go on the pipeline's own threads: on the main loop (a bus watch), or on
// the task that finishes a stop begun there. Neither may wait for itself, and every thread of the
// pipeline still ends.
TEST(Pipeline, LastOwnerOnItsOwnThreadsEndsEveryThread) {
  for (bool from_stop_task : {false, true}) {
    SCOPED_TRACE(from_stop_task ? "stop task" : "main loop");
    auto holder = std::make_shared<std::shared_ptr<Pipeline>>(newPipeline());
    std::weak_ptr<Pipeline> weak = *holder;
    Pipeline& p = **holder;
    ASSERT_TRUE(p.AddSourceBin(videoSource(p, "video")).ok());
    ASSERT_TRUE(p.AddSinkBin(fakeSink(p, "out")).ok());
    ASSERT_TRUE(p.Link().ok());
    auto let_go = std::make_shared<Latch>();
    // The stop handler runs on the stop task and holds it there until the watch has let go.
    p.AddOnStop([let_go] {
      let_go->WaitFor(testing::ScaledTimeout(std::chrono::seconds(10)));
      return OK();
    });
    p.SetWatch([holder, let_go, from_stop_task](GstMessage* m) {
      if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_APPLICATION) return true;
      if (from_stop_task) (*holder)->Stop();
      holder->reset();
      let_go->Raise();
      return false;
    });
    gst_element_post_message(p.GetBin(), gst_message_new_application(nullptr, gst_structure_new_empty("let-go")));
    holder.reset();
    EXPECT_TRUE(let_go->WaitFor(testing::ScaledTimeout(std::chrono::seconds(10))));
    EXPECT_TRUE(testing::WaitUntil([&] { return weak.expired() && frameworkThreads() == 0; },
                                   std::chrono::seconds(20)))
        << frameworkThreads() << " framework threads left";
  }
}

// A bus message still being handled when the last owner lets go on one of the pipeline's tasks:
// the handler returns before the pipeline's tree goes, as when the owner lets go elsewhere (an
// owner's handler uses what the owner releases next).
TEST(Pipeline, WatchHandlerEndsBeforeThePipelineGoes) {
  auto holder = std::make_shared<std::shared_ptr<Pipeline>>(newPipeline());
  std::weak_ptr<Pipeline> weak = *holder;
  Pipeline& p = **holder;
  // The tree's only source bin tells when the tree is gone.
  auto tree_gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Bin> video = videoSource(p, "video");
  Bin* raw = video.get();
  std::shared_ptr<Bin> tracked(raw, [video = std::move(video), tree_gone](Bin*) mutable {
    video.reset();
    tree_gone->store(true);
  });
  ASSERT_TRUE(p.AddSourceBin(tracked).ok());
  tracked.reset();
  auto stop_may_end = std::make_shared<Latch>();
  p.AddOnStop([stop_may_end] {
    stop_may_end->WaitFor(testing::ScaledTimeout(std::chrono::seconds(10)));
    return OK();
  });
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto handled = std::make_shared<Latch>();
  p.SetWatch([holder, stop_may_end, tree_gone, overlapped, handled](GstMessage* m) {
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_APPLICATION) return true;
    if (*holder) {
      // Stopped here, the stop task holds the last reference.
      (*holder)->Stop();
      holder->reset();
      return true;
    }
    // The stop task ends, and lets go, while this message is handled.
    stop_may_end->Raise();
    overlapped->store(testing::WaitUntil([&] { return tree_gone->load(); }, std::chrono::seconds(2)));
    handled->Raise();
    return true;
  });
  for (const char* name : {"stop", "hold"})
    gst_element_post_message(p.GetBin(), gst_message_new_application(nullptr, gst_structure_new_empty(name)));
  holder.reset();
  ASSERT_TRUE(handled->WaitFor(testing::ScaledTimeout(std::chrono::seconds(20))));
  EXPECT_FALSE(overlapped->load()) << "the pipeline's tree went while its bus handler ran";
  EXPECT_TRUE(testing::WaitUntil([&] { return weak.expired() && tree_gone->load() && frameworkThreads() == 0; },
                                 std::chrono::seconds(20)))
      << frameworkThreads() << " framework threads left";
}

// A source taken out of a nested bin after its pipeline, which failed to play, has gone: nothing
// runs that removal any more, and it keeps nothing of the pipeline alive.
TEST(Pipeline, RemovalAfterThePipelineWentKeepsNothing) {
  auto p = newPipeline();
  auto mix = *p->NewBin("mix");
  ASSERT_TRUE(mix->AddElement(make("funnel").get()).ok());
  ASSERT_TRUE(mix->AddSourceBin(videoSource(*mix, "extra")).ok());
  ASSERT_TRUE(p->AddSourceBin(mix).ok());
  auto out = *p->NewBin("out");
  auto sink = make("filesink");
  g_object_set(sink.get(), "location", "/nonexistent-dir/out.raw", nullptr);
  ASSERT_TRUE(out->AddElement(sink.get()).ok());
  ASSERT_TRUE(p->AddSinkBin(out).ok());
  ASSERT_TRUE(p->Link().ok());
  EXPECT_FALSE(p->Run().ok());

  auto finalized = std::make_shared<std::atomic<int>>(0);
  g_object_weak_ref(
      G_OBJECT(p->GetBin()), [](gpointer data, GObject*) { static_cast<std::atomic<int>*>(data)->fetch_add(1); },
      finalized.get());
  // A source on the loop's context that counts the context's end.
  struct Sentinel {
    GSource source;
    std::atomic<int>* finalized;
  };
  static GSourceFuncs sentinel_funcs = {
      [](GSource*, gint* timeout) -> gboolean {
        *timeout = -1;
        return FALSE;
      },
      [](GSource*) -> gboolean { return FALSE; }, [](GSource*, GSourceFunc, gpointer) -> gboolean { return TRUE; },
      [](GSource* s) { reinterpret_cast<Sentinel*>(s)->finalized->fetch_add(1); }, nullptr, nullptr};
  GSource* sentinel = g_source_new(&sentinel_funcs, sizeof(Sentinel));
  reinterpret_cast<Sentinel*>(sentinel)->finalized = finalized.get();
  g_source_attach(sentinel, BinAccess::Shared(*mix).context);
  g_source_unref(sentinel);

  p.reset();
  EXPECT_TRUE(mix->RemoveSourceBin("extra").first);
  out.reset();
  mix.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return finalized->load() == 2; }, std::chrono::seconds(10)))
      << finalized->load() << " of the GStreamer pipeline and the loop's context finalized";
}

TEST(Link, OneOutputDirectSeveralThroughQueues) {
  testing::TempDir dir;
  auto p = newPipeline();
  auto video = videoSource(*p, "video");
  ASSERT_TRUE(p->AddSourceBin(video).ok());
  auto file = mp4Sink(*p, "file", dir.str() + "/a.mp4");
  ASSERT_TRUE(p->AddSinkBin(file).ok());
  ASSERT_TRUE(p->Link().ok());
  // A bin looks up its ghost pad by the name of the bin at the other end. The pad's own name joins
  // source, sink and the side it faces, so "video" holds video_file_sink and "file" holds
  // video_file_src.
  PadPtr gs = video->GhostPad("file");
  ASSERT_TRUE(gs);
  EXPECT_STREQ(GST_PAD_NAME(gs.get()), "video_file_sink");
  // gst_pad_get_peer returns a new reference, or null when unlinked, and Adopt takes it over
  // without adding another.
  PadPtr peer = PadPtr::Adopt(gst_pad_get_peer(gs.get()));
  ASSERT_TRUE(peer);
  EXPECT_STREQ(GST_PAD_NAME(peer.get()), "video_file_src");

  auto q = newPipeline();
  auto v2 = videoSource(*q, "video");
  ASSERT_TRUE(q->AddSourceBin(v2).ok());
  // With several outputs the source must be able to fan out: end it in a tee.
  ASSERT_TRUE(v2->AddElement(make("tee").get()).ok());
  auto f2 = mp4Sink(*q, "file", dir.str() + "/b.mp4");
  auto seg = fakeSink(*q, "segment");
  ASSERT_TRUE(q->AddSinkBin(f2).ok());
  ASSERT_TRUE(q->AddSinkBin(seg).ok());
  ASSERT_TRUE(q->Link().ok());
  for (const auto& [name, bin] : {std::pair{"video_file_queue", f2}, std::pair{"video_segment_queue", seg}}) {
    ElementPtr queue = q->Queue(name);
    ASSERT_TRUE(queue) << name;
    // The fan-out queue sits inside the sink bin it feeds, not in the source bin or the pipeline.
    EXPECT_EQ(GST_ELEMENT_PARENT(queue.get()), bin->GetBin());
  }
}

TEST(Link, MuxerRequestPadsByMediaKindAndShouldLink) {
  testing::TempDir dir;
  auto p = newPipeline();
  auto audio = *p->NewBin("audio");
  auto asrc = make("audiotestsrc");
  auto aenc = make("avenc_aac");
  auto aconv = make("audioconvert");
  // The list order is the link order: source, converter, encoder, tee. The tee comes last because
  // a source bin may feed more than one output.
  ASSERT_TRUE(audio->AddElements({asrc.get(), aconv.get(), aenc.get(), make("tee").get()}).ok());
  auto video = videoSource(*p, "video");
  auto venc = make("x264enc");
  ASSERT_TRUE(video->AddElements({venc.get(), make("tee").get()}).ok());
  ASSERT_TRUE(p->AddSourceBin(audio).ok());
  ASSERT_TRUE(p->AddSourceBin(video).ok());

  // A muxing sink bin with ANY-caps request templates, and a video-only bin refusing audio.
  auto seg = *p->NewBin("segment");
  auto split = make("splitmuxsink");
  g_object_set(split.get(), "location", (dir.str() + "/s%05d.mp4").c_str(), nullptr);
  ASSERT_TRUE(seg->AddElement(split.get()).ok());
  auto images = fakeSink(*p, "image_x");
  // The predicate receives the name of the source bin and is asked while linking, so it must be
  // set before Link.
  images->SetShouldLink([](const std::string& peer) { return peer != "audio"; });
  ASSERT_TRUE(p->AddSinkBin(seg).ok());
  ASSERT_TRUE(p->AddSinkBin(images).ok());
  ASSERT_TRUE(p->Link().ok());

  std::vector<std::string> pads;
  GstIterator* it = gst_element_iterate_sink_pads(split.get());
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    pads.push_back(GST_PAD_NAME(g_value_get_object(&v)));
    // Each step stores a referenced pad in the value, and the reset drops it before the next one.
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  // Pads are listed in the order they were requested, so sorting frees the check from link order.
  std::sort(pads.begin(), pads.end());
  // Since both templates accept any caps, these names show that the media kind chose the pad: the
  // audio_%u template gave audio_0.
  EXPECT_EQ(pads, (std::vector<std::string>{"audio_0", "video"}));
  EXPECT_TRUE(p->Queue("video_image_x_queue"));
  EXPECT_FALSE(p->Queue("audio_image_x_queue"));
  EXPECT_FALSE(audio->GhostPad("image_x"));
}

TEST(Pipeline, EOSFinishesPlayableFileAndDot) {
  testing::TempDir dir;
  std::string path = dir.str() + "/eos.mp4";
  auto p = newPipeline();
  ASSERT_TRUE(p->AddSourceBin(videoSource(*p, "video")).ok());
  ASSERT_TRUE(p->AddSinkBin(mp4Sink(*p, "file", path)).ok());
  ASSERT_TRUE(p->Link().ok());
  // The runner installs the bus watch that calls Stop on end-of-stream, so it must exist before
  // Run starts.
  PipelineRunner runner(p);
  runner.Start();
  ASSERT_TRUE(runner.WaitRunningTime(std::chrono::seconds(1)));
  std::string dot = p->DebugBinToDotData(GST_DEBUG_GRAPH_SHOW_ALL);
  EXPECT_NE(dot.find("video_file_sink"), std::string::npos);
  // Finish sends end-of-stream and waits for Run to return, so the file is complete before ffprobe
  // reads it.
  ASSERT_TRUE(runner.Finish());
  EXPECT_TRUE(runner.Errors().empty());
  EXPECT_EQ(p->GetState(), State::kFinished);
  auto probe = testing::FFProbe(path);
  const auto* v = testing::StreamOfType(probe, "video");
  ASSERT_NE(v, nullptr) << probe.dump();
  EXPECT_EQ((*v)["codec_name"], "h264");
  // One second at 30 frames per second is 30 frames. The 0.9 bound tolerates about three missing
  // at the edges.
  EXPECT_GT(testing::ToDouble(probe["format"], "duration"), 0.9);
}

}  // namespace
}  // namespace tolvar::gstreamer
