#pragma once
// Small cryptographic and text routines beneath the session security: hex conversion,
// little-endian packing, secure random bytes, AES-CBC/CFB128 and HMAC. All AES and HMAC
// work goes through OpenSSL libcrypto. Every routine is usable by both ends of the link.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace secprim {

// Writes two upper-case hex digits per byte, for whole bytes only while 2*i+2 <= capacity,
// then a zero byte right after the last digit: the buffer holds capacity + 1 bytes. Nothing
// happens when count <= 0 or capacity <= 1.
void bytes_to_hex(const uint8_t* bytes, int count, char* out, int capacity);

// Each pair of digits becomes one byte, high digit first; 0-9, A-F, a-f count as their
// values and any other character counts as 0. A zero byte follows the last byte when the
// buffer has room for it: nothing is written past `capacity` bytes. Nothing happens when
// capacity < digits/2 or digits <= 1.
void hex_to_bytes(const char* hex, int digits, uint8_t* out, int capacity);

// Four bytes, least significant first.
void int32_to_le_bytes(uint8_t* out, int32_t value);

// Fills out from the system's secure random source. Returns 1, or 0 after logging on failure.
int rand_bytes(uint8_t* out, int count);
// Tests only: replaces the random source (an empty function restores the system's).
void setRandomSourceForTesting(std::function<bool(uint8_t* out, int count)> source);

// AES-CBC with PKCS#7 padding on encryption (always pads: a multiple of 16 gains a whole block).
// Decryption removes nothing. keyLen 16 or 32 selects AES-128 / AES-256. The IV is advanced in
// place (it holds the last ciphertext block afterwards). out must hold len + 16 bytes; out may
// be in itself (encryption in place), otherwise the two must not overlap.
// Returns 0, or -1 on a library failure. outLen gets the number of bytes written.
int aes_cbc_pkcs7(const uint8_t* in, int len, uint8_t* out, int* outLen, const uint8_t* key, uint8_t* iv,
                  int keyLen, bool encrypt);

// AES-CFB128 over len bytes, no padding, block position starting at 0; the IV is advanced in place.
int aes_cfb128(const uint8_t* in, int len, uint8_t* out, int* outLen, const uint8_t* key, uint8_t* iv, int keyLen,
               bool encrypt);

// HMAC-SHA256 (32 bytes) into out; a zero byte follows when capacity exceeds 32. Returns the MAC
// length, or 0 on failure (capacity below 32 included).
int hmac_sha256(const uint8_t* data, size_t len, const uint8_t* key, size_t keyLen, uint8_t* out, int capacity);
int hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t keyLen, uint8_t* out, int capacity);

// Convenience forms.
std::string toUpperHex(const uint8_t* bytes, size_t count);
std::string toLowerHex(const uint8_t* bytes, size_t count);
std::vector<uint8_t> hmacSha256(std::string_view key, const uint8_t* data, size_t len);
// Constant-time comparison of two equally long byte ranges.
bool constantTimeEqual(const void* a, const void* b, size_t len);

}  // namespace secprim
