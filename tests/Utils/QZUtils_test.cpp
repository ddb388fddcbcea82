/*
 * Checks byte, random, JSON, date and hex helpers of QZUtils, then the hex, Base64 and HMAC
 * helpers of QZCryptUtils. The two classes report failure differently: QZUtils uses a non-zero
 * code, an error text or an untouched buffer, while QZCryptUtils returns an empty optional. The
 * tests are independent of each other, apart from the process-wide random source that one of them
 * replaces and then resets.
 */
#include "Utils/QZUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <regex>

#include "Utils/QZCryptUtils.h"
#include "platform/crypto.h"

namespace {

TEST(QZUtils, ConvertIntWritesTruncatingRemainders) {
  struct Case {
    int32_t value;
    std::array<uint8_t, 4> bytes;
  } cases[] = {
      {258, {0x02, 0x01, 0x00, 0x00}},
      {0, {0, 0, 0, 0}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
      // Negative values: remainders are negative, their low 8 bits are stored.
      {-1, {0xFF, 0x00, 0x00, 0x00}},
      {-258, {0xFE, 0xFF, 0x00, 0x00}},
  };
  // Bytes come out lowest first: 258 is 1 * 256 + 2, hence 02 01. Division truncates toward zero,
  // so -1 leaves remainder -1 (FF) and quotient 0, which makes the other bytes 00 rather than the
  // FF of two's complement. For -258 the remainder is -2 (FE) and the quotient -1 (FF).
  for (const auto& c : cases) {
    // The fifth byte is a guard: it must still hold 0xAA after the call.
    std::array<uint8_t, 5> out{0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    QZUtils::convertInt(c.value, out.data());
    EXPECT_EQ((std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.bytes) << c.value;
    EXPECT_EQ(out[4], 0xAA) << "writes exactly 4 bytes";
  }
}

TEST(QZUtils, RandBytesReportsSourceFailure) {
  uint8_t a[16] = {}, b[16] = {};
  EXPECT_EQ(QZUtils::randBytes(a, 16), 0);
  EXPECT_EQ(QZUtils::randBytes(b, 16), 0);
  // Two 16-byte draws could match only with a chance of 1 in 2^128, so equality means that the
  // buffers weren't filled with random data.
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(QZUtils::randBytes(a, 0), 0);
  EXPECT_NE(QZUtils::randBytes(a, -1), 0);

  // Zero means success, so a source that returns false has to surface as a non-zero result.
  platform::setRandomSourceForTesting([](uint8_t*, size_t) { return false; });
  EXPECT_NE(QZUtils::randBytes(a, 16), 0);
  // An empty function takes the failing source out again; otherwise later users of random bytes in
  // this process would fail too.
  platform::setRandomSourceForTesting({});
}

TEST(QZUtils, DictionaryToJsonString) {
  nlohmann::json dict = {{"name", "Ünïcode"}, {"count", 3}, {"list", {1, 2}}};
  std::string text = QZUtils::dictionaryToJsonString(dict);
  // Comparing parsed values rather than text keeps the check free of member order and spacing.
  EXPECT_EQ(nlohmann::json::parse(text), dict);
  EXPECT_NE(text.find("\n  \"count\""), std::string::npos) << "pretty-printed, one member per line:\n" << text;

  // Values JSON can't carry give the error text "<code>-<reason>".
  for (const nlohmann::json& bad : {nlohmann::json{{"v", std::nan("")}}, nlohmann::json{{"v", INFINITY}},
                                    nlohmann::json{{"v", std::string("\xff\xfe")}},
                                    nlohmann::json{{"nested", {{"v", nlohmann::json::binary({1, 2})}}}}}) {
    std::string err = QZUtils::dictionaryToJsonString(bad);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(err.rfind("3852-", 0), 0u) << err;
  }
}

TEST(QZUtils, JudgeAppIsExistInArray) {
  // "Notes" stands behind a plain string and an entry whose name is a number, so finding it shows
  // that the search passes over such entries instead of stopping or throwing.
  auto list = nlohmann::json::array({{{"app_name", "Camera"}}, "not a dictionary", {{"app_name", 5}},
                                     {{"app_name", "Notes"}, {"size", 1}}});
  EXPECT_TRUE(QZUtils::judgeAppIsExistInArray(list, "Notes"));
  EXPECT_TRUE(QZUtils::judgeAppIsExistInArray(list, "Camera"));
  EXPECT_FALSE(QZUtils::judgeAppIsExistInArray(list, "camera"));
  EXPECT_FALSE(QZUtils::judgeAppIsExistInArray(nlohmann::json::array(), "Notes"));
}

TEST(QZUtils, GetCurrentDateFormat) {
  // The value depends on the clock, so just the shape is checked.
  EXPECT_TRUE(std::regex_match(QZUtils::getCurrentDate(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(QZUtils, HexStringFitsOutputSize) {
  const uint8_t in[] = {0xAB, 0x0C, 0xEF};
  struct Case {
    // The size counts the terminator, and a byte is written as a whole pair or not at all. Three
    // bytes need 7; with 6 there is room for five digits, so two pairs fit and the result is
    // "AB0C".
    int outSize;
    std::string expected;
  } cases[] = {{7, "AB0CEF"}, {6, "AB0C"}, {3, "AB"}, {2, ""}, {100, "AB0CEF"}};
  for (const auto& c : cases) {
    char out[100];
    // With no zero byte in the buffer beforehand, the terminator must come from hexString itself.
    std::memset(out, 'x', sizeof out);
    QZUtils::hexString(in, 3, out, c.outSize);
    EXPECT_EQ(std::string(out), c.expected) << c.outSize;
  }
  // A size of 1 or an empty input leaves the buffer as it was, unlike size 2 above, which yields
  // an empty string.
  char untouched[4] = {'x', 'x', 'x', '\0'};
  QZUtils::hexString(in, 3, untouched, 1);
  QZUtils::hexString(in, 0, untouched, 4);
  EXPECT_STREQ(untouched, "xxx");
}

TEST(QZUtils, ArrayToString) {
  // A line break goes before each element, not between them, so the text starts with one. Strings
  // appear without quotes.
  EXPECT_EQ(QZUtils::arrayToString(nlohmann::json::array({"a", 2})), "\na\n2");
  EXPECT_EQ(QZUtils::arrayToString(nlohmann::json::array()), "");
}

TEST(QZCryptUtils, HexAndBase64) {
  EXPECT_EQ(QZCryptUtils::hexStringWithData(platform::Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_FALSE(QZCryptUtils::hexStringWithData(platform::Bytes{}));

  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"fo", "Zm8="}, {"foobar", "Zm9vYmFy"}, {"Grüße", "R3LDvMOfZQ=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(QZCryptUtils::base64encode(c.plain), c.encoded);
    EXPECT_EQ(QZCryptUtils::base64decode(c.encoded), c.plain);
  }
  // Decoding is strict: missing, misplaced or surplus padding, spaces and a trailing line break
  // are refused.
  for (const char* bad : {"QQ", "Q Q==", "QQ=A", "Q===", "QQ==\n", "/w=="}) {
    EXPECT_FALSE(QZCryptUtils::base64decode(bad)) << bad;  // "/w==" is the byte FF: not UTF-8
  }
}

TEST(QZCryptUtils, HmacAsBase64) {
  const std::string msg = "The quick brown fox jumps over the lazy dog";
  // The raw digest is encoded, not its hex text: 32 bytes make 44 characters, and the 20 bytes of
  // SHA-1 make 28.
  EXPECT_EQ(QZCryptUtils::hmacSha256With("key", msg), "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
  EXPECT_EQ(QZCryptUtils::hmacSha1With("key", msg), "3nybhbi3iqa8ino29wqQcBydtNk=");
  // Key and data count up to their first zero byte.
  EXPECT_EQ(QZCryptUtils::hmacSha256With(std::string("key\0ignored", 11), msg + std::string("\0tail", 5)),
            QZCryptUtils::hmacSha256With("key", msg));
  EXPECT_EQ(QZCryptUtils::hmacSha256With("", ""), "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0=");
}

TEST(QZCryptUtils, PlaceholdersReturnNothing) {
  EXPECT_FALSE(QZCryptUtils::sha256With("abc"));
  EXPECT_FALSE(QZCryptUtils::dataWithHexString("0a"));
}

}  // namespace
