// YAML reading and writing of the service configuration records. Reading decodes "over" a record:
// only keys present (and not null) change a member, unknown keys are ignored, and a value of the
// wrong kind is an error naming the key and its position. yaml-cpp throws; every exception is caught
// here and turned into "could not parse config: ...". Error texts never carry string values, so a
// misplaced secret cannot leak through an error message.
#include <yaml-cpp/yaml.h>

#include <concepts>
#include <map>
#include <set>
#include <string>

#include "config/duration.h"
#include "config/service_config.h"
#include "types/tolvar_errors.h"

namespace tolvar::config {
namespace {

// Thrown only inside this file and caught by the entry points below.
struct DecodeError {
  // Complete text with position and path already in it; decodeDocument passes it on unchanged.
  std::string message;
};

std::string where(const YAML::Node& n, const std::string& path) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return path;
  return fmt::format("line {}, column {}: {}", m.line + 1, m.column + 1, path);
}

// Being noreturn lets a decoder go on after its check as if the value had the right kind. `what`
// should name the expected kind and not quote the scalar.
[[noreturn]] void fail(const YAML::Node& n, const std::string& path, std::string_view what) {
  throw DecodeError{fmt::format("{}: {}", where(n, path), what)};
}

// The top level has an empty path, so "redis" stays "redis" and not ".redis"; below it, "redis"
// and "db" give "redis.db".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// yaml-cpp tags an untagged, unquoted scalar "?" and a quoted one "!", so this tells 30 from "30".
bool plainScalar(const YAML::Node& n) { return n.Tag() == "?"; }

// The members of one mapping by key. Duplicate keys are an error (the document would otherwise mean
// different things to different readers); non-scalar keys can name nothing and are ignored.
class Mapping {
 public:
  // `path` is moved from here, so the body must use path_.
  Mapping(const YAML::Node& node, std::string path) : path_(std::move(path)) {
    if (!node.IsMap()) fail(node, path_.empty() ? "document" : path_, "expected a mapping");
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      // emplace refuses a second entry with the same text, so db and "db" collide. The check
      // covers all scalar keys of the mapping, including those no record reads.
      if (!members_.emplace(key, it->second).second)
        fail(it->first, join(path_, key), "mapping key already defined");
    }
  }

  // The value of `key` when present and not null.
  std::optional<YAML::Node> Get(std::string_view key) const {
    // Absent and null give the same answer, so "redis:" with nothing after it leaves the record as
    // it was.
    auto it = members_.find(std::string(key));
    if (it == members_.end() || it->second.IsNull()) return std::nullopt;
    return it->second;
  }

  // Decodes the value of `key` over `out` (defined below, after every decoder).
  template <typename T>
  void Read(std::string_view key, T& out) const;

  const std::string& path() const { return path_; }

 private:
  // Dotted path of this mapping, empty for the document itself; used for error texts.
  std::string path_;
  // The nodes are handles that share the loaded document, so copying them here copies no values.
  std::map<std::string, YAML::Node> members_;
};

// A null is not a scalar either. Read drops nulls before decoding, so one gets here only as a list
// item: "[a, ~]" fails at item 1.
void requireScalar(const YAML::Node& n, const std::string& path, std::string_view kind) {
  if (!n.IsScalar()) fail(n, path, fmt::format("expected {}", kind));
}

// Any scalar is taken by its text, whatever it looks like: an unquoted 123 or true becomes "123"
// or "true".
void decode(const YAML::Node& n, const std::string& path, std::string& out) {
  requireScalar(n, path, "a text");
  out = n.Scalar();
}

// The conversion is yaml-cpp's, which also takes yes/no and on/off.
void decode(const YAML::Node& n, const std::string& path, bool& out) {
  requireScalar(n, path, "a boolean");
  bool v;
  if (!YAML::convert<bool>::decode(n, v)) fail(n, path, "expected a boolean");
  out = v;
}

// The whole scalar must be an integer that fits an int, so "30s" fails. yaml-cpp honours base
// prefixes: 0x10 reads as 16 and 010 as 8.
void decode(const YAML::Node& n, const std::string& path, int& out) {
  requireScalar(n, path, "an integer");
  int v;
  if (!YAML::convert<int>::decode(n, v)) fail(n, path, "expected an integer");
  out = v;
}

// Integers are accepted too, and so are YAML's .inf and .nan.
void decode(const YAML::Node& n, const std::string& path, double& out) {
  requireScalar(n, path, "a number");
  double v;
  if (!YAML::convert<double>::decode(n, v)) fail(n, path, "expected a number");
  out = v;
}

// Durations are texts with units; a plain number (even 0) is rejected so that "30" cannot silently
// mean 30 nanoseconds.
void decode(const YAML::Node& n, const std::string& path, std::chrono::nanoseconds& out) {
  requireScalar(n, path, "a duration");
  double number;
  // Only an unquoted scalar that is a number as a whole stops here, to get the hint about units.
  // 30s is not one and goes on to ParseDuration, as does any quoted text.
  if (plainScalar(n) && YAML::convert<double>::decode(n, number))
    fail(n, path, "a duration needs a unit suffix (ns, us, ms, s, m, h), for example \"30s\"");
  auto d = ParseDuration(n.Scalar());
  if (!d.ok()) fail(n, path, d.error().text());
  out = *d;
}

// Integer milliseconds.
void decode(const YAML::Node& n, const std::string& path, std::chrono::milliseconds& out) {
  // The member's type picks the format: a nanoseconds member takes a text such as "5s", a
  // milliseconds member the number 5000. Going through the int decoder limits the value to
  // 2147483647 ms, about 24.8 days.
  int v = 0;
  decode(n, path, v);
  out = std::chrono::milliseconds(v);
}

// A list replaces the old one as a whole, unlike maps and records, which merge; an empty list
// clears it. Items gather in a local vector, so a bad item leaves `out` untouched.
void decode(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
  if (!n.IsSequence()) fail(n, path, "expected a list of texts");
  std::vector<std::string> v;
  for (size_t i = 0; i < n.size(); ++i) {
    std::string item;
    // Items are named by a 0-based index: the second entry of sentinel_addresses under redis is
    // "redis.sentinel_addresses[1]".
    decode(n[i], fmt::format("{}[{}]", path, i), item);
    v.push_back(std::move(item));
  }
  out = std::move(v);
}

// Mappings of texts to texts (component levels) or to numbers (per-kind bounds).
template <typename V>
  requires std::same_as<V, std::string> || std::same_as<V, double>
void decode(const YAML::Node& n, const std::string& path, std::map<std::string, V>& out) {
  // Built for its checks alone, that this is a mapping without duplicate keys. The loop then walks
  // the node itself, since the keys are data here and not known names.
  Mapping m(n, path);
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Records skip such a key, but here every key is an entry, so dropping one would lose data
    // unnoticed.
    if (!it->first.IsScalar()) fail(it->first, path, "expected text keys");
    // Has to come before out[...], which would insert an empty entry. A null thus neither adds an
    // entry nor changes an existing one.
    if (it->second.IsNull()) continue;
    // Entries merge: with {a, b} in `out`, a document that has b and c replaces b, adds c and
    // keeps a.
    decode(it->second, join(path, it->first.Scalar()), out[it->first.Scalar()]);
  }
}

// Each decodeFields overload makes its type a record for the generic decode below. The order of
// the Read calls only decides which of several bad values is reported.
void decodeFields(const Mapping& m, ProxyConfig& c) {
  m.Read("url", c.url);
  m.Read("username", c.username);
  m.Read("password", c.password);
}

void decodeFields(const Mapping& m, S3Config& c) {
  m.Read("access_key", c.access_key);
  m.Read("secret", c.secret);
  m.Read("region", c.region);
  m.Read("endpoint", c.endpoint);
  m.Read("bucket", c.bucket);
  m.Read("force_path_style", c.force_path_style);
  m.Read("proxy_config", c.proxy_config);
  m.Read("max_retries", c.max_retries);
  m.Read("max_retry_delay", c.max_retry_delay);
  m.Read("min_retry_delay", c.min_retry_delay);
  // proxy_config above and proxy below are separate keys filling separate members; neither stands
  // in for the other here.
  m.Read("aws_log_level", c.aws_log_level);
  m.Read("proxy", c.proxy);
}

void decodeFields(const Mapping& m, AzureConfig& c) {
  m.Read("account_name", c.account_name);
  m.Read("account_key", c.account_key);
  m.Read("container_name", c.container_name);
}

void decodeFields(const Mapping& m, GCPConfig& c) {
  m.Read("credentials_json", c.credentials_json);
  m.Read("bucket", c.bucket);
  m.Read("proxy_config", c.proxy_config);
}

// Reads from the caller's mapping, so s3, azure, gcp and alioss sit beside the caller's own keys
// and not under a key of their own. The separate name matters: a call to decodeFields from within
// the DebugConfig overload would pick that overload again and recurse.
void decodeStorage(const Mapping& m, StorageConfig& c) {
  m.Read("s3", c.s3);
  m.Read("azure", c.azure);
  m.Read("gcp", c.gcp);
  m.Read("alioss", c.alioss);
}

void decodeFields(const Mapping& m, SessionLimits& c) {
  m.Read("file_output_max_duration", c.file_output_max_duration);
  m.Read("stream_output_max_duration", c.stream_output_max_duration);
  m.Read("segment_output_max_duration", c.segment_output_max_duration);
  m.Read("image_output_max_duration", c.image_output_max_duration);
}

void decodeFields(const Mapping& m, DebugConfig& c) {
  m.Read("enable_profiling", c.enable_profiling);
  m.Read("path_prefix", c.path_prefix);
  m.Read("log_keyframes", c.log_keyframes);
  // These are the keys inside "debug", such as debug.s3, apart from the storage keys at the top
  // level.
  decodeStorage(m, c);
}

void decodeFields(const Mapping& m, LearnedCPUCostConfig& c) {
  m.Read("enabled", c.enabled);
  m.Read("jobs", c.jobs);
  m.Read("window", c.window);
  m.Read("warmup", c.warmup);
  m.Read("min", c.min);
  m.Read("max", c.max);
}

// Reached through "cpu_cost", which only ParseServiceConfigYAML reads. There is no encodeFields
// for this type, so BaseConfigToYAML does not write it.
void decodeFields(const Mapping& m, CPUCostConfig& c) {
  m.Read("max_cpu_utilization", c.max_cpu_utilization);
  m.Read("room_composite_cpu_cost", c.room_composite_cpu_cost);
  m.Read("audio_room_composite_cpu_cost", c.audio_room_composite_cpu_cost);
  m.Read("web_cpu_cost", c.web_cpu_cost);
  m.Read("audio_web_cpu_cost", c.audio_web_cpu_cost);
  m.Read("participant_cpu_cost", c.participant_cpu_cost);
  m.Read("track_composite_cpu_cost", c.track_composite_cpu_cost);
  m.Read("track_cpu_cost", c.track_cpu_cost);
  m.Read("learned", c.learned);
}

void decodeFields(const Mapping& m, LoggingConfig& c) {
  m.Read("json", c.json);
  m.Read("level", c.level);
  m.Read("sample", c.sample);
  // Uses the map decoder, so the listed components are added or replaced and the others keep their
  // level.
  m.Read("component_levels", c.component_levels);
  m.Read("sample_initial", c.sample_initial);
  m.Read("sample_interval", c.sample_interval);
  m.Read("item_sample_seconds", c.item_sample_seconds);
  m.Read("item_sample_initial", c.item_sample_initial);
  m.Read("item_sample_interval", c.item_sample_interval);
}

void decodeFields(const Mapping& m, RedisTLSConfig& c) {
  m.Read("enabled", c.enabled);
  m.Read("server_name", c.server_name);
  m.Read("ca_cert_file", c.ca_cert_file);
  m.Read("client_cert_file", c.client_cert_file);
  m.Read("client_key_file", c.client_key_file);
}

void decodeFields(const Mapping& m, RedisConfig& c) {
  m.Read("address", c.address);
  m.Read("username", c.username);
  m.Read("password", c.password);
  m.Read("db", c.db);
  m.Read("use_tls", c.use_tls);
  m.Read("tls", c.tls);
  m.Read("sentinel_master_name", c.sentinel_master_name);
  m.Read("sentinel_username", c.sentinel_username);
  m.Read("sentinel_password", c.sentinel_password);
  m.Read("sentinel_addresses", c.sentinel_addresses);
  m.Read("cluster_addresses", c.cluster_addresses);
  m.Read("dial_timeout", c.dial_timeout);
  m.Read("read_timeout", c.read_timeout);
  m.Read("write_timeout", c.write_timeout);
  m.Read("max_redirects", c.max_redirects);
  m.Read("pool_timeout", c.pool_timeout);
  m.Read("pool_size", c.pool_size);
}

// Shared by both entry points and called on the top-level mapping. The keys must match those of
// encodeBase, because ParseBaseConfigYAML reads what BaseConfigToYAML writes; a key added on one
// side only is lost on the way.
void decodeBase(const Mapping& m, BaseConfig& c) {
  m.Read("nodeid", c.nodeid);
  m.Read("redis", c.redis);
  m.Read("api_key", c.api_key);
  m.Read("api_secret", c.api_secret);
  m.Read("ws_url", c.ws_url);
  m.Read("logging", c.logging);
  // Kept apart from logging.level; nothing here reconciles the two.
  m.Read("log_level", c.log_level);
  m.Read("template_base", c.template_base);
  m.Read("backup_storage", c.backup_storage);
  m.Read("upload_timeout", c.upload_timeout);
  m.Read("cluster_id", c.cluster_id);
  m.Read("enable_chrome_sandbox", c.enable_chrome_sandbox);
  decodeStorage(m, c);
  m.Read("session_limits", c.session_limits);
  m.Read("insecure", c.insecure);
  m.Read("debug", c.debug);
  m.Read("output_directory", c.output_directory);
  m.Read("allowed_output_roots", c.allowed_output_roots);
  m.Read("allow_link_local_web_urls", c.allow_link_local_web_urls);
  m.Read("status_retry_timeout", c.status_retry_timeout);
}

// Records: a mapping decoded over the current value.
template <typename T>
  requires requires(const Mapping& m, T& t) { decodeFields(m, t); }
// The requires clause keeps this overload to types that have a decodeFields, leaving scalars,
// lists and maps to their own overloads. Building the Mapping checks the node's kind and its
// duplicates before any member changes.
void decode(const YAML::Node& n, const std::string& path, T& out) {
  decodeFields(Mapping(n, path), out);
}

// Optional records: present as soon as the key has a non-null value.
template <typename T>
void decode(const YAML::Node& n, const std::string& path, std::optional<T>& out) {
  // Emplaces only when empty, so decoding over a present record keeps the members the document
  // does not mention. "s3: {}" is enough to make the record present with its defaults; a null does
  // not get this far.
  if (!out) out.emplace();
  decode(n, path, *out);
}

template <typename T>
void Mapping::Read(std::string_view key, T& out) const {
  // The type of `out` selects the decoder. The definition has to follow the decoders: for a member
  // of a standard type, argument-dependent lookup searches only YAML and std, so an overload
  // declared later would not be found.
  if (auto n = Get(key)) decode(*n, join(path_, key), out);
}

// YAML's printable set: tab, line breaks and the printable code points.
bool printable(uint32_t cp) {
  // Leaves out DEL (0x7F), the controls 0x80 to 0x9F except 0x85 (next line), the surrogates, and
  // U+FFFE and U+FFFF.
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Offset of the first byte that is not part of well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF) or that encodes a character YAML does not allow unescaped (control
// characters), or npos. The reader would otherwise pass such bytes through into values that cannot
// be written back faithfully.
size_t invalidText(std::string_view s) {
  // Stands at the first byte of a character on every pass, so the returned offset points at the
  // start of the bad one.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      if (!printable(c)) return i;
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte's high bits give the length, and its remaining bits start the code point: 5
      // bits here, then 4 for three bytes and 3 for four.
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte without a lead byte, or 0xF8 and above, which starts nothing in UTF-8.
      return i;
    }
    // A character cut off by the end of the input; the check also keeps s[i + k] below within
    // bounds.
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      // Each continuation byte adds 6 bits. E2 82 AC: 0x2, then 0x82, then 0x20AC, the euro sign.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs `len` bytes, indexed by len. C0 80 decodes to 0, below 0x80,
    // and is rejected as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // printable also rejects surrogates and values above 0x10FFFF, which four bytes could
    // otherwise express.
    if (cp < kMin[len] || !printable(cp)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Runs `body` over the document's top-level mapping; an empty document has no keys.
template <typename Body>
Status decodeDocument(std::string_view yaml, Body body) {
  // Runs on the raw bytes before parsing. Escapes in double quotes, such as "\x01", are plain
  // ASCII at this point and pass.
  if (size_t bad = invalidText(yaml); bad != std::string_view::npos)
    return ErrCouldNotParseConfig(
        Errorf(code::kInvalidArgument, "invalid UTF-8 or control character at byte {}", bad));
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // A document that is empty, only comments or a bare null leaves the record as it was and
    // counts as success. Load reads just the first document of a stream.
    if (!root.IsDefined() || root.IsNull()) return OK();
    // The empty path marks the top level; a list there is reported as "document: expected a
    // mapping".
    body(Mapping(root, ""));
    return OK();
  } catch (const DecodeError& e) {
    // DecodeError does not derive from std::exception, so the last handler would not catch it.
    return ErrCouldNotParseConfig(Error(e.message, code::kInvalidArgument));
  } catch (const YAML::Exception& e) {
    return ErrCouldNotParseConfig(Error(e.what(), code::kInvalidArgument));
  } catch (const std::exception& e) {
    return ErrCouldNotParseConfig(Error(e.what(), code::kInvalidArgument));
  }
}

// ---- writing ----

void put(YAML::Emitter& e, std::string_view key, const std::string& v) {
  // Quoting keeps a text a text on the way back: a plain ~ would read as null, and Read would then
  // skip the key.
  e << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << v;
}
void put(YAML::Emitter& e, std::string_view key, bool v) {
  e << YAML::Key << std::string(key) << YAML::Value << (v ? "true" : "false");
}
void put(YAML::Emitter& e, std::string_view key, int v) { e << YAML::Key << std::string(key) << YAML::Value << v; }
void put(YAML::Emitter& e, std::string_view key, std::chrono::nanoseconds v) {
  // Written with units, since the decoder refuses a plain number.
  e << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << FormatDuration(v);
}
void put(YAML::Emitter& e, std::string_view key, std::chrono::milliseconds v) {
  // A plain integer, the form the milliseconds decoder expects.
  e << YAML::Key << std::string(key) << YAML::Value << static_cast<int64_t>(v.count());
}
void put(YAML::Emitter& e, std::string_view key, const std::vector<std::string>& v) {
  // An empty list is written as [], which on reading replaces a default list instead of leaving it
  // in place.
  e << YAML::Key << std::string(key) << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (const auto& s : v) e << YAML::DoubleQuoted << s;
  e << YAML::EndSeq;
}
void put(YAML::Emitter& e, std::string_view key, const std::map<std::string, std::string>& v) {
  e << YAML::Key << std::string(key) << YAML::Value << YAML::BeginMap;
  // The quoting applies to the next item only, so it is repeated for key and value.
  for (const auto& [k, val] : v) e << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::DoubleQuoted << val;
  e << YAML::EndMap;
}

// Declared ahead because put for optionals calls it, while its definition needs the encodeFields
// overloads.
template <typename T>
void putRecord(YAML::Emitter& e, std::string_view key, const T& v);

template <typename T>
void put(YAML::Emitter& e, std::string_view key, const std::optional<T>& v) {
  // An absent record writes no key and so stays absent when read back. A present one is written
  // even if all its members are defaults, which preserves its presence.
  if (v) putRecord(e, key, *v);
}

// The writing side of decodeFields, with the same keys. Empty texts are written too, so reading
// the result also resets a member whose default is not empty.
void encodeFields(YAML::Emitter& e, const ProxyConfig& c) {
  put(e, "url", c.url);
  put(e, "username", c.username);
  put(e, "password", c.password);
}

void encodeFields(YAML::Emitter& e, const S3Config& c) {
  put(e, "access_key", c.access_key);
  put(e, "secret", c.secret);
  put(e, "region", c.region);
  put(e, "endpoint", c.endpoint);
  put(e, "bucket", c.bucket);
  put(e, "force_path_style", c.force_path_style);
  put(e, "proxy_config", c.proxy_config);
  put(e, "max_retries", c.max_retries);
  put(e, "max_retry_delay", c.max_retry_delay);
  put(e, "min_retry_delay", c.min_retry_delay);
  put(e, "aws_log_level", c.aws_log_level);
  put(e, "proxy", c.proxy);
}

void encodeFields(YAML::Emitter& e, const AzureConfig& c) {
  put(e, "account_name", c.account_name);
  put(e, "account_key", c.account_key);
  put(e, "container_name", c.container_name);
}

void encodeFields(YAML::Emitter& e, const GCPConfig& c) {
  put(e, "credentials_json", c.credentials_json);
  put(e, "bucket", c.bucket);
  put(e, "proxy_config", c.proxy_config);
}

// Writes into the map the caller has open, the counterpart of decodeStorage.
void encodeStorage(YAML::Emitter& e, const StorageConfig& c) {
  put(e, "s3", c.s3);
  put(e, "azure", c.azure);
  put(e, "gcp", c.gcp);
  put(e, "alioss", c.alioss);
}

void encodeFields(YAML::Emitter& e, const SessionLimits& c) {
  put(e, "file_output_max_duration", c.file_output_max_duration);
  put(e, "stream_output_max_duration", c.stream_output_max_duration);
  put(e, "segment_output_max_duration", c.segment_output_max_duration);
  put(e, "image_output_max_duration", c.image_output_max_duration);
}

void encodeFields(YAML::Emitter& e, const DebugConfig& c) {
  put(e, "enable_profiling", c.enable_profiling);
  put(e, "path_prefix", c.path_prefix);
  put(e, "log_keyframes", c.log_keyframes);
  encodeStorage(e, c);
}

void encodeFields(YAML::Emitter& e, const LoggingConfig& c) {
  put(e, "json", c.json);
  put(e, "level", c.level);
  put(e, "sample", c.sample);
  put(e, "component_levels", c.component_levels);
  put(e, "sample_initial", c.sample_initial);
  put(e, "sample_interval", c.sample_interval);
  put(e, "item_sample_seconds", c.item_sample_seconds);
  put(e, "item_sample_initial", c.item_sample_initial);
  put(e, "item_sample_interval", c.item_sample_interval);
}

void encodeFields(YAML::Emitter& e, const RedisTLSConfig& c) {
  put(e, "enabled", c.enabled);
  put(e, "server_name", c.server_name);
  put(e, "ca_cert_file", c.ca_cert_file);
  put(e, "client_cert_file", c.client_cert_file);
  put(e, "client_key_file", c.client_key_file);
}

void encodeFields(YAML::Emitter& e, const RedisConfig& c) {
  put(e, "address", c.address);
  put(e, "username", c.username);
  put(e, "password", c.password);
  put(e, "db", c.db);
  put(e, "use_tls", c.use_tls);
  put(e, "tls", c.tls);
  put(e, "sentinel_master_name", c.sentinel_master_name);
  put(e, "sentinel_username", c.sentinel_username);
  put(e, "sentinel_password", c.sentinel_password);
  put(e, "sentinel_addresses", c.sentinel_addresses);
  put(e, "cluster_addresses", c.cluster_addresses);
  put(e, "dial_timeout", c.dial_timeout);
  put(e, "read_timeout", c.read_timeout);
  put(e, "write_timeout", c.write_timeout);
  put(e, "max_redirects", c.max_redirects);
  put(e, "pool_timeout", c.pool_timeout);
  put(e, "pool_size", c.pool_size);
}

// Needs an open map. Records held by value go through putRecord, as put has no overload for them;
// optional ones go through put, which may write nothing.
void encodeBase(YAML::Emitter& e, const BaseConfig& c) {
  put(e, "nodeid", c.nodeid);
  putRecord(e, "redis", c.redis);
  put(e, "api_key", c.api_key);
  put(e, "api_secret", c.api_secret);
  put(e, "ws_url", c.ws_url);
  putRecord(e, "logging", c.logging);
  put(e, "log_level", c.log_level);
  put(e, "template_base", c.template_base);
  put(e, "backup_storage", c.backup_storage);
  put(e, "upload_timeout", c.upload_timeout);
  put(e, "cluster_id", c.cluster_id);
  put(e, "enable_chrome_sandbox", c.enable_chrome_sandbox);
  encodeStorage(e, c);
  putRecord(e, "session_limits", c.session_limits);
  put(e, "insecure", c.insecure);
  putRecord(e, "debug", c.debug);
  put(e, "output_directory", c.output_directory);
  put(e, "allowed_output_roots", c.allowed_output_roots);
  put(e, "allow_link_local_web_urls", c.allow_link_local_web_urls);
  put(e, "status_retry_timeout", c.status_retry_timeout);
}

template <typename T>
void putRecord(YAML::Emitter& e, std::string_view key, const T& v) {
  // encodeFields may write only key and value pairs here, as the map is opened and closed around
  // it.
  e << YAML::Key << std::string(key) << YAML::Value << YAML::BeginMap;
  encodeFields(e, v);
  e << YAML::EndMap;
}

}  // namespace

// What conf holds before the call serves as the defaults. It is decoded in place, so after an
// error the keys read before the failing one have already changed it; use conf only on success.
Status ParseServiceConfigYAML(std::string_view yaml, ServiceConfig& conf) {
  return decodeDocument(yaml, [&](const Mapping& m) {
    decodeBase(m, conf);
    m.Read("health_port", conf.health_port);
    m.Read("template_port", conf.template_port);
    m.Read("prometheus_port", conf.prometheus_port);
    m.Read("debug_handler_port", conf.debug_handler_port);
    m.Read("debug_handler_address", conf.debug_handler_address);
    m.Read("cpu_cost", conf.cpu_cost);
    m.Read("job_dir_retention", conf.job_dir_retention);
  });
}

Result<HandlerBaseConfig> ParseBaseConfigYAML(std::string_view yaml) {
  HandlerBaseConfig conf;
  // Set before decoding, so it is a default: a logging.level in the document replaces it, and a
  // missing or null one keeps it.
  conf.base.logging.level = "info";
  auto st = decodeDocument(yaml, [&](const Mapping& m) {
    decodeBase(m, conf.base);
    m.Read("handler_id", conf.handler_id);
    m.Read("tmp_dir", conf.tmp_dir);
  });
  // The error already carries the "could not parse config" wrapping, and the partly filled conf is
  // dropped.
  if (!st.ok()) return st.error();
  return conf;
}

// Produces the document ParseBaseConfigYAML reads, with handler_id and tmp_dir beside the base
// keys. The text holds api_secret and other credentials as they are, so treat it as a secret.
std::string BaseConfigToYAML(const BaseConfig& base, std::string_view handler_id, std::string_view tmp_dir) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  encodeBase(e, base);
  put(e, "handler_id", std::string(handler_id));
  put(e, "tmp_dir", std::string(tmp_dir));
  e << YAML::EndMap;
  // Copies the text out before the emitter, which owns the buffer, goes away.
  return std::string(e.c_str(), e.size()) + "\n";
}

}  // namespace tolvar::config
