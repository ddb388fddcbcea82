#pragma once
// The verify-code proof that the computer sends in ConnectAuthRequest, and its check on the
// phone side. The proof never contains the code itself.
//
//   salt   = 32 lower-case hex characters from the secure random source + constant (36 chars)
//   dk     = PBKDF2-HMAC-SHA1(code, bytesStr(salt), 10000 rounds, 32 bytes)
//   result = lowerhex(HMAC-SHA256(key = lowerhex(dk), msg = constant))

#include <cstdint>
#include <string>
#include <vector>

namespace verifycode {

// One byte per pair of characters ('0'-'9' -> c-48, 'A'-'F' -> c-55, anything else c-87);
// a last odd character is ignored.
std::vector<uint8_t> bytesStr(const std::string& text);

// 36-character salt, or "" when the random source fails.
std::string makeSalt(const std::string& constant4);

// 64 lower-case hex characters, or "" on a library failure.
std::string computeProof(const std::string& code, const std::string& salt, const std::string& constant4);

// Phone side: does (salt, result) prove knowledge of code? The salt must end in the constant.
bool checkProof(const std::string& code, const std::string& salt, const std::string& result,
                const std::string& constant4);

}  // namespace verifycode
