// WebSocket sink and its client connection. The socket is non-blocking after connecting; every
// read and write of it happens under the connection's I/O lock, and the reader polls the socket
// without holding it, so a TLS session is never used from two threads at once. Outgoing frames
// are additionally serialised by the sink's `mu`, which keeps each message whole.
#include "pipeline/sink/websocket_sink.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "types/fd.h"

namespace tolvar::sink {

namespace {

// The fixed string that RFC 6455 has both sides append to the handshake key before hashing.
constexpr char kWebsocketGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// readLoop gives up on the error after this many, that is the 101st. Successful reads do not reset
// the count.
constexpr int kMaxReadErrors = 100;
constexpr uint64_t kMaxControlPayload = 125;  // RFC 6455 5.5
// The longest single wait in poll. Loops wake at least this often to look at their deadline or at
// closed_ again.
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::chrono::seconds kWriteTimeout{10};
// How long Close waits for a writer to finish its message before it cuts the connection under it.
constexpr std::chrono::seconds kCloseWait{1};

// Bit 0x8 separates control frames (close, ping, pong) from data frames; readLoop relies on it.
enum Opcode : uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// Every started group of 3 bytes gives 4 characters: the 16-byte nonce gives 24, a 20-byte SHA-1
// digest 28. EVP_EncodeBlock also writes a terminating NUL, which falls on the string's own
// terminator.
std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Computes the Sec-WebSocket-Accept value the server must return: base64 of the SHA-1 of key and
// GUID. Connect compares it to prove that the peer understood the WebSocket request.
std::string acceptKey(const std::string& key) {
  std::string in = key + kWebsocketGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

std::string lower(std::string s) {
  // The cast to unsigned char matters, because tolower is undefined for negative values and char
  // may be signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes one entry off this thread's OpenSSL error queue. An empty queue gives a generic text, so
// the message is not blank.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// One client connection: socket, optional TLS session, the I/O lock.
class WebsocketConn {
 public:
  // The session goes before the context and both before fd_, which as a member is destroyed after
  // this body. SSL_set_fd does not hand over ownership, so SSL_free leaves the descriptor open.
  ~WebsocketConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Runs TCP connect, optional TLS and the HTTP upgrade in that order on the calling thread. One
  // deadline is shared by the three, while sending the request is bounded by WriteAll's own
  // timeout. It must finish before the sink's threads start, since dial and startTLS set the
  // members without the lock.
  Status Connect(const std::string& url, const std::string& content_type, std::chrono::milliseconds timeout) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Error(fmt::format("invalid websocket url: {}", parsed.error().message()), code::kInvalidArgument);
    const std::string scheme = lower(std::string(parsed->scheme()));
    if (scheme != "ws" && scheme != "wss") return Error("websocket url must be ws:// or wss://", code::kInvalidArgument);
    const bool tls = scheme == "wss";
    // host_address gives an IPv6 literal without brackets, as getaddrinfo needs it; the Host
    // header below takes the bracketed form from the URL.
    std::string host(parsed->host_address());
    std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
    std::string target(parsed->encoded_path());
    if (target.empty()) target = "/";
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    TOLVAR_RETURN_IF_ERROR(dial(host, port, deadline));
    if (tls) TOLVAR_RETURN_IF_ERROR(startTLS(host, deadline));

    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    std::string hostHeader = std::string(parsed->encoded_host_and_port());
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\nContent-Type: {}\r\n\r\n",
        target, hostHeader, key, content_type);
    TOLVAR_RETURN_IF_ERROR(WriteAll(request.data(), request.size()));

    std::string response;
    size_t end = std::string::npos;
    while ((end = response.find("\r\n\r\n")) == std::string::npos) {
      // Bounds what a server can make us hold. The test comes before a read of up to 1024 bytes,
      // so the response can reach 17408 bytes at most.
      if (response.size() > 16384) return Error("websocket handshake response too long", code::kUnavailable);
      char buf[1024];
      long n = ReadSome(buf, sizeof buf);
      if (n > 0) {
        response.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || n == -2) return Error("websocket handshake: connection closed", code::kUnavailable);
      // Reached only when nothing was available (-1), so the deadline is checked between waits and
      // not after each successful read.
      if (std::chrono::steady_clock::now() > deadline) return Error("websocket handshake timed out", code::kUnavailable);
      waitReadable(kPollInterval);
    }
    // The server may send frames directly behind its response. What was read past the blank line
    // is kept for readLoop, which would otherwise start in the middle of the stream.
    pending_ = response.substr(end + 4);
    std::string head = response.substr(0, end);
    std::string status = head.substr(0, head.find("\r\n"));
    // In "HTTP/1.1 101 Switching Protocols" the code occupies positions 9 to 11, hence the minimum
    // of 12. The length test must come first, as compare throws when the position is past the end.
    if (status.size() < 12 || status.compare(9, 3, "101") != 0)
      return Error(fmt::format("websocket: bad handshake ({})", status), code::kUnavailable);
    const std::string expected = acceptKey(key);
    bool accepted = false;
    size_t pos = head.find("\r\n");
    // Each turn handles the line after the CRLF at pos. The last header has no CRLF of its own,
    // because head was cut before the blank line, so npos there means up to the end. Should the
    // accept header appear twice, the last one decides.
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos && lower(line.substr(0, colon)) == "sec-websocket-accept") {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        accepted = value == expected;
      }
      pos = next;
    }
    if (!accepted) return Error("websocket: bad handshake (accept key)", code::kUnavailable);
    return OK();
  }

  // Whole buffer or an error; waits for the socket to drain at most kWriteTimeout.
  Status WriteAll(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    // The limit covers the whole buffer, not each attempt. It is looked at only when the socket
    // takes nothing, so steady progress is not cut off.
    const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    while (size > 0) {
      long n;
      int sslErr = 0;
      {
        // The lock covers one attempt and is released before waiting, so the reader can use the
        // connection while this writer waits for room.
        std::scoped_lock lock(ioMu_);
        if (!fd_.valid()) return Error("use of closed network connection", code::kUnavailable);
        if (ssl_) {
          // After a WANT result the same pointer and size are passed again, as OpenSSL requires
          // for a repeated write.
          n = SSL_write(ssl_, p, static_cast<int>(size));
          if (n <= 0) sslErr = SSL_get_error(ssl_, static_cast<int>(n));
        } else {
          // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
          // could end the process.
          n = ::send(fd_.get(), p, size, MSG_NOSIGNAL);
        }
      }
      if (n > 0) {
        p += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      bool again = ssl_ ? (sslErr == SSL_ERROR_WANT_WRITE || sslErr == SSL_ERROR_WANT_READ)
                        : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (!again) return Error(ssl_ ? sslErrorText() : std::string(std::strerror(errno)), code::kUnavailable);
      if (std::chrono::steady_clock::now() > deadline) return Error("websocket write timed out", code::kUnavailable);
      pollFd(POLLOUT, kPollInterval);
    }
    return OK();
  }

  // > 0 bytes read, 0 end of file, -1 nothing available now, -2 error (errorText()).
  long ReadSome(char* buf, size_t cap) {
    std::scoped_lock lock(ioMu_);
    if (!fd_.valid()) {
      lastError_ = "use of closed network connection";
      return -2;
    }
    if (ssl_) {
      int n = SSL_read(ssl_, buf, static_cast<int>(cap));
      if (n > 0) return n;
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // An empty error queue is what distinguishes this case, so it is reported as end of file and
      // not as an error.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // peer went away without close_notify
      lastError_ = sslErrorText();
      return -2;
    }
    long n = ::recv(fd_.get(), buf, cap, 0);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    lastError_ = std::strerror(errno);
    return -2;
  }

  // Waits until the socket may have data (or TLS holds decrypted data already).
  void waitReadable(std::chrono::milliseconds limit) {
    {
      std::scoped_lock lock(ioMu_);
      // OpenSSL may already have taken these bytes off the socket, so poll would not report them
      // and the reader would sleep with data at hand.
      if (ssl_ && SSL_pending(ssl_) > 0) return;
    }
    pollFd(POLLIN, limit);
  }

  // Ends the connection for both directions; the reader's next read sees end of file.
  Status Shutdown() {
    // Only shuts the socket down and leaves the descriptor open. A thread in pollFd therefore
    // keeps a valid number, and a blocked reader or writer wakes up.
    std::scoped_lock lock(ioMu_);
    if (!fd_.valid()) return OK();
    if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
      return Error(fmt::format("close: {}", std::strerror(errno)), code::kUnavailable);
    return OK();
  }

  // Meant to be called once, when the reader starts, as it moves the bytes out.
  std::string TakePending() { return std::move(pending_); }
  const std::string& errorText() const { return lastError_; }

 private:
  // Tries the resolved addresses in turn until one connects, and keeps the last failure for the
  // message. Sockets are created non-blocking, so a connect normally reports EINPROGRESS and is
  // then awaited with poll.
  Status dial(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return Error(fmt::format("dial tcp {}:{}: {}", host, port, gai_strerror(rc)), code::kUnavailable);
    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
      // A candidate that fails is closed when fd goes out of scope; only the successful one is
      // moved to fd_.
      UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
      if (!fd.valid()) continue;
      int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd.get(), POLLOUT, 0};
        // A negative timeout would make poll wait without limit, so time already used up is raised
        // to 0.
        if (::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) == 1) {
          // Writability only says that the connect has ended. SO_ERROR tells how, and it is copied
          // to errno so that the common error path below can describe it.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
          rc = err == 0 ? 0 : -1;
          errno = err;
        } else {
          rc = -1;
          errno = ETIMEDOUT;
        }
      }
      if (rc == 0) {
        fd_ = std::move(fd);
        break;
      }
      last = std::strerror(errno);
    }
    ::freeaddrinfo(res);
    if (!fd_.valid()) return Error(fmt::format("dial tcp {}:{}: {}", host, port, last), code::kUnavailable);
    return OK();
  }

  Status startTLS(const std::string& host, std::chrono::steady_clock::time_point deadline) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error(sslErrorText(), code::kInternal);
    SSL_CTX_set_default_verify_paths(ctx_);
    // With SSL_VERIFY_PEER the handshake fails unless the certificate chain verifies, and
    // SSL_set1_host below adds that the certificate must match the host name.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    SSL_set_fd(ssl_, fd_.get());
    // On a non-blocking socket SSL_connect has to be called repeatedly. Each time it names the
    // direction it waits for, and polling for the other one could stall the handshake.
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return OK();
      int e = SSL_get_error(ssl_, rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        return Error(fmt::format("tls handshake: {}", sslErrorText()), code::kUnavailable);
      if (std::chrono::steady_clock::now() > deadline) return Error("tls handshake timed out", code::kUnavailable);
      pollFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kPollInterval);
    }
  }

  // Copies the descriptor under the lock but polls without it, so a waiting reader does not hold
  // up writers. The result is not needed: callers simply try their operation again.
  void pollFd(short events, std::chrono::milliseconds limit) {
    int fd;
    {
      std::scoped_lock lock(ioMu_);
      fd = fd_.get();
    }
    if (fd < 0) return;
    pollfd pfd{fd, events, 0};
    ::poll(&pfd, 1, static_cast<int>(limit.count()));
  }

  std::mutex ioMu_;
  UniqueFd fd_;  // closed after the TLS session is freed
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;    // bytes after the handshake response (reader only)
  std::string lastError_;  // reader only
};

namespace {

// A masked client frame (FIN set).
std::string clientFrame(Opcode op, const void* data, size_t size) {
  std::string f;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
  f.reserve(size + 14);
  f.push_back(static_cast<char>(0x80 | op));
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit length
  // in network byte order. A binary payload of 300 bytes starts 0x82 0xFE 0x01 0x2C. The 0x80 in
  // the second byte marks the frame as masked.
  if (size < 126) {
    f.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((size >> 8) & 0xFF));
    f.push_back(static_cast<char>(size & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xFF));
  }
  // RFC 6455 requires clients to mask every frame. Byte i is XORed with mask byte i % 4, and the
  // server undoes it with the key sent before the payload.
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);
  f.append(reinterpret_cast<const char*>(mask), 4);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) f.push_back(static_cast<char>(p[i] ^ mask[i % 4]));
  return f;
}

const Error& errClosed() {
  static const Error err("EOF", code::kUnavailable);
  return err;
}

}  // namespace

// Connects before returning, so an unreachable server shows up here as an error. Only the first
// URL is used, and the threads are not running until Start is called.
Result<std::shared_ptr<WebsocketSink>> NewWebsocketSink(const config::StreamConfig& conf,
                                                        const std::string& content_type,
                                                        gstreamer::Callbacks* callbacks,
                                                        source::TrackEvents* tracks,
                                                        WebsocketSinkOptions options) {
  if (conf.Urls.empty()) return Error("websocket output has no url", code::kInvalidArgument);
  std::shared_ptr<WebsocketSink> s(new WebsocketSink());
  s->options_ = options;
  s->callbacks_ = callbacks;
  // conn_ has to be set before Connect may fail: the early return destroys the sink, and its
  // destructor calls Close, which uses conn_.
  s->conn_ = std::make_unique<WebsocketConn>();
  TOLVAR_RETURN_IF_ERROR(s->conn_->Connect(conf.Urls.front(), content_type, options.connect_timeout));
  if (tracks) {
    // The callbacks may outlive the sink. A weak pointer makes them do nothing then, and avoids
    // keeping the sink alive through them.
    std::weak_ptr<WebsocketSink> weak = s;
    tracks->AddOnTrackMuted([weak](const std::string& id) {
      if (auto sink = weak.lock()) sink->OnTrackMuted(id);
    });
    tracks->AddOnTrackUnmuted([weak](const std::string& id, int64_t pts) {
      if (auto sink = weak.lock()) sink->OnTrackUnmuted(id, pts);
    });
  }
  return s;
}

// Close makes both loops end, and only then are they joined; the other order could wait forever.
// If Start was not called there is nothing to join.
WebsocketSink::~WebsocketSink() {
  (void)Close();
  if (reader_.joinable()) reader_.join();
  if (control_.joinable()) control_.join();
}

builder::AppSinkCallbacks WebsocketSink::SinkCallbacks() {
  std::weak_ptr<WebsocketSink> weak = weak_from_this();
  builder::AppSinkCallbacks cb;
  // App sink's streaming thread.
  cb.new_sample = [weak](GstAppSink* appsink) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_OK;
    GstFlowReturn ret = GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    auto sink = weak.lock();
    if (buffer && sink) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Write copies the data into a frame and sends it before returning, so the buffer can be
        // unmapped straight afterwards.
        auto written = sink->Write(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        if (!written.ok()) {
          // A closed sink ends the stream with EOS. Other write errors go to the callbacks while
          // the flow result stays OK.
          if (written.error().Is(errClosed())) {
            ret = GST_FLOW_EOS;
          } else if (sink->callbacks_) {
            sink->callbacks_->OnError(written.error());
          }
        }
      }
    } else if (!sink) {
      ret = GST_FLOW_EOS;
    }
    gst_sample_unref(sample);
    return ret;
  };
  cb.eos = [weak](GstAppSink*) {
    if (auto sink = weak.lock()) (void)sink->Close();
  };
  return cb;
}

Status WebsocketSink::Start() {
  // The exchange lets just one caller create the threads; assigning to a std::thread that is still
  // joinable would terminate the process.
  if (started_.exchange(true)) return OK();
  reader_ = std::thread([this] { readLoop(); });
  control_ = std::thread([this] { controlLoop(); });
  return OK();
}

// Sends one binary message per call and returns the payload size, without the frame header. mu_ is
// held until the last byte is out, and closed_ is checked under it so that no data follows the
// close frame.
Result<size_t> WebsocketSink::Write(const void* data, size_t size) {
  std::scoped_lock lock(mu_);
  if (closed_) return errClosed();
  std::string frame = clientFrame(kBinary, data, size);
  TOLVAR_RETURN_IF_ERROR(conn_->WriteAll(frame.data(), frame.size()));
  return size;
}

// Room client threads: queue the notice and return; the control task sends it.
void WebsocketSink::queueMuteMessage(bool muted) {
  if (closed_) return;
  {
    std::scoped_lock lock(controlMu_);
    // When the queue is full the oldest notice is dropped, so the latest mute state still reaches
    // the server.
    if (pendingMutes_.size() >= kMaxPendingMuteNotices) pendingMutes_.pop_front();
    pendingMutes_.push_back(muted);
  }
  controlCv_.notify_all();
}

void WebsocketSink::OnTrackMuted(const std::string&) { queueMuteMessage(true); }
void WebsocketSink::OnTrackUnmuted(const std::string&, int64_t) { queueMuteMessage(false); }

// Sends a close frame if it can, shuts the socket down and wakes the control task. Further calls
// return OK without doing it again.
Status WebsocketSink::Close() {
  Status result = OK();
  {
    std::unique_lock lock(mu_, std::defer_lock);
    // A writer may hold mu_ for as long as its write timeout. After kCloseWait the socket is shut
    // down, which makes that write fail and frees the mutex for the lock below.
    if (!lock.try_lock_for(kCloseWait)) {
      (void)conn_->Shutdown();
      lock.lock();
    }
    if (closed_.exchange(true)) return OK();
    std::string frame = clientFrame(kClose, nullptr, 0);
    (void)conn_->WriteAll(frame.data(), frame.size());
    result = conn_->Shutdown();
  }
  {
    // closed_ is set under mu_, not controlMu_. Without this brief lock the notification could
    // fall between the control task's check and its sleep, and the task would stay asleep until
    // the next ping.
    std::scoped_lock lock(controlMu_);  // the control task checks closed_ under it before waiting
  }
  controlCv_.notify_all();
  return result;
}

// Control task: queued mute notices as they come, a "ping" every period, until closed.
void WebsocketSink::controlLoop() {
  auto nextPing = std::chrono::steady_clock::now() + options_.ping_period;
  for (;;) {
    std::optional<bool> mute;
    bool ping = false;
    {
      std::unique_lock lock(controlMu_);
      // Returns at once if a notice is queued or the sink is closed, otherwise at the ping time at
      // the latest.
      controlCv_.wait_until(lock, nextPing, [this] { return closed_.load() || !pendingMutes_.empty(); });
      if (closed_) return;
      // One notice is taken per pass and goes ahead of a due ping, which is sent once the queue is
      // empty.
      if (!pendingMutes_.empty()) {
        mute = pendingMutes_.front();
        pendingMutes_.pop_front();
      } else if (std::chrono::steady_clock::now() >= nextPing) {
        ping = true;
        // Counted from now and not from the missed time, so a long delay does not cause a burst of
        // pings.
        nextPing = std::chrono::steady_clock::now() + options_.ping_period;
      }
    }
    // controlMu_ is already released, so a slow write does not block the threads that queue
    // notices. closed_ is checked again because Close may have sent its frame in between.
    std::scoped_lock lock(mu_);
    if (closed_) return;
    if (mute) {
      const std::string text = nlohmann::json{{"muted", *mute}}.dump();
      std::string frame = clientFrame(kText, text.data(), text.size());
      if (auto st = conn_->WriteAll(frame.data(), frame.size()); !st.ok())
        logging::Errorw(*mute ? "failed to write mute message" : "failed to write unmute message", st.error());
    } else if (ping) {
      std::string frame = clientFrame(kPing, "ping", 4);
      (void)conn_->WriteAll(frame.data(), frame.size());
    }
  }
}

// Reader task: parses and discards the server's messages, answering pings with "pong". Data
// payloads are dropped as they stream in (`skip` counts what is left of the current one), so the
// buffer holds at most a frame header, a control payload and one read.
void WebsocketSink::readLoop() {
  std::string buf = conn_->TakePending();
  uint64_t skip = 0;
  int errors = 0;
  for (;;) {
    for (;;) {
      // With 16384 bytes buffered and a 40000-byte frame using a 4-byte header, 16380 payload
      // bytes are erased at once and 23620 remain to be skipped from later reads.
      if (skip > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(skip, buf.size()));
        buf.erase(0, n);
        skip -= n;
        if (skip > 0) break;
      }
      // Each break for lack of bytes leaves buf untouched, so the header is parsed again from its
      // start once more data has arrived.
      if (buf.size() < 2) break;
      const auto b0 = static_cast<unsigned char>(buf[0]);
      const auto b1 = static_cast<unsigned char>(buf[1]);
      const uint8_t op = b0 & 0x0F;
      const bool masked = b1 & 0x80;
      uint64_t len = b1 & 0x7F;
      size_t head = 2;
      if (len == 126) {
        if (buf.size() < 4) break;
        len = (static_cast<uint64_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
        head = 10;
      }
      // The mask key is stepped over but not applied, as payload contents are not used.
      if (masked) head += 4;
      if (buf.size() < head) break;
      if (!(op & 0x8)) {  // data frame: its payload is skipped, never held
        buf.erase(0, head);
        skip = len;
        continue;
      }
      // Checked before len is added to head: a declared 64-bit length could overflow the sum, or
      // make the buffer grow while waiting for it.
      if (len > kMaxControlPayload) {
        logging::Errorw("closing websocket reader", Error("control frame longer than 125 bytes", code::kUnavailable));
        return;
      }
      if (buf.size() < head + len) break;
      buf.erase(0, head + static_cast<size_t>(len));
      if (op == kClose) return;  // the server closed the connection
      if (op == kPing) {
        // mu_ keeps the pong from landing inside a message that another thread has partly written.
        std::scoped_lock lock(mu_);
        if (!closed_) {
          std::string frame = clientFrame(kPong, "pong", 4);
          (void)conn_->WriteAll(frame.data(), frame.size());
        }
      }
    }
    if (closed_) return;
    char chunk[16384];
    long n = conn_->ReadSome(chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return;  // end of file
    if (n == -1) {
      conn_->waitReadable(kPollInterval);
      continue;
    }
    // An error after Close is expected, so the reader ends without logging it.
    if (closed_) return;
    const std::string& text = conn_->errorText();
    const std::string closedSuffix = "use of closed network connection";
    if (text.size() >= closedSuffix.size() && text.compare(text.size() - closedSuffix.size(), closedSuffix.size(), closedSuffix) == 0)
      return;
    // Other read errors are retried after a short wait, and only running out of attempts is
    // logged.
    if (++errors > kMaxReadErrors) {
      logging::Errorw("closing websocket reader", Error(text, code::kUnavailable));
      return;
    }
    conn_->waitReadable(kPollInterval);
  }
}

}  // namespace tolvar::sink
