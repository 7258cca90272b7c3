// Redaction of pipeline drawings: stream keys, URL credentials, query tokens and secret properties,
// in the quoting the framework's DOT export uses, including values it cut short.
#include "protocol/redact_dot.h"

#include <gtest/gtest.h>

namespace tolvar::protocol {
namespace {

TEST(RedactPipelineDot, SecretsLeaveTheDrawing) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(label="GstRtmp2Sink\nstream\n[0]\nlocation=\"rtmp://h/live/sk_live_9f8e7d6c5b4a\"\nstream=\"sk_live_9f8e7d6c5b4a\"";)",
       R"(label="GstRtmp2Sink\nstream\n[0]\nlocation=\"rtmp://h/live/{sk_...b4a}\"\nstream=\"{sk_...b4a}\"";)"},
      {R"(location=\"rtmps://user:pw@h:443/app/key123456789 live=1\")",
       R"(location=\"rtmps://user:{password}@h:443/app/{key...789} live=1\")"},
      {R"(uri=\"mux://abcdefghijkl\")", R"(uri=\"mux://{abc...jkl}\")"},
      {R"(uri=\"https://bob:hunter2@example.com/page?token=eyJhbGciOi123&lang=en#top\")",
       R"(uri=\"https://bob:{password}@example.com/page?token={eyJ...123}&lang={...}#top\")"},
      // A value the export cut short still loses its key.
      {R"(location=\"rtmp://h/live/sk_abcdefghijklmnopqrstuvw…\")", R"(location=\"rtmp://h/live/{sk_...vw…}\")"},
      {R"(location=\"rtmp://h\")", R"(location=\"rtmp://h/{redacted}\")"},
      {R"(password=\"p4ssw0rd!\"\nsecure-token=\"abcdef\", key=\"0123456789\")",
       R"(password=\"{p4s...rd!}\"\nsecure-token=\"{ab...ef}\", key=\"{012...789}\")"},
      // Names that merely end like a secret, and plain text, stay.
      {R"(monkey=\"banana\"\nlocation=\"/tmp/out.mp4\")", R"(monkey=\"banana\"\nlocation=\"/tmp/out.mp4\")"},
      {"digraph pipeline {\n}\n", "digraph pipeline {\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPipelineDot(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvar::protocol
