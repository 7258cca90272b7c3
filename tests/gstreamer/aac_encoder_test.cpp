// The program's own AAC encoder against GStreamer's libav plugin wrapping the same libavcodec
// encoder: for the same input and bitrate, the same caps (codec data included), tags, packets
// (bytes, timestamps, durations) and end, across sample rates, mono and stereo, and streams that
// end inside a frame. And it maps libavcodec alone, not the libav plugin's other libraries.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gstreamer/aac_encoder.h"
#include "gstreamer/gst_ptr.h"

namespace tolvar::gstreamer {
namespace {

// encode() plays one generated wave through a named encoder and copies whatever reaches the sink
// into an Encoded, so results can be compared once the pipeline is gone. The fixture prepares
// GStreamer and registers the program's encoder once, because both tests then ask for it by
// factory name. One test inspects the process's mapped libraries after a single run; the other
// runs two encoders over identical input and compares the two Encoded values field by field.
struct Packet {
  std::vector<uint8_t> bytes;
  GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
};

// Owns one reference to rawCaps, released by the destructor. A copy would release the same
// reference again, so fill it through a pointer as encode() does.
struct Encoded {
  std::string caps;
  GstCaps* rawCaps = nullptr;
  std::vector<Packet> packets;
  guint nominalBitrate = 0;
  std::string codecTag;
  bool eos = false;
  ~Encoded() {
    if (rawCaps) gst_caps_unref(rawCaps);
  }
};

std::string mapsOfThisProcess() {
  std::ifstream in("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Encodes `buffers` buffers of `perBuffer` samples of a test wave with the named encoder.
void encode(const char* factory, const char* wave, int rate, int channels, int bitrate, int perBuffer, int buffers,
            Encoded* out) {
  // sync=false keeps the sink from waiting on the clock, so 300 buffers of 441 samples at 44100
  // Hz, three seconds of sound, take only as long as encoding them.
  const std::string description = fmt::format(
      "audiotestsrc wave={} freq=440 samplesperbuffer={} num-buffers={} ! "
      "audio/x-raw,format=S16LE,layout=interleaved,rate={},channels={} ! audioconvert ! {} name=enc bitrate={} ! "
      "appsink name=out sync=false",
      wave, perBuffer, buffers, rate, channels, factory, bitrate);
  GError* err = nullptr;
  auto pipeline = GstPtr<GstElement>::Adopt(gst_parse_launch(description.c_str(), &err));
  // A failed ASSERT leaves encode() but not the calling test. out->eos is then still false, which
  // the callers assert on.
  ASSERT_EQ(err, nullptr) << err->message;
  auto sink = GstPtr<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (;;) {
    // Null means either end of stream or 20 seconds without a packet; the eos flag read after the
    // loop tells them apart.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND);
    if (!sample) break;
    if (!out->rawCaps) {
      // The sample only lends its caps, so a copy is kept. Only the first sample's caps are
      // recorded.
      out->rawCaps = gst_caps_copy(gst_sample_get_caps(sample));
      gchar* text = gst_caps_to_string(out->rawCaps);
      out->caps = text;
      g_free(text);
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // The bytes are copied because map.data is valid only until the unmap.
    out->packets.push_back({std::vector<uint8_t>(map.data, map.data + map.size), GST_BUFFER_PTS(buffer),
                            GST_BUFFER_DURATION(buffer)});
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  out->eos = gst_app_sink_is_eos(GST_APP_SINK(sink.get()));
  // Tags the encoder sent downstream, as the sink's pad saw them.
  auto pad = GstPtr<GstPad>::Adopt(gst_element_get_static_pad(sink.get(), "sink"));
  // A pad can hold several sticky tag events, so the index runs until none is left; a later
  // event's value replaces an earlier one.
  for (guint i = 0;; ++i) {
    GstEvent* tag = gst_pad_get_sticky_event(pad.get(), GST_EVENT_TAG, i);
    if (!tag) break;
    GstTagList* list = nullptr;
    // The list still belongs to the event, so it is read before the event is released.
    gst_event_parse_tag(tag, &list);
    gst_tag_list_get_uint(list, GST_TAG_NOMINAL_BITRATE, &out->nominalBitrate);
    gchar* codec = nullptr;
    if (gst_tag_list_get_string(list, GST_TAG_AUDIO_CODEC, &codec)) {
      out->codecTag = codec;
      g_free(codec);
    }
    gst_event_unref(tag);
  }
  // Comes after the eos flag and tags are read, since stopping resets the sink and its pads. An
  // element must also reach NULL before its last reference goes.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

class AACEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(RegisterAACEncoder().ok());
  }
};

// Has to run before any test that creates avenc_aac in this process, because GStreamer keeps
// loaded plugins mapped.
TEST_F(AACEncoderTest, StartsWithoutTheLibavPluginsLibraries) {
  Encoded ours;
  encode(kAACEncoderFactory, "sine", 44100, 2, 128000, 441, 100, &ours);
  ASSERT_TRUE(ours.eos);
  ASSERT_FALSE(ours.packets.empty());
  const std::string maps = mapsOfThisProcess();
  // Also shows that the map was really read: an empty string would pass every absence check below.
  EXPECT_NE(maps.find("libavcodec.so"), std::string::npos);
  for (const char* absent : {"libavformat.so", "libavfilter.so", "libgstlibav.so"})
    EXPECT_EQ(maps.find(absent), std::string::npos) << absent << " is mapped";
}

TEST_F(AACEncoderTest, EncodesWhatTheLibavPluginEncodes) {
  if (!gst_element_factory_find("avenc_aac")) GTEST_SKIP() << "no avenc_aac to compare with";
  // The input length is perBuffer times buffers: 500 x 193 = 96500 samples is 94 full frames and
  // 244 over, while 700 x 1 never fills one frame.
  struct Case {
    const char* wave;
    int rate, channels, bitrate, perBuffer, buffers;
  };
  // The last two end inside a 1024-sample frame.
  for (const Case& c : {Case{"sine", 44100, 2, 128000, 441, 300}, Case{"saw", 48000, 1, 64000, 480, 100},
                        Case{"square", 48000, 2, 96000, 500, 193}, Case{"ticks", 44100, 2, 192000, 700, 1}}) {
    SCOPED_TRACE(fmt::format("{} at {} Hz, {} channels, {} bit/s, {} x {} samples", c.wave, c.rate, c.channels,
                             c.bitrate, c.buffers, c.perBuffer));
    Encoded ours, theirs;
    encode(kAACEncoderFactory, c.wave, c.rate, c.channels, c.bitrate, c.perBuffer, c.buffers, &ours);
    encode("avenc_aac", c.wave, c.rate, c.channels, c.bitrate, c.perBuffer, c.buffers, &theirs);
    ASSERT_TRUE(ours.eos);
    ASSERT_TRUE(theirs.eos);
    ASSERT_NE(ours.rawCaps, nullptr);
    ASSERT_NE(theirs.rawCaps, nullptr);
    EXPECT_TRUE(gst_caps_is_equal(ours.rawCaps, theirs.rawCaps)) << ours.caps << "\n" << theirs.caps;
    EXPECT_EQ(ours.nominalBitrate, theirs.nominalBitrate);
    EXPECT_EQ(ours.codecTag, theirs.codecTag);
    // Must stop the test on a mismatch, as the loop indexes both vectors by the size of the first.
    ASSERT_EQ(ours.packets.size(), theirs.packets.size());
    for (size_t i = 0; i < ours.packets.size(); ++i) {
      EXPECT_EQ(ours.packets[i].bytes, theirs.packets[i].bytes) << "packet " << i;
      EXPECT_EQ(ours.packets[i].pts, theirs.packets[i].pts) << "packet " << i;
      EXPECT_EQ(ours.packets[i].duration, theirs.packets[i].duration) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace tolvar::gstreamer
