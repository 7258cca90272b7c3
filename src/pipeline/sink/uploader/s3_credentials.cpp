// The S3 credential sources and their cache; see s3_credentials.h.
#include "pipeline/sink/uploader/s3_credentials.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "logging/logger.h"
#include "pipeline/sink/uploader/crypto.h"

namespace tolvar::uploader {

namespace {

using Clock = std::chrono::system_clock;
// A source that is not configured gives nullopt; one that is configured gives credentials or an error.
using SourceResult = Result<std::optional<S3Credentials>>;

constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr const char* kInstanceMetadataHost = "http://169.254.169.254";
constexpr const char* kImdsCredentialsPath = "/latest/meta-data/iam/security-credentials/";
// Limits each metadata request separately. Outside the cloud the address may simply not answer,
// and this bounds the wait.
constexpr std::chrono::milliseconds kImdsTimeout{2000};
constexpr std::chrono::milliseconds kContainerTimeout{5000};
constexpr std::chrono::milliseconds kStsTimeout{10000};

// Treats an unset variable and an empty one alike, so a source can be switched off by setting its
// variable to nothing.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Strips line ends and spaces from the end, since token files usually finish with a newline that
// must not reach a header or form field. Line breaks inside the text stay.
Result<std::string> readSmallFile(const std::string& path, const char* what) {
  std::ifstream in(path);
  if (!in) return Error(fmt::format("could not read {} {}", what, path), code::kUnauthenticated);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

SourceResult fromEnvironment() {
  S3Credentials c;
  c.access_key = env("AWS_ACCESS_KEY_ID");
  c.secret = env("AWS_SECRET_ACCESS_KEY");
  c.session_token = env("AWS_SESSION_TOKEN");
  c.source = "environment";
  // A half-set pair counts as not configured, so the chain moves on to the next source. The
  // session token is optional.
  if (c.access_key.empty() || c.secret.empty()) return std::optional<S3Credentials>();
  return std::optional(c);
}

SourceResult fromSharedFile() {
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty() && !env("HOME").empty()) path = env("HOME") + "/.aws/credentials";
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  // A missing file is not an error: the loop reads nothing, both keys stay empty and the source
  // reports itself as not configured.
  std::ifstream in(path);
  S3Credentials c;
  c.source = "shared credentials file";
  std::string line;
  bool in_profile = false;
  while (std::getline(in, line)) {
    line = CanonicalHeaderValue(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // The section name must match exactly, so with the profile dev a "[profile dev]" section is
      // skipped. If a section occurs twice both are read, and later values replace earlier ones.
      in_profile = line == "[" + profile + "]";
      continue;
    }
    if (!in_profile) continue;
    // Splits at the first '=' so that a value may contain more of them: "k = ab==" yields the
    // value "ab==".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = CanonicalHeaderValue(line.substr(0, eq)), v = CanonicalHeaderValue(line.substr(eq + 1));
    if (k == "aws_access_key_id") c.access_key = v;
    else if (k == "aws_secret_access_key") c.secret = v;
    else if (k == "aws_session_token") c.session_token = v;
  }
  if (c.access_key.empty() || c.secret.empty()) return std::optional<S3Credentials>();
  return std::optional(c);
}

// The JSON document of the container endpoint and instance metadata.
Result<S3Credentials> parseJsonCredentials(const std::string& body, const std::string& source) {
  S3Credentials c;
  c.source = source;
  try {
    auto j = nlohmann::json::parse(body);
    // Instance metadata can report a failure inside an HTTP 200 reply through this field. Replies
    // without the field pass.
    if (j.contains("Code") && j["Code"].is_string() && j["Code"] != "Success")
      return Error(fmt::format("credentials reply has code {}", j["Code"].get<std::string>()), code::kUnauthenticated);
    // value() throws when the field has another type or the document is not an object, and the
    // catch below turns that into an error. A missing field gives an empty string.
    c.access_key = j.value("AccessKeyId", "");
    c.secret = j.value("SecretAccessKey", "");
    c.session_token = j.value("Token", "");
    std::string exp = j.value("Expiration", "");
    // Without an Expiration the credentials are cached for good by S3CredentialsProvider::Get. A
    // malformed one is therefore an error, or temporary keys would be taken for permanent ones.
    if (!exp.empty()) {
      c.expiration = ParseIso8601(exp);
      if (!c.expiration) return Error("credentials reply has a malformed Expiration", code::kMalformedResult);
    }
  } catch (const std::exception&) {
    // The parser's own message can quote the input, which holds secrets, so it is left out of the
    // error.
    return Error("credentials reply is not a JSON object with string fields", code::kMalformedResult);
  }
  if (c.access_key.empty() || c.secret.empty())
    return Error("credentials reply has no AccessKeyId or SecretAccessKey", code::kMalformedResult);
  return c;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  // The separator depends on out being non-empty, so {a, 1} and {b, 2} become a=1&b=2 with no
  // leading '&'.
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + UriEncode(k, false) + "=" + UriEncode(v, false);
  return out;
}

// Trades an identity token from a file for temporary keys at STS. Both the file and the role must
// be set for the source to count as configured; after that every failure is an error, which stops
// the chain in fetch.
SourceResult fromWebIdentity(HttpClient& http) {
  const std::string token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE"), role = env("AWS_ROLE_ARN");
  if (token_file.empty() || role.empty()) return std::optional<S3Credentials>();
  // Read again on each fetch, so a token that the platform has rotated in the file is picked up.
  TOLVAR_ASSIGN_OR_RETURN(std::string token, readSmallFile(token_file, "web identity token file"));
  std::string session = env("AWS_ROLE_SESSION_NAME");
  if (session.empty())
    session = fmt::format("tolvar-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now().time_since_epoch()).count());
  std::string endpoint = env("AWS_ENDPOINT_URL_STS");
  if (endpoint.empty()) {
    std::string region = env("AWS_REGION");
    if (region.empty()) region = env("AWS_DEFAULT_REGION");
    endpoint = region.empty() ? "https://sts.amazonaws.com" : "https://sts." + region + ".amazonaws.com";
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  // The call is unsigned: the identity token is the proof. It goes in the body, never in the URL.
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint + "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/xml"}};
  req.body = formEncode({{"Action", "AssumeRoleWithWebIdentity"},
                         {"Version", "2011-06-15"},
                         {"RoleArn", role},
                         {"RoleSessionName", session},
                         {"WebIdentityToken", token}});
  req.timeout = kStsTimeout;
  auto resp = http.Do(req);
  if (!resp.ok()) return Error::Wrap("STS AssumeRoleWithWebIdentity", resp.error(), code::kUnavailable);
  pugi::xml_document doc;
  // The parse result needs no check: pugixml gives null nodes and empty strings for whatever is
  // missing, so a reply that is not XML ends in one of the errors below.
  doc.load_string(resp->body.c_str());
  if (resp->status != 200) {
    pugi::xml_node e = doc.child("ErrorResponse").child("Error");
    return Error(fmt::format("STS AssumeRoleWithWebIdentity: HTTP {} {}: {}", resp->status, e.child_value("Code"),
                             e.child_value("Message")),
                 code::kUnauthenticated);
  }
  pugi::xml_node creds =
      doc.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult").child("Credentials");
  S3Credentials c;
  c.source = "web identity";
  c.access_key = creds.child_value("AccessKeyId");
  c.secret = creds.child_value("SecretAccessKey");
  c.session_token = creds.child_value("SessionToken");
  c.expiration = ParseIso8601(creds.child_value("Expiration"));
  // Unlike the JSON sources, a missing expiration is refused here, because STS credentials are
  // temporary and would otherwise be cached past their end.
  if (c.access_key.empty() || c.secret.empty() || c.session_token.empty() || !c.expiration)
    return Error("STS AssumeRoleWithWebIdentity: reply lacks credentials or their expiration", code::kMalformedResult);
  return std::optional(c);
}

// A CR or LF inside a header value would end that header and turn the rest of the value into
// further header lines.
bool headerSafe(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; }

SourceResult fromContainer(HttpClient& http) {
  TOLVAR_ASSIGN_OR_RETURN(std::string url, ContainerCredentialsURL());
  if (url.empty()) return std::optional<S3Credentials>();
  HttpRequest req;
  req.url = url;
  req.timeout = kContainerTimeout;
  std::string auth;
  // The token file takes precedence over the variable and is read on each fetch, so a rotated
  // token takes effect. With neither set, the request goes out without an Authorization header.
  if (std::string file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    TOLVAR_ASSIGN_OR_RETURN(auth, readSmallFile(file, "container authorization token file"));
  } else {
    auth = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (!headerSafe(auth)) return Error("container authorization token contains a line break", code::kInvalidArgument);
  if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
  auto resp = http.Do(req);
  if (!resp.ok()) return Error::Wrap("container credentials endpoint", resp.error(), code::kUnavailable);
  if (resp->status != 200)
    return Error(fmt::format("container credentials endpoint: HTTP {}", resp->status), code::kUnauthenticated);
  TOLVAR_ASSIGN_OR_RETURN(S3Credentials c, parseJsonCredentials(resp->body, "container"));
  return std::optional(c);
}

// IMDSv2 only: a session token first, then the role name, then the role's credentials.
Result<S3Credentials> fromInstanceMetadata(HttpClient& http) {
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kInstanceMetadataHost;
  while (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest tok;
  tok.method = "PUT";
  tok.url = base + "/latest/api/token";
  // The lifetime asked for is 21600 s, six hours. The token is not kept: each fetch obtains a new
  // one and uses it for the two requests that follow.
  tok.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  tok.timeout = kImdsTimeout;
  auto t = http.Do(tok);
  if (!t.ok()) return Error::Wrap("session token", t.error(), code::kUnavailable);
  if (t->status != 200 || t->body.empty() || !headerSafe(t->body))
    return Error(fmt::format("session token: HTTP {}", t->status), code::kUnavailable);
  const Headers auth = {{"X-aws-ec2-metadata-token", t->body}};

  HttpRequest list;
  list.url = base + kImdsCredentialsPath;
  list.headers = auth;
  list.timeout = kImdsTimeout;
  auto roles = http.Do(list);
  if (!roles.ok()) return Error::Wrap("role name", roles.error(), code::kUnavailable);
  // The listing holds one role per line and the first is used. Without a newline find gives npos,
  // and substr then takes the whole body.
  std::string role = roles->body.substr(0, roles->body.find('\n'));
  role = CanonicalHeaderValue(role);
  if (roles->status != 200 || role.empty())
    return Error(fmt::format("role name: HTTP {}{}", roles->status, role.empty() ? ", no role attached" : ""),
                 code::kUnauthenticated);

  HttpRequest get;
  get.url = base + kImdsCredentialsPath + UriEncode(role, false);
  get.headers = auth;
  get.timeout = kImdsTimeout;
  auto creds = http.Do(get);
  if (!creds.ok()) return Error::Wrap("role credentials", creds.error(), code::kUnavailable);
  if (creds->status != 200) return Error(fmt::format("role credentials: HTTP {}", creds->status), code::kUnauthenticated);
  return parseJsonCredentials(creds->body, "instance metadata");
}

// Case does not matter, but no other spelling counts: "TRUE" is true, "1" and "yes" are not.
bool isTrue(std::string v) { return AsciiLower(std::move(v)) == "true"; }

}  // namespace

// Accepts a date and time with an optional fraction and a mandatory zone, either Z or a numeric
// offset. Anything else, including text after the zone, gives nullopt.
std::optional<Clock::time_point> ParseIso8601(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  // The fraction is skipped, not rounded, so an expiry can come out up to a second early but not
  // late.
  if (*rest == '.')
    for (++rest; *rest >= '0' && *rest <= '9';) ++rest;
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int h = 0, m = 0;
    if (sscanf(rest + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    offset = (*rest == '+' ? 1 : -1) * (h * 3600L + m * 60L);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's own zone. Subtracting
  // the offset then gives the real instant: 12:00:00-05:30 has offset -19800, so 43200 + 19800 =
  // 63000 s into the day, 17:30 UTC.
  return Clock::from_time_t(timegm(&tm) - offset);
}

// An empty result means the source is not configured. The relative variable wins over the full
// one. Plain http is accepted for a short list of local hosts, because the authorization token and
// the returned keys would travel unencrypted.
Result<std::string> ContainerCredentialsURL() {
  if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    if (rel.front() != '/') rel = "/" + rel;
    return std::string(kContainerHost) + rel;
  }
  std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return std::string();
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, full.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  // Copied before the frees below. Either pointer is still null if an earlier step failed, which
  // curl_free accepts.
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || (s != "http" && s != "https"))
    return Error("AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL", code::kInvalidArgument);
  if (s == "https") return full;
  // libcurl returns an IPv6 host in brackets, which inet_pton does not take: "[::1]" becomes
  // "::1".
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  // Names are compared as text and not resolved. Any name but localhost also fails both address
  // parses below, so it stays refused.
  bool allowed = AsciiLower(h) == "localhost";
  unsigned char a4[4];
  unsigned char a6[16];
  if (inet_pton(AF_INET, h.c_str(), a4) == 1) {
    allowed = a4[0] == 127 || h == "169.254.170.2" || h == "169.254.170.23";
  } else if (inet_pton(AF_INET6, h.c_str(), a6) == 1) {
    unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    unsigned char eks[16];
    inet_pton(AF_INET6, "fd00:ec2::23", eks);
    // Comparing the binary form makes other spellings of the same address match, such as
    // 0:0:0:0:0:0:0:1 for ::1.
    allowed = memcmp(a6, loop, 16) == 0 || memcmp(a6, eks, 16) == 0;
  }
  if (!allowed)
    return Error("AWS_CONTAINER_CREDENTIALS_FULL_URI over plain http must name a loopback or container agent host",
                 code::kInvalidArgument);
  return full;
}

std::shared_ptr<S3CredentialsProvider> S3CredentialsProvider::Static(std::string access_key, std::string secret) {
  std::shared_ptr<S3CredentialsProvider> p(new S3CredentialsProvider());
  p->mode_ = Mode::kStatic;
  // There is no expiration, and outside chain mode Get returns this value as it stands.
  p->cached_ = S3Credentials{std::move(access_key), std::move(secret), "", std::nullopt, "static"};
  return p;
}

std::shared_ptr<S3CredentialsProvider> S3CredentialsProvider::Anonymous() {
  std::shared_ptr<S3CredentialsProvider> p(new S3CredentialsProvider());
  p->mode_ = Mode::kAnonymous;
  p->cached_ = S3Credentials{"", "", "", std::nullopt, "anonymous"};
  return p;
}

std::shared_ptr<S3CredentialsProvider> S3CredentialsProvider::DefaultChain(HttpSettings sts_http) {
  std::shared_ptr<S3CredentialsProvider> p(new S3CredentialsProvider());
  p->mode_ = Mode::kChain;
  // Both settings are valid by construction (a bad proxy URL was refused with the S3 client).
  auto sts = HttpClient::Create(std::move(sts_http));
  p->sts_http_ = sts.ok() ? *sts : *HttpClient::Create({});
  // The container and metadata endpoints are local to the machine, so they get a client without
  // the caller's proxy or other settings. The short connect limit makes an absent endpoint fail
  // quickly.
  HttpSettings local;
  local.connect_timeout = std::chrono::seconds(1);
  p->local_http_ = *HttpClient::Create(std::move(local));
  return p;
}

// Runs the sources in a fixed order and takes the first that is configured. A configured source
// that fails ends the search, so a broken set-up is reported instead of being hidden by other
// credentials further down.
Result<S3Credentials> S3CredentialsProvider::fetch() {
  struct Step {
    const char* name;
    SourceResult (*run)(S3CredentialsProvider&);
  };
  static const Step kSteps[] = {
      {"environment", [](S3CredentialsProvider&) { return fromEnvironment(); }},
      {"shared credentials file", [](S3CredentialsProvider&) { return fromSharedFile(); }},
      {"web identity", [](S3CredentialsProvider& p) { return fromWebIdentity(*p.sts_http_); }},
      {"container", [](S3CredentialsProvider& p) { return fromContainer(*p.local_http_); }},
  };
  for (const Step& s : kSteps) {
    SourceResult r = s.run(*this);
    if (!r.ok()) return Error::Wrap(fmt::format("S3 credentials from {}", s.name), r.error(), code::kUnauthenticated);
    if (*r) return std::move(**r);
  }
  // Instance metadata is the last resort: there, being unreachable just means no credentials.
  constexpr std::string_view kNone =
      "no S3 credentials found in the environment, the shared credentials file, web identity, the container "
      "endpoint or instance metadata";
  if (isTrue(env("AWS_EC2_METADATA_DISABLED")))
    return Error(fmt::format("{} (instance metadata disabled)", kNone), code::kUnauthenticated);
  auto imds = fromInstanceMetadata(*local_http_);
  if (!imds.ok())
    return Error::Wrap(fmt::format("{}: instance metadata", kNone), imds.error(), code::kUnauthenticated);
  return imds;
}

Result<S3Credentials> S3CredentialsProvider::Get() {
  if (mode_ != Mode::kChain) return *cached_;  // never changes after construction
  // Held during the fetch as well, so when credentials run out one caller does the network work
  // while the others wait and then find the result in the cache.
  std::scoped_lock lock(mu_);
  const auto now = Clock::now();
  // Credentials without an expiration are fetched once and then kept.
  if (cached_ && (!cached_->expiration || now < refresh_at_)) return *cached_;
  auto fresh = fetch();
  if (!fresh.ok()) {
    // The expiration can be read without a check, because cached credentials that lack one were
    // returned above.
    if (cached_ && now < *cached_->expiration) {
      logging::Warnw("could not refresh S3 credentials, keeping the current ones until they expire", fresh.error(),
                     "source", cached_->source);
      // Spaces out further attempts so that a failing source is not asked on each request. The cap
      // at the expiration makes sure expired credentials are not served from the cache while
      // waiting.
      refresh_at_ = std::min(*cached_->expiration, now + kRetryAfterFailure);
      return *cached_;
    }
    return fresh.error();
  }
  cached_ = std::move(*fresh);
  if (cached_->expiration) {
    // Refresh a few minutes early; credentials already inside that margin are used for half of
    // their remaining life so a short-lived source is not asked on every request.
    refresh_at_ = *cached_->expiration - kRefreshMargin;
    // With 120 s left and a longer margin, the next fetch is due in 60 s. If the source handed out
    // credentials that expired 10 s ago, the result lies 5 s in the past, so the next Get fetches
    // again.
    if (refresh_at_ <= now) refresh_at_ = now + (*cached_->expiration - now) / 2;
  }
  logging::Debugw("fetched S3 credentials", "source", cached_->source, "temporary", cached_->expiration.has_value());
  return *cached_;
}

}  // namespace tolvar::uploader
