// Uploaders against real peers: the S3 emulator (SigV4 checked), Azurite, our Cloud Storage and OSS
// fakes, and a fault-injecting proxy for the retry bounds. Large files are generated once per run.
#include "pipeline/sink/uploader/uploader.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "pipeline/sink/storage_peers.h"
#include "pipeline/sink/uploader/alioss_uploader.h"
#include "pipeline/sink/uploader/azure_uploader.h"
#include "pipeline/sink/uploader/crypto.h"
#include "pipeline/sink/uploader/gcp_uploader.h"
#include "pipeline/sink/uploader/s3_uploader.h"

namespace tolvar::uploader {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Large enough to be cut into pieces: at 16 MiB (16,777,216 bytes) five full parts cover
// 83,886,080 bytes and a sixth carries the remaining 16,113,920. The uneven size makes the short
// last piece part of the test.
constexpr int64_t kLarge = 100'000'000;
// Below the 5 MiB minimum part size of S3, so an S3 upload of it is one PUT per attempt. The retry
// test relies on this to count attempts by counting requests.
constexpr int64_t kSmall = 1'000'000;

// The two source files and their hashes are static and shared by the suite, while dir_ is new for
// each test because gtest builds a fixture object per test. The shared files must survive: uploads
// of them pass false for deletion, and tests that pass true first copy the small file into dir_.
class UploaderTest : public ::testing::Test {
 protected:
  // The order matters: Large() and Small() dereference files_, and the hashes can be taken only
  // once the files are written.
  static void SetUpTestSuite() {
    files_ = new TempDir();
    testing::WriteRandomFile(Large(), kLarge, 1);
    testing::WriteRandomFile(Small(), kSmall, 2);
    large_sha_ = testing::FileSha256(Large());
    small_sha_ = testing::FileSha256(Small());
  }
  // Ends the directory's life after the last test of the suite rather than at static destruction.
  // Large() and Small() must not be called after this point.
  static void TearDownTestSuite() { delete files_; }
  static std::string Large() { return files_->str() + "/large.bin"; }
  static std::string Small() { return files_->str() + "/small.bin"; }

  // Builds on the emulator's settings, with short retry delays of 10 to 50 ms so that tests which
  // exhaust their retries stay quick. Callers change single fields afterwards, such as max_retries
  // or the secret.
  static config::TolvarS3Upload S3Conf(const std::string& endpoint, bool path_style = true) {
    config::TolvarS3Upload c;
    // Port 0 is a placeholder: the endpoint and path style are replaced just below, so this call
    // has to come first.
    testing::S3EmulatorUpload(&c.s3, 0);
    c.s3.set_endpoint(endpoint);
    c.s3.set_force_path_style(path_style);
    c.max_retries = 3;
    c.min_retry_delay = std::chrono::milliseconds(10);
    c.max_retry_delay = std::chrono::milliseconds(50);
    return c;
  }

  void ExpectDownloadMatches(const std::string& url, const std::string& sha, const Headers& h = {}) {
    std::string out = dir_.str() + "/download";
    // An ASSERT in a helper returns from the helper alone; the test that called it is marked as
    // failed but runs on.
    ASSERT_EQ(testing::Download(url, out, h), 200) << url;
    EXPECT_EQ(testing::FileSha256(out), sha) << url;
    fs::remove(out);
  }

  static TempDir* files_;
  static std::string large_sha_, small_sha_;
  TempDir dir_;
};
TempDir* UploaderTest::files_ = nullptr;
std::string UploaderTest::large_sha_;
std::string UploaderTest::small_sha_;

// The counters are plain ints, read by the test after Upload has returned. New receives the
// monitor by pointer and the counts rise later, during Upload, so the monitor must outlive the
// uploader.
class CountingMonitor : public UploadMonitor {
 public:
  void IncUploadCountSuccess(std::string_view, int64_t) override { ++success; }
  void IncUploadCountFailure(std::string_view, int64_t) override { ++failure; }
  void IncBackupStorageWrites(std::string_view) override { ++backup; }
  int success = 0, failure = 0, backup = 0;
};

TEST(SigV4Test, KnownVector) {
  // The published "get-vanilla" case of the signature test suite.
  SigV4Input in;
  in.method = "GET";
  in.canonical_uri = "/";
  // The names are given in mixed case on purpose: the expected SignedHeaders list has them in
  // lower case, joined by a semicolon.
  in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  in.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Has to agree with the X-Amz-Date header above. Its first eight characters, 20150830, reappear
  // as the date in the credential scope.
  in.amz_date = "20150830T123600Z";
  in.region = "us-east-1";
  in.service = "service";
  EXPECT_EQ(SigV4Authorization(in, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // Names and values are percent-encoded (space as %20, slash as %2F), the pairs are sorted by
  // name, so "a b" moves ahead of "uploads", and an empty value keeps its equals sign. Any
  // deviation changes the signed text and with it the signature.
  EXPECT_EQ(SigV4CanonicalQuery({{"uploads", ""}, {"a b", "x/y"}}), "a%20b=x%2Fy&uploads=");
}

TEST(LocationTest, S3Forms) {
  struct Case {
    // An empty endpoint gives the AWS host of the region, and one without a scheme gets https.
    std::string endpoint;
    // False is a preference, not a guarantee: a numeric host cannot take a bucket as a subdomain,
    // and "my.bucket" under https also stays in the path, since a wildcard certificate covers a
    // single label.
    bool path_style;
    std::string bucket, want;
  } cases[] = {
      {"", false, "bucket", "https://bucket.s3.eu-west-1.amazonaws.com/rooms/a%20b.mp4"},
      {"", true, "bucket", "https://s3.eu-west-1.amazonaws.com/bucket/rooms/a%20b.mp4"},
      {"http://host:9000", true, "bucket", "http://host:9000/bucket/rooms/a%20b.mp4"},
      {"http://host:9000", false, "bucket", "http://bucket.host:9000/rooms/a%20b.mp4"},
      {"minio.example.com", false, "bucket", "https://bucket.minio.example.com/rooms/a%20b.mp4"},
      {"https://s3.example.com", false, "my.bucket", "https://s3.example.com/my.bucket/rooms/a%20b.mp4"},
      {"http://127.0.0.1:9000", false, "bucket", "http://127.0.0.1:9000/bucket/rooms/a%20b.mp4"},
  };
  for (const auto& c : cases) {
    config::TolvarS3Upload conf;
    conf.s3.set_endpoint(c.endpoint);
    // With a region set, Create has no need to look one up, so the case can use endpoints that
    // nobody serves.
    conf.s3.set_region("eu-west-1");
    conf.s3.set_bucket(c.bucket);
    conf.s3.set_force_path_style(c.path_style);
    auto u = S3Uploader::Create(conf, {});
    ASSERT_TRUE(u.ok()) << u.error().text();
    // The key's slash stays a separator while its space becomes %20.
    EXPECT_EQ((*u)->Location("rooms/a b.mp4"), c.want) << c.endpoint;
  }
}

// Uploads go through the proxy and downloads go straight to the emulator, so the proxy's request
// list, counted at the end, holds the upload traffic without the checks.
TEST_F(UploaderTest, S3MultipartAndSinglePutPathAndVirtualHost) {
  auto s3 = testing::StartS3Peer();
  auto proxy = testing::StartFaultProxy(s3->port());
  const std::string port = std::to_string(proxy->port());
  // The emulator canonicalises virtual-hosted requests as if they were path-style (S3 signs the
  // path as sent), so the virtual-hosted case goes anonymous, which the emulator accepts.
  struct Case {
    std::string endpoint;
    bool path_style;
    std::string location_prefix;
  } cases[] = {
      {proxy->url(), true, proxy->url() + "/bucket/"},
      {"http://s3.test:" + port, false, "http://bucket.s3.test:" + port + "/"},
  };
  UploaderOptions opts;
  // In curl's connect-to form the two empty leading fields match any host and port. That is how
  // bucket.s3.test, a name without a DNS entry, reaches the proxy while the request keeps its own
  // Host.
  opts.connect_to = {"::127.0.0.1:" + port};
  for (const auto& c : cases) {
    auto conf = S3Conf(c.endpoint, c.path_style);
    if (!c.path_style) {
      conf.s3.clear_access_key();
      conf.s3.clear_secret();
    }
    // opts is shared by both rounds, so the flag is assigned in each one rather than only switched
    // on.
    opts.s3_anonymous = !c.path_style;
    auto u = New(conf, "", nullptr, opts);
    ASSERT_TRUE(u.ok()) << u.error().text();
    auto large = (*u)->Upload(Large(), "rooms/large file.bin", "video/mp4", false, "file");
    ASSERT_TRUE(large.ok()) << c.endpoint << ": " << large.error().text();
    EXPECT_EQ(large->location, c.location_prefix + "rooms/large%20file.bin");
    EXPECT_EQ(large->size, kLarge);
    EXPECT_FALSE(large->backed_up);
    auto small = (*u)->Upload(Small(), "small.bin", "video/mp4", false, "file");
    ASSERT_TRUE(small.ok()) << small.error().text();
    EXPECT_EQ(small->location, c.location_prefix + "small.bin");
    ExpectDownloadMatches(s3->url() + "/bucket/rooms/large%20file.bin", large_sha_);
    ExpectDownloadMatches(s3->url() + "/bucket/small.bin", small_sha_);
  }
  // Both forms went through the proxy: multipart for the large file, one PUT for the small one.
  auto seen = nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"))["requests"];
  int creates = 0, parts = 0, puts = 0;
  for (const auto& r : seen) {
    std::string line = r.get<std::string>();
    // The trailing "s" separates the request that creates an upload from later ones, which carry
    // "?uploadId=".
    if (line.find("?uploads") != std::string::npos) ++creates;
    if (line.find("partNumber=") != std::string::npos) ++parts;
    // An exact match, as the list shows method and path without the host: path-style requests name
    // the bucket, virtual-hosted ones do not.
    if (line == "PUT /bucket/small.bin" || line == "PUT /small.bin") ++puts;
  }
  EXPECT_EQ(creates, 2);
  // Six parts in each of the two rounds. A part sent twice would raise the count above 12, so this
  // also shows that nothing was retried.
  EXPECT_EQ(parts, 2 * 6);  // 16 MiB parts
  EXPECT_EQ(puts, 2);
}

TEST_F(UploaderTest, S3WrongSecretAndRegionLookup) {
  auto s3 = testing::StartS3Peer();
  auto conf = S3Conf(s3->url());
  conf.s3.set_secret("wrong");
  // A wrong secret does not stop construction; it shows when the first request is signed and
  // refused.
  auto u = New(conf, "", nullptr, {});
  ASSERT_TRUE(u.ok());
  auto r = (*u)->Upload(Small(), "x.bin", "video/mp4", false, "file");
  ASSERT_FALSE(r.ok());
  // The text names the operation, the HTTP status and the storage's own error code, which is what
  // an operator needs to tell a bad key from an outage.
  EXPECT_NE(r.error().text().find("S3 upload failed: PutObject: HTTP 403 SignatureDoesNotMatch"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(r.error().text().find("wrong"), std::string::npos);  // no secret in the text

  // The emulator reports the historical empty location: construction fails without a region.
  conf = S3Conf(s3->url());
  // Without a region New asks the storage for the bucket's location, so the failure comes from New
  // and not from a later Upload.
  conf.s3.set_region("");
  auto none = New(conf, "", nullptr, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "invalid upload bucket region returned by provider. Try specifying the region manually in the request");
  EXPECT_EQ(none.error().code(), code::kMalformedResult);
}

// Compares how many faults the proxy handed out with the number of attempts the retry policy
// allows. The fault counts of 10 exceed what one upload can use up, so it is the policy that ends
// those cases.
TEST_F(UploaderTest, S3RetriesWithinBounds) {
  auto s3 = testing::StartS3Peer();
  auto proxy = testing::StartFaultProxy(s3->port());
  struct Case {
    std::string fault;
    // Counts the tries after the first one: a value of 2 allows 3 requests.
    int max_retries;
    bool ok;
    int injected;  // requests the proxy answered with the fault
  } cases[] = {
      {"status=503&count=2", 3, true, 2},    // throttling, retried, then through
      {"status=500&count=10", 2, false, 3},  // 5xx until the bound: 1 + 2 attempts
      {"status=403&count=10", 3, false, 1},  // final at once
  };
  int injected_before = 0;
  for (const auto& c : cases) {
    // Limiting the fault to PUT ties it to the upload requests; the GETs that read the statistics
    // are not meant to use it up.
    testing::QueueFault(proxy->url(), "/__faults", c.fault + "&method=PUT");
    auto conf = S3Conf(proxy->url());
    conf.max_retries = c.max_retries;
    auto u = New(conf, "", nullptr, {});
    ASSERT_TRUE(u.ok());
    auto r = (*u)->Upload(Small(), "retry.bin", "video/mp4", false, "file");
    EXPECT_EQ(r.ok(), c.ok) << c.fault << ": " << (r.ok() ? "" : r.error().text());
    // The proxy's counter runs over its whole life, so a case is judged by the difference. After
    // the first case it stands at 2; the second raises it to 5, which is 3 of its own.
    int injected = nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"))["injected"].get<int>();
    EXPECT_EQ(injected - injected_before, c.injected) << c.fault;
    injected_before = injected;
    // Clear what is left of this case's fault.
    testing::QueueFault(proxy->url(), "/__faults", "status=200&count=0");
    // Uploads until one passes, so that no leftover fault can reach the next case. Ten rounds
    // suffice even if the leftovers were still queued: the 500 case leaves 7, used up 3 at a time,
    // and the 403 case leaves 9, used up singly, so the tenth upload passes.
    for (int i = 0; i < 10 && !c.ok; ++i) {
      auto drain = (*u)->Upload(Small(), "drain.bin", "video/mp4", false, "file");
      if (drain.ok()) break;
    }
    // Read again because the draining uploads may have drawn faults too, which must not be charged
    // to the next case.
    injected_before = nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"))["injected"].get<int>();
  }
}

// The first upload meets a passing fault on one part and must complete; the second meets a final
// one and must give up and clean up after itself.
TEST_F(UploaderTest, S3MultipartPartRetriedOrAborted) {
  auto s3 = testing::StartS3Peer();
  auto proxy = testing::StartFaultProxy(s3->port());
  std::string file = dir_.str() + "/parts.bin";
  // 11 MiB splits into 5, 5 and 1 MiB. S3 exempts the last part from the minimum size.
  testing::WriteRandomFile(file, 11 << 20, 3);  // three 5 MiB parts
  auto conf = S3Conf(proxy->url());
  (*conf.s3.mutable_metadata())["Room"] = "demo";
  conf.s3.set_tagging("team=media&kind=recording");
  conf.s3.set_content_disposition("attachment; filename=\"parts.mp4\"");
  // Made directly instead of through New, because the test needs set_part_size and calls upload()
  // without the deletion and backup handling around it.
  auto u = S3Uploader::Create(conf, {});
  ASSERT_TRUE(u.ok());
  (*u)->set_part_size(S3Uploader::kMinPartSize);
  // Sends an unsigned HEAD to the emulator itself, so these checks leave no trace in the proxy's
  // request list.
  auto head = [&](const std::string& key) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = s3->url() + "/bucket/" + key;
    return *(*HttpClient::Create({}))->Do(req);
  };

  // The equals sign inside the value is written as %3D, or it would read as part of the fault's
  // own query syntax. With count=1 the second try of part 2 goes through.
  testing::QueueFault(proxy->url(), "/__faults", "status=503&count=1&query=partNumber%3D2");
  auto ok = (*u)->upload(file, "parts.bin", "video/mp4");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ExpectDownloadMatches(s3->url() + "/bucket/parts.bin", testing::FileSha256(file));
  // Object properties travel with the multipart creation, and with a single PUT.
  auto small = (*u)->upload(Small(), "small.bin", "video/mp4");
  ASSERT_TRUE(small.ok());
  for (const std::string key : {"parts.bin", "small.bin"}) {
    auto h = head(key);
    EXPECT_EQ(h.Header("x-amz-meta-room"), "demo") << key;
    EXPECT_EQ(h.Header("content-type"), "video/mp4") << key;
    EXPECT_EQ(h.Header("content-disposition"), "attachment; filename=\"parts.mp4\"") << key;
  }

  testing::QueueFault(proxy->url(), "/__faults", "status=403&count=1&query=partNumber%3D3");
  auto denied = (*u)->upload(file, "denied.bin", "video/mp4");
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().text().find("UploadPart 3: HTTP 403 AccessDenied"), std::string::npos)
      << denied.error().text();
  auto seen = nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"));
  int part3 = 0, aborts = 0;
  for (const auto& r : seen["requests"]) {
    std::string line = r.get<std::string>();
    // The list also holds the earlier uploads, so the key is part of the match; rfind with
    // position 0 tests for a prefix.
    if (line.rfind("PUT /bucket/denied.bin?partNumber=3", 0) == 0) ++part3;
    if (line.rfind("DELETE /bucket/denied.bin?uploadId=", 0) == 0) ++aborts;
  }
  EXPECT_EQ(part3, 1);  // a 403 is not retried
  // S3 keeps the parts of an unfinished upload until it is completed or aborted, so a failed
  // upload has to send this DELETE.
  EXPECT_EQ(aborts, 1);
  // The counter is cumulative: one 503 on part 2 of the first upload plus one 403 on part 3 of the
  // last.
  EXPECT_EQ(seen["injected"].get<int>(), 2);
}

TEST_F(UploaderTest, S3ThroughProxyWithCredentials) {
  auto s3 = testing::StartS3Peer();
  // The fault proxy doubles as a forward proxy; its target is unused here.
  auto proxy = testing::StartFaultProxy(testing::FreePort());
  auto conf = S3Conf(s3->url());
  conf.s3.mutable_proxy()->set_url(proxy->url());
  conf.s3.mutable_proxy()->set_username("user");
  // The colon is deliberate. Basic credentials are split at the first colon, so the password must
  // arrive whole as "pa:ss".
  conf.s3.mutable_proxy()->set_password("pa:ss");
  auto u = New(conf, "", nullptr, {});
  ASSERT_TRUE(u.ok()) << u.error().text();
  auto r = (*u)->Upload(Small(), "proxied.bin", "video/mp4", false, "file");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto seen = nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"));
  // The small file takes a single PUT, hence a single recorded header.
  ASSERT_EQ(seen["proxyAuth"].size(), 1u);
  EXPECT_EQ(seen["proxyAuth"][0], "Basic " + Base64("user:pa:ss"));
  ExpectDownloadMatches(s3->url() + "/bucket/proxied.bin", small_sha_);

  // A malformed proxy address is refused when the uploader is built, before there is a file to
  // upload.
  conf.s3.mutable_proxy()->set_url("::not a url");
  EXPECT_FALSE(New(conf, "", nullptr, {}).ok());
}

// With storage unreachable, Upload is expected to succeed by way of the backup directory, and to
// report the storage error only if the backup fails as well.
TEST_F(UploaderTest, BackupWhenStorageIsDown) {
  // Nothing listens on the endpoint. Cases: backup on the same filesystem, on a tmpfs (another
  // filesystem: rename gives EXDEV), and a backup directory that cannot be created.
  TempDir mount_point;
  // Mounting needs privileges the test process may lack. Failure is remembered rather than
  // asserted, and just the tmpfs cases are skipped.
  bool have_tmpfs = mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=16m") == 0;
  // Declared after mount_point and so destroyed before it: the tmpfs is detached before its
  // directory goes, even when an ASSERT leaves the test early. MNT_DETACH works although something
  // may still be using the mount.
  struct Unmount {
    const TempDir& dir;
    bool mounted;
    ~Unmount() {
      if (mounted) umount2(dir.path().c_str(), MNT_DETACH);
    }
  } unmount{mount_point, have_tmpfs};
  // Kept files (no delete after upload) are linked or copied into the backup, not moved.
  struct Case {
    std::string name, backup;
    bool backup_ok;
    bool delete_after = true;
  } cases[] = {{"same filesystem", dir_.str() + "/backup", true},
               {"same filesystem, kept", dir_.str() + "/backup-kept", true, false},
               {"tmpfs", mount_point.str() + "/backup", true},
               {"tmpfs, kept", mount_point.str() + "/backup-kept", true, false},
               {"blocked", dir_.str() + "/blocker/backup", false}};
  // A regular file in the path makes creating the directory below it fail even for root, which
  // missing permissions would not. The temporary stream closes at the end of the statement, so the
  // file is in place before the loop.
  std::ofstream(dir_.str() + "/blocker") << "a file where a directory should be";
  for (const auto& c : cases) {
    if (c.name.rfind("tmpfs", 0) == 0 && !have_tmpfs) {
      std::cout << "skipping the tmpfs backup case: cannot mount a tmpfs here\n";
      continue;
    }
    std::string local = dir_.str() + "/a.mp4";
    // Cases that keep the file leave a.mp4 behind, so the copy for the next case has to be allowed
    // to overwrite it.
    fs::copy_file(Small(), local, fs::copy_options::overwrite_existing);
    auto conf = S3Conf("http://127.0.0.1:" + std::to_string(testing::FreePort()));
    conf.max_retries = 1;
    CountingMonitor monitor;
    auto u = New(conf, c.backup, &monitor, {});
    ASSERT_TRUE(u.ok());
    auto r = (*u)->Upload(local, "rooms/a.mp4", "video/mp4", c.delete_after, "file");
    // The failure is counted once per Upload, not per attempt, and also when the backup then
    // rescues the file and the result is ok.
    EXPECT_EQ(monitor.failure, 1);
    EXPECT_EQ(monitor.success, 0);
    if (c.backup_ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->backed_up);
      // The path below the backup directory is the storage key, not the local file name, so the
      // layout matches what the bucket would have held.
      EXPECT_EQ(r->location, c.backup + "/rooms/a.mp4");
      EXPECT_EQ(r->size, kSmall);
      EXPECT_EQ(testing::FileSha256(r->location), small_sha_);
      EXPECT_EQ(fs::exists(local), !c.delete_after) << c.name;
      EXPECT_EQ(monitor.backup, 1);
    } else {
      // The caller sees the storage error, which is the cause, even though the backup failed after
      // it.
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find("S3 upload failed"), std::string::npos) << r.error().text();
      EXPECT_TRUE(fs::exists(local));  // neither uploaded nor backed up: it stays
      EXPECT_EQ(monitor.backup, 0);
    }
  }
}

// With an empty configuration there is no storage: the storage path is ignored and the result
// points at the local file. Deletion is requested here and must not happen, since that file is the
// only copy.
TEST_F(UploaderTest, LocalKeepsFiles) {
  std::string local = dir_.str() + "/kept.mp4";
  fs::copy_file(Small(), local);
  auto u = New(config::UploadConfig{}, dir_.str() + "/backup", nullptr, {});
  ASSERT_TRUE(u.ok());
  auto r = (*u)->Upload(local, "ignored/kept.mp4", "video/mp4", true, "file");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->location, local);
  EXPECT_EQ(r->size, kSmall);
  EXPECT_TRUE(fs::exists(local));
  EXPECT_FALSE((*u)->Upload(dir_.str() + "/missing", "x", "video/mp4", false, "file").ok());
}

TEST_F(UploaderTest, AzureBlocksAndSinglePut) {
  testing::AzuritePeer azurite;
  orvanta::AzureBlobUpload conf;
  conf.set_account_name(testing::AzuritePeer::kAccount);
  conf.set_account_key(testing::AzuritePeer::kKey);
  conf.set_container_name("recordings");
  UploaderOptions opts;
  opts.azure_endpoint = azurite.endpoint();

  // The container is not ours to create in production; the test makes it with a signed request.
  auto http = *HttpClient::Create({});
  // The same path and pairs go into the URL and the signature, because the service recomputes the
  // signature from what it receives. Values are not percent-encoded, so callers must pass plain
  // ones.
  auto signedRequest = [&](const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> query, const std::string& out = "") {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(azurite.port()) + path;
    std::string qs;
    for (const auto& [k, v] : query) qs += (qs.empty() ? "?" : "&") + k + "=" + v;
    req.url += qs;
    // Set before AzureSign, which works from these headers; one added afterwards would not be
    // covered by the signature.
    req.headers = {{"Content-Length", "0"}};
    EXPECT_TRUE(AzureSign(method, req.headers, conf.account_name(), conf.account_key(), path, query).ok());
    // With a path the body goes to that file; with the empty default it stays in the reply's body,
    // where the block list is read below.
    req.download_path = out;
    return *http->Do(req);
  };
  ASSERT_EQ(signedRequest("PUT", "/devstoreaccount1/recordings", {{"restype", "container"}}).status, 201);

  // Uploads go through the fault proxy: one block answered 503 is tried again.
  auto proxy = testing::StartFaultProxy(azurite.port());
  opts.azure_endpoint = proxy->url() + "/" + testing::AzuritePeer::kAccount;
  // Decodes to "comp=block&". The closing ampersand keeps the fault off "comp=blocklist", the
  // request that commits the blocks, so it meets a block upload.
  testing::QueueFault(proxy->url(), "/__faults", "status=503&count=1&query=comp%3Dblock%26");
  auto u = New(conf, "", nullptr, opts);
  ASSERT_TRUE(u.ok()) << u.error().text();
  auto large = (*u)->Upload(Large(), "rooms/large.bin", "video/mp4", false, "file");
  ASSERT_TRUE(large.ok()) << large.error().text();
  EXPECT_EQ(large->location, opts.azure_endpoint + "/recordings/rooms/large.bin");
  EXPECT_EQ(nlohmann::json::parse(testing::GetText(proxy->url() + "/__faults"))["injected"].get<int>(), 1);
  auto small = (*u)->Upload(Small(), "small.bin", "video/mp4", false, "file");
  ASSERT_TRUE(small.ok()) << small.error().text();

  auto list = signedRequest("GET", "/devstoreaccount1/recordings/rooms/large.bin",
                            {{"comp", "blocklist"}, {"blocklisttype", "committed"}});
  ASSERT_EQ(list.status, 200) << list.body;
  pugi::xml_document doc;
  doc.load_string(list.body.c_str());
  int blocks = 0;
  for ([[maybe_unused]] auto b : doc.child("BlockList").child("CommittedBlocks").children("Block")) ++blocks;
  // Adding the block size less one before dividing rounds up, so the partial last block counts: 10
  // bytes in blocks of 4 give (10 + 3) / 4 = 3.
  EXPECT_EQ(blocks, static_cast<int>((kLarge + AzureUploader::kBlockSize - 1) / AzureUploader::kBlockSize));

  // The container is private, so the plain GET of ExpectDownloadMatches would be refused; signed
  // requests fetch the objects instead.
  std::string out = dir_.str() + "/download";
  ASSERT_EQ(signedRequest("GET", "/devstoreaccount1/recordings/rooms/large.bin", {}, out).status, 200);
  EXPECT_EQ(testing::FileSha256(out), large_sha_);
  ASSERT_EQ(signedRequest("GET", "/devstoreaccount1/recordings/small.bin", {}, out).status, 200);
  EXPECT_EQ(testing::FileSha256(out), small_sha_);

  // Still valid base64, the form account keys have, so New accepts it and the refusal comes from
  // the service as a 403.
  conf.set_account_key("d3Jvbmcga2V5");
  auto bad = New(conf, "", nullptr, opts);
  ASSERT_TRUE(bad.ok());
  auto denied = (*bad)->Upload(Small(), "denied.bin", "video/mp4", false, "file");
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().text().find("Azure upload failed: PutBlob: HTTP 403"), std::string::npos)
      << denied.error().text();
}

TEST_F(UploaderTest, GCPResumableChunksWithInjectedFault) {
  std::string key = dir_.str() + "/sa.pem", pub = dir_.str() + "/sa.pub";
  int st = 0;
  // A fresh key pair for each run: the uploader gets the private half inside its credentials and
  // the fake gets the public half. Both files must exist before the fake is started with the path.
  testing::RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}, &st);
  ASSERT_EQ(st, 0);
  testing::RunCommand({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}, &st);
  ASSERT_EQ(st, 0);
  testing::NodePeer gcs("gcs-fake.js", {"--dir", dir_.str(), "--pubkey", pub, "--client-email", "up@test.iam"});
  std::ifstream in(key);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  // client_email repeats the address given to the fake, and token_uri points at the fake too, so
  // the token exchange stays on this machine.
  nlohmann::json creds = {{"type", "service_account"}, {"client_email", "up@test.iam"}, {"private_key", pem},
                          {"private_key_id", "k1"}, {"token_uri", gcs.url() + "/token"}};
  orvanta::GCPUpload conf;
  conf.set_credentials(creds.dump());
  conf.set_bucket("media");
  UploaderOptions opts;
  opts.gcp_endpoint = gcs.url();

  testing::QueueFault(gcs.url(), "/_fault", "status=503&count=1&with_body=1&method=PUT");
  auto u = New(conf, "", nullptr, opts);
  ASSERT_TRUE(u.ok()) << u.error().text();
  auto large = (*u)->Upload(Large(), "rooms/large.bin", "video/mp4", false, "file");
  ASSERT_TRUE(large.ok()) << large.error().text();
  EXPECT_EQ(large->location, gcs.url() + "/media/rooms/large.bin");
  auto small = (*u)->Upload(Small(), "small.bin", "video/mp4", false, "file");
  ASSERT_TRUE(small.ok()) << small.error().text();

  auto stats = nlohmann::json::parse(testing::GetText(gcs.url() + "/_stats"));
  EXPECT_EQ(stats["injected"].get<int>(), 1);
  auto chunks = stats["objects"]["rooms/large.bin"]["chunks"].get<std::vector<int64_t>>();
  // Exactly six entries although one PUT was answered 503: the repeated chunk is not recorded
  // twice.
  ASSERT_EQ(chunks.size(), 6u);
  // Writing the bound as i + 1 < size leaves out the last chunk, the only one allowed to be short,
  // and avoids the wrap of size() - 1 on an empty vector.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], GCPUploader::kChunkSize);
  EXPECT_EQ(chunks.back(), kLarge - 5 * GCPUploader::kChunkSize);
  ExpectDownloadMatches(gcs.url() + "/media/rooms/large.bin", large_sha_);
  ExpectDownloadMatches(gcs.url() + "/media/small.bin", small_sha_);

  // The limit is inclusive: exactly 16 MiB gets 60 seconds, and one byte more gives zero.
  EXPECT_EQ(GCPUploader::TimeoutFor(16777216), std::chrono::seconds(60));
  EXPECT_EQ(GCPUploader::TimeoutFor(16777217).count(), 0);
  // Platform default credentials: no document, no credentials file, so the metadata server's token.
  TempDir home;
  const char* old_home = getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved_home = old_home ? old_home : "";
  // An empty home directory hides credentials a developer may have stored there, which would
  // otherwise be found before the metadata server is asked.
  setenv("HOME", home.str().c_str(), 1);
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  orvanta::GCPUpload platform;
  platform.set_bucket("media");
  opts.gcp_token_url = gcs.url() + "/computeMetadata/v1/instance/service-accounts/default/token";
  auto by_metadata = New(platform, "", nullptr, opts);
  // Put back before the ASSERT below, which would leave the test with HOME still changed. New is
  // the step that needs the altered value; Upload runs with the original.
  setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(by_metadata.ok());
  auto md = (*by_metadata)->Upload(Small(), "metadata.bin", "video/mp4", false, "file");
  ASSERT_TRUE(md.ok()) << md.error().text();
  ExpectDownloadMatches(gcs.url() + "/media/metadata.bin", small_sha_);
  conf.set_credentials("{\"type\": \"service_account\", \"private_key\": \"secret-looking\"}");
  auto broken = New(conf, "", nullptr, opts);
  ASSERT_FALSE(broken.ok());
  // The error for unusable credentials must not quote the document, since that would carry the key
  // into logs.
  EXPECT_EQ(broken.error().text().find("secret-looking"), std::string::npos);

  orvanta::GCPUpload public_conf;
  public_conf.set_bucket("media");
  auto public_gcs = GCPUploader::Create(public_conf, {});
  ASSERT_TRUE(public_gcs.ok());
  // Without an endpoint override the bucket becomes part of the public host name. No object is
  // sent, so the test needs no access to the real service.
  EXPECT_EQ((*public_gcs)->Location("a b/c"), "https://media.storage.googleapis.com/a%20b/c");
}

TEST_F(UploaderTest, AliOSSSignedPut) {
  testing::NodePeer oss("oss-fake.js", {"--dir", dir_.str(), "--access-key", "AK1", "--secret", "s3cr3t"});
  const std::string port = std::to_string(oss.port());
  orvanta::AliOSSUpload conf;
  conf.set_access_key("AK1");
  conf.set_secret("s3cr3t");
  conf.set_bucket("media");
  // The uploader puts the bucket in front of this host, giving media.oss-test.local. Neither name
  // resolves, so connect_to below leads the connection to the fake.
  conf.set_endpoint("http://oss-test.local:" + port);
  UploaderOptions opts;
  opts.connect_to = {"::127.0.0.1:" + port};
  auto u = New(conf, "", nullptr, opts);
  ASSERT_TRUE(u.ok());
  auto small = (*u)->Upload(Small(), "rooms/small file.bin", "video/mp4", false, "file");
  ASSERT_TRUE(small.ok()) << small.error().text();
  EXPECT_EQ(small->location, "http://media.oss-test.local:" + port + "/rooms/small%20file.bin");
  // Read from the fake's directory, where the object lies under its bucket and decoded key: the
  // %20 of the URL is a space again in the file name.
  EXPECT_EQ(testing::FileSha256(dir_.str() + "/media/rooms/small file.bin"), small_sha_);
  auto large = (*u)->Upload(Large(), "rooms/large.bin", "video/mp4", false, "file");
  ASSERT_TRUE(large.ok()) << large.error().text();
  EXPECT_EQ(large->size, kLarge);
  // The bucket travels in the host name and not in the path, so a download by IP address has to
  // name it in the Host header.
  ExpectDownloadMatches(oss.url() + "/rooms/large.bin", large_sha_, {{"Host", "media.oss-test.local"}});

  conf.set_secret("wrong");
  auto bad = New(conf, "", nullptr, opts);
  auto denied = (*bad)->Upload(Small(), "x.bin", "video/mp4", false, "file");
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().text().find("AliOSS upload failed: PutObject: HTTP 403 SignatureDoesNotMatch"),
            std::string::npos)
      << denied.error().text();
  conf.set_bucket("Bad_Bucket");
  EXPECT_FALSE((*New(conf, "", nullptr, opts))->Upload(Small(), "x.bin", "", false, "file").ok());
}

}  // namespace
}  // namespace tolvar::uploader
