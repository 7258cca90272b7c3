// The web source's pure rules: page address, browser switches, console argument text, factory.
#include <gtest/gtest.h>

#include "pipeline/source/chrome.h"
#include "pipeline/source/web_source.h"

namespace tolvar::source {
namespace {

config::PipelineConfig webConfig() {
  config::PipelineConfig c;
  c.RequestType = "room_composite";
  c.Info->set_tolvar_id("TV_abc");
  c.video.Width = 1920;
  c.video.Height = 1080;
  c.source.Display = ":42";
  return c;
}

// The base address, layout and token are set only to show that WebUrl wins over them, even with a
// room_composite request. The space in the query must stay unescaped.
TEST(PageAddress, WebUrlIsUsedUnchanged) {
  auto c = webConfig();
  c.source.WebUrl = "https://example.test/a?b=c d";
  c.source.BaseUrl = "http://ignored/";
  c.source.Layout = "grid";
  c.source.Token = "secret";
  EXPECT_EQ(*PageAddress(c), "https://example.test/a?b=c d");
}

// The old token and layout values give way to the configured ones, while alpha and zeta survive
// and all names come out in alphabetical order. New values are escaped, so "t0k/en" becomes
// "t0k%2Fen". Passing true keeps the token parameter but empties its value.
TEST(PageAddress, QueryParametersAreReplacedAndSorted) {
  auto c = webConfig();
  c.source.BaseUrl = "http://127.0.0.1:7980/?token=old&zeta=1&layout=x&alpha=a+b";
  c.source.Layout = "speaker";
  c.base.ws_url = "ws://media.test:7880";
  c.source.Token = "t0k/en";
  EXPECT_EQ(*PageAddress(c),
            "http://127.0.0.1:7980/?alpha=a+b&layout=speaker&token=t0k%2Fen&url=ws%3A%2F%2Fmedia.test%3A7880&zeta=1");
  EXPECT_EQ(*PageAddress(c, true),
            "http://127.0.0.1:7980/?alpha=a+b&layout=speaker&token=&url=ws%3A%2F%2Fmedia.test%3A7880&zeta=1");
}

TEST(ChromeSwitches, SandboxAndInsecureRules) {
  auto c = webConfig();
  auto has = [](const Switches& s, const std::string& name) {
    auto args = SwitchArgs(s);
    return std::find(args.begin(), args.end(), "--" + name) != args.end();
  };
  // The sandbox stays on only when it is enabled and the process is not root: the third case
  // enables it, yet root still forces no-sandbox.
  struct Case {
    bool sandbox, root, insecure, want_no_sandbox;
  } cases[] = {{false, false, false, true}, {true, false, false, false}, {true, true, false, true},
               {false, false, true, true}};
  for (const auto& tc : cases) {
    c.base.enable_chrome_sandbox = tc.sandbox;
    c.base.insecure = tc.insecure;
    auto s = ChromeSwitches(c, tc.root);
    EXPECT_EQ(has(s, "no-sandbox"), tc.want_no_sandbox);
    EXPECT_EQ(has(s, "disable-web-security"), tc.insecure);
    EXPECT_EQ(has(s, "allow-running-insecure-content"), tc.insecure);
  }
  auto args = SwitchArgs(ChromeSwitches(c, false));
  for (const char* want : {"--window-size=1920,1080", "--display=:42", "--kiosk",
                           "--autoplay-policy=no-user-gesture-required", "--excludeSwitches=enable-automation"})
    EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
  // Whole arguments are compared, so the excludeSwitches entry that ends in the same words does
  // not count as a match.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--enable-automation"), args.end());
}

TEST(ConsoleArgText, ValuesAreComparedAsText) {
  using nlohmann::json;
  EXPECT_EQ(ConsoleArgText(json{{"type", "string"}, {"value", "END_RECORDING"}}), "END_RECORDING");
  EXPECT_EQ(ConsoleArgText(json{{"type", "number"}, {"value", 5}}), "5");
  EXPECT_EQ(ConsoleArgText(json{{"type", "object"}, {"value", {{"a", 1}}}}), R"({"a":1})");
  // An argument that carries only an object reference has no value to compare, which must differ
  // from an empty text.
  EXPECT_EQ(ConsoleArgText(json{{"type", "object"}, {"objectId", "1"}}), std::nullopt);
}

}  // namespace
}  // namespace tolvar::source
