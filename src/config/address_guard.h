// Where a web job's browser may not go: link-local addresses (169.254.0.0/16, fe80::/10, and the
// same as IPv4-mapped IPv6) and the cloud metadata endpoint fd00:ec2::254 (its IPv4 form
// 169.254.169.254 is link-local already). Loopback stays reachable: the layout page is served
// there. Checks go by the addresses a host resolves to, not by its name, so a DNS name pointing at
// a metadata address is refused like the literal.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::config {

bool IsRefusedAddress(const sockaddr* address);

// The host part of an http(s) URL ("" when there is none); IPv6 literals without brackets.
std::string URLHost(std::string_view url);

// True when `host` (a name or an IP literal) resolves to at least one refused address. A host that
// does not resolve is not refused here: the browser cannot reach it either.
bool ResolvesToRefusedAddress(const std::string& host);

}  // namespace tolvar::config
