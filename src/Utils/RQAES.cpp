#include "Utils/RQAES.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "Utils/QZCryptUtils.h"

namespace {

std::optional<platform::DigestAlgorithm> algorithmFor(uint64_t type) {
  switch (type) {
    case RQAESHashMD5: return platform::DigestAlgorithm::MD5;
    case RQAESHashSHA1: return platform::DigestAlgorithm::SHA1;
    case RQAESHashSHA224: return platform::DigestAlgorithm::SHA224;
    case RQAESHashSHA256: return platform::DigestAlgorithm::SHA256;
    case RQAESHashSHA384: return platform::DigestAlgorithm::SHA384;
    case RQAESHashSHA512: return platform::DigestAlgorithm::SHA512;
    default: return std::nullopt;  // MD2 and MD4 included
  }
}

std::optional<platform::Bytes> cbc(platform::CipherDirection dir, platform::ByteView data, platform::ByteView key,
                                   platform::ByteView iv) {
  std::array<uint8_t, platform::kAesBlockSize> ivBlock{};
  if (!iv.empty()) {
    if (iv.size() < ivBlock.size()) return std::nullopt;  // never read past a short IV
    std::memcpy(ivBlock.data(), iv.data(), ivBlock.size());
  }
  auto r = dir == platform::CipherDirection::Encrypt
               ? platform::aesEncrypt(platform::AesMode::CBC, key, ivBlock, data, platform::AesPadding::PKCS7)
               : platform::aesDecrypt(platform::AesMode::CBC, key, ivBlock, data, platform::AesPadding::PKCS7);
  return std::move(r).toOptional();
}

}  // namespace

std::optional<platform::Bytes> RQAES::hashDataWith(platform::ByteView data, uint64_t type) {
  auto alg = algorithmFor(type);
  if (data.empty() || !alg) return std::nullopt;
  return platform::digest(*alg, data).toOptional();
}

std::optional<std::string> RQAES::hexString(platform::ByteView data) { return QZCryptUtils::hexStringWithData(data); }

std::optional<platform::Bytes> RQAES::dataWithHexString(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  platform::Bytes out;
  out.reserve(text.size() / 2);
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    // Two hex digits, as nearly every pair is, are taken as they stand (a list of thousands of
    // IVs is read at each restore); any other pair is read as the C library's "%x" reads it
    // (so " a" is 0a and "a-" is 0a).
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<uint8_t>(high * 16 + low));
      continue;
    }
    char pair[3] = {text[i], text[i + 1], '\0'};
    unsigned int value = 0;
    if (std::sscanf(pair, "%x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return out;
}

std::string RQAES::getMD5WithString(const std::string& text) {
  std::string upToZero(text.c_str(), std::strlen(text.c_str()));
  auto d = platform::md5(platform::asBytes(upToZero));
  if (!d) return {};
  return QZCryptUtils::hexStringWithData(*d).value_or(std::string());
}

std::optional<platform::Bytes> RQAES::AES_CBC_EncryptWith(platform::ByteView data, platform::ByteView key,
                                                          platform::ByteView iv) {
  return cbc(platform::CipherDirection::Encrypt, data, key, iv);
}

std::optional<platform::Bytes> RQAES::AES_CBC_DecryptWith(platform::ByteView data, platform::ByteView key,
                                                          platform::ByteView iv) {
  return cbc(platform::CipherDirection::Decrypt, data, key, iv);
}

std::optional<platform::Bytes> RQAES::AES_ECB_EncryptWith(platform::ByteView data, platform::ByteView key) {
  return platform::aesEncrypt(platform::AesMode::ECB, key, {}, data, platform::AesPadding::PKCS7).toOptional();
}

std::optional<platform::Bytes> RQAES::AES_ECB_DecryptWith(platform::ByteView data, platform::ByteView key) {
  return platform::aesDecrypt(platform::AesMode::ECB, key, {}, data, platform::AesPadding::PKCS7).toOptional();
}
