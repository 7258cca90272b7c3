// Redaction of a pipeline drawing (GraphViz DOT from the media framework) before it leaves the
// process: element properties carry stream URLs with their keys ("location", "stream") and sometimes
// credentials. Stream URLs go through the same redaction as status records; other URLs lose the
// password of their user information and the values of their query parameters; properties named
// like secrets keep only the few characters an operator needs to tell them apart.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::protocol {

std::string RedactPipelineDot(std::string_view dot);

}  // namespace tolvar::protocol
