// The S3 default credential chain against a real fake of STS, the container endpoint and IMDSv2
// (tools/storagefakes/credentials-fake.js), and one upload to the S3 emulator signed with chain
// credentials. The environment is set in this process only and restored after every test; instance
// metadata is disabled unless a case points it at the fake, so nothing leaves the loopback.
#include "pipeline/sink/uploader/s3_credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipeline/sink/storage_peers.h"
#include "pipeline/sink/uploader/uploader.h"

namespace tolvar::uploader {
namespace {

using testing::TempDir;

// These are the variables ScopedEnv saves, unsets and restores. A test that sets a name missing
// from this list would leak it into later tests, so a new variable has to be added here first.
const char* const kVars[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_PROFILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME", "AWS_REGION",
    "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL_STS", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_DISABLED"};

// Clears every variable the chain reads (a developer's own credentials file included) and puts the
// old values back when it goes.
class ScopedEnv {
 public:
  // Saving has to come before unsetting, one variable at a time. A variable that was absent is
  // recorded as nullopt, which differs from one that was set to an empty string: the destructor
  // unsets the former and writes the latter back.
  ScopedEnv() {
    for (const char* v : kVars) {
      // The value is copied into a std::string here because the pointer from getenv may not
      // outlive the unsetenv below.
      if (const char* old = getenv(v)) saved_[v] = old;
      else saved_[v] = std::nullopt;
      unsetenv(v);
    }
    // Leaving this unset would let the chain look in the default place under the home directory,
    // so it points at a path that does not exist. Cases that want the file source overwrite it.
    Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    Set("AWS_EC2_METADATA_DISABLED", "true");
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  // The last argument makes setenv overwrite, which is needed because the constructor has already
  // set two of these variables. Changing the environment while other threads read it is a data
  // race, so calls belong before a test starts its threads.
  void Set(const std::string& k, const std::string& v) { setenv(k.c_str(), v.c_str(), 1); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. A failed open or write goes unreported here and shows
// up later as a missing credential.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Wraps the fake's process, which accepts just the web token, container token and role given here.
// The session tokens it hands out end in a counter (imds-1, then imds-2), so a test can tell a
// cached answer from a new fetch.
class CredentialsFake {
 public:
  CredentialsFake()
      : peer_("credentials-fake.js", {"--web-token", "good-web-token", "--container-token", "Bearer good-container",
                                      "--role", "export-role"}) {}
  std::string url() const { return peer_.url(); }
  nlohmann::json Stats() const { return nlohmann::json::parse(testing::GetText(url() + "/_stats")); }
  // Reads the log anew on every call. Control calls to /_stats and /_config do not show up in it:
  // the upload test configures the fake first and still expects an empty list.
  std::vector<std::string> Requests() const { return Stats()["requests"].get<std::vector<std::string>>(); }
  // Takes key=value pairs joined by &, and affects credentials handed out afterwards. Whatever a
  // provider has already cached stays as it was.
  void Configure(const std::string& query) { testing::QueueFault(url(), "/_config", query); }

 private:
  testing::NodePeer peer_;
};

// The three instance metadata requests in the order they must occur: obtain a session token, list
// the role name, then fetch that role's credentials.
constexpr const char* kImdsToken = "PUT /latest/api/token";
constexpr const char* kImdsList = "GET /latest/meta-data/iam/security-credentials/";
constexpr const char* kImdsRole = "GET /latest/meta-data/iam/security-credentials/export-role";

// Table-driven: each case gets a new fake and a cleared environment, asks a new chain once, then
// checks both the result and the exact requests the fake received.
TEST(S3CredentialsTest, EachSourceInChainOrder) {
  TempDir dir;
  // The file ends in a newline although the fake was started with the bare token, so the web
  // identity case also covers token files written with a trailing line break.
  writeFile(dir.str() + "/web-token", "good-web-token\n");
  writeFile(dir.str() + "/bad-web-token", "forged");
  writeFile(dir.str() + "/container-token", "Bearer good-container\n");
  // The two profiles hold different keys, so reading the wrong one would yield DEFAULTKEY where
  // the case with AWS_PROFILE set to export expects FILEKEY.
  writeFile(dir.str() + "/credentials",
            "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = default-secret\n\n"
            "[export]\naws_access_key_id = FILEKEY\naws_secret_access_key = file-secret\n"
            "aws_session_token = file-token\n");
  using Env = std::map<std::string, std::string>;
  // {dir} and {fake} are placeholders filled in inside the loop, because the fake's address is not
  // known until that case has started it.
  const Env web = {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{dir}/web-token"},
                   {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/export"},
                   {"AWS_ROLE_SESSION_NAME", "export-session"},
                   {"AWS_ENDPOINT_URL_STS", "{fake}"}};
  const Env container = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "{fake}/container/creds"},
                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer good-container"}};
  // The explicit "false" is needed to undo the "true" that ScopedEnv sets.
  const Env imds = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "{fake}"}, {"AWS_EC2_METADATA_DISABLED", "false"}};
  // Later parts win, since assignment through operator[] overwrites. That lets a case take a
  // working set and spoil one variable: joining all with a new AWS_WEB_IDENTITY_TOKEN_FILE
  // replaces {dir}/web-token by {dir}/bad-web-token and keeps the rest.
  auto join = [](std::initializer_list<Env> parts) {
    Env out;
    for (const Env& p : parts)
      for (const auto& [k, v] : p) out[k] = v;
    return out;
  };
  Env all = join({web, container, imds});

  // An empty error selects the success checks; otherwise source, key, secret and token are
  // ignored. The request list is compared in both situations.
  struct Case {
    std::string name;
    Env env;
    std::string source, key, secret, token;  // expected credentials, or
    std::string error;                      // a part of the expected error
    std::vector<std::string> requests;      // what the fake saw
  } cases[] = {
      {"environment beats the rest",
       join({all, {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                   {"AWS_SESSION_TOKEN", "env-token"}, {"AWS_SHARED_CREDENTIALS_FILE", "{dir}/credentials"}}}),
       "environment", "ENVKEY", "env-secret", "env-token", "", {}},
      {"shared file profile beats web identity",
       join({all, {{"AWS_SHARED_CREDENTIALS_FILE", "{dir}/credentials"}, {"AWS_PROFILE", "export"}}}),
       "shared credentials file", "FILEKEY", "file-secret", "file-token", "", {}},
      {"a key without secret in the environment is skipped",
       join({all, {{"AWS_ACCESS_KEY_ID", "ENVKEY"}}}), "web identity", "AKIDFAKE", "fake-secret", "sts-1", "",
       {"POST /"}},
      {"container beats instance metadata", join({container, imds}), "container", "AKIDFAKE", "fake-secret",
       "container-1", "", {"GET /container/creds"}},
      {"container token file wins over the token variable",
       join({container, imds, {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer stale"},
                               {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "{dir}/container-token"}}}),
       "container", "AKIDFAKE", "fake-secret", "container-1", "", {"GET /container/creds"}},
      {"instance metadata with a session token", imds, "instance metadata", "AKIDFAKE", "fake-secret", "imds-1", "",
       {kImdsToken, kImdsList, kImdsRole}},
      {"a rejected web identity token does not fall through",
       join({all, {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{dir}/bad-web-token"}}}), "", "", "", "",
       "S3 credentials from web identity: STS AssumeRoleWithWebIdentity: HTTP 400 InvalidIdentityToken",
       {"POST /"}},
      {"a rejected container token does not fall through",
       join({container, imds, {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"}}}), "", "", "", "",
       "S3 credentials from container: container credentials endpoint: HTTP 401", {"GET /container/creds"}},
      {"a missing web identity token file", join({web, {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{dir}/none"}}}), "", "",
       "", "", "could not read web identity token file", {}},
      {"instance metadata disabled", {}, "", "", "", "", "no S3 credentials found", {}},
      {"instance metadata absent",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(testing::FreePort())},
        {"AWS_EC2_METADATA_DISABLED", "false"}},
       "", "", "", "", "no S3 credentials found", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsFake fake;
    ScopedEnv env;
    // The pair is taken by value because the placeholders are replaced in place while the case
    // table is const. Only the first occurrence of each placeholder is replaced, which is enough
    // as long as no value repeats one.
    for (auto [k, v] : c.env) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{fake}", fake.url()}, {"{dir}", dir.str()}})
        if (auto p = v.find(from); p != std::string::npos) v.replace(p, from.size(), to);
      env.Set(k, v);
    }
    // The chain is created after the variables are in place, so the test does not depend on
    // whether they are read at creation or at the first Get.
    auto provider = S3CredentialsProvider::DefaultChain({});
    auto creds = provider->Get();
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << creds.error().text();
      EXPECT_EQ(creds->source, c.source);
      EXPECT_EQ(creds->access_key, c.key);
      EXPECT_EQ(creds->secret, c.secret);
      EXPECT_EQ(creds->session_token, c.token);
      // Keys from the environment or the shared file carry no expiry, even with a session token
      // beside them. The three fetched sources must report one, since refreshing depends on it.
      EXPECT_EQ(creds->expiration.has_value(), c.source != "environment" && c.source != "shared credentials file");
    } else {
      ASSERT_FALSE(creds.ok());
      const std::string text = creds.error().text();
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(creds.error().code(), code::kUnauthenticated) << text;
      // The error text may name the source and the HTTP status but must not repeat token or key
      // material, as such messages tend to end up in logs.
      for (const char* secret : {"good-web-token", "forged", "good-container", "fake-secret", "wrong"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The comparison is exact, so it also proves what was not contacted. After a rejected web
    // identity token the list is just POST /, showing that container and instance metadata were
    // not tried.
    EXPECT_EQ(fake.Requests(), c.requests);
    if (c.source == "web identity") {
      auto form = fake.Stats()["forms"][0];
      EXPECT_EQ(form["Action"], "AssumeRoleWithWebIdentity");
      EXPECT_EQ(form["Version"], "2011-06-15");
      EXPECT_EQ(form["RoleArn"], "arn:aws:iam::123456789012:role/export");
      EXPECT_EQ(form["RoleSessionName"], "export-session");
    }
  }
}

TEST(S3CredentialsTest, ContainerURLs) {
  struct Case {
    // An empty url is a success holding an empty string: with neither variable set, there is no
    // container source and no error.
    std::string relative, full, url;  // url "!" means refused
  } cases[] = {
      {"", "", ""},
      {"/v2/credentials/abc", "http://127.0.0.1:9/ignored", "http://169.254.170.2/v2/credentials/abc"},
      {"", "http://127.0.0.1:9/creds", "http://127.0.0.1:9/creds"},
      {"", "http://127.1.2.3/creds", "http://127.1.2.3/creds"},
      {"", "http://localhost:8080/creds", "http://localhost:8080/creds"},
      {"", "http://[::1]:8080/creds", "http://[::1]:8080/creds"},
      {"", "http://169.254.170.2/creds", "http://169.254.170.2/creds"},
      {"", "http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials"},
      {"", "http://[fd00:ec2::23]/v1/credentials", "http://[fd00:ec2::23]/v1/credentials"},
      {"", "https://creds.example.com/x", "https://creds.example.com/x"},
      {"", "http://creds.example.com/x", "!"},
      {"", "http://10.0.0.1/x", "!"},
      {"", "http://169.254.169.254/x", "!"},
      {"", "ftp://127.0.0.1/x", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full + c.relative);
    ScopedEnv env;
    // Empty fields leave the variable unset rather than set to an empty string.
    if (!c.relative.empty()) env.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", c.relative);
    if (!c.full.empty()) env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", c.full);
    auto url = ContainerCredentialsURL();
    if (c.url == "!") {
      EXPECT_FALSE(url.ok());
    } else {
      ASSERT_TRUE(url.ok()) << url.error().text();
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(S3CredentialsTest, Iso8601) {
  using std::chrono::system_clock;
  const auto t = system_clock::from_time_t(1714281583);  // 2024-04-28T05:19:43Z
  EXPECT_EQ(ParseIso8601("2024-04-28T05:19:43Z"), t);
  EXPECT_EQ(ParseIso8601("2024-04-28T05:19:43.123Z"), t);
  // The offset is subtracted: 07:19:43 at +02:00 is 05:19:43 UTC, the same instant as above.
  EXPECT_EQ(ParseIso8601("2024-04-28T07:19:43+02:00"), t);
  // A time without a zone is rejected instead of being assumed to be UTC.
  EXPECT_EQ(ParseIso8601("2024-04-28T05:19:43"), std::nullopt);
  EXPECT_EQ(ParseIso8601("soon"), std::nullopt);
}

// Several threads asking at once share one fetch; credentials inside the refresh margin are fetched
// again, and the instance metadata fake insists on its session token.
TEST(S3CredentialsTest, CachedSharedAndRefreshed) {
  CredentialsFake fake;
  ScopedEnv env;
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url());
  env.Set("AWS_EC2_METADATA_DISABLED", "false");

  auto shared = S3CredentialsProvider::DefaultChain({});
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is already at full size, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < tokens.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = shared->Get();
      // An error's text is stored in place of the token, so a failed fetch appears in the
      // comparison below.
      tokens[i] = c.ok() ? c->session_token : c.error().text();
    });
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, "imds-1");
  // Eight callers, yet one token, one list and one role request.
  EXPECT_EQ(fake.Requests(), (std::vector<std::string>{kImdsToken, kImdsList, kImdsRole}));

  // Lifetime just over the refresh margin: valid now, fetched again about a second later.
  fake.Configure("ttl=" + std::to_string(std::chrono::seconds(S3CredentialsProvider::kRefreshMargin).count() + 2));
  // A new provider is needed because the first one still holds imds-1 from before the lifetime was
  // changed. The fake's counter carries on, hence imds-2 below.
  auto short_lived = S3CredentialsProvider::DefaultChain({});
  auto first = short_lived->Get();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->session_token, "imds-2");
  // Get keeps returning imds-2 until its remaining lifetime drops into the refresh margin, so the
  // test polls instead of sleeping for a fixed time.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto c = short_lived->Get();
        return c.ok() && c->session_token == "imds-3";
      },
      std::chrono::seconds(15)));

  // Queries the fake directly, without the provider. Since it answers 401 here, the successful
  // fetches above show that the provider sent a valid session token.
  auto client = *HttpClient::Create({});
  for (const char* token : {"", "not-a-token"}) {
    HttpRequest req;
    req.url = fake.url() + "/latest/meta-data/iam/security-credentials/";
    // The empty entry sends no header at all, while the other sends a token the fake never issued.
    if (*token) req.headers = {{"X-aws-ec2-metadata-token", token}};
    auto r = client->Do(req);
    // A 401 is still a completed exchange, so the result is ok and the refusal is found in the
    // status.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401) << token;
  }
}

TEST(S3CredentialsTest, UploadSignedWithChainCredentials) {
  TempDir dir;
  auto s3 = testing::StartS3Peer();
  CredentialsFake fake;
  // The store must accept this pair, so it is configured before the first upload makes the
  // uploader fetch and cache its credentials.
  fake.Configure("access_key=S3RVER&secret=S3RVER");
  ScopedEnv env;
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.url() + "/container/creds");
  env.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer good-container");

  const std::string file = dir.str() + "/clip.bin";
  testing::WriteRandomFile(file, 300'000, 7);
  config::TolvarS3Upload conf;
  conf.s3.set_region("us-east-1");
  conf.s3.set_endpoint(s3->url());
  conf.s3.set_bucket("bucket");
  // Path style puts the bucket after the host, giving the url/bucket/key form that the location
  // and the download below rely on.
  conf.s3.set_force_path_style(true);
  conf.max_retries = 1;
  conf.min_retry_delay = std::chrono::milliseconds(10);
  conf.max_retry_delay = std::chrono::milliseconds(20);

  // No access key is set in conf, which leaves the credentials to the chain.
  auto u = New(conf, "", nullptr, UploaderOptions{});
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_TRUE(fake.Requests().empty());  // nothing is asked before the first request
  for (const char* key : {"chain/one.bin", "chain/two.bin"}) {
    auto r = (*u)->Upload(file, key, "application/octet-stream", false, "file");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->location, s3->url() + "/bucket/" + key);
  }
  EXPECT_EQ(fake.Requests(), std::vector<std::string>{"GET /container/creds"});  // cached for the second
  const std::string down = dir.str() + "/down.bin";
  ASSERT_EQ(testing::Download(s3->url() + "/bucket/chain/two.bin", down), 200);
  EXPECT_EQ(testing::FileSha256(down), testing::FileSha256(file));

  // The signature uses the key id the chain handed out: an unknown one is refused by the store.
  fake.Configure("access_key=UNKNOWNKEY&secret=S3RVER");
  // A new uploader is used because the first one would go on signing with its cached, accepted
  // key.
  auto other = New(conf, "", nullptr, UploaderOptions{});
  ASSERT_TRUE(other.ok());
  auto refused = (*other)->Upload(file, "chain/three.bin", "application/octet-stream", false, "file");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("HTTP 403"), std::string::npos) << refused.error().text();

  // No source at all: the upload fails at once with the chain's error, nothing is sent to the store.
  unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // ScopedEnv keeps the shared file and instance metadata out of reach, so with the container URL
  // gone no source remains. The authorization token that is still set does not count as one.
  auto none = New(conf, "", nullptr, UploaderOptions{});
  ASSERT_TRUE(none.ok());
  auto failed = (*none)->Upload(file, "chain/four.bin", "application/octet-stream", false, "file");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("S3 upload failed: PutObject: no S3 credentials found"), std::string::npos)
      << failed.error().text();
}

}  // namespace
}  // namespace tolvar::uploader
