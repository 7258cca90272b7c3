// HS256 tokens with OpenSSL's HMAC and base64url without padding.
#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tolvar::roomsim {
namespace {

// Builds and checks signed access tokens made of three base64url parts joined by dots: header,
// claims and signature. VerifyToken splits the text, decodes the parts, recomputes the HMAC over
// the encoded header and claims, and reads the claims only once the signature matches. CreateToken
// runs the same steps the other way through the same helpers, so what it signs is byte for byte
// what VerifyToken hashes. No state is kept between calls; the result depends on the arguments and
// the system clock.
std::string base64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Restores the padding that base64url leaves out, because EVP_DecodeBlock takes whole groups of
// four. It works on its own copy of the input and sets *out only on success.
bool unbase64url(std::string in, std::string* out) {
  for (auto& c : in) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (in.size() % 4) in.push_back('=');
  std::string buf(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "Zg" becomes
  // "Zg==", decodes to 3 bytes, and two '=' leave 1.
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The MAC is raw binary and may contain zero bytes, hence the explicit length.
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

Result<TokenClaims> VerifyToken(const std::string& token, const std::string& api_key, const std::string& api_secret) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos) return Error("invalid token: malformed", code::kUnauthenticated);
  std::string header_b64 = token.substr(0, d1), payload_b64 = token.substr(d1 + 1, d2 - d1 - 1),
              sig_b64 = token.substr(d2 + 1);
  std::string header, payload, sig;
  if (!unbase64url(header_b64, &header) || !unbase64url(payload_b64, &payload) || !unbase64url(sig_b64, &sig))
    return Error("invalid token: malformed", code::kUnauthenticated);
  auto h = nlohmann::json::parse(header, nullptr, false);
  if (h.is_discarded() || h.value("alg", "") != "HS256") return Error("invalid token: unsupported algorithm", code::kUnauthenticated);
  // The MAC covers the encoded text as received. Serialising the parsed JSON again could change
  // spacing or key order and so the hash.
  std::string expected = hmac(api_secret, header_b64 + "." + payload_b64);
  // The lengths are compared first because CRYPTO_memcmp reads sig.size() bytes from both sides;
  // its running time does not depend on where they differ.
  if (expected.size() != sig.size() || CRYPTO_memcmp(expected.data(), sig.data(), sig.size()) != 0)
    return Error("invalid token: signature is invalid", code::kUnauthenticated);
  auto c = nlohmann::json::parse(payload, nullptr, false);
  if (c.is_discarded() || !c.is_object()) return Error("invalid token: malformed claims", code::kUnauthenticated);
  if (c.value("iss", "") != api_key) return Error("invalid token: unknown API key", code::kUnauthenticated);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (c.contains("exp") && c["exp"].is_number() && c["exp"].get<int64_t>() < now)
    return Error("invalid token: token is expired", code::kUnauthenticated);
  // A start time may lie up to 60 seconds ahead, which absorbs clock differences between issuer
  // and simulator: nbf 1000 is accepted from second 940 on.
  if (c.contains("nbf") && c["nbf"].is_number() && c["nbf"].get<int64_t>() > now + 60)
    return Error("invalid token: token is not valid yet", code::kUnauthenticated);
  TokenClaims claims;
  claims.identity = c.value("sub", "");
  claims.name = c.value("name", "");
  claims.metadata = c.value("metadata", "");
  // Without a "video" object the defaults of TokenClaims stay, so room_join is false and the token
  // is refused below.
  if (auto v = c.find("video"); v != c.end() && v->is_object()) {
    claims.room = v->value("room", "");
    claims.room_join = v->value("roomJoin", false);
    claims.can_subscribe = v->value("canSubscribe", true);
    claims.hidden = v->value("hidden", false);
  }
  if (claims.identity.empty()) return Error("invalid token: no identity", code::kUnauthenticated);
  if (!claims.room_join) return Error("invalid token: no permission to join a room", code::kPermissionDenied);
  return claims;
}

std::string CreateToken(const std::string& api_key, const std::string& api_secret, const std::string& identity,
                        const std::string& room, std::chrono::seconds ttl, const std::string& metadata) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", api_key}, {"sub", identity}, {"nbf", now}, {"exp", now + ttl.count()},
                           {"video", {{"roomJoin", true}, {"room", room}, {"canSubscribe", true}}}};
  // Left out when empty; VerifyToken reads a missing claim as an empty string.
  if (!metadata.empty()) claims["metadata"] = metadata;
  std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = base64url(claims.dump());
  return head + "." + body + "." + base64url(hmac(api_secret, head + "." + body));
}

}  // namespace tolvar::roomsim
