// A small HTTP/1.1 server for the service's endpoints (health, templates, metrics, debug). Reading
// and writing are asynchronous on one io thread; each complete request runs its handler on a task
// thread of its own, because a debug request may block for the whole length of a CPU profile while
// scrapes go on. Every request has a header deadline (10 s, also the keep-alive idle time), a body
// deadline (30 s) and a size limit; at the connection cap (128) the oldest connection still waiting
// for its header makes room for a new one, so idle clients cannot lock others out. Closing the
// endpoint ends every connection; handlers still running see it through `canceled`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::http {

struct HTTPRequest {
  std::string method;
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // first value of each parameter
  std::function<bool()> canceled;            // true once the client went away or the endpoint closes
};

// Reads one request from `raw` with the limits of a connection, as the handler would see it
// (without `canceled`); nothing when the bytes are not exactly one complete, valid request.
std::optional<HTTPRequest> ParseRequest(std::string_view raw);

struct HTTPResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Per-connection bounds (the defaults suit every endpoint of the service).
struct EndpointLimits {
  std::chrono::milliseconds header_timeout{10000};  // from connection (or previous response) to a whole header
  std::chrono::milliseconds body_timeout{30000};    // from the header to the whole body
  std::chrono::milliseconds write_timeout{60000};   // for writing one response
  size_t max_connections = 128;
};

class HTTPEndpoint {
 public:
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

  // Listens at ":<port>" on all interfaces, or on 127.0.0.1 only with `loopback_only` (port 0: a free
  // port). A failure to listen is returned.
  static Result<std::unique_ptr<HTTPEndpoint>> Start(int port, Handler handler, bool loopback_only = false,
                                                     EndpointLimits limits = {});
  // Listens on one interface, given by its IP address ("127.0.0.1", "::1", "10.0.0.5"); an empty
  // address means every interface, as Start.
  static Result<std::unique_ptr<HTTPEndpoint>> StartAt(const std::string& address, int port, Handler handler,
                                                       EndpointLimits limits = {});
  ~HTTPEndpoint();
  HTTPEndpoint(const HTTPEndpoint&) = delete;
  HTTPEndpoint& operator=(const HTTPEndpoint&) = delete;

  int port() const;

  struct Impl;

 private:
  explicit HTTPEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Starts serving on the listening acceptor of `impl`.
  static std::unique_ptr<HTTPEndpoint> serve(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvar::http
