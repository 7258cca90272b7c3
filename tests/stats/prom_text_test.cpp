// Text exposition parser, merger and writer: what the metrics endpoint serves from several
// handlers must be one valid exposition (promtool) with every family named once.
#include "stats/prom_text.h"

#include <gtest/gtest.h>

#include "promtool.h"

namespace tolvar::stats {
namespace {

// A handler's exposition as prometheus-cpp writes it, with a histogram, a counter and a gauge.
std::string handlerText(const std::string& id, double uploads) {
  // Doubled braces are fmt escapes for literal ones; {0} becomes the counter's own tolvar_id,
  // prefixed with "own-", and {1} its value. Only the counter carries a tolvar_id, and
  // undeclared_sample has no TYPE line. The string is raw, so the backslashes in the path label
  // reach the parser as exposition escapes.
  return fmt::format(R"(# HELP orvanta_tolvar_pipeline_uploads Number of uploads per pipeline with type and status labels
# TYPE orvanta_tolvar_pipeline_uploads counter
orvanta_tolvar_pipeline_uploads{{cluster_id="c",node_id="n",tolvar_id="own-{0}",type="segment",status="success"}} {1}
# HELP orvanta_tolvar_pipline_upload_response_time_ms A histogram of latencies for upload requests in milliseconds.
# TYPE orvanta_tolvar_pipline_upload_response_time_ms histogram
orvanta_tolvar_pipline_upload_response_time_ms_count{{status="success",type="segment"}} 2
orvanta_tolvar_pipline_upload_response_time_ms_sum{{status="success",type="segment"}} 1905
orvanta_tolvar_pipline_upload_response_time_ms_bucket{{status="success",type="segment",le="10"}} 1
orvanta_tolvar_pipline_upload_response_time_ms_bucket{{status="success",type="segment",le="2000"}} 2
orvanta_tolvar_pipline_upload_response_time_ms_bucket{{status="success",type="segment",le="+Inf"}} 2
# TYPE segments_queue gauge
segments_queue 3 1700000000000
undeclared_sample{{path="a\\b\"c\nd"}} -Inf
)",
                     id, uploads);
}

// The histogram's _count, _sum and _bucket samples fold into one family, so the text yields four
// families in the order written: counter, histogram, gauge, untyped.
TEST(PromText, ParseFoldsHistogramsAndKeepsEscapes) {
  auto parsed = ParseText(handlerText("J1", 4));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 4u);
  const auto& hist = (*parsed)[1];
  EXPECT_EQ(hist.name, "orvanta_tolvar_pipline_upload_response_time_ms");
  ASSERT_EQ(hist.metric.size(), 1u);
  EXPECT_EQ(hist.metric[0].histogram.sample_count, 2u);
  EXPECT_EQ(hist.metric[0].histogram.sample_sum, 1905);
  ASSERT_EQ(hist.metric[0].histogram.bucket.size(), 3u);
  EXPECT_EQ(hist.metric[0].histogram.bucket[1].upper_bound, 2000);
  // The optional number after a sample's value is its timestamp: "segments_queue 3 1700000000000"
  // has the value 3.
  EXPECT_EQ((*parsed)[2].metric[0].timestamp_ms, 1700000000000);
  const auto& untyped = (*parsed)[3];
  EXPECT_EQ(untyped.type, prometheus::MetricType::Untyped);
  // Unescaped, the label holds one backslash, a bare quote and a real line break.
  EXPECT_EQ(untyped.metric[0].label[0].value, "a\\b\"c\nd");
}

// Each case pairs a text with a fragment of the expected message, so a text refused for another
// reason fails too. The histogram case has a bucket for le="1" and a count, but no +Inf bucket.
TEST(PromText, MalformedTextIsAnError) {
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {"# TYPE x counter\n# TYPE x gauge\nx 1\n", "second TYPE line"},
      {"x{a=\"1\" 1\n", "label set"},
      {"x{a=\"1\",a=\"2\"} 1\n", "duplicate label"},
      {"x one\n", "expected float"},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 1\n", "+Inf"},
      {"# TYPE x nonsense\n", "unknown metric type"},
      {"9x 1\n", "invalid metric name"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseText(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().text().find(c.fragment), std::string::npos) << parsed.error().text();
  }
}

// The order of the sources matters, because the merger keeps what it met first: J1, J2, J1 again,
// then the clashing type.
TEST(PromText, MergingHandlersNamesEachFamilyOnceAndValidates) {
  std::vector<std::vector<prometheus::MetricFamily>> sources;
  for (const char* id : {"J1", "J2"}) {
    auto parsed = ParseText(handlerText(id, 4));
    ASSERT_TRUE(parsed.ok());
    AddLabel(*parsed, "tolvar_id", id);  // the counter carries one already: it keeps its own
    sources.push_back(std::move(parsed).value());
  }
  // The same series again (a finished handler that is still registered): first value wins.
  auto again = ParseText(handlerText("J1", 99));
  ASSERT_TRUE(again.ok());
  AddLabel(*again, "tolvar_id", "J1");
  // With the same labels as the first J1 source, this one differs only in the counter, 99 against
  // 4, so a 99 in the output would mean the later value won.
  sources.push_back(std::move(again).value());
  // A family of the same name but another type is dropped, not emitted twice.
  auto clash = ParseText("# TYPE segments_queue counter\nsegments_queue{tolvar_id=\"J3\"} 1\n");
  ASSERT_TRUE(clash.ok());
  // J3 occurs in this source alone, so its absence from the output shows the whole clashing family
  // was dropped.
  sources.push_back(std::move(clash).value());

  auto merged = MergeFamilies(std::move(sources));
  std::string text = WriteText(merged);
  for (const char* name : {"orvanta_tolvar_pipeline_uploads", "orvanta_tolvar_pipline_upload_response_time_ms",
                           "segments_queue", "undeclared_sample"}) {
    // The trailing space stops a family whose name merely begins with this one from matching.
    std::string type = std::string("# TYPE ") + name + " ";
    auto first = text.find(type);
    ASSERT_NE(first, std::string::npos) << name;
    EXPECT_EQ(text.find(type, first + 1), std::string::npos) << name << "\n" << text;
  }
  // These plain ids come from AddLabel on the families without a tolvar_id; the "own-" one below
  // is the counter's.
  EXPECT_NE(text.find("tolvar_id=\"J1\""), std::string::npos);
  EXPECT_NE(text.find("tolvar_id=\"J2\""), std::string::npos);
  EXPECT_NE(text.find("tolvar_id=\"own-J1\""), std::string::npos);
  EXPECT_EQ(text.find("tolvar_id=\"J1\",type=\"segment\"} 4"), std::string::npos);
  EXPECT_EQ(text.find("} 99"), std::string::npos) << text;
  EXPECT_EQ(text.find("J3"), std::string::npos);
  // An empty result still allows the lint findings the helper accepts, such as the missing help
  // text of segments_queue.
  EXPECT_EQ(testing::PromtoolProblems(text), "") << text;

  // What is written parses back to the same families.
  auto back = ParseText(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Comparing the two texts covers names, order, labels, escapes and values at once.
  EXPECT_EQ(WriteText(*back), text);
}

}  // namespace
}  // namespace tolvar::stats
