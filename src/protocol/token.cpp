// Signed with OpenSSL's one-shot HMAC; the claims are built with nlohmann::json, whose dump never
// throws for the string and number members used here.
#include "protocol/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tolvar::protocol {

std::string Base64UrlEncode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out that NUL. A 32-byte MAC has one '=' at the end, so 43
  // characters remain after the padding is stripped.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> BuildTolvarToken(std::string_view tolvar_id, std::string_view api_key,
                                     std::string_view api_secret, std::string_view room_name) {
  return BuildTolvarToken(tolvar_id, api_key, api_secret, room_name, std::chrono::system_clock::now());
}

Result<std::string> BuildTolvarToken(std::string_view tolvar_id, std::string_view api_key,
                                     std::string_view api_secret, std::string_view room_name,
                                     std::chrono::system_clock::time_point now) {
  // HMAC also works with a zero-length key, so without this test an empty secret would still yield
  // a token.
  if (api_key.empty() || api_secret.empty()) return Error("missing API key or secret key");

  // The cast drops the fraction of a second, and "exp" is this value plus 86400.
  const int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const nlohmann::json claims = {
      {"iss", std::string(api_key)},
      {"sub", std::string(tolvar_id)},
      {"nbf", issued},
      {"exp", issued + std::chrono::duration_cast<std::chrono::seconds>(kTolvarTokenValidity).count()},
      {"kind", "tolvar"},
      {"video",
       {{"roomJoin", true},
        {"room", std::string(room_name)},
        {"canSubscribe", true},
        {"canPublish", false},
        {"canPublishData", false},
        {"hidden", true},
        {"recorder", true}}},
  };
  // Invalid UTF-8 in an argument is replaced rather than thrown on.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  // The signature covers this exact text, dot included, so the same string is signed and then
  // extended instead of being serialised again.
  std::string signing_input =
      Base64UrlEncode(header.dump(-1, ' ', false, kReplace)) + "." + Base64UrlEncode(claims.dump(-1, ' ', false, kReplace));

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), api_secret.data(), static_cast<int>(api_secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len) == nullptr) {
    return Error("could not sign access token", code::kInternal);
  }
  signing_input += ".";
  // The MAC is raw binary and may hold zero bytes, hence the explicit length.
  signing_input += Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
  return signing_input;
}

}  // namespace tolvar::protocol
