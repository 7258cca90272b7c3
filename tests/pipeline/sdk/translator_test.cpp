// VP8 descriptor parsing and writing, and picture-ID extension across 7-bit wraps; H.264 parameter
// sets repeated between the slices of one picture are emptied; the other codecs pass unchanged.
// Also the key-frame throttle's one-per-period rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline/source/sdk/throttle.h"
#include "pipeline/source/sdk/translator.h"
#include "support/support.h"

namespace tolvar::source::sdk {
namespace {

using namespace std::chrono_literals;

media::rtp::Packet vp8Packet(uint16_t sn, std::vector<uint8_t> descriptor) {
  media::rtp::Packet p;
  p.header.sequence_number = sn;
  p.payload = std::move(descriptor);
  p.payload.insert(p.payload.end(), {0xde, 0xad, 0xbe, 0xef});
  return p;
}

// A 7-bit picture-ID packet: X, S; I; M clear.
media::rtp::Packet shortID(uint16_t sn, uint8_t pid) { return vp8Packet(sn, {0x90, 0x80, pid}); }

TEST(VP8Translator, ExtendsSevenBitIDsAcrossWraps) {
  VP8Translator t(logging::Named("test"));
  std::vector<uint16_t> got;
  uint16_t sn = 1000;
  for (int id : {125, 126, 127, 0, 1, 127 /* straggler from before the wrap */, 2}) {
    auto p = shortID(sn++, static_cast<uint8_t>(id));
    t.Translate(p);
    auto d = ParseVP8Descriptor(p.payload);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->PictureID >= 128, d->M) << "form follows the value";
    got.push_back(d->PictureID);
    // The frame data follows the rewritten descriptor unchanged.
    ASSERT_GE(p.payload.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(p.payload.end() - 4, p.payload.end()), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{125, 126, 127, 128, 129, 127, 130}));
}

TEST(VP8Translator, DescriptorGrowsAndFieldsSurvive) {
  VP8Translator t(logging::Named("test"));
  // X, N, S, PID 3; I, L, T, K; picture ID 127 (7-bit); TL0PICIDX 9; TID 2, Y, KEYIDX 5.
  auto first = vp8Packet(1, {0xb3, 0xf0, 0x7f, 0x09, 0xa5});
  t.Translate(first);
  EXPECT_EQ(first.payload.size(), 9u) << "the first packet only seeds";
  auto next = vp8Packet(2, {0xb3, 0xf0, 0x00, 0x09, 0xa5});
  t.Translate(next);
  ASSERT_EQ(next.payload.size(), 10u);
  auto d = ParseVP8Descriptor(next.payload);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->X && d->N && d->S && d->I && d->L && d->T && d->K && d->M && d->Y);
  EXPECT_EQ(d->PID, 3);
  EXPECT_EQ(d->PictureID, 128);
  EXPECT_EQ(d->TL0PICIDX, 9);
  EXPECT_EQ(d->TID, 2);
  EXPECT_EQ(d->KEYIDX, 5);
}

TEST(VP8Translator, BadDescriptorsPassUnchanged) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{{0x90, 0x40, 0x01, 0x00}, "invalid packet"},
                                         {{0x90, 0x80}, "packet is not large enough"},
                                         {{0x90, 0x80, 0x85}, "packet is not large enough"}}) {
    EXPECT_EQ(ParseVP8Descriptor(c.payload).error().text(), c.error);
    VP8Translator t(logging::Named("test"));
    auto seed = shortID(1, 5);
    t.Translate(seed);
    media::rtp::Packet p;
    p.payload = c.payload;
    t.Translate(p);
    EXPECT_EQ(p.payload, c.payload);
  }
}

// What a payloader sending parameter sets with every IDR slice produces for a three-slice key frame,
// then the next pictures: only the repeats after a slice of the same picture are emptied.
TEST(H264Translator, EmptiesParameterSetsRepeatedInsideAPicture) {
  struct Step {
    const char* what;
    uint32_t ts;
    std::vector<uint8_t> payload;
    bool marker;
    bool emptied;
  };
  const std::vector<uint8_t> sps{0x67, 0x42, 0xc0, 0x1e}, pps{0x68, 0xce, 0x3c, 0x80};
  const std::vector<Step> steps{
      {"access unit delimiter", 3000, {0x09, 0xf0}, false, false},
      {"SPS before the first slice", 3000, sps, false, false},
      {"PPS before the first slice", 3000, pps, false, false},
      {"SEI", 3000, {0x06, 0x05, 0x01, 0x00}, false, false},
      {"first IDR slice", 3000, {0x65, 0x88, 0x84}, false, false},
      {"SPS before the second slice", 3000, sps, false, true},
      {"PPS before the second slice", 3000, pps, false, true},
      {"FU-A start of the second slice", 3000, {0x7c, 0x85, 0x88}, false, false},
      {"FU-A end of the second slice", 3000, {0x7c, 0x45, 0x11}, false, false},
      {"STAP-A SPS+PPS before the third slice", 3000,
       {0x78, 0x00, 0x04, 0x67, 0x42, 0xc0, 0x1e, 0x00, 0x04, 0x68, 0xce, 0x3c, 0x80}, false, true},
      {"truncated STAP-A", 3000, {0x78, 0x00, 0x09, 0x67, 0x42}, false, false},
      {"parameter set carrying the marker", 3000, pps, true, false},
      {"third IDR slice", 3000, {0x65, 0x88, 0x10}, true, false},
      {"SPS of the next picture", 6000, sps, false, false},
      {"STAP-A with SPS and a slice", 6000, {0x78, 0x00, 0x04, 0x67, 0x42, 0xc0, 0x1e, 0x00, 0x02, 0x41, 0x9a}, false,
       false},
      {"PPS after that slice", 6000, pps, false, true},
      {"delta slice", 9000, {0x41, 0x9a, 0x02}, true, false},
  };
  H264Translator t(logging::Named("test"));
  uint16_t sn = 65530;  // across the sequence-number wrap
  for (const auto& s : steps) {
    media::rtp::Packet p;
    p.header.sequence_number = sn++;
    p.header.timestamp = s.ts;
    p.header.marker = s.marker;
    p.payload = s.payload;
    t.Translate(p);
    EXPECT_EQ(p.payload.empty(), s.emptied) << s.what;
    if (!s.emptied) {
      EXPECT_EQ(p.payload, s.payload) << s.what;
    }
  }
  EXPECT_EQ(t.Emptied(), 4u);
}

TEST(Translator, OtherCodecsPassUnchanged) {
  for (std::string mime : {"audio/opus", "video/h264", "video/vp9"}) {
    auto t = NewTranslator(mime, logging::Named("test"));
    ASSERT_TRUE(t) << mime;
    auto p = shortID(1, 3);
    auto before = p.payload;
    t->Translate(p);
    EXPECT_EQ(p.payload, before);
  }
  EXPECT_FALSE(NewTranslator("video/av1", logging::Named("test")));
}

TEST(Throttle, FirstAtOnceThenOnePerPeriod) {
  std::atomic<int> runs{0};
  std::atomic<int> last{0};
  Throttle th(1s);
  th.Do([&] { runs++; last = 1; });
  ASSERT_TRUE(testing::WaitUntil([&] { return runs.load() == 1; }, 2s));
  th.Do([&] { runs++; last = 2; });
  th.Do([&] { runs++; last = 3; });  // replaces the waiting one
  EXPECT_EQ(runs.load(), 1) << "inside the period nothing runs";
  ASSERT_TRUE(testing::WaitUntil([&] { return runs.load() == 2; }, 3s));
  EXPECT_EQ(last.load(), 3);
}

}  // namespace
}  // namespace tolvar::source::sdk
