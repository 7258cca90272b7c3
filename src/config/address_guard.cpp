// Address classification and host resolution for the web-URL guard. Resolution uses the system
// resolver (getaddrinfo), the one the browser's own look-ups also end in on this host.
#include "config/address_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>

#include <boost/url/parse.hpp>

namespace tolvar::config {

namespace {

bool isRefusedIPv4(uint32_t host_order) { return (host_order >> 16) == 0xA9FE; }  // 169.254.0.0/16

}  // namespace

bool IsRefusedAddress(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return isRefusedIPv4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  const uint8_t* b = v6->sin6_addr.s6_addr;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  static const uint8_t kMetadata[16] = {0xFD, 0x00, 0x0E, 0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::equal(b, b + 16, kMetadata)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    const uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return isRefusedIPv4(v4);
  }
  return false;
}

std::string URLHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  std::string host = parsed->host();  // percent-decoded
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone ("fe80::1%eth0") names an interface, not another address.
  if (host.find(':') != std::string::npos) host = host.substr(0, host.find('%'));
  return host;
}

bool ResolvesToRefusedAddress(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool refused = false;
  for (const addrinfo* a = found; a && !refused; a = a->ai_next) refused = IsRefusedAddress(a->ai_addr);
  ::freeaddrinfo(found);
  return refused;
}

}  // namespace tolvar::config
