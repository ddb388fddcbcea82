// What a record can hold: names the description gives back unchanged, file names with the
// suffix they are stored under, and one owner per record file.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "backup/records/VLRecordNames.h"
#include "common/file_size_limit.h"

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

std::string recordingPath(size_t i) { return "soundrecorder/storage/rec-" + std::to_string(i) + ".m4a"; }

// Far more claims than the smallest memory the claims may take: those set aside on the disk are
// still refused a second time.
TEST(VLRecordNames, ClaimsBeyondWhatMemoryHoldsAreStillClaimedOnce) {
  vlrecord::FileClaims claims(16u << 10);
  constexpr size_t kPaths = 5000;
  for (size_t i = 0; i < kPaths; ++i) ASSERT_TRUE(claims.claim(recordingPath(i))) << i;
  for (size_t i = 0; i < kPaths; i += 7) EXPECT_FALSE(claims.claim(recordingPath(i))) << i;
  EXPECT_TRUE(claims.claim(recordingPath(kPaths)));
}

// Threads claiming the same paths at once: each path has exactly one owner.
TEST(VLRecordNames, ClaimsFromSeveralThreadsGiveEachPathOneOwner) {
  vlrecord::FileClaims claims(16u << 10);
  constexpr size_t kPaths = 2000;
  constexpr size_t kThreads = 4;
  std::vector<std::atomic<int>> owners(kPaths);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread starts at another place, so the threads meet on every path.
      for (size_t n = 0; n < kPaths; ++n) {
        const size_t i = (n + t * kPaths / kThreads) % kPaths;
        if (claims.claim(recordingPath(i))) ++owners[i];
      }
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < kPaths; ++i) ASSERT_EQ(owners[i].load(), 1) << recordingPath(i);
}

// Claims whose table can no longer be written (the process may write no file past 4 KiB, so
// the claims cannot be set aside) fail, and so does every later claim, of a new path too: a
// claim that cannot be checked never gives a record file a second owner.
TEST(VLRecordNames, ClaimsThatCannotBeKeptRefuseEveryLaterClaim) {
  vlrecord::FileClaims claims(16u << 10);
  EXPECT_TRUE(claims.claim("first.apk"));
  testcommon::FileSizeLimit full(4096);
  ASSERT_TRUE(full.ok());
  size_t claimed = 0;
  for (size_t i = 0; i < 5000 && claims.claim(recordingPath(i)); ++i) ++claimed;
  full.lift();
  EXPECT_LT(claimed, 5000u) << "the claims never left memory";
  EXPECT_FALSE(claims.claim(recordingPath(claimed)));
  EXPECT_FALSE(claims.claim("never-claimed.apk"));
  EXPECT_FALSE(claims.claim("first.apk"));
}

}  // namespace
