// The job's room access token: signature checked independently with OpenSSL, claims decoded.
#include "protocol/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tolvar::protocol {
namespace {

// Takes a built token apart to check it without using the code that made it: the text is split at
// its dots, each part is decoded from URL-safe base64, the HMAC is computed again with OpenSSL,
// and header and claims are read as JSON. This decoder maps the URL alphabet back to the standard
// one and restores the padding before calling OpenSSL. The remaining tests cover the refusal of
// empty credentials and the encoder's exact output.
std::string base64UrlDecode(std::string in) {
  for (char& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer modulo turns 4 into 0 for input that is already whole. "Zg" has 2 characters, so 2
  // are added and "Zg==" is decoded.
  const size_t padding = (4 - in.size() % 4) % 4;
  in.append(padding, '=');
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as zero bytes: "Zg==" yields 3, and removing the 2 padded ones
  // leaves "f".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Empty parts are kept, and text without a dot comes back as one part, so the caller's check for 3
// parts catches a malformed token.
std::vector<std::string> splitParts(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

TEST(BuildTolvarToken, SignedClaimsForAHiddenRecorder) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto token = BuildTolvarToken("TV_abc", "APIkey", "the-secret", "room-1", now);
  ASSERT_TRUE(token.ok()) << token.error().text();
  const auto parts = splitParts(*token);
  ASSERT_EQ(parts.size(), 3u);

  // The signature covers the two encoded parts as they stand in the token, dot included, not the
  // decoded JSON.
  const std::string signing_input = parts[0] + "." + parts[1];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const std::string secret = "the-secret";
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
  EXPECT_EQ(base64UrlDecode(parts[2]), std::string(reinterpret_cast<const char*>(mac), mac_len));
  // The decoder above would also accept the standard alphabet, so the URL-safe form needs its own
  // check.
  EXPECT_EQ(parts[2].find_first_of("+/="), std::string::npos);

  const auto header = nlohmann::json::parse(base64UrlDecode(parts[0]));
  EXPECT_EQ(header["typ"], "JWT");
  EXPECT_EQ(header["alg"], "HS256");
  const auto claims = nlohmann::json::parse(base64UrlDecode(parts[1]));
  EXPECT_EQ(claims["iss"], "APIkey");
  EXPECT_EQ(claims["sub"], "TV_abc");
  EXPECT_EQ(claims["nbf"], 1'700'000'000);
  // One day after the fixed clock value: 1700086400.
  EXPECT_EQ(claims["exp"], 1'700'000'000 + 24 * 3600);
  EXPECT_EQ(claims["kind"], "tolvar");
  const nlohmann::json video = {{"roomJoin", true},      {"room", "room-1"}, {"canSubscribe", true},
                                {"canPublish", false},   {"canPublishData", false},
                                {"hidden", true},        {"recorder", true}};
  // Comparing whole objects makes an extra grant fail as well as a missing or changed one.
  EXPECT_EQ(claims["video"], video);
}

TEST(BuildTolvarToken, NeedsKeyAndSecret) {
  // One value is empty in each pair, so either one alone must be enough for the refusal.
  for (auto [key, secret] : {std::pair{"", "s"}, std::pair{"k", ""}}) {
    auto token = BuildTolvarToken("TV_abc", key, secret, "room");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().text(), "missing API key or secret key");
  }
}

TEST(Base64UrlEncode, UnpaddedUrlAlphabet) {
  EXPECT_EQ(Base64UrlEncode(""), "");
  EXPECT_EQ(Base64UrlEncode("f"), "Zg");
  EXPECT_EQ(Base64UrlEncode("fo"), "Zm8");
  EXPECT_EQ(Base64UrlEncode("foo"), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and 60, which gives '-', '_' and '8'. This
  // reaches both characters that differ from the standard alphabet.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace tolvar::protocol
