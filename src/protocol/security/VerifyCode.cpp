/*
 * Makes and checks a salted proof of a code: both ends run computeProof over the same salt and
 * constant, and checkProof compares the outcomes.
 */
#include "protocol/security/VerifyCode.h"

#include <openssl/evp.h>

#include "protocol/security/SecPrimitives.h"

namespace verifycode {

std::vector<uint8_t> bytesStr(const std::string& text) {
  auto ten = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - 48;
    if (c >= 'A' && c <= 'F') return c - 55;
    // Characters outside hex land here too: "zz" gives 16 * 35 + 35 = 595, which the mask below
    // keeps as 83, where secprim::hex_to_bytes would give 0.
    return c - 87;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int v = 16 * ten(static_cast<unsigned char>(text[i])) + ten(static_cast<unsigned char>(text[i + 1]));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return out;
}

std::string makeSalt(const std::string& constant4) {
  uint8_t raw[16];
  if (!secprim::rand_bytes(raw, 16)) return "";
  return secprim::toLowerHex(raw, 16) + constant4;
}

std::string computeProof(const std::string& code, const std::string& salt, const std::string& constant4) {
  const std::vector<uint8_t> saltBytes = bytesStr(salt);
  uint8_t dk[32];
  if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), saltBytes.data(),
                        static_cast<int>(saltBytes.size()), 10000, EVP_sha1(), sizeof dk, dk) != 1)
    return "";
  const std::string dkHex = secprim::toLowerHex(dk, sizeof dk);
  // The key is the 64 hex characters as text, not the 32 raw bytes.
  const auto mac = secprim::hmacSha256(dkHex, reinterpret_cast<const uint8_t*>(constant4.data()), constant4.size());
  if (mac.size() != 32) return "";
  return secprim::toLowerHex(mac.data(), mac.size());
}

bool checkProof(const std::string& code, const std::string& salt, const std::string& result,
                const std::string& constant4) {
  // Sizes are tested first because compare throws on a salt shorter than 32; a constant4 not four
  // characters long never matches.
  if (salt.size() != 36 || result.size() != 64 || salt.compare(32, 4, constant4) != 0) return false;
  const std::string expected = computeProof(code, salt, constant4);
  // computeProof returns "" on failure, so the size test keeps the comparison from reading past
  // it.
  return expected.size() == 64 && secprim::constantTimeEqual(expected.data(), result.data(), 64);
}

}  // namespace verifycode
