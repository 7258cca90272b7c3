// Service configuration: defaults and fix-ups after parsing, environment defaults, type errors,
// the upload destination, the handler's YAML round trip, duration texts, identifiers, and the log
// backend's filters and samplers.
#include "config/service_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/duration.h"

namespace tolvar::config {
namespace {

using namespace std::chrono_literals;

// Collects the lines of a backend installed for one test; restores the console afterwards.
class CapturedLog {
 public:
  // The callback holds this, so the object must stay where it is while its backend is installed.
  // Any out set by the caller is replaced; the other options pass through.
  explicit CapturedLog(logging::Options opts = {}) {
    opts.out = [this](std::string_view line) { lines_.emplace_back(line); };
    logging::Configure(logging::NewBackend(std::move(opts)));
  }
  // The console backend goes in before the members are destroyed, so no later log line is appended
  // to a vector that is gone.
  ~CapturedLog() { logging::Configure(logging::ConsoleBackend()); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool Contains(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

// Sets an environment variable for the length of a scope, or removes it when the value is null,
// and puts the earlier state back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // An empty optional means the variable was not set, which differs from set to an empty text; the
  // first is removed again and the second restored.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Returns a marker for a missing variable, so that the fatal level's empty GST_DEBUG can be told
// apart from one that was not set at all.
std::string gstDebug() {
  const char* v = std::getenv("GST_DEBUG");
  return v ? v : "<unset>";
}

struct ConfigCase {
  std::string name;
  std::string yaml;
  std::function<void(const ServiceConfig&)> check;
};

TEST(ServiceConfigTest, DefaultsAndFixUps) {
  // A URL in the environment of the machine running the tests would otherwise become the default
  // beneath these documents.
  ScopedEnv no_ws(kEnvWsURL, nullptr);
  const std::vector<ConfigCase> cases = {
      {"empty document", "",
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.logging.level, "info");
         EXPECT_EQ(c.template_port, 7980);
         // Derived from the port after parsing, as the row with port 8111 shows; an explicit
         // template_base is left alone.
         EXPECT_EQ(c.template_base, "http://localhost:7980/");
         EXPECT_EQ(c.health_port, 0);
         EXPECT_DOUBLE_EQ(c.cpu_cost.max_cpu_utilization, 0.8);
         EXPECT_DOUBLE_EQ(c.cpu_cost.room_composite_cpu_cost, 4);
         EXPECT_DOUBLE_EQ(c.cpu_cost.audio_room_composite_cpu_cost, 1);
         EXPECT_DOUBLE_EQ(c.cpu_cost.web_cpu_cost, 4);
         EXPECT_DOUBLE_EQ(c.cpu_cost.audio_web_cpu_cost, 1);
         EXPECT_DOUBLE_EQ(c.cpu_cost.participant_cpu_cost, 2);
         EXPECT_DOUBLE_EQ(c.cpu_cost.track_composite_cpu_cost, 1);
         EXPECT_DOUBLE_EQ(c.cpu_cost.track_cpu_cost, 0.5);
         EXPECT_FALSE(HasUpload(c.ToUploadConfig()));
         EXPECT_FALSE(HasUpload(c.debug.ToUploadConfig()));
         EXPECT_FALSE(c.redis.IsConfigured());
         // Loading the configuration also sets GST_DEBUG in this process. The default level info
         // gives 2, the same as warn.
         EXPECT_EQ(gstDebug(), "2");
       }},
      {"comments only", "# nothing here\n", [](const ServiceConfig& c) { EXPECT_EQ(c.template_port, 7980); }},
      {"template base follows the port", "template_port: 8111\n",
       [](const ServiceConfig& c) { EXPECT_EQ(c.template_base, "http://localhost:8111/"); }},
      {"explicit template base kept", "template_base: https://layouts.example/\n",
       [](const ServiceConfig& c) { EXPECT_EQ(c.template_base, "https://layouts.example/"); }},
      {"utilization 1 stays", "cpu_cost: {max_cpu_utilization: 1}\n",
       [](const ServiceConfig& c) { EXPECT_DOUBLE_EQ(c.cpu_cost.max_cpu_utilization, 1); }},
      {"utilization above 1", "cpu_cost: {max_cpu_utilization: 1.5}\n",
       [](const ServiceConfig& c) { EXPECT_DOUBLE_EQ(c.cpu_cost.max_cpu_utilization, 0.8); }},
      {"utilization 0", "cpu_cost: {max_cpu_utilization: 0}\n",
       [](const ServiceConfig& c) { EXPECT_DOUBLE_EQ(c.cpu_cost.max_cpu_utilization, 0.8); }},
      {"track cost 0", "cpu_cost: {track_cpu_cost: 0}\n",
       [](const ServiceConfig& c) { EXPECT_DOUBLE_EQ(c.cpu_cost.track_cpu_cost, 0.5); }},
      {"track cost negative", "cpu_cost: {track_cpu_cost: -2, web_cpu_cost: 3}\n",
       [](const ServiceConfig& c) {
         EXPECT_DOUBLE_EQ(c.cpu_cost.track_cpu_cost, 0.5);
         EXPECT_DOUBLE_EQ(c.cpu_cost.web_cpu_cost, 3);
       }},
      {"learned costs off by default, with their defaults", "",
       [](const ServiceConfig& c) {
         const auto& l = c.cpu_cost.learned;
         EXPECT_FALSE(l.enabled);
         EXPECT_EQ(l.jobs, 3);
         EXPECT_EQ(l.window, 10);
         EXPECT_EQ(l.warmup, 10s);
         // A missing minimum is a quarter of the configured cost of that kind: 4 / 4 is 1 for web,
         // 1 / 4 is 0.25 for track_composite and 0.5 / 4 is 0.125 for track.
         EXPECT_DOUBLE_EQ(l.min.at("web"), 1);
         EXPECT_DOUBLE_EQ(l.min.at("track_composite"), 0.25);
         EXPECT_DOUBLE_EQ(l.min.at("track"), 0.125);
         // One minimum for each of the seven cost kinds, while the maximum map stays empty until a
         // bound is configured.
         EXPECT_EQ(l.min.size(), 7u);
         EXPECT_TRUE(l.max.empty());
       }},
      {"learned costs with bounds",
       "cpu_cost:\n  web_cpu_cost: 2\n  learned:\n    enabled: true\n    jobs: 12\n    warmup: 1m\n"
       "    min: {track_composite: 0.3, track: 0}\n    max: {web: 0.4, participant: 1.5}\n",
       [](const ServiceConfig& c) {
         const auto& l = c.cpu_cost.learned;
         EXPECT_TRUE(l.enabled);
         EXPECT_EQ(l.jobs, 12);
         // The document gives 12 jobs and no window, so the default window of 10 is raised to 12.
         // A window written in the document below the jobs is an error instead, as ParseErrors
         // shows.
         EXPECT_EQ(l.window, 12);  // never below jobs
         EXPECT_EQ(l.warmup, 1min);
         EXPECT_DOUBLE_EQ(l.min.at("track_composite"), 0.3);
         EXPECT_DOUBLE_EQ(l.min.at("track"), 0.125);  // 0 takes the default
         EXPECT_DOUBLE_EQ(l.min.at("web"), 0.4);      // a quarter of 2 is above the max: the max
         // A quarter of the default participant cost 2 is 0.5, which is below the configured
         // maximum of 1.5 and therefore stays.
         EXPECT_DOUBLE_EQ(l.min.at("participant"), 0.5);
         EXPECT_EQ(l.max, (std::map<std::string, double>{{"web", 0.4}, {"participant", 1.5}}));
       }},
      {"fatal level leaves GST_DEBUG empty", "logging: {level: fatal}\n",
       [](const ServiceConfig&) { EXPECT_EQ(gstDebug(), ""); }},
      {"error level", "logging: {level: error}\n", [](const ServiceConfig&) { EXPECT_EQ(gstDebug(), "1"); }},
      {"warn level", "logging: {level: warn}\n", [](const ServiceConfig&) { EXPECT_EQ(gstDebug(), "2"); }},
      {"node id in the service file is ignored", "nodeid: NE_fromthefile1\n",
       [](const ServiceConfig& c) {
         // A node id in the service file is replaced by a generated one. The handler's parser does
         // the opposite and keeps the id it reads, which HandlerYAMLRoundTrip checks.
         EXPECT_NE(c.nodeid, "NE_fromthefile1");
         EXPECT_EQ(c.nodeid.rfind("NE_", 0), 0u);
       }},
      {"unknown keys ignored", "no_such_key: 1\nredis: {address: 'localhost:6379', also_unknown: [1, 2]}\n",
       [](const ServiceConfig& c) {
         EXPECT_TRUE(c.redis.IsConfigured());
         // A partly filled section keeps the defaults of the keys it does not mention, even with
         // an unknown key beside them.
         EXPECT_EQ(c.redis.max_redirects, 2);
       }},
      {"null values keep defaults", "template_port: ~\ns3:\nlogging:\n",
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.template_port, 7980);
         // A section key with no value counts as absent and does not create an empty s3
         // destination.
         EXPECT_FALSE(c.s3.has_value());
         EXPECT_EQ(c.logging.level, "info");
       }},
      {"durations and millisecond integers",
       "session_limits: {file_output_max_duration: 1h30m, stream_output_max_duration: \"0\"}\n"
       "redis: {dial_timeout: 1500, pool_timeout: 250ms, sentinel_addresses: [a:1, b:2]}\n",
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.session_limits.file_output_max_duration, 90min);
         // The quoted "0" is a valid duration text, although a bare 0 is refused for a duration
         // key in ParseErrors.
         EXPECT_EQ(c.session_limits.stream_output_max_duration, 0ns);
         // The redis timeouts take a bare integer as milliseconds, so 1500 is 1.5 seconds; a text
         // with a unit works as well.
         EXPECT_EQ(c.redis.dial_timeout, 1500ms);
         EXPECT_EQ(c.redis.pool_timeout, 250ms);
         EXPECT_EQ(c.redis.sentinel_addresses, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {"component levels", "logging: {component_levels: {bus: debug, pipeline.sink: error}}\n",
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.logging.component_levels.at("bus"), "debug");
         // The dot is part of one map key that names a nested component; it does not stand for a
         // nested mapping.
         EXPECT_EQ(c.logging.component_levels.at("pipeline.sink"), "error");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conf = NewServiceConfig(tc.yaml);
    // Stops the test before check receives a configuration that does not exist.
    ASSERT_TRUE(conf.ok()) << conf.error().text();
    tc.check(*conf);
  }
}

TEST(ServiceConfigTest, ParseErrors) {
  // The invalid UTF-8 row holds the bytes ED A0 80, the three-byte form of the surrogate U+D800,
  // which UTF-8 forbids. The duration rows concern keys that need a unit, unlike the redis
  // timeouts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bare integer duration", "session_limits: {file_output_max_duration: 30}\n"},
      {"bare zero duration", "s3: {max_retry_delay: 0}\n"},
      {"unitless quoted duration", "s3: {max_retry_delay: \"30\"}\n"},
      {"unknown duration unit", "session_limits: {image_output_max_duration: 3d}\n"},
      {"text for an integer", "health_port: abc\n"},
      {"fraction for an integer", "health_port: 1.5\n"},
      {"mapping for a text", "ws_url: {a: b}\n"},
      {"text for a boolean", "insecure: maybe\n"},
      {"text for a list", "redis: {cluster_addresses: a:1}\n"},
      {"scalar document", "just text\n"},
      {"list for a record", "redis: [a]\n"},
      {"unparseable", "a: [1, 2\n"},
      {"duplicate key", "health_port: 1\nhealth_port: 2\n"},
      {"unknown level", "logging: {level: verbose}\n"},
      {"unknown component level", "logging: {component_levels: {bus: loud}}\n"},
      {"invalid UTF-8", "ws_url: \"ws://\xED\xA0\x80\"\n"},
      {"raw control character", "ws_url: ws://a\x01b\n"},
      {"learned bound of no kind", "cpu_cost: {learned: {min: {webs: 1}}}\n"},
      {"learned min above max", "cpu_cost: {learned: {min: {web: 2}, max: {web: 1}}}\n"},
      {"learned window below jobs", "cpu_cost: {learned: {jobs: 5, window: 2}}\n"},
      {"learned bound not a number", "cpu_cost: {learned: {max: {web: lots}}}\n"},
      {"learned warmup without a unit", "cpu_cost: {learned: {warmup: 10}}\n"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    auto conf = NewServiceConfig(yaml);
    ASSERT_FALSE(conf.ok());
    EXPECT_EQ(conf.error().code(), code::kInvalidArgument) << conf.error().text();
    // Just the error code is checked for the two level rows; the other rows must also begin their
    // text with the parse prefix.
    if (name != "unknown level" && name != "unknown component level") {
      EXPECT_EQ(conf.error().text().rfind("could not parse config: ", 0), 0u) << conf.error().text();
    }
  }
}

TEST(ServiceConfigTest, ErrorTextsCarryNoSecretValues) {
  // The secret is placed where its type is wrong, as a list, a mapping or text for an integer.
  // That forces an error about the very value that must not be quoted in the message.
  for (const char* yaml : {"api_secret: [s3cr3t-value]\n", "redis: {password: {x: s3cr3t-value}}\n",
                           "s3: {secret: [s3cr3t-value], max_retries: s3cr3t-value}\n"}) {
    auto conf = NewServiceConfig(yaml);
    ASSERT_FALSE(conf.ok());
    EXPECT_EQ(conf.error().text().find("s3cr3t-value"), std::string::npos) << conf.error().text();
  }
}

TEST(ServiceConfigTest, DeprecatedLogLevelWins) {
  // Installed before the configuration is loaded, because the deprecation warning is logged during
  // that call.
  CapturedLog log;
  auto conf = NewServiceConfig("log_level: debug\nlogging: {level: error}\n");
  ASSERT_TRUE(conf.ok()) << conf.error().text();
  // The old key wins although the new section names another level, and GST_DEBUG follows the level
  // that results: 3 for debug.
  EXPECT_EQ(conf->logging.level, "debug");
  EXPECT_EQ(gstDebug(), "3");
  EXPECT_TRUE(log.Contains("log_level deprecated. use logging instead"));
}

TEST(ServiceConfigTest, EnvironmentDefaultsBeneathTheDocument) {
  ScopedEnv ws(kEnvWsURL, "wss://env.example");
  ScopedEnv key(kEnvAPIKey, "env-key");
  ScopedEnv secret(kEnvAPISecret, "env-secret");
  // A document without the three keys takes all of them from the environment.
  auto from_env = NewServiceConfig("cluster_id: c1\n");
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->ws_url, "wss://env.example");
  EXPECT_EQ(from_env->api_key, "env-key");
  EXPECT_EQ(from_env->api_secret, "env-secret");
  auto from_file = NewServiceConfig("ws_url: wss://file.example\napi_key: file-key\n");
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->ws_url, "wss://file.example");
  EXPECT_EQ(from_file->api_key, "file-key");
  // The fallback works key by key: the file supplies the URL and the key, and the secret it leaves
  // out still comes from the environment.
  EXPECT_EQ(from_file->api_secret, "env-secret");
}

TEST(ServiceConfigTest, UploadDestination) {
  // Both s3 and gcp are configured here, and the upload must go to s3. The proxy is given in both
  // forms to show that proxy_config wins over the plain proxy.
  auto both = NewServiceConfig(
      "s3: {access_key: ak, secret: sk, bucket: b, region: r, endpoint: 'http://127.0.0.1:9', force_path_style: true,"
      " max_retries: 0, max_retry_delay: 2s, proxy: 'http://ignored:1',"
      " proxy_config: {url: 'http://proxy:3128', username: u, password: p}, aws_log_level: LogDebugWithSigning}\n"
      "gcp: {bucket: g}\n"
      "debug: {azure: {account_name: acc, account_key: key, container_name: cont}}\n");
  ASSERT_TRUE(both.ok()) << both.error().text();
  // The result is kept in a variable because s3 below is a reference into it.
  auto up = both->ToUploadConfig();
  ASSERT_TRUE(std::holds_alternative<TolvarS3Upload>(up));
  const auto& s3 = std::get<TolvarS3Upload>(up);
  EXPECT_EQ(s3.access_key(), "ak");
  EXPECT_EQ(s3.secret(), "sk");
  EXPECT_EQ(s3.bucket(), "b");
  EXPECT_EQ(s3.region(), "r");
  EXPECT_TRUE(s3.force_path_style());
  // The configured 0 is replaced by the default of 3, so 0 does not switch retries off. The delay
  // of 2s is taken as written, and the minimum delay, absent from the document, gets 100ms.
  EXPECT_EQ(s3.max_retries, 3);
  EXPECT_EQ(s3.max_retry_delay, 2s);
  EXPECT_EQ(s3.min_retry_delay, 100ms);
  EXPECT_EQ(s3.aws_log_level, "LogDebugWithSigning");
  ASSERT_TRUE(s3.has_proxy());
  EXPECT_EQ(s3.proxy().url(), "http://proxy:3128");
  EXPECT_EQ(s3.proxy().username(), "u");
  EXPECT_EQ(s3.proxy().password(), "p");

  // Debug output has its own destination, so the azure section below debug is used here although
  // s3 is configured at the top level.
  auto debug_up = both->debug.ToUploadConfig();
  ASSERT_TRUE(std::holds_alternative<orvanta::AzureBlobUpload>(debug_up));
  EXPECT_EQ(std::get<orvanta::AzureBlobUpload>(debug_up).container_name(), "cont");

  auto plain_proxy = NewServiceConfig("s3: {bucket: b, proxy: 'http://plain:8080', aws_log_level: Verbose}\n");
  ASSERT_TRUE(plain_proxy.ok());
  auto plain_up = plain_proxy->ToUploadConfig();
  const auto& s3b = std::get<TolvarS3Upload>(plain_up);
  // Without proxy_config the plain proxy supplies the URL, and the credentials stay empty.
  EXPECT_EQ(s3b.proxy().url(), "http://plain:8080");
  EXPECT_EQ(s3b.proxy().username(), "");
  // Verbose is dropped and the level left empty, while LogDebugWithSigning above is kept.
  EXPECT_EQ(s3b.aws_log_level, "");

  // Next step of the precedence: with no s3 section, gcp is chosen over alioss. The credentials
  // JSON must arrive as the exact text, inner quotes included.
  auto gcp = NewServiceConfig("gcp: {credentials_json: '{\"type\":\"x\"}', bucket: g}\nalioss: {bucket: o}\n");
  ASSERT_TRUE(gcp.ok());
  auto gup = gcp->ToUploadConfig();
  ASSERT_TRUE(std::holds_alternative<orvanta::GCPUpload>(gup));
  EXPECT_EQ(std::get<orvanta::GCPUpload>(gup).credentials(), "{\"type\":\"x\"}");
  EXPECT_FALSE(std::get<orvanta::GCPUpload>(gup).has_proxy());

  auto oss = NewServiceConfig("alioss: {access_key: a, secret: s, region: r, endpoint: e, bucket: o}\n");
  ASSERT_TRUE(oss.ok());
  auto oup = oss->ToUploadConfig();
  ASSERT_TRUE(std::holds_alternative<orvanta::AliOSSUpload>(oup));
  EXPECT_EQ(std::get<orvanta::AliOSSUpload>(oup).bucket(), "o");
}

TEST(ServiceConfigTest, HandlerYAMLRoundTrip) {
  // The values are picked to strain the YAML writer: a quote and a colon with a space in the
  // password, a control character, a tab, a letter outside ASCII and a line break. Bare and
  // fractional timeouts and a null key are there too.
  auto conf = NewServiceConfig(
      "redis: {address: '127.0.0.1:6379', password: 'p: w\"d', tls: {enabled: true, server_name: r},"
      " cluster_addresses: ['a:1'], dial_timeout: 20, pool_timeout: 1.5s}\n"
      "api_key: \"ctl\\x01\\ttab \\u00e9\"\napi_secret: \"with\\nnewline and 'quotes'\"\nws_url: ws://x\ncluster_id: null\n"
      "logging: {json: true, level: debug, sample: true, component_levels: {a.b: warn}, item_sample_seconds: 3}\n"
      "backup_storage: /backup\nupload_timeout: 45s\nenable_chrome_sandbox: true\ninsecure: true\n"
      "s3: {bucket: b, max_retry_delay: 1m30s, proxy_config: {url: u}}\n"
      "session_limits: {segment_output_max_duration: 2h}\n"
      "debug: {enable_profiling: true, path_prefix: dbg, gcp: {bucket: g}}\n"
      "health_port: 9090\n");
  ASSERT_TRUE(conf.ok()) << conf.error().text();
  // Binds to the base part of the service configuration, which is the part handed to a handler
  // process.
  const BaseConfig& base = *conf;
  std::string text = BaseConfigToYAML(base, "TVH_abcdefghijkm", "/tmp/TVH_abcdefghijkm");
  // The input sets health_port to 9090, so its absence from the text shows that it was left out
  // and not merely unset.
  EXPECT_EQ(text.find("health_port"), std::string::npos) << "service-only keys are not part of it";
  EXPECT_EQ(text.find("cpu_cost"), std::string::npos);

  auto parsed = ParseBaseConfigYAML(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << "\n" << text;
  EXPECT_EQ(parsed->handler_id, "TVH_abcdefghijkm");
  EXPECT_EQ(parsed->tmp_dir, "/tmp/TVH_abcdefghijkm");
  EXPECT_EQ(parsed->base.nodeid, conf->nodeid) << "the handler takes the node id it finds";
  // Compares the whole base at once, so a field that the writer drops or alters shows up as a
  // difference, provided the input gives it a value other than its default.
  EXPECT_TRUE(parsed->base == base) << text;
  // The comparison above would also hold if both parsers ignored upload_timeout, so one value is
  // checked against the document itself.
  EXPECT_EQ(parsed->base.upload_timeout, std::chrono::seconds(45));

  // The handler's parser fills in defaults too; a document with nothing but an id is enough.
  auto minimal = ParseBaseConfigYAML("handler_id: TVH_x\n");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->base.logging.level, "info");
  EXPECT_TRUE(ParseBaseConfigYAML("tmp_dir: [x]\n").error().text().rfind("could not parse config: ", 0) == 0);
}

TEST(DurationTest, ParseAndFormat) {
  // The last two rows are the limits of a signed 64-bit count of nanoseconds. The negative side
  // reaches one nanosecond further, and the same amount with a positive sign is among the refused
  // texts.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> good = {
      {"0", 0ns},           {"0s", 0ns},         {"1h30m", 90min},          {"1.5s", 1500ms},
      {"100ms", 100ms},     {"2us", 2us},        {"3\xC2\xB5s", 3us},       {"7ns", 7ns},
      {"-5s", -5s},         {"+5s", 5s},         {".5s", 500ms},            {"1.000000001s", 1000000001ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().text();
    EXPECT_EQ(*d, want) << text;
    // Formatting need not give back the original text, as 1h30m becomes 1h30m0s, so the round trip
    // compares values.
    auto back = ParseDuration(FormatDuration(want));
    ASSERT_TRUE(back.ok()) << FormatDuration(want);
    EXPECT_EQ(*back, want) << FormatDuration(want);
  }
  // A sign may stand in front of the whole text but not before a later part, and a number other
  // than 0 needs a unit.
  for (const char* bad : {"", "30", "s", "1x", "1.s5", "--1s", ".s", "2562047h47m16.854775808s",
                          "9999999999999999999999h", "1h-2m"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  // Below a second the format moves to a smaller unit: 1500us is written as 1.5ms.
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(0ns), "0s");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
}

TEST(IdentifierTest, PrefixLengthAlphabet) {
  const std::string alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // An empty prefix gives the twelve characters alone, without a separator.
    for (const auto& [id, prefix] : {std::pair{NewNodeID(), std::string("NE_")},
                                     std::pair{NewHandlerID(), std::string("TVH_")},
                                     std::pair{NewGUID(""), std::string()}}) {
      ASSERT_EQ(id.size(), prefix.size() + 12) << id;
      ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
      for (char c : id.substr(prefix.size())) ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      // One set holds the ids of all rounds, 600 in total; insert reports false in second when an
      // id has been seen before.
      EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

TEST(IdentifierTest, HandlerTmpDir) {
  {
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    EXPECT_EQ(HandlerTmpDir("TVH_1"), "/var/scratch/TVH_1");
  }
  // The block above has ended, so its guard has already restored TMPDIR. This one removes it to
  // reach the /tmp fallback.
  ScopedEnv unset("TMPDIR", nullptr);
  EXPECT_EQ(HandlerTmpDir("TVH_1"), "/tmp/TVH_1");
}

TEST(LogBackendTest, JSONLinesAndComponentLevels) {
  logging::Options opts;
  opts.json = true;
  opts.level = logging::Level::kInfo;
  // The longest matching name decides: a.b at debug overrides a at error for a.b.c. Names may be
  // written with or without the root name tolvar, as the third entry shows.
  opts.component_levels = {{"a", logging::Level::kError},
                           {"a.b", logging::Level::kDebug},
                           {"tolvar.x", logging::Level::kWarn}};
  std::vector<std::string> lines;
  opts.out = [&](std::string_view l) { lines.emplace_back(l); };
  // The extra field is attached to the lines of this backend and comes after the message, ahead of
  // the fields of the single call.
  logging::Configure(logging::NewBackend(opts), {{"nodeID", "NE_1"}});

  logging::Debugw("root debug dropped");
  logging::Infow("root info", "k", 7);
  logging::Named("a").Warnw("a warn dropped", nullptr);
  logging::Named("a").Errorw("a error", Error("boom", code::kInternal));
  logging::Named("a").Named("b").Named("c").Debugw("a.b.c debug kept");
  // Matching goes by whole name parts, so ab does not fall under a. It keeps the root level info,
  // which drops debug.
  logging::Named("ab").Debugw("ab is not under a, dropped");
  logging::Named("x").Named("y").Infow("x.y info dropped: tolvar.x is warn");
  // Done before the checks, because a failed ASSERT leaves the function at once and the backend
  // would still hold a reference to lines.
  logging::Configure(logging::ConsoleBackend());

  // Three lines pass: the root info, the error from a and the debug line from a.b.c.
  ASSERT_EQ(lines.size(), 3u);
  // ordered_json keeps the keys in the order they were written; the plain json type sorts them and
  // would hide a wrong order.
  auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "logger", "caller", "msg", "nodeID", "k"}));
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["logger"], "tolvar");
  EXPECT_EQ(first["msg"], "root info");
  // Field values are written as text, so the number 7 comes back as a string, unlike the
  // timestamp, which is a JSON number.
  EXPECT_EQ(first["k"], "7");
  // The caller field names this source file, so renaming the file means changing this text.
  EXPECT_NE(first["caller"].get<std::string>().find("service_config_test.cpp:"), std::string::npos);
  EXPECT_TRUE(first["ts"].is_number_float());

  auto err = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(err["logger"], "tolvar.a");
  EXPECT_EQ(err["error"], "boom");
  EXPECT_TRUE(err.contains("stacktrace"));
  EXPECT_EQ(nlohmann::json::parse(lines[2])["logger"], "tolvar.a.b.c");
}

// Runs `body` until it completes within one window of `window`, so counts never straddle a tick.
template <typename Body>
void withinOneWindow(std::chrono::seconds window, Body body) {
  // The body can run up to five times, so it has to create its own backend and counters on each
  // run.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Dividing by the window gives a whole number of windows. With a window of 1s, a start at
    // 12.9s is tick 12 and an end at 13.1s is tick 13, so that run is repeated.
    auto tick = [&] { return std::chrono::steady_clock::now().time_since_epoch() / window; };
    auto before = tick();
    body();
    if (tick() == before) return;
  }
  FAIL() << "could not run within one sampling window";
}

TEST(LogBackendTest, Samplers) {
  withinOneWindow(std::chrono::seconds(1), [] {
    logging::Options opts;
    opts.sample = true;  // 20 first, then every 100th
    size_t written = 0;
    opts.out = [&](std::string_view) { ++written; };
    logging::Configure(logging::NewBackend(opts));
    // Of 250 equal messages the first 20 pass, then numbers 120 and 220, which makes 22.
    for (int i = 0; i < 250; ++i) logging::Infow("same message");
    // Warnings have their own count, so all 5 fall within their first 20. With one shared count
    // they would be numbers 251 to 255 and be dropped.
    for (int i = 0; i < 5; ++i) logging::Warnw("same message", nullptr);  // another level counts apart
    logging::Configure(logging::ConsoleBackend());
    EXPECT_EQ(written, 20u + 2u + 5u);
  });

  withinOneWindow(std::chrono::seconds(3600), [] {
    logging::Options opts;
    // The first 3 lines in an hour pass, then every 10th. The window is long so that the loops fit
    // into one.
    opts.item_sample_seconds = 3600;
    opts.item_sample_initial = 3;
    opts.item_sample_interval = 10;
    std::vector<std::string> lines;
    opts.out = [&](std::string_view l) { lines.emplace_back(l); };
    logging::Configure(logging::NewBackend(opts));
    // Item sampling applies to loggers obtained through Sampled(); the plain logger of the same
    // name skips it.
    auto sampled = logging::Named("track").Sampled();
    for (int i = 0; i < 33; ++i) sampled.Infow("packet late");
    for (int i = 0; i < 4; ++i) logging::Named("track").Infow("packet late");  // not sampled
    logging::Configure(logging::ConsoleBackend());
    // Of the 33 sampled lines, 1 to 3 pass and then 13, 23 and 33; the 4 unsampled lines are all
    // written, giving 10.
    EXPECT_EQ(lines.size(), 3u + 3u + 4u);
  });
}

}  // namespace
}  // namespace tolvar::config
