// Building the service configuration: environment defaults beneath the document, the fix-ups after
// parsing (node id, CPU costs, template base), logger set-up with GST_DEBUG, the upload destination
// of the storage keys, and the identifiers of nodes and handlers. Identifiers draw from OpenSSL's
// generator, so they are unpredictable to other tenants of the bus.
#include "config/service_config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "types/tolvar_errors.h"

namespace tolvar::config {
namespace {

// The 57 characters leave out 0, 1, I, O and l, which are easily misread. Adding or removing
// characters also changes the rejection limit in NewGUID, which is computed from this size.
constexpr std::string_view kIDAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Twelve draws from 57 characters give about 70 bits, so ids can be drawn without checking for
// duplicates.
constexpr size_t kIDLength = 12;

constexpr std::string_view kDeprecatedLogLevel = "log_level deprecated. use logging instead";

// An unset variable and one set to the empty string look the same to callers.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void defaultCost(double& v, double def) {
  if (v <= 0) v = def;
}

// The media framework's verbosity for our level: it reads GST_DEBUG once, when it starts.
std::string gstDebugFor(std::string_view level) {
  // "info" and "warn" share one verbosity. An unknown level gives an empty string, and initLogger
  // then refuses that level in parseLevel.
  if (level == "debug") return "3";
  if (level == "info" || level == "warn") return "2";
  if (level == "error") return "1";
  return "";
}

Result<logging::Level> parseLevel(std::string_view name) {
  bool ok = false;
  logging::Level level = logging::ParseLevel(name, &ok);
  if (!ok) return Errorf(code::kInvalidArgument, "unrecognized level: \"{}\"", name);
  return level;
}

// Names are compared exactly, including case, in ToUploadConfig.
constexpr std::string_view kAwsLogLevels[] = {"LogDebug", "LogDebugWithSigning", "LogDebugWithHTTPBody",
                                              "LogDebugWithRequestRetries", "LogDebugWithRequestErrors"};

void setProxy(orvanta::ProxyConfig* out, const ProxyConfig& in) {
  out->set_url(in.url);
  out->set_username(in.username);
  out->set_password(in.password);
}

// `path` is relative to cpu_cost.learned, so "min.web" is reported as cpu_cost.learned.min.web.
Error invalidLearned(std::string_view path, std::string_view what) {
  return Errorf(code::kInvalidArgument, "could not parse config: cpu_cost.learned.{}: {}", path, what);
}

bool knownKind(std::string_view kind) {
  for (auto k : kCPUCostKinds)
    if (k == kind) return true;
  return false;
}

// Fills in the learned cost's defaults and refuses bounds that name no kind or cross each other.
// Every kind ends up with a lower bound; an upper bound stays absent unless given.
Status applyLearnedDefaults(CPUCostConfig& cost) {
  // jobs must be settled before window, whose default depends on it: jobs 20 with no window gives
  // max(10, 20) = 20. An explicit window is not raised: window 2 with jobs absent becomes 2
  // against 3 and is refused.
  auto& l = cost.learned;
  if (l.jobs <= 0) l.jobs = kDefaultLearnedCostJobs;
  if (l.window <= 0) l.window = std::max(kDefaultLearnedCostWindow, l.jobs);
  if (l.window < l.jobs) return invalidLearned("window", fmt::format("{} is below jobs ({})", l.window, l.jobs));
  if (l.warmup <= std::chrono::nanoseconds::zero()) l.warmup = kDefaultLearnedCostWarmup;
  // Both maps go through the same loop; the pointer comparison only picks the name used in errors.
  for (auto* bounds : {&l.min, &l.max}) {
    const char* name = bounds == &l.min ? "min" : "max";
    for (auto it = bounds->begin(); it != bounds->end();) {
      // Checked before the value is looked at, so a misspelt kind is refused even when its bound
      // is 0.
      if (!knownKind(it->first)) return invalidLearned(fmt::format("{}.{}", name, it->first), "no such job kind");
      // Zero or negative bounds are erased, so from here on presence in the map means a real
      // bound. erase returns the next iterator; incrementing the erased one would be invalid.
      it = it->second <= 0 ? bounds->erase(it) : std::next(it);
    }
  }
  for (auto kind : kCPUCostKinds) {
    const std::string k(kind);
    auto lo = l.min.find(k);
    auto hi = l.max.find(k);
    // Equal bounds are accepted and pin the estimate to one value. This runs before the lower
    // default is filled in, so only bounds that were both given can cross.
    if (lo != l.min.end() && hi != l.max.end() && lo->second > hi->second)
      return invalidLearned(fmt::format("min.{}", k), fmt::format("{} is above max ({})", lo->second, hi->second));
    if (lo == l.min.end()) {
      // With the default web cost of 4 the lower bound becomes 0.25 * 4 = 1 core. If only a max of
      // 0.6 was given, the bound drops to 0.6, so a default never crosses a given maximum.
      double def = kDefaultLearnedCostMinShare * cost.StaticCost(k);
      if (hi != l.max.end()) def = std::min(def, hi->second);
      l.min[k] = def;
    }
  }
  return OK();
}

}  // namespace

Status ApplyCPUCostDefaults(CPUCostConfig& cost) {
  // A value of 80, meant as a percentage, is out of range and becomes 0.8; exactly 1 is kept.
  if (cost.max_cpu_utilization <= 0 || cost.max_cpu_utilization > 1)
    cost.max_cpu_utilization = kDefaultMaxCPUUtilization;
  defaultCost(cost.room_composite_cpu_cost, kDefaultRoomCompositeCPUCost);
  defaultCost(cost.audio_room_composite_cpu_cost, kDefaultAudioRoomCompositeCPUCost);
  defaultCost(cost.web_cpu_cost, kDefaultWebCPUCost);
  defaultCost(cost.audio_web_cpu_cost, kDefaultAudioWebCPUCost);
  defaultCost(cost.participant_cpu_cost, kDefaultParticipantCPUCost);
  defaultCost(cost.track_composite_cpu_cost, kDefaultTrackCompositeCPUCost);
  defaultCost(cost.track_cpu_cost, kDefaultTrackCPUCost);
  // Must come last: the default lower bounds are a share of the static costs, which would still be
  // 0 for absent keys before the lines above.
  return applyLearnedDefaults(cost);
}

// The names must stay in step with kCPUCostKinds. A kind listed there but not handled here would
// cost 0 and get a default lower bound of 0.
double CPUCostConfig::StaticCost(std::string_view kind) const {
  if (kind == "room_composite") return room_composite_cpu_cost;
  if (kind == "audio_room_composite") return audio_room_composite_cpu_cost;
  if (kind == "web") return web_cpu_cost;
  if (kind == "audio_web") return audio_web_cpu_cost;
  if (kind == "participant") return participant_cpu_cost;
  if (kind == "track_composite") return track_composite_cpu_cost;
  if (kind == "track") return track_cpu_cost;
  return 0;
}

std::string NewGUID(std::string_view prefix) {
  // Rejection sampling keeps the draw uniform: 228 = 4 * 57 is the largest multiple below 256.
  constexpr unsigned kLimit = 256 - 256 % kIDAlphabet.size();
  std::string id(prefix);
  // One buffer of 32 bytes nearly always suffices, but rejected bytes can leave the id short, so
  // the loop draws again until all 12 characters are there.
  while (id.size() < prefix.size() + kIDLength) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // The OpenSSL generator failed (no entropy source): fall back to the kernel's via random_device.
      std::random_device rd;
      // Each call yields a whole unsigned int, of which only the low byte is kept.
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      // Without this, bytes 228 to 255 would wrap onto the first 28 characters and make them
      // likelier: 230 % 57 is 2, the same character as byte 2.
      if (b >= kLimit) continue;
      id.push_back(kIDAlphabet[b % kIDAlphabet.size()]);
      if (id.size() == prefix.size() + kIDLength) break;
    }
  }
  return id;
}

std::string NewNodeID() { return NewGUID("NE_"); }
std::string NewHandlerID() { return NewGUID("TVH_"); }

// Only computes the path; nothing is created here. The id must be relative, since joining an
// absolute path would discard the temporary directory.
std::string HandlerTmpDir(std::string_view handler_id) {
  std::string tmp = envOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return (std::filesystem::path(tmp) / std::string(handler_id)).string();
}

// Works on the text of the path, so the directory need not exist and symbolic links are not
// resolved. "/data/../out/" becomes "/out", while the root "/" keeps its slash.
Result<std::string> AbsoluteDir(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path path = dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(dir, ec);
  if (ec) return Errorf(code::kInvalidArgument, "could not resolve directory \"{}\": {}", dir, ec.message());
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<ServiceConfig> NewServiceConfig(std::string_view yaml) {
  ServiceConfig conf;
  // Set before parsing, because the parser overwrites only keys present in the document; the
  // environment thus serves as a fallback.
  conf.api_key = envOr(kEnvAPIKey);
  conf.api_secret = envOr(kEnvAPISecret);
  conf.ws_url = envOr(kEnvWsURL);
  conf.logging.level = "info";
  conf.template_port = kDefaultTemplatePort;
  conf.cpu_cost = CPUCostConfig{};
  if (!yaml.empty()) TOLVAR_RETURN_IF_ERROR(ParseServiceConfigYAML(yaml, conf));

  // A node id in the file is ignored: two services started from one file must not share an id.
  conf.nodeid = NewNodeID();

  if (conf.job_dir_retention <= std::chrono::nanoseconds::zero()) conf.job_dir_retention = kDefaultJobDirRetention;
  TOLVAR_RETURN_IF_ERROR(ApplyCPUCostDefaults(conf.cpu_cost));

  if (conf.template_base.empty()) conf.template_base = fmt::format("http://localhost:{}/", conf.template_port);
  // Handlers run in "/", so the directory they resolve relative paths against is made absolute here.
  TOLVAR_ASSIGN_OR_RETURN(conf.output_directory, AbsoluteDir(conf.output_directory));
  // Each root is replaced in place, in the same normal form as output_directory, so the paths can
  // be compared. An empty entry becomes the working directory.
  for (auto& root : conf.allowed_output_roots) {
    TOLVAR_ASSIGN_OR_RETURN(root, AbsoluteDir(root));
  }
  if (conf.status_retry_timeout.count() <= 0) conf.status_retry_timeout = std::chrono::minutes(30);

  // Runs after the node id is drawn, since that id is attached to the log lines.
  TOLVAR_RETURN_IF_ERROR(conf.initLogger({{"nodeID", conf.nodeid}, {"clusterID", conf.cluster_id}}));
  return conf;
}

Status BaseConfig::initLogger(const logging::Fields& attached) {
  // The old key overwrites logging.level before anything reads it, so GST_DEBUG and the logger
  // both follow it. log_level itself is not cleared, so a second call warns again.
  if (!log_level.empty()) {
    logging::Warnw(kDeprecatedLogLevel, nullptr);
    logging.level = log_level;
  }

  // The last argument makes this replace a GST_DEBUG inherited from the environment.
  if (setenv("GST_DEBUG", gstDebugFor(logging.level).c_str(), 1) != 0)
    return Errorf(code::kInternal, "could not set GST_DEBUG: {}", std::strerror(errno));

  logging::Options opts;
  TOLVAR_ASSIGN_OR_RETURN(opts.level, parseLevel(logging.level));
  opts.json = logging.json;
  // One unrecognized component level fails the whole call. Configure comes last, so the logger in
  // place before stays installed on such an error.
  for (const auto& [component, level] : logging.component_levels) {
    TOLVAR_ASSIGN_OR_RETURN(auto parsed, parseLevel(level));
    opts.component_levels.emplace(component, parsed);
  }
  opts.sample = logging.sample;
  opts.item_sample_seconds = logging.item_sample_seconds;
  opts.item_sample_initial = logging.item_sample_initial;
  opts.item_sample_interval = logging.item_sample_interval;
  // The room client logs through the same process logger (named components), so this one call
  // covers it as well.
  logging::Configure(logging::NewBackend(std::move(opts)), attached);
  return OK();
}

UploadConfig StorageConfig::ToUploadConfig() const {
  // Presence alone decides, not content: an s3 section with empty fields still wins over a filled
  // azure one.
  if (s3) {
    TolvarS3Upload up;
    up.s3.set_access_key(s3->access_key);
    up.s3.set_secret(s3->secret);
    up.s3.set_region(s3->region);
    up.s3.set_endpoint(s3->endpoint);
    up.s3.set_bucket(s3->bucket);
    up.s3.set_force_path_style(s3->force_path_style);
    // The two proxy forms are not merged; with proxy_config present, the plain proxy URL is
    // ignored even if proxy_config has no url.
    if (s3->proxy_config) {
      setProxy(up.s3.mutable_proxy(), *s3->proxy_config);
    } else if (!s3->proxy.empty()) {
      up.s3.mutable_proxy()->set_url(s3->proxy);
    }
    // Values of 0 or less are not copied, which leaves the upload record's own defaults in force.
    if (s3->max_retries > 0) up.max_retries = s3->max_retries;
    if (s3->max_retry_delay.count() > 0) up.max_retry_delay = s3->max_retry_delay;
    if (s3->min_retry_delay.count() > 0) up.min_retry_delay = s3->min_retry_delay;
    // An unmatched name leaves the field untouched instead of raising an error.
    for (auto level : kAwsLogLevels)
      if (s3->aws_log_level == level) up.aws_log_level = std::string(level);
    return up;
  }
  if (azure) {
    orvanta::AzureBlobUpload up;
    up.set_account_name(azure->account_name);
    up.set_account_key(azure->account_key);
    up.set_container_name(azure->container_name);
    return up;
  }
  if (gcp) {
    orvanta::GCPUpload up;
    up.set_credentials(gcp->credentials_json);
    up.set_bucket(gcp->bucket);
    if (gcp->proxy_config) setProxy(up.mutable_proxy(), *gcp->proxy_config);
    return up;
  }
  // The section reuses S3Config, but retry, proxy, path-style and log settings given here have no
  // effect.
  if (alioss) {
    orvanta::AliOSSUpload up;
    up.set_access_key(alioss->access_key);
    up.set_secret(alioss->secret);
    up.set_region(alioss->region);
    up.set_endpoint(alioss->endpoint);
    up.set_bucket(alioss->bucket);
    return up;
  }
  // The empty alternative tells callers that no storage section is configured.
  return std::monostate{};
}

}  // namespace tolvar::config
