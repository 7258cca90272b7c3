// Hashes, MACs, encodings and date forms the storage request signers need (OpenSSL underneath).
// Every MAC returns raw bytes so signing-key chains feed each step the previous raw output; only
// the final value is hex or Base64 encoded by the caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "types/errors.h"

namespace tolvar::uploader {

std::string Sha256(std::string_view data);  // raw 32 bytes
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view msg);
std::string HmacSha1(std::string_view key, std::string_view msg);
std::string HexLower(std::string_view raw);
std::string Base64(std::string_view raw);
std::string Base64Url(std::string_view raw);  // no padding
Result<std::string> Base64Decode(std::string_view text);
// RSASSA-PKCS1-v1_5 with SHA-256 over msg, key given as PEM (PKCS#8 or PKCS#1).
Result<std::string> SignRS256(std::string_view pem_private_key, std::string_view msg);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (and '/' when keep_slash), upper-case hex.
std::string UriEncode(std::string_view s, bool keep_slash);
std::string UriDecode(std::string_view s);

// ASCII lower case, for header and query names.
std::string AsciiLower(std::string s);
// Trims a header value and folds each inner run of blanks (space, tab, CR, LF) into one space, as the
// canonical header forms of the signers require.
std::string CanonicalHeaderValue(std::string_view v);

using SystemTime = std::chrono::system_clock::time_point;
std::string AmzDate(SystemTime t);     // 20240428T051943Z
std::string Rfc1123Date(SystemTime t);  // Sun, 11 Oct 2009 21:49:13 GMT

}  // namespace tolvar::uploader
