// A real RTMP server for stream tests: nginx with its RTMP module on a free loopback port
// (acknowledging every 64 KiB by default, so senders see acknowledged bytes early),
// recording every published stream into its own FLV file, optionally behind a TLS front end
// (nginx stream module) with a throw-away self-signed certificate for rtmps:// URLs. Also a loopback
// listener that counts connection attempts and closes each at once (an endpoint that refuses).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/support.h"
#include "types/process.h"
#include "types/fd.h"

namespace tolvar::testing {

class RtmpPeer {
 public:
  // Starts nginx; `tls` adds an RTMPS port in front of the plain one; `ackWindow` is how many
  // bytes the server receives between acknowledgements.
  explicit RtmpPeer(bool tls = false, int ackWindow = 65536) : tls_(tls) {
    std::filesystem::create_directories(dir_.path() / "rec");
    std::filesystem::create_directories(dir_.path() / "logs");
    port_ = FreePort();
    std::string stream_block;
    if (tls_) {
      tls_port_ = FreePort();
      RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                  "-keyout", (dir_.path() / "key.pem").string(), "-out", (dir_.path() / "cert.pem").string()});
      stream_block = fmt::format(
          "stream {{ server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; "
          "proxy_pass 127.0.0.1:{}; }} }}\n",
          tls_port_, (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string(), port_);
    }
    std::ofstream conf(dir_.path() / "nginx.conf");
    conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
    if (tls_) conf << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
    conf << fmt::format(
        "daemon off; user root; worker_processes 1; pid {0}/nginx.pid; error_log {0}/logs/error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "rtmp {{ server {{ listen 127.0.0.1:{1}; ack_window {3}; application live {{ live on; record all; "
        "record_path {0}/rec; record_unique on; }} }} }}\n{2}",
        dir_.str(), port_, stream_block, ackWindow);
    conf.close();
    Start();
  }
  ~RtmpPeer() { Stop(); }

  void Start() {
    SpawnOptions opts;
    opts.argv = {"nginx", "-p", dir_.str(), "-c", (dir_.path() / "nginx.conf").string(), "-e",
                 (dir_.path() / "logs/error.log").string()};
    opts.own_group = true;
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().text();
    process_ = std::move(child).value();
    ASSERT_TRUE(WaitUntil([&] { return Listening(); }, std::chrono::seconds(10)));
  }
  void Stop() { process_.Stop(); }

  bool Listening() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  int Port() const { return port_; }
  std::string Url(const std::string& key) const { return fmt::format("rtmp://127.0.0.1:{}/live/{}", port_, key); }
  std::string TlsUrl(const std::string& key) const {
    return fmt::format("rtmps://localhost:{}/live/{}", tls_port_, key);
  }
  // Recordings of one stream key (record_unique adds a time suffix per publish).
  std::vector<std::string> Recordings(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "rec"))
      if (e.path().filename().string().rfind(key, 0) == 0) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t RecordedBytes(const std::string& key) const {
    int64_t n = 0;
    for (const auto& f : Recordings(key)) n += static_cast<int64_t>(std::filesystem::file_size(f));
    return n;
  }

 private:
  TempDir dir_;
  bool tls_;
  int port_ = 0;
  int tls_port_ = 0;
  ChildProcess process_;
};

// Takes over a loopback port (for example one whose RTMP server was stopped) and closes every
// connection as soon as it is accepted, counting them: each is one connection attempt.
class ClosingListener {
 public:
  explicit ClosingListener(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 16) == 0;
    if (bound_) thread_ = std::thread([this] { acceptLoop(); });
  }
  ~ClosingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Bound() const { return bound_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (!c.valid()) continue;
      c.reset();
      ++accepted_;
    }
  }

  UniqueFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tolvar::testing
