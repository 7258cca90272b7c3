// Feeds arbitrary bytes to the request parser of the service's HTTP endpoints (health, metrics,
// debug, templates), with the limits of a connection. Beyond not crashing: a parsed request has a
// method, and a request text built again from that method parses to the same method.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/endpoint.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = tolvar::fuzz::InputText(data, size);
  auto request = tolvar::http::ParseRequest(raw);
  if (!request) return 0;
  if (request->method.empty()) std::abort();
  auto again = tolvar::http::ParseRequest(request->method + " / HTTP/1.1\r\nHost: x\r\n\r\n");
  if (!again || again->method != request->method) std::abort();
  return 0;
}
