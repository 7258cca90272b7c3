// Signalling connection: dial with validation fallback, framing, reader task.
#include "roomclient/signal_client.h"

#include <google/protobuf/util/json_util.h>

#include "logging/logger.h"

namespace tolvar::roomclient {
namespace {

// Opens the signalling connection, waits for the server's first answer and then passes later
// messages to a callback from a reader task. Connect builds the address and dials; unless the name
// lookup failed, a refused dial leads to an HTTP request whose status picks the error. The
// connection and its generation number sit in Shared under mu, and a reader whose number is
// outdated ends without a callback. StartReader works on the connection that Connect stored, and
// Close sets closing before it ends that connection and waits for the readers.
constexpr auto kDialTimeout = std::chrono::seconds(10);

logging::Logger log() { return logging::Named("signal"); }

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: with a 3-character s and a 5-character suffix the unsigned
  // subtraction would wrap and compare would throw std::out_of_range.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Readers hold this by shared_ptr, so they need no pointer to the SignalClient. mu guards conn and
// generation; send_mu is separate so that a slow send does not hold up a swap of the connection.
struct SignalClient::Shared {
  std::mutex mu;
  std::shared_ptr<WSConnection> conn;
  uint64_t generation = 0;
  std::mutex send_mu;
  std::atomic<bool> started{false};
  std::atomic<bool> closing{false};
};

Result<std::string> BuildRTCURL(const std::string& url, bool auto_subscribe, bool reconnect) {
  if (url.empty()) return Error("URL was not provided", code::kInvalidArgument);
  std::string base = url;
  if (base.rfind("http", 0) == 0) base = "ws" + base.substr(4);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = fmt::format("{}/rtc?protocol={}&version={}&auto_subscribe={}", base, kProtocolVersion,
                                kClientVersion, auto_subscribe ? 1 : 0);
  if (reconnect) out += "&reconnect=1";
  out += fmt::format("&sdk={}&os=linux", kSDKName);
  return out;
}

std::string ValidationURL(const std::string& rtc_url) {
  std::string out = rtc_url;
  if (out.rfind("ws", 0) == 0) out = "http" + out.substr(2);
  if (auto pos = out.find("/rtc"); pos != std::string::npos) out.replace(pos, 4, "/rtc/validate");
  return out;
}

Error ValidationError(int status, const std::string& body) {
  switch (status) {
    // A 200 means the HTTP check passed although the dial had failed, so the error blames the
    // connection and not the request.
    case 200: return Error("could not establish signal connection", code::kUnavailable);
    case 401: return Error("unauthorized: " + body, code::kUnauthenticated);
    case 404: return Error("not found: " + body, code::kNotFound);
    case 503: return Error("unavailable: " + body, code::kUnavailable);
    default: return Error(body, code::kUnknown);
  }
}

Result<bool> DecodeSignalResponse(const WSMessage& msg, orvanta::SignalResponse* out) {
  if (msg.binary) {
    if (!out->ParseFromString(msg.data)) return Error("could not decode signal response", code::kMalformedResult);
    return true;
  }
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(msg.data, out, opts);
  if (!st.ok()) return Error("could not decode signal response: " + std::string(st.message()), code::kMalformedResult);
  return true;
}

SignalClient::SignalClient() : shared_(std::make_shared<Shared>()) {}

SignalClient::~SignalClient() { Close(); }

bool SignalClient::IsStarted() const { return shared_->started.load(); }
void SignalClient::SetClosing(bool closing) { shared_->closing = closing; }

Result<orvanta::SignalResponse> SignalClient::Connect(const std::string& url, const std::string& token,
                                                      bool auto_subscribe, bool reconnect,
                                                      std::chrono::milliseconds first_response_timeout,
                                                      const Latch* stop, const Latch* cancel) {
  TOLVAR_ASSIGN_OR_RETURN(std::string address, BuildRTCURL(url, auto_subscribe, reconnect));
  Headers headers{{"Authorization", "Bearer " + token}};
  DialFailure failure;
  auto dialed = DialWebSocket(address, headers, kDialTimeout, &failure);
  if (!dialed.ok()) {
    if (failure.http_status) log().Warnw("error establishing signal connection", dialed.error(), "status", failure.http_status);
    else log().Warnw("error establishing signal connection", dialed.error());
    // A failed name lookup makes a second request pointless.
    if (endsWith(failure.text, ":53: server misbehaving") || failure.text.find("Host not found") != std::string::npos)
      return Error("could not dial signal connection", code::kUnavailable);
    auto validation = HTTPGet(ValidationURL(address), headers, kDialTimeout);
    if (!validation.ok()) return Error("could not dial signal connection", code::kUnavailable);
    return ValidationError(validation->status, validation->body);
  }
  std::shared_ptr<WSConnection> conn = std::move(dialed).value();
  std::shared_ptr<WSConnection> previous;
  {
    std::scoped_lock lock(shared_->mu);
    previous = std::move(shared_->conn);
    shared_->conn = conn;
    // The first Connect makes this 1 and a second makes it 2, so a reader started under 1 can tell
    // that it was replaced.
    ++shared_->generation;
    shared_->started = false;
  }
  // Closed after mu is released, because the old reader takes mu on its way out.
  if (previous) previous->Close();
  // Tested after the connection is stored, while Close sets closing before it takes the
  // connection. Whichever gets mu first, either this test sees the flag or Close finds the new
  // connection and ends it; testing before the store would leave a gap.
  if (shared_->closing) {
    conn->Abort();
    return Error("canceled", code::kCanceled);
  }

  // The first response, skipping message kinds without a response, all within one deadline.
  const auto deadline = std::chrono::steady_clock::now() + first_response_timeout;
  for (;;) {
    auto msg = conn->ReadUntil(deadline, stop, cancel);
    if (!msg.ok()) {
      if (msg.error().code() == code::kDeadlineExceeded)
        return Errorf(code::kDeadlineExceeded, "no response from signal connection within {} ms",
                      first_response_timeout.count());
      return msg.error();
    }
    orvanta::SignalResponse resp;
    auto decoded = DecodeSignalResponse(*msg, &resp);
    if (!decoded.ok()) return decoded.error();
    if (*decoded) return resp;
  }
}

Status SignalClient::Send(const orvanta::SignalRequest& request) {
  std::shared_ptr<WSConnection> conn;
  {
    std::scoped_lock lock(shared_->mu);
    conn = shared_->conn;
  }
  if (!conn) return Error("client is not connected", code::kUnavailable);
  std::string bytes;
  request.SerializeToString(&bytes);
  // One sender writes at a time. The local conn keeps the connection alive even if Connect or
  // Close swaps it out meanwhile; the send then goes to the old one and not to its successor.
  std::scoped_lock lock(shared_->send_mu);
  return conn->Send(bytes, true);
}

void SignalClient::StartReader(MessageHandler on_message, EndHandler on_end) {
  std::shared_ptr<WSConnection> conn;
  uint64_t generation;
  {
    std::scoped_lock lock(shared_->mu);
    conn = shared_->conn;
    generation = shared_->generation;
  }
  if (!conn) return;
  // Set before the spawn: a reader that ends at once clears the flag itself, and setting it
  // afterwards would leave it true with no reader running.
  shared_->started = true;
  bool spawned = readers_.Spawn("signal-read", [shared = shared_, conn, generation, on_message = std::move(on_message),
                                                on_end = std::move(on_end)] {
    for (;;) {
      auto msg = conn->Read();
      if (!msg.ok()) {
        if (!IsClosedConnectionError(msg.error())) log().Warnw("error while reading from signal client", msg.error());
        break;
      }
      orvanta::SignalResponse resp;
      auto decoded = DecodeSignalResponse(*msg, &resp);
      if (!decoded.ok()) {
        log().Warnw("error while reading from signal client", decoded.error());
        // One undecodable message is logged and skipped here, whereas Connect fails when the first
        // response cannot be decoded.
        continue;
      }
      if (*decoded && on_message) on_message(resp);
    }
    bool current;
    {
      std::scoped_lock lock(shared->mu);
      current = shared->generation == generation;
      if (current) shared->started = false;
    }
    // Runs without mu held, so the handler may call Connect or Send, which lock it.
    if (current && !shared->closing && on_end) on_end();
  });
  if (!spawned) {
    // Closing (or out of threads): the connection is of no use without its reader.
    shared_->started = false;
    conn->Abort();
  }
}

void SignalClient::closeConnection() {
  std::shared_ptr<WSConnection> conn;
  {
    std::scoped_lock lock(shared_->mu);
    conn = std::move(shared_->conn);
    ++shared_->generation;
    shared_->started = false;
  }
  if (conn) conn->Close();
}

// Leaves conn and generation as they are, unlike closeConnection, so the reader still counts as
// current and calls on_end unless closing is set.
void SignalClient::Abort() {
  std::shared_ptr<WSConnection> conn;
  {
    std::scoped_lock lock(shared_->mu);
    conn = shared_->conn;
  }
  if (conn) conn->Abort();
}

void SignalClient::Close() {
  shared_->closing = true;
  // Must come before the wait, since a reader blocked in Read returns only when its connection
  // ends. A second Close, such as the destructor's, finds conn null and skips this step's work.
  closeConnection();
  readers_.Close();
  readers_.WaitOthers();
}

}  // namespace tolvar::roomclient
