// Service definitions and the error model of the bus RPC layer. A service definition names the
// service, the local client or server id, and each method's routing flags. Errors cross the bus as
// text plus code; the layer's own errors are below.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::bus {

struct MethodInfo {
  std::string name;
  bool affinity_enabled = false;  // servers claim with an affinity; the client picks the highest
  bool multi = false;             // every server answers
  bool require_claim = false;     // the client must choose one claimant before it is handled
  bool queue = false;             // one queue subscriber across all processes takes each request
};

struct ServiceDefinition {
  std::string name;
  std::string id;  // the local client or server id
  std::map<std::string, MethodInfo, std::less<>> methods;

  const MethodInfo* Method(std::string_view method) const {
    auto it = methods.find(method);
    return it == methods.end() ? nullptr : &it->second;
  }
  void AddMethod(MethodInfo m) { methods[m.name] = std::move(m); }
};

// Errors of the layer itself.
inline const Error ErrRequestCanceled{"request canceled", code::kCanceled};
inline const Error ErrRequestTimedOut{"request timed out", code::kDeadlineExceeded};
inline const Error ErrNoResponse{"no response from servers", code::kUnavailable};
inline const Error ErrClientClosed{"client is closed", code::kCanceled};
inline const Error ErrServerClosed{"server is closed", code::kCanceled};
inline const Error ErrHandlerExists{"handler already exists"};
// "no servers available (received %d responses)".
Error ErrNoServersAvailable(int claims);

}  // namespace tolvar::bus
