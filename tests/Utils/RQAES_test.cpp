/*
 * Checks the digests, hex conversion and AES modes of RQAES against known results, and the
 * forgiving Base64 decoder of AgreementDecode. Bytes go in and optionals come out, so tests assert
 * that a result exists before they dereference it. An empty optional and a present but empty byte
 * vector mean different things here, and several rows depend on that difference.
 */
#include "Utils/RQAES.h"

#include <gtest/gtest.h>

#include "Utils/AgreementDecode.h"

namespace {

using platform::Bytes;

// Dereferences without a check, so it may be given only well-formed hex; bad text would mean
// reading an empty optional.
Bytes hex(std::string_view h) { return *RQAES::dataWithHexString(h); }
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RQAES, HashDataWithTypes) {
  struct Case {
    uint64_t type;
    std::string expected;
  } cases[] = {
      {RQAESHashMD5, "900150983cd24fb0d6963f7d28e17f72"},
      {RQAESHashSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {RQAESHashSHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {RQAESHashSHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {RQAESHashSHA384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {RQAESHashSHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    // The digest length follows from the type: MD5 gives 16 bytes, shown as 32 hex digits, and
    // SHA-512 gives 64, shown as 128.
    auto d = RQAES::hashDataWith(str("abc"), c.type);
    ASSERT_TRUE(d) << c.type;
    EXPECT_EQ(RQAES::hexString(*d), c.expected);
  }
  // A type number without a digest behind it must give an empty result rather than some default
  // hash.
  for (uint64_t type : {uint64_t{999}, uint64_t{1008}, uint64_t{1000}, uint64_t{1001}})
    EXPECT_FALSE(RQAES::hashDataWith(str("abc"), type)) << type;
  EXPECT_FALSE(RQAES::hashDataWith(Bytes{}, RQAESHashSHA256)) << "empty bytes give nothing";
}

TEST(RQAES, HexTextBothWays) {
  EXPECT_EQ(RQAES::hexString(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_FALSE(RQAES::hexString(Bytes{}));

  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"0a1B", Bytes{0x0A, 0x1B}},
      {"", Bytes{}},
      {"abc", std::nullopt},   // odd length
      {"zz", std::nullopt},    // no number in the pair
      {"0azz", std::nullopt},  // a later bad pair spoils the whole
      {"a-", Bytes{0x0A}},     // "%x" stops at the first non-digit
      {" a", Bytes{0x0A}},     // and passes over leading space
      {"fF9c", Bytes{0xFF, 0x9C}},
  };
  // Whole optionals are compared, so "" must give present but empty bytes, while "abc" must give
  // no value.
  for (const auto& c : cases) EXPECT_EQ(RQAES::dataWithHexString(c.text), c.bytes) << c.text;
}

TEST(RQAES, Md5OfText) {
  EXPECT_EQ(RQAES::getMD5WithString(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(RQAES::getMD5WithString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The text is hashed up to its first zero byte: these seven bytes give the digest of "abc". The
  // explicit length is what gets the zero byte into the string.
  EXPECT_EQ(RQAES::getMD5WithString(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(RQAES, AesWithPkcs7) {
  Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");

  // One block encrypts to the known block followed by a full padding block.
  auto cbc = RQAES::AES_CBC_EncryptWith(block, key, iv);
  ASSERT_TRUE(cbc);
  // PKCS#7 adds at least one byte, so a message of exactly 16 bytes grows by a whole block to 32.
  ASSERT_EQ(cbc->size(), 32u);
  EXPECT_EQ(RQAES::hexString(Bytes(cbc->begin(), cbc->begin() + 16)), "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(RQAES::AES_CBC_DecryptWith(*cbc, key, iv), block);

  // ECB takes no IV, so the same block and key give a first block different from the CBC one.
  auto ecb = RQAES::AES_ECB_EncryptWith(block, key);
  ASSERT_TRUE(ecb);
  EXPECT_EQ(RQAES::hexString(Bytes(ecb->begin(), ecb->begin() + 16)), "3ad77bb40d7a3660a89ecaf32466ef97");
  EXPECT_EQ(RQAES::AES_ECB_DecryptWith(*ecb, key), block);

  // Only the first 16 bytes of a longer IV count; an empty IV is all zeros.
  Bytes longIv = iv;
  longIv.push_back(0x99);
  EXPECT_EQ(RQAES::AES_CBC_EncryptWith(block, key, longIv), cbc);
  EXPECT_EQ(RQAES::AES_CBC_EncryptWith(block, key, Bytes{}), RQAES::AES_CBC_EncryptWith(block, key, Bytes(16, 0)));

  // AES-256 and an empty message round-trip.
  Bytes key256(32, 7);
  auto empty = RQAES::AES_CBC_EncryptWith(Bytes{}, key256, iv);
  ASSERT_TRUE(empty);
  // An empty message still gets a full block of padding, and decrypting it must return empty
  // bytes, not a missing value.
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(RQAES::AES_CBC_DecryptWith(*empty, key256, iv), Bytes{});

  // AES takes keys of 16, 24 or 32 bytes; other lengths are refused rather than padded or cut.
  EXPECT_FALSE(RQAES::AES_CBC_EncryptWith(block, Bytes(20, 1), iv)) << "key of 20 bytes";
  EXPECT_FALSE(RQAES::AES_CBC_EncryptWith(block, key, Bytes(8, 1))) << "IV shorter than a block";
  EXPECT_FALSE(RQAES::AES_CBC_DecryptWith(Bytes(31, 1), key, iv)) << "not whole blocks";
  // A wrong key is noticed only through the padding, and a random last block can pass that check
  // by chance. Fixed inputs make this outcome repeatable.
  EXPECT_FALSE(RQAES::AES_ECB_DecryptWith(*RQAES::AES_ECB_EncryptWith(block, key), Bytes(16, 9)))
      << "wrong key: padding check fails";
}

// Line breaks inside or after the text are skipped, where QZCryptUtils::base64decode refuses
// "QQ==" with a line break behind it.
TEST(AgreementDecode, LenientBase64) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"QQ==", Bytes{0x41}},
      {"Zm9v\nYmFy", str("foobar")},
      {"Zm9v\r\nYmFy\r\n", str("foobar")},
      {"R3LDvMOfZQ==", str("Grüße")},
      {"", std::nullopt},
      {"=", Bytes{}},  // a length is due but nothing decodes
  };
  for (const auto& c : cases) EXPECT_EQ(AgreementDecode::decode(c.text), c.bytes) << c.text;
}

}  // namespace
