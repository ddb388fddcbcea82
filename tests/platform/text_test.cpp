#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(TextUtf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},                    // 2-byte
      {"\xE4\xB8\xAD\xE6\x96\x87", true},        // 3-byte
      {"\xF0\x9F\x93\xB1", true},                // 4-byte
      {"\xF4\x8F\xBF\xBF", true},                // U+10FFFF
      {"\xC3", false},                           // cut off
      {"\xE4\xB8", false},                       // cut off
      {"\x80", false},                           // lone continuation byte
      {"\xC0\xAF", false},                       // overlong
      {"\xE0\x80\xAF", false},                   // overlong
      {"\xF0\x80\x80\xAF", false},               // overlong
      {"\xED\xA0\x80", false},                   // surrogate
      {"\xF4\x90\x80\x80", false},               // beyond U+10FFFF
      {"\xFF", false},
      {"ok\xC3(", false},                        // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(TextUtf8, SequenceLengthAtEachPosition) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x93\xB1\xFF";
  EXPECT_EQ(utf8SequenceLength(text, 0), 1u);
  EXPECT_EQ(utf8SequenceLength(text, 1), 2u);
  EXPECT_EQ(utf8SequenceLength(text, 2), 0u);  // inside a sequence
  EXPECT_EQ(utf8SequenceLength(text, 3), 3u);
  EXPECT_EQ(utf8SequenceLength(text, 6), 4u);
  EXPECT_EQ(utf8SequenceLength(text, 10), 0u);
  EXPECT_EQ(utf8SequenceLength(std::string("\xE4\xB8"), 0), 0u);  // runs past the end
}

TEST(TextSplit, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitString("a,b,c", ","), (V{"a", "b", "c"}));
  EXPECT_EQ(splitString("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(splitString("", ","), (V{""}));
  EXPECT_EQ(splitString("x&&y&z", "&&"), (V{"x", "y&z"}));
  EXPECT_EQ(splitString("abc", ""), (V{"abc"}));
}

TEST(TextTime, FormatsLocalTime) {
  const time_t t = 86400 * 400;  // February 1971 in every time zone
  struct tm tm {};
  ASSERT_TRUE(localtime_r(&t, &tm));
  char expected[64];
  strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(formatLocalTime(t, "%Y-%m-%d %H:%M:%S"), expected);
  EXPECT_EQ(formatLocalTime(t, "%Y"), "1971");
}

// Every size text spells its units the same way ("bytes", "KB", "MB", ...); the file sizes
// count 1024 to the unit, the transfer amounts 1000.
TEST(TextByteSize, OneSpellingInBothBases) {
  const std::pair<int64_t, const char*> binary[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {38, "38 bytes"},
      {1023, "1023 bytes"},
      {-5, "-5 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the printed number rounds up; the unit stays
      {1048576, "1.0 MB"},
      {3LL << 30, "3.0 GB"},
      {1LL << 40, "1.0 TB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [bytes, text] : binary) EXPECT_EQ(byteSizeText(bytes), text) << bytes;

  const std::pair<uint64_t, const char*> decimal[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {333333, "333 KB"},
      {1000000, "1 MB"},
      {10485760, "10.5 MB"},
      {2250000000, "2.25 GB"},
      {4000000000, "4 GB"},
      {2500000000000, "2500 GB"},
  };
  for (const auto& [bytes, text] : decimal) EXPECT_EQ(decimalByteSizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace platform
