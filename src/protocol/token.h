// The room access token of a job whose start request came without one: an HS256 JSON Web Token
// under the API secret, letting the job join as the hidden recorder participant whose identity is
// its tolvar_id, subscribe-only, valid for 24 hours.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::protocol {

inline constexpr std::chrono::hours kTolvarTokenValidity{24};

// Fails with "missing API key or secret key" when either is empty.
Result<std::string> BuildTolvarToken(std::string_view tolvar_id, std::string_view api_key,
                                     std::string_view api_secret, std::string_view room_name);
// The same with the issue time given ("nbf" = now, "exp" = now + 24 h, both in whole seconds).
Result<std::string> BuildTolvarToken(std::string_view tolvar_id, std::string_view api_key,
                                     std::string_view api_secret, std::string_view room_name,
                                     std::chrono::system_clock::time_point now);

// Unpadded base64url, the encoding of the three token parts.
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace tolvar::protocol
