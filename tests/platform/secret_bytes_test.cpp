/*
 * Checks the life of the memory behind secrets: a block is zeroed and released on destruction,
 * clearing or assignment, handed over whole on a move, absent for an empty holder, and kept out of
 * core dumps. The tests that look at single blocks open a SecretWatch before making a secret, so
 * its list starts with the test's own first block and can be indexed in order of creation. The
 * core dump test compares counts of living blocks instead.
 */
#include "platform/secret_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "common/core_dump.h"
#include "common/secret_watch.h"

namespace platform {
namespace {

using testcommon::SecretWatch;

bool allZero(const SecretWatch::Block& b) {
  for (size_t i = 0; i < b.n; ++i)
    if (b.p[i] != 0) return false;
  return true;
}

TEST(SecretBytes, WipesItsBytesWhenDestroyedOrCleared) {
  SecretWatch watch;
  {
    SecretBytes password(std::string_view("correct horse"));
    EXPECT_EQ(password.text(), "correct horse");
    ASSERT_EQ(watch.blocks().size(), 1u);
    EXPECT_TRUE(watch.held("correct horse"));
  }
  SecretBytes key(std::string_view("0123456789abcdef"));
  key.clear();
  EXPECT_TRUE(key.empty());
  const auto blocks = watch.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& b : blocks) {
    EXPECT_TRUE(b.released);
    EXPECT_TRUE(allZero(b));
  }
}

TEST(SecretBytes, AMoveLeavesNothingBehindAndAnAssignmentWipesWhatWasHeld) {
  SecretWatch watch;
  SecretBytes first(std::string_view("first secret"));
  SecretBytes second(std::string_view("second secret"));
  const auto before = watch.blocks();
  ASSERT_EQ(before.size(), 2u);

  // Moved: the block itself changes hands, no copy is made or left.
  SecretBytes taken(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(taken.text(), "first secret");
  EXPECT_EQ(watch.blocks().size(), 2u);

  // Assigned over: the bytes it held before are wiped and given back.
  taken = std::move(second);
  EXPECT_EQ(taken.text(), "second secret");
  EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
  const auto after = watch.blocks();
  ASSERT_EQ(after.size(), 2u);
  // Index 0 is the block made for first, which taken held until the assignment. Index 1 came from
  // second and now belongs to taken, so it must still be unreleased.
  EXPECT_TRUE(after[0].released);
  EXPECT_TRUE(allZero(after[0]));
  EXPECT_FALSE(after[1].released);

  // A copy is a holder of its own, wiped on its own.
  {
    SecretBytes copy = taken;
    EXPECT_TRUE(copy == taken);
    EXPECT_NE(copy.data(), taken.data());
  }
  // The copy's block was released at the end of its scope, which leaves the one in taken.
  EXPECT_EQ(watch.alive(), 1u);
  taken.clear();
  EXPECT_TRUE(watch.allReleasedWiped());
}

TEST(SecretBytes, EmptyHoldsNoBlock) {
  SecretWatch watch;
  SecretBytes none;
  SecretBytes alsoNone(std::string_view(""));
  SecretBytes moved(std::move(none));
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(SecretBytes() == alsoNone);
  EXPECT_TRUE(watch.blocks().empty());
}

TEST(SecretBytes, ItsMemoryStaysOutOfCoreDumps) {
  // Compared as a difference, since blocks from elsewhere in the process may be alive already.
  const size_t alive = secretBlocksAlive();
  {
    SecretBytes key(std::string_view("0123456789abcdef"));
    EXPECT_TRUE(testcommon::leftOutOfCoreDumps(key.data())) << testcommon::mappingFlags(key.data());
    EXPECT_EQ(secretBlocksAlive(), alive + 1);

    // An object keeping secrets among other fields, in the same memory.
    struct Keys {
      unsigned char key[32];
    };
    // allocate_shared puts the object and its reference counts in one allocation, so the pointer
    // checked lies inside memory from SecretAllocator.
    auto keys = std::allocate_shared<Keys>(SecretAllocator<Keys>());
    EXPECT_TRUE(testcommon::leftOutOfCoreDumps(keys.get())) << testcommon::mappingFlags(keys.get());
  }
  EXPECT_EQ(secretBlocksAlive(), alive);
}

}  // namespace
}  // namespace platform
