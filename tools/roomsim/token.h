// Room access tokens as the simulator checks them: HS256 JSON Web Tokens whose issuer is the API key,
// signed with the API secret, carrying the participant identity ("sub") and a "video" grant that
// must allow joining the named room.
#pragma once

#include <chrono>
#include <string>

#include "types/errors.h"

namespace tolvar::roomsim {

struct TokenClaims {
  std::string identity;
  std::string name;
  std::string metadata;
  std::string room;
  bool room_join = false;
  bool can_subscribe = true;
  bool hidden = false;
};

// Verifies signature, issuer, validity period and the join grant.
Result<TokenClaims> VerifyToken(const std::string& token, const std::string& api_key, const std::string& api_secret);

// Signs a token for `identity` in `room`, valid for `ttl` (tests and refresh tokens).
std::string CreateToken(const std::string& api_key, const std::string& api_secret, const std::string& identity,
                        const std::string& room, std::chrono::seconds ttl = std::chrono::hours(6),
                        const std::string& metadata = "");

}  // namespace tolvar::roomsim
