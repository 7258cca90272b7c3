// The simulator's HTTP front: WebSocket upgrades on "/rtc", plain GET answers elsewhere (the
// "/rtc/validate" check, static files). Boost.Beast stays inside ws_server.cpp. One thread accepts;
// each connection is served on a thread of its own and handed over as a WSConnection once upgraded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "roomclient/websocket.h"
#include "types/errors.h"

namespace tolvar::roomsim {

struct HTTPRequest {
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> headers;  // lower-case names
  bool upgrade = false;                      // a WebSocket upgrade request
};

struct HTTPReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
};

class WSServer {
 public:
  struct Handlers {
    // Decides an upgrade: status 101 accepts, anything else is answered as is.
    std::function<HTTPReply(const HTTPRequest&)> authorize;
    std::function<void(std::unique_ptr<roomclient::WSConnection>, const HTTPRequest&)> on_session;
    // Non-upgrade requests.
    std::function<HTTPReply(const HTTPRequest&)> on_http;
  };

  // Listens on host:port (0 picks a free port); host is an IPv4 or IPv6 address.
  static Result<std::unique_ptr<WSServer>> Start(const std::string& host, int port, Handlers handlers);
  virtual ~WSServer() = default;
  virtual int Port() const = 0;
};

}  // namespace tolvar::roomsim
