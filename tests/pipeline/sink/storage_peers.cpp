// Starting and stopping the storage peers; see storage_peers.h.
#include "pipeline/sink/storage_peers.h"
#include "types/fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tolvar::testing {

namespace {

// A file that is missing or still empty gives an empty string rather than an error, so callers can
// poll a path before the child has written to it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Succeeds only once something accepts TCP connections on the IPv4 loopback address. It proves a
// listener exists, not that it answers requests.
bool canConnect(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string node() {
  std::string n = FindOnPath("node");
  if (n.empty()) throw std::runtime_error("node not found");
  return n;
}

// The function-local static builds one client on first use and shares it among QueueFault, GetText
// and Download.
std::shared_ptr<uploader::HttpClient> client() {
  static auto c = *uploader::HttpClient::Create({});
  return c;
}

}  // namespace

// Starts a script under node and blocks until it reports its port. The script must print a JSON
// object with a numeric "port" as its first stdout line, since stdout goes to a file that is
// polled here.
NodePeer::NodePeer(const std::string& script, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {node(), std::string(TOLVAR_SOURCE_DIR) + "/tools/storagefakes/" + script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::string out = (dir_.path() / "stdout").string();
  o.stdout_path = out;
  o.stderr_path = (dir_.path() / "stderr").string();
  o.die_with_parent = true;
  auto child = ChildProcess::Spawn(o);
  if (!child.ok()) throw std::runtime_error("could not start " + script);
  process_ = std::move(*child);
  WaitUntil(
      [&] {
        std::string text = readFile(out);
        // Without a newline the line may be only half written, and parsing it would throw, so keep
        // polling. Later output is ignored.
        auto nl = text.find('\n');
        if (nl == std::string::npos) return false;
        port_ = nlohmann::json::parse(text.substr(0, nl)).at("port").get<int>();
        return true;
      },
      std::chrono::seconds(20));
  // Zero means no port was reported within 20 seconds; the child's stderr goes into the message to
  // show why.
  if (port_ == 0)
    throw std::runtime_error(script + " did not start: " + readFile((dir_.path() / "stderr").string()));
}

std::unique_ptr<NodePeer> StartS3Peer(const std::string& buckets) {
  // The peer keeps its files in a directory of the NodePeer's own temp dir.
  auto data = std::make_shared<TempDir>();
  auto peer = std::make_unique<NodePeer>(
      "s3rver.js", std::vector<std::string>{"--peers", std::string(TOLVAR_SOURCE_DIR) + "/tools/peers/node_modules",
                                            "--dir", data->str(), "--bucket", buckets});
  // The data directory is a TempDir separate from the peer's own, and the returned peer holds no
  // reference to it, so this list has to.
  static std::vector<std::shared_ptr<TempDir>> keep;  // lives as long as the test process
  keep.push_back(data);
  return peer;
}

// These values must match those in S3EmulatorYaml, which describes the same emulator as
// configuration text.
void S3EmulatorUpload(orvanta::S3Upload* s3, int port) {
  s3->set_access_key("S3RVER");
  s3->set_secret("S3RVER");
  s3->set_region("us-east-1");
  s3->set_endpoint("http://127.0.0.1:" + std::to_string(port));
  s3->set_bucket("bucket");
  // Path style puts the bucket in the URL path; a bucket name cannot be prefixed to an IP address
  // as a host name.
  s3->set_force_path_style(true);
}

// Keys sit two spaces deeper than the "s3:" line: indent 4 puts "s3:" after 4 spaces and each key
// after 6.
std::string S3EmulatorYaml(int port, int indent) {
  const std::string pad(indent, ' ');
  std::string yaml = pad + "s3:\n";
  const std::string lines[] = {"access_key: S3RVER", "secret: S3RVER", "region: us-east-1",
                               "endpoint: http://127.0.0.1:" + std::to_string(port), "bucket: bucket",
                               "force_path_style: true"};
  for (const std::string& line : lines)
    yaml += pad + "  " + line + "\n";
  return yaml;
}

std::unique_ptr<NodePeer> StartFaultProxy(int target_port) {
  return std::make_unique<NodePeer>("fault-proxy.js",
                                    std::vector<std::string>{"--target", "127.0.0.1:" + std::to_string(target_port)});
}

// The path needs its leading slash and the query comes without "?", as both are joined unescaped.
// Anything but a 200 throws, so a test cannot run on without its fault.
void QueueFault(const std::string& base_url, const std::string& path, const std::string& query) {
  uploader::HttpRequest req;
  req.method = "POST";
  req.url = base_url + path + "?" + query;
  auto r = client()->Do(req);
  if (!r.ok() || r->status != 200) throw std::runtime_error("could not queue fault");
}

// A failed request and an empty body both give "", and the status is not checked.
std::string GetText(const std::string& url) {
  uploader::HttpRequest req;
  req.url = url;
  auto r = client()->Do(req);
  return r.ok() ? r->body : "";
}

// The port is chosen before the child binds it, so each of up to three attempts takes a fresh one.
// port_ stays 0 until a connection succeeds, which makes it both loop condition and success flag.
AzuritePeer::AzuritePeer() {
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    int port = FreePort();
    SpawnOptions o;
    o.argv = {node(), std::string(TOLVAR_SOURCE_DIR) + "/tools/peers/node_modules/azurite/dist/src/blob/main.js",
              "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--location", dir_.str(),
              "--silent", "--disableTelemetry", "--skipApiVersionCheck", "--loose"};
    o.stdout_path = (dir_.path() / "stdout").string();
    o.stderr_path = (dir_.path() / "stderr").string();
    o.die_with_parent = true;
    auto child = ChildProcess::Spawn(o);
    if (!child.ok()) continue;
    process_ = std::move(*child);
    if (WaitUntil([&] { return canConnect(port); }, std::chrono::seconds(20))) port_ = port;
    else process_.Stop();
  }
  if (port_ == 0) throw std::runtime_error("azurite did not start");
}

// The same seed and size reproduce the same bytes on a given platform. The buffer holds 131072
// words, or 1048576 bytes, so a size of 1500000 is written as 1048576 and then 451424 bytes.
void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t written = 0; written < size;) {
    for (auto& w : buf) w = rng();
    int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    written += n;
  }
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and sets the stream's fail state, so gcount, not the
    // buffer size, says how much to hash before the loop ends.
    EVP_DigestUpdate(ctx, buf.data(), in.gcount());
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives index 10, then 15, hence "af".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Returns the HTTP status, or -1 when the client reports an error instead of a response.
long Download(const std::string& url, const std::string& path, const uploader::Headers& headers) {
  uploader::HttpRequest req;
  req.url = url;
  req.headers = headers;
  req.download_path = path;
  auto r = client()->Do(req);
  return r.ok() ? r->status : -1;
}

}  // namespace tolvar::testing
