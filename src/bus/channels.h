// Redis channel names of the bus: parts joined with "|", topic lists joined with the same
// delimiter, empty parts left out with their delimiter, and every part sanitized so that only ASCII
// letters, digits and "_" appear as themselves (prod-1 becomes produ+002d1).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::bus {

using Topics = std::vector<std::string>;

// Appends `part` sanitized: other code points become "u+" and 4 lowercase hex digits, or "U+" and
// 8 above U+FFFF; bytes that are not valid UTF-8 count as U+FFFD.
void AppendSanitized(std::string& out, std::string_view part);
std::string Sanitize(std::string_view part);

// service|method|topics|REQ and service|method|topics|RCLAIM.
std::string RequestChannel(std::string_view service, std::string_view method, const Topics& topics);
std::string ClaimResponseChannel(std::string_view service, std::string_view method, const Topics& topics);
// service|client|RES and service|client|CLAIM.
std::string ResponseChannel(std::string_view service, std::string_view client_id);
std::string ClaimChannel(std::string_view service, std::string_view client_id);
// A server's handler key: method and topics joined with ".", same sanitizing.
std::string HandlerKey(std::string_view method, const Topics& topics);

}  // namespace tolvar::bus
