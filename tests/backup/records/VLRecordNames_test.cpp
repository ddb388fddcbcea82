// What a record can hold: names the description gives back unchanged, file names with the
// suffix they are stored under, and one owner per record file.
#include <gtest/gtest.h>

#include "backup/records/VLRecordNames.h"

namespace {

TEST(VLRecordNames, ItemNamesPiecesAndFileNames) {
  struct Case {
    std::string name;
    bool item, piece, file, encryptedFile;
  };
  const std::string bad = "\xff\xfe";
  const std::vector<Case> cases = {
      {"com.example.notes", true, true, true, true},
      {"com.a&b", true, true, true, true},
      {"com.bad,comma", false, false, true, true},
      {"com.bad]bracket", false, true, true, true},
      {"com.bad\nbreak", false, false, true, true},
      {"com.bad\rbreak", false, false, true, true},
      {"headerinfo", false, true, true, true},
      {"overview", false, true, true, true},
      {"", false, false, false, false},
      {"..", true, false, false, false},
      {"a/b", true, false, false, false},
      {"a\\b", true, false, false, false},
      {std::string("a\0b", 3), true, false, false, false},
      {"name" + bad, false, false, false, false},
      {std::string(251, 'x'), true, true, true, true},
      {std::string(252, 'x'), true, true, true, false},
      {std::string(255, 'x'), true, true, true, false},
      {std::string(256, 'x'), true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " (" + std::to_string(c.name.size()) + ")");
    EXPECT_EQ(vlrecord::canHoldItemName(c.name), c.item);
    EXPECT_EQ(vlrecord::canHoldBundlePiece(c.name), c.piece);
    EXPECT_EQ(vlrecord::canHoldFileName(c.name), c.file);
    EXPECT_EQ(vlrecord::canHoldFileName(c.name, ".enc"), c.encryptedFile);
  }
}

// A name too long to take ".enc" gets a shorter one that can: its longest beginning that ends on
// a whole character, then "~<attempt>"; names that begin alike differ only by the attempt.
TEST(VLRecordNames, AShorterNameKeepsTheBeginningOfALongOne) {
  const std::string accented = [] {
    std::string s;
    while (s.size() < 254) s += "\xC3\xA9";  // 127 two-byte characters
    return s;
  }();
  struct Case {
    std::string name;
    unsigned attempt;
    std::optional<std::string> fit;
  };
  const std::vector<Case> cases = {
      {std::string(252, 'b'), 1, std::string(249, 'b') + "~1"},
      {std::string(255, 'e'), 1, std::string(249, 'e') + "~1"},
      {std::string(255, 'e'), 2, std::string(249, 'e') + "~2"},
      {std::string(255, 'e'), 10, std::string(248, 'e') + "~10"},
      {std::string(255, 'e'), 1000, std::string(246, 'e') + "~1000"},
      {std::string(248, 'x'), 1, std::string(248, 'x') + "~1"},  // short enough: whole, with its tag
      {accented, 1, accented.substr(0, 248) + "~1"},             // byte 249 would split a character
      {"a/b", 1, std::nullopt},
      {std::string(253, 'q'), 0, std::nullopt},
      {std::string("\xff") + std::string(252, 'q'), 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes, attempt " + std::to_string(c.attempt));
    const auto fit = vlrecord::fittingFileName(c.name, ".enc", c.attempt);
    EXPECT_EQ(fit, c.fit);
    if (fit) {
      EXPECT_TRUE(vlrecord::canHoldFileName(*fit, ".enc"));
    }
  }
}

TEST(VLRecordNames, EachRecordFileIsClaimedOnce) {
  vlrecord::FileClaims claims;
  EXPECT_TRUE(claims.claim("com.a&b.apk"));
  EXPECT_FALSE(claims.claim("com.a&b.apk"));
  EXPECT_TRUE(claims.claim("document/storage/Documents/a.pdf"));
  EXPECT_FALSE(claims.claim("document/storage/Documents/a.pdf"));
  EXPECT_TRUE(claims.claim("document/storage/Documents/A.pdf"));
}

}  // namespace
