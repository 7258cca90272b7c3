// The service configuration: one YAML document read at start by the service, and its shared part
// (BaseConfig) written back to YAML for each handler, which parses it again. Records are plain
// structs whose member names are the YAML keys; "inline" records are base classes so their keys sit
// at the level of the enclosing record. Defaults are the member initialisers plus the fix-ups that
// NewServiceConfig applies after parsing. Durations are std::chrono::nanoseconds and need a unit
// suffix in YAML ("30s", "1h30m"); a bare integer is a type error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/upload_config.h"
#include "logging/logger.h"
#include "types/errors.h"

namespace tolvar::config {

inline constexpr std::string_view kVersion = "1.8.4";
inline constexpr int kDefaultTemplatePort = 7980;

// Environment variables read beneath the document.
inline constexpr const char* kEnvAPIKey = "ORVANTA_API_KEY";
inline constexpr const char* kEnvAPISecret = "ORVANTA_API_SECRET";
inline constexpr const char* kEnvWsURL = "ORVANTA_WS_URL";

struct ProxyConfig {
  std::string url;
  std::string username;
  std::string password;  // secret: never logged

  bool operator==(const ProxyConfig&) const = default;
};

struct S3Config {
  std::string access_key;
  std::string secret;  // secret: never logged
  std::string region;  // empty: the uploader asks the storage
  std::string endpoint;
  std::string bucket;
  bool force_path_style = false;
  std::optional<ProxyConfig> proxy_config;
  int max_retries = 3;  // 0 or less keeps 3
  std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(5);        // 0 or less keeps 5s
  std::chrono::nanoseconds min_retry_delay = std::chrono::milliseconds(100);  // 0 or less keeps 100ms
  // "LogDebug", "LogDebugWithSigning", "LogDebugWithHTTPBody", "LogDebugWithRequestRetries",
  // "LogDebugWithRequestErrors"; anything else turns client logging off.
  std::string aws_log_level;
  std::string proxy;  // URL without credentials; used only when proxy_config is absent

  bool operator==(const S3Config&) const = default;
};

struct AzureConfig {
  std::string account_name;
  std::string account_key;  // secret: never logged
  std::string container_name;

  bool operator==(const AzureConfig&) const = default;
};

struct GCPConfig {
  std::string credentials_json;  // the credentials document itself; empty: platform defaults. Secret.
  std::string bucket;
  std::optional<ProxyConfig> proxy_config;

  bool operator==(const GCPConfig&) const = default;
};

// Storage keys, inline in BaseConfig and DebugConfig. The first present of s3, azure, gcp, alioss
// (in that order) is the upload destination.
struct StorageConfig {
  std::optional<S3Config> s3;
  std::optional<AzureConfig> azure;
  std::optional<GCPConfig> gcp;
  std::optional<S3Config> alioss;  // only access_key, secret, region, endpoint, bucket are used

  UploadConfig ToUploadConfig() const;

  bool operator==(const StorageConfig&) const = default;
};

// Maximum job durations per output kind; 0 = no limit.
struct SessionLimits {
  std::chrono::nanoseconds file_output_max_duration{0};
  std::chrono::nanoseconds stream_output_max_duration{0};  // stream and websocket outputs
  std::chrono::nanoseconds segment_output_max_duration{0};
  std::chrono::nanoseconds image_output_max_duration{0};

  bool operator==(const SessionLimits&) const = default;
};

struct DebugConfig : StorageConfig {
  bool enable_profiling = false;
  std::string path_prefix;
  bool log_keyframes = false;

  bool operator==(const DebugConfig&) const = default;
};

// The opt-in learned cost (`cpu_cost.learned`): per job kind, the highest peak of CPU its latest
// jobs used on this node (start-up left out), bounded per kind, replaces the static cost once
// enough of them ran. 0 or less (or absent) takes the default after parsing.
struct LearnedCPUCostConfig {
  bool enabled = false;
  // Finished jobs of a kind measured before their figure replaces the kind's static cost.
  int jobs = 0;
  // The estimate is the highest peak of the kind's latest `window` measured jobs (at least `jobs`).
  int window = 0;
  // The first part of each job (browser and pipeline start-up) left out of its peak.
  std::chrono::nanoseconds warmup{0};
  // Bounds in cores per kind (the cost keys without "_cpu_cost": "web", "audio_web",
  // "track_composite", ...). Without one, a quarter of the kind's static cost and no upper bound
  // beyond the node's cores.
  std::map<std::string, double> min;
  std::map<std::string, double> max;

  bool operator==(const LearnedCPUCostConfig&) const = default;
};

inline constexpr int kDefaultLearnedCostJobs = 3;
inline constexpr int kDefaultLearnedCostWindow = 10;
inline constexpr std::chrono::nanoseconds kDefaultLearnedCostWarmup = std::chrono::seconds(10);
inline constexpr double kDefaultLearnedCostMinShare = 0.25;
// The kinds a learned cost is kept for, named as in the bounds above.
inline constexpr std::string_view kCPUCostKinds[] = {"room_composite",  "audio_room_composite", "web", "audio_web",
                                                    "participant",     "track_composite",      "track"};

// CPU cores reserved per job kind. 0 or less (or absent) takes the default after parsing;
// max_cpu_utilization also when above 1.
struct CPUCostConfig {
  double max_cpu_utilization = 0;
  double room_composite_cpu_cost = 0;
  double audio_room_composite_cpu_cost = 0;
  double web_cpu_cost = 0;
  double audio_web_cpu_cost = 0;
  double participant_cpu_cost = 0;
  double track_composite_cpu_cost = 0;
  double track_cpu_cost = 0;
  LearnedCPUCostConfig learned;

  // The static cost of a kind named as in kCPUCostKinds (0 for another name).
  double StaticCost(std::string_view kind) const;

  bool operator==(const CPUCostConfig&) const = default;
};

inline constexpr double kDefaultMaxCPUUtilization = 0.8;
inline constexpr std::chrono::nanoseconds kDefaultJobDirRetention = std::chrono::hours(24 * 7);
inline constexpr double kDefaultRoomCompositeCPUCost = 4;
inline constexpr double kDefaultAudioRoomCompositeCPUCost = 1;
inline constexpr double kDefaultWebCPUCost = 4;
inline constexpr double kDefaultAudioWebCPUCost = 1;
inline constexpr double kDefaultParticipantCPUCost = 2;
inline constexpr double kDefaultTrackCompositeCPUCost = 1;
inline constexpr double kDefaultTrackCPUCost = 0.5;

// Applies the defaults of the cost record (done by NewServiceConfig; applying them twice changes
// nothing). Fails, invalid_argument, on learned-cost bounds that name no job kind or cross.
Status ApplyCPUCostDefaults(CPUCostConfig& cost);

// The `logging` key.
struct LoggingConfig {
  bool json = false;
  std::string level;  // "debug", "info", "warn", "error"; empty means info
  bool sample = false;
  std::map<std::string, std::string> component_levels;  // dotted component -> level
  int sample_initial = 0;   // accepted, no effect
  int sample_interval = 0;  // accepted, no effect
  int item_sample_seconds = 0;
  int item_sample_initial = 0;   // 0 means 20
  int item_sample_interval = 0;  // 0 means 100

  bool operator==(const LoggingConfig&) const = default;
};

struct RedisTLSConfig {
  bool enabled = false;
  std::string server_name;
  std::string ca_cert_file;
  std::string client_cert_file;
  std::string client_key_file;

  bool operator==(const RedisTLSConfig&) const = default;
};

// The `redis` key. Present when address, sentinel_addresses or cluster_addresses is non-empty.
struct RedisConfig {
  std::string address;
  std::string username;
  std::string password;  // secret: never logged
  int db = 0;
  bool use_tls = false;  // TLS >= 1.2 with system trust when tls is absent or not enabled
  std::optional<RedisTLSConfig> tls;
  std::string sentinel_master_name;
  std::string sentinel_username;
  std::string sentinel_password;  // secret: never logged
  std::vector<std::string> sentinel_addresses;
  std::vector<std::string> cluster_addresses;
  // Integer milliseconds in YAML; in sentinel mode 0 means 2000, 200 and 200.
  std::chrono::milliseconds dial_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  int max_redirects = 2;  // cluster mode only
  std::chrono::nanoseconds pool_timeout{0};
  int pool_size = 0;  // 0: client default

  bool IsConfigured() const {
    return !address.empty() || !sentinel_addresses.empty() || !cluster_addresses.empty();
  }

  bool operator==(const RedisConfig&) const = default;
};

inline constexpr std::chrono::nanoseconds kDefaultUploadTimeout = std::chrono::minutes(2);

// Shared by the service and every handler.
struct BaseConfig : StorageConfig {
  std::string nodeid;
  RedisConfig redis;
  std::string api_key;
  std::string api_secret;  // secret: never logged
  std::string ws_url;
  LoggingConfig logging;
  std::string log_level;  // deprecated form of logging.level; wins when non-empty
  std::string template_base;
  std::string backup_storage;
  // Bounds a job's whole upload phase (closing its outputs after the media ended): files still
  // unsent then go to backup_storage, or fail. 0 or less keeps 2m.
  std::chrono::nanoseconds upload_timeout = kDefaultUploadTimeout;
  std::string cluster_id;
  bool enable_chrome_sandbox = false;
  SessionLimits session_limits;
  bool insecure = false;
  DebugConfig debug;
  // Relative local output paths of requests resolve against this directory, in the service and in
  // every handler alike. The service fills in its working directory when it is empty.
  std::string output_directory;
  // When non-empty, every local output (after resolution) must lie under one of these directories;
  // the staging directory of uploads is always allowed. Empty: no restriction.
  std::vector<std::string> allowed_output_roots;
  // Web jobs may load pages on link-local and cloud metadata addresses (refused by default).
  bool allow_link_local_web_urls = false;
  // How long status records and CPU figures that could not be delivered to the media server are
  // retried, by the service and by a handler whose service is gone; 0 or less keeps 30 minutes.
  std::chrono::nanoseconds status_retry_timeout = std::chrono::minutes(30);

  // Sets GST_DEBUG from the level and installs the process logger "tolvar" with `attached` on
  // every line. Applies the deprecated log_level first.
  Status initLogger(const logging::Fields& attached);

  bool operator==(const BaseConfig&) const = default;
};

// The service's record.
struct ServiceConfig : BaseConfig {
  int health_port = 0;
  int template_port = kDefaultTemplatePort;
  int prometheus_port = 0;
  int debug_handler_port = 0;
  // Interface of the debug endpoints; empty: loopback only (they serve profiles and graphs).
  std::string debug_handler_address;
  CPUCostConfig cpu_cost;
  // How long the directory of a job that failed is kept under TMPDIR before the service removes it
  // (0: the default, 7 days).
  std::chrono::nanoseconds job_dir_retention{0};
  bool operator==(const ServiceConfig&) const = default;
};

// Builds the service configuration from YAML text (empty text: all defaults), gives it a fresh node
// id and sets up logging. Parse errors: "could not parse config: ..." (invalid_argument).
Result<ServiceConfig> NewServiceConfig(std::string_view yaml);

// Decodes YAML text over `conf`: keys present in the text win, others keep their value. No defaults,
// node id or logging are applied. Errors: "could not parse config: ..." (invalid_argument).
Status ParseServiceConfigYAML(std::string_view yaml, ServiceConfig& conf);

// A handler's configuration as parsed from its YAML text.
struct HandlerBaseConfig {
  BaseConfig base;
  std::string handler_id;
  std::string tmp_dir;

  bool operator==(const HandlerBaseConfig&) const = default;
};

// Parses a handler's YAML text (BaseConfig keys inline, plus handler_id and tmp_dir). logging.level
// defaults to "info"; nodeid is taken as found. Does not set up logging (the caller runs
// initLogger with its own pairs).
Result<HandlerBaseConfig> ParseBaseConfigYAML(std::string_view yaml);

// Writes `base` with handler_id and tmp_dir as the handler's YAML text.
std::string BaseConfigToYAML(const BaseConfig& base, std::string_view handler_id, std::string_view tmp_dir);

// "NE_" / "TVH_" followed by 12 characters from a cryptographically seeded generator.
std::string NewNodeID();
std::string NewHandlerID();
// `prefix` followed by 12 characters of the 57-character alphabet; an empty prefix gives the bare
// 12 characters (image output ids).
std::string NewGUID(std::string_view prefix);

// `dir` as an absolute, lexically normal path without a final "/"; empty: the working directory.
Result<std::string> AbsoluteDir(std::string_view dir);

// The directory of a new handler: $TMPDIR (or /tmp) joined with the handler id.
std::string HandlerTmpDir(std::string_view handler_id);

}  // namespace tolvar::config
