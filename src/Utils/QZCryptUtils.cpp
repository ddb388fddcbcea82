#include "Utils/QZCryptUtils.h"

#include <cstring>

#include "platform/text.h"

namespace {

std::string upToZero(const std::string& s) { return std::string(s.c_str(), std::strlen(s.c_str())); }

std::string base64(platform::ByteView bytes) { return platform::base64Encode(bytes); }

std::optional<std::string> hmacBase64(platform::DigestAlgorithm alg, const std::string& key, const std::string& data) {
  std::string k = upToZero(key), d = upToZero(data);
  auto mac = platform::hmac(alg, platform::asBytes(k), platform::asBytes(d));
  if (!mac) return std::nullopt;
  return base64(*mac);
}

}  // namespace

std::optional<std::string> QZCryptUtils::hexStringWithData(platform::ByteView data) {
  if (data.empty()) return std::nullopt;
  return platform::hexEncode(data);
}

std::string QZCryptUtils::base64encode(const std::string& text) { return base64(platform::asBytes(text)); }

std::optional<std::string> QZCryptUtils::base64decode(const std::string& text) {
  auto bytes = platform::base64Decode(text);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!platform::isValidUtf8(out)) return std::nullopt;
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
