// Build-time rules of the video and audio bins: element choice by output count, encoder
// settings, caps by codec, and refusals of unsupported codecs.
#include <algorithm>

#include <gtest/gtest.h>

#include "gstreamer/aac_encoder.h"
#include "pipeline/builder/builder_fixture.h"

namespace tolvar::builder {
namespace {

// Takes the first match in the bin's element order, so with two elements of one factory only the
// earlier is found. The pointer carries no reference of its own: use it only while the bin is
// alive. Null means no match, which the audio test relies on to prove an encoder absent.
GstElement* findByFactory(const gstreamer::Bin& bin, const char* factory) {
  for (const auto& e : bin.Elements()) {
    // Null for an element that no factory made, hence the check before its name is read.
    GstElementFactory* f = gst_element_get_factory(e.get());
    if (f && std::string(GST_OBJECT_NAME(f)) == factory) return e.get();
  }
  return nullptr;
}

// Keeps the bin's order, since callers look at the last name to learn which element ends the
// chain.
std::vector<std::string> elementNames(const gstreamer::Bin& bin) {
  std::vector<std::string> names;
  for (const auto& e : bin.Elements()) names.push_back(GST_ELEMENT_NAME(e.get()));
  return names;
}

std::shared_ptr<gstreamer::Pipeline> newPipeline() {
  return *gstreamer::NewPipeline("pipeline", gstreamer::kLatency, std::make_shared<gstreamer::Callbacks>());
}

// One row of input settings, then the values read back from x264enc. The element counts its VBV
// buffer in milliseconds and its key frame distance in frames.
struct EncoderCase {
  int64_t segment_seconds;  // 0: no segment output
  double key_frame_interval;
  guint vbv;
  std::string option_string;
  guint key_int_max;
};

class Encoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(Encoder, SettingsFollowOutputs) {
  const auto& c = GetParam();
  config::PipelineConfig conf;
  testing::RoomSource(conf, false, true);
  conf.video.KeyFrameInterval = c.key_frame_interval;
  // With segment_seconds 0 the bin has no output at all, so only the key frame interval can shape
  // the encoder.
  if (c.segment_seconds) testing::AddSegments(conf, "/tmp", orvanta::INDEX, c.segment_seconds);
  auto p = newPipeline();
  auto video = BuildVideoBin(p, conf);
  ASSERT_TRUE(video.ok()) << video.error().text();
  GstElement* x264 = findByFactory(*(*video)->Bin(), "x264enc");
  ASSERT_NE(x264, nullptr);
  // g_object_get writes through untyped pointers, so each variable must have exactly the
  // property's type.
  guint vbv, kim;
  gchar* opts;
  g_object_get(x264, "vbv-buf-capacity", &vbv, "key-int-max", &kim, "option-string", &opts, nullptr);
  EXPECT_EQ(vbv, c.vbv);
  EXPECT_EQ(kim, c.key_int_max);
  // A string property may come back null, from which std::string must not be built; null therefore
  // counts as empty. The string is a copy the caller owns, hence the g_free below.
  EXPECT_EQ(std::string(opts ? opts : ""), c.option_string);
  g_free(opts);
}

// Segments of 6 s expect a 6000 ms buffer, but 20 s expects 10000, not 20000: the buffer stops
// growing with the segment. Both turn scene cuts off. Without segments, a 2 s key frame interval
// expects 2000 ms, 60 frames between key frames and no extra options.
INSTANTIATE_TEST_SUITE_P(Rules, Encoder,
                         ::testing::Values(EncoderCase{6, 0, 6000, "scenecut=0", 0},
                                           EncoderCase{20, 0, 10000, "scenecut=0", 0},
                                           EncoderCase{0, 2, 2000, "", 60}));

TEST(VideoBin, OutputCountChoosesTeeQueueOrNothing) {
  for (int outputs : {0, 1, 2}) {
    config::PipelineConfig conf;
    testing::RoomSource(conf, false, true);
    if (outputs >= 1) testing::AddFile(conf, types::kOutputTypeMP4, "/tmp/x.mp4");
    if (outputs >= 2) testing::AddSegments(conf, "/tmp", orvanta::INDEX, 6);
    auto p = newPipeline();
    auto video = BuildVideoBin(p, conf);
    ASSERT_TRUE(video.ok());
    auto names = elementNames(*(*video)->Bin());
    // Comparing each name test with the count also covers zero outputs, where the last element
    // must be neither tee nor queue.
    EXPECT_EQ(names.back() == "video_tee", outputs == 2);
    EXPECT_EQ(names.back() == "video_queue", outputs == 1);
    EXPECT_EQ((*video)->SelectedPad(), kVideoTestSrcName);
    EXPECT_EQ((*video)->Bin()->SourceNames(), std::vector<std::string>{kVideoTestSrcName});
  }
}

TEST(VideoBin, RefusesVP9EncodingAndUnknownTracks) {
  config::PipelineConfig conf;
  testing::RoomSource(conf, false, true);
  conf.video.VideoOutCodec = types::kMimeTypeVP9;
  auto p = newPipeline();
  auto video = BuildVideoBin(p, conf);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().message(), "video/vp9 encoding is not yet supported");

  // The first configuration stays set to VP9, so the track case needs its own, which must build
  // before a track can be refused.
  config::PipelineConfig ok_conf;
  testing::RoomSource(ok_conf, false, true);
  auto p2 = newPipeline();
  std::vector<std::string> errors;
  // OnTrackAdded hands no result back here; a refused track shows up through the pipeline's error
  // callback.
  p2->SetOnError([&](const Error& e) { errors.push_back(e.text()); });
  source::TrackEvents tracks;
  auto kept = BuildVideoBin(p2, ok_conf, &tracks);  // the track events act while the caller holds it
  ASSERT_TRUE(kept.ok());
  auto track = std::make_shared<config::TrackSource>();
  track->TrackID = "TR_x";
  track->Kind = "video";
  track->MimeType = "video/av1";
  track->AppSrc = gst_element_factory_make("appsrc", "app_TR_x");
  tracks.OnTrackAdded(track);
  // Checked right after the call, so the error must be reported before OnTrackAdded returns, and
  // just once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "video/av1 is not yet supported");
}

// Any kind other than "video" gets the audio payload type and clock rate. The id goes into the
// appsrc name, so TR_v becomes app_TR_v.
std::shared_ptr<config::TrackSource> newTrack(const std::string& id, const std::string& kind,
                                              const std::string& mime) {
  auto track = std::make_shared<config::TrackSource>();
  track->TrackID = id;
  track->Kind = kind;
  track->MimeType = mime;
  track->PayloadType = kind == "video" ? 96 : 111;
  track->ClockRate = kind == "video" ? 90000 : 48000;
  track->AppSrc = gst_element_factory_make("appsrc", ("app_" + id).c_str());
  return track;
}

// The room source hands the bins the tracks it subscribed before the build: each bin starts with
// an input for its track, and the video bin shows it rather than the test picture.
TEST(SourceBins, StartWithTheSourcesFirstTracks) {
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, true);
  conf.source.VideoInCodec = types::kMimeTypeVP8;
  conf.source.AudioInCodec = types::kMimeTypeOpus;
  auto p = newPipeline();
  auto video = BuildVideoBin(p, conf, nullptr, newTrack("TR_v", "video", types::kMimeTypeVP8));
  ASSERT_TRUE(video.ok()) << video.error().text();
  auto audio = BuildAudioBin(p, conf, nullptr, newTrack("TR_a", "audio", types::kMimeTypeOpus));
  ASSERT_TRUE(audio.ok()) << audio.error().text();

  const auto video_inputs = (*video)->Bin()->SourceNames();
  // Without a track the test source is the sole input, so one track makes two.
  ASSERT_EQ(video_inputs.size(), 2u);
  EXPECT_NE((*video)->SelectedPad(), kVideoTestSrcName);
  // Differing from the test source is not enough: the selected pad must also be one of the bin's
  // inputs.
  EXPECT_NE(std::find(video_inputs.begin(), video_inputs.end(), (*video)->SelectedPad()), video_inputs.end());
  EXPECT_EQ((*audio)->Bin()->SourceNames().size(), 2u);
}

TEST(AudioBin, CapsRateFollowsCodecAndOutputsChooseTeeOrQueue) {
  struct Case {
    std::string codec;
    int frequency;
    int outputs;
    std::string rate;
    std::string last;
    const char* encoder;
  };
  // All rows ask for 44100 Hz, but only AAC keeps it; Opus and raw audio expect 48000. The raw row
  // has no outputs and still ends in a queue, unlike the video bin, which then has neither. Its
  // null encoder means neither encoder may be present.
  for (const auto& c : {Case{types::kMimeTypeAAC, 44100, 2, "rate=(int)44100", "audio_tee", gstreamer::kAACEncoderFactory},
                        Case{types::kMimeTypeOpus, 44100, 1, "rate=(int)48000", "audio_queue", "opusenc"},
                        Case{types::kMimeTypeRawAudio, 44100, 0, "rate=(int)48000", "audio_queue", nullptr}}) {
    config::PipelineConfig conf;
    testing::RoomSource(conf, true, false);
    conf.audio.AudioOutCodec = c.codec;
    conf.audio.AudioFrequency = c.frequency;
    if (c.outputs >= 1) testing::AddFile(conf, types::kOutputTypeMP4, "/tmp/x.mp4");
    if (c.outputs >= 2) testing::AddSegments(conf, "/tmp", orvanta::INDEX, 6);
    auto p = newPipeline();
    auto audio = BuildAudioBin(p, conf);
    ASSERT_TRUE(audio.ok()) << audio.error().text();
    const auto& bin = *(*audio)->Bin();
    EXPECT_EQ(elementNames(bin).back(), c.last);
    GstElement* filter = findByFactory(bin, "capsfilter");
    ASSERT_NE(filter, nullptr);
    // The getter returns a new reference and the text is a separate allocation, so both are
    // released below.
    GstCaps* caps = nullptr;
    g_object_get(filter, "caps", &caps, nullptr);
    gchar* text = gst_caps_to_string(caps);
    // A substring match, so the other caps fields may change without failing this test.
    EXPECT_NE(std::string(text).find(c.rate), std::string::npos) << text;
    g_free(text);
    gst_caps_unref(caps);
    // Equality checks presence and absence alike: the Opus row fails if an AAC encoder turns up.
    // The null test comes first because std::string cannot be built from null.
    EXPECT_EQ(findByFactory(bin, gstreamer::kAACEncoderFactory) != nullptr,
              c.encoder && std::string(c.encoder) == gstreamer::kAACEncoderFactory);
    EXPECT_EQ(findByFactory(bin, "opusenc") != nullptr, c.encoder && std::string(c.encoder) == "opusenc");
    EXPECT_EQ(bin.SourceNames(), std::vector<std::string>{kAudioTestSrcName});
  }
}

TEST(FileBin, UnknownContainerIsInvalidOutputType) {
  config::PipelineConfig conf;
  testing::RoomSource(conf, true, true);
  // Adding the output succeeds even with this type; the refusal is expected from BuildFileBin.
  testing::AddFile(conf, "video/x-flv", "/tmp/x.flv");
  auto file = BuildFileBin(newPipeline(), conf);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "request has missing or invalid field: output type");
}

}  // namespace
}  // namespace tolvar::builder
