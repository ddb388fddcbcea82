#pragma once
// Base64, HMAC and hexadecimal text helpers.

#include <optional>
#include <string>

#include "platform/crypto.h"

class QZCryptUtils {
 public:
  QZCryptUtils() = delete;

  // Lowercase hex text, two digits a byte; nothing for empty bytes.
  static std::optional<std::string> hexStringWithData(platform::ByteView data);

  // Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the text's bytes.
  static std::string base64encode(const std::string& text);
  // Decodes strict standard Base64 and returns the bytes as text; nothing when the input
  // is not Base64 or the bytes are not UTF-8.
  static std::optional<std::string> base64decode(const std::string& text);

  // HMAC-SHA-1 / HMAC-SHA-256 of data under key (each taken up to its first zero byte), as
  // standard Base64 text.
  static std::optional<std::string> hmacSha1With(const std::string& key, const std::string& data);
  static std::optional<std::string> hmacSha256With(const std::string& key, const std::string& data);

  // Kept for interface compatibility; both always return nothing. Use RQAES::hashDataWith
  // and RQAES::dataWithHexString.
  static std::optional<std::string> sha256With(const std::string& text);
  static std::optional<platform::Bytes> dataWithHexString(const std::string& text);
};
