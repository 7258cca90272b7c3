// Storage peers for the uploader and sink tests, each on a free loopback port with a private
// directory, started by the test and stopped (by pid) when the object goes: the S3 emulator, Azurite
// blob, our Cloud Storage and OSS fakes, and the fault-injecting proxy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvanta/tolvar.pb.h"
#include "pipeline/sink/uploader/http_client.h"
#include "support/support.h"
#include "types/process.h"

namespace tolvar::testing {

// A node script that prints {"port": N} once it listens.
class NodePeer {
 public:
  // `script` is relative to tools/storagefakes.
  NodePeer(const std::string& script, std::vector<std::string> args);
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const TempDir& dir() const { return dir_; }
  void Stop() { process_.Stop(); }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// s3rver with bucket "bucket" (access key and secret "S3RVER"); "BUCKET.s3.test" hosts are
// virtual-hosted requests.
std::unique_ptr<NodePeer> StartS3Peer(const std::string& buckets = "bucket");
// Points `s3` at the emulator on 127.0.0.1:port: its credentials, region us-east-1, bucket "bucket",
// path-style requests.
void S3EmulatorUpload(orvanta::S3Upload* s3, int port);
// The same as an "s3:" block of the service configuration, every line indented by `indent` spaces.
std::string S3EmulatorYaml(int port, int indent = 0);
// fault-proxy.js in front of 127.0.0.1:target_port.
std::unique_ptr<NodePeer> StartFaultProxy(int target_port);
// Queues a fault on a fault proxy or the GCS fake ("status=503&count=1&...").
void QueueFault(const std::string& base_url, const std::string& path, const std::string& query);
// GET base_url + path, the JSON text of the reply.
std::string GetText(const std::string& url);

class AzuritePeer {
 public:
  static constexpr const char* kAccount = "devstoreaccount1";
  // The emulator's published development account key.
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  AzuritePeer();
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + kAccount; }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// Writes `size` pseudo-random bytes (seeded) to path.
void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed);
std::string FileSha256(const std::string& path);
// Downloads url into path with a plain GET; returns the HTTP status.
long Download(const std::string& url, const std::string& path, const uploader::Headers& headers = {});

}  // namespace tolvar::testing
