#include "Utils/QZCryptUtils.h"

#include <cstring>

namespace {

std::string upToZero(const std::string& s) { return std::string(s.c_str(), std::strlen(s.c_str())); }

std::string base64(platform::ByteView bytes) { return platform::base64Encode(bytes); }

bool isValidUtf8(const std::string& s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> hmacBase64(platform::DigestAlgorithm alg, const std::string& key, const std::string& data) {
  std::string k = upToZero(key), d = upToZero(data);
  auto mac = platform::hmac(alg, platform::asBytes(k), platform::asBytes(d));
  if (!mac) return std::nullopt;
  return base64(*mac);
}

}  // namespace

std::optional<std::string> QZCryptUtils::hexStringWithData(platform::ByteView data) {
  if (data.empty()) return std::nullopt;
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string QZCryptUtils::base64encode(const std::string& text) { return base64(platform::asBytes(text)); }

std::optional<std::string> QZCryptUtils::base64decode(const std::string& text) {
  auto bytes = platform::base64Decode(text);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> QZCryptUtils::hmacSha1With(const std::string& key, const std::string& data) {
  return hmacBase64(platform::DigestAlgorithm::SHA1, key, data);
}

std::optional<std::string> QZCryptUtils::hmacSha256With(const std::string& key, const std::string& data) {
  return hmacBase64(platform::DigestAlgorithm::SHA256, key, data);
}

std::optional<std::string> QZCryptUtils::sha256With(const std::string&) { return std::nullopt; }

std::optional<platform::Bytes> QZCryptUtils::dataWithHexString(const std::string&) { return std::nullopt; }
