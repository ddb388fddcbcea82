#pragma once
// Digest, hexadecimal and AES operations on byte buffers. Each takes the buffer it works on
// as its first argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"

// Digest types of RQAES::hashDataWith.
enum RQAESHashType : uint64_t {
  RQAESHashMD2 = 1000,
  RQAESHashMD4 = 1001,
  RQAESHashMD5 = 1002,
  RQAESHashSHA1 = 1003,
  RQAESHashSHA224 = 1004,
  RQAESHashSHA256 = 1005,
  RQAESHashSHA384 = 1006,
  RQAESHashSHA512 = 1007,
};

class RQAES {
 public:
  RQAES() = delete;

  // Digest of the bytes by type (see RQAESHashType); nothing for empty bytes, an unknown
  // type, or MD2/MD4 (which the crypto library no longer offers).
  static std::optional<platform::Bytes> hashDataWith(platform::ByteView data, uint64_t type);

  // Lowercase hex text, two digits a byte; nothing for empty bytes.
  static std::optional<std::string> hexString(platform::ByteView data);

  // The bytes a hex text spells (either case). An empty (or absent) text gives empty bytes;
  // odd length or a pair that is not hex gives nothing.
  static std::optional<platform::Bytes> dataWithHexString(std::string_view text);

  // MD5 of the text (up to its first zero byte) as 32 lowercase hex digits.
  static std::string getMD5WithString(const std::string& text);

  // AES-128/192/256 (by key length 16/24/32) with PKCS#7 padding, CBC with the first 16
  // bytes of the IV (an empty IV means all zeros), or ECB. Nothing when the key or IV is
  // unusable or, when decrypting, the data or its padding is malformed.
  static std::optional<platform::Bytes> AES_CBC_EncryptWith(platform::ByteView data, platform::ByteView key,
                                                            platform::ByteView iv);
  static std::optional<platform::Bytes> AES_CBC_DecryptWith(platform::ByteView data, platform::ByteView key,
                                                            platform::ByteView iv);
  static std::optional<platform::Bytes> AES_ECB_EncryptWith(platform::ByteView data, platform::ByteView key);
  static std::optional<platform::Bytes> AES_ECB_DecryptWith(platform::ByteView data, platform::ByteView key);
};
