#include "platform/secret_bytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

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
  EXPECT_TRUE(after[0].released);
  EXPECT_TRUE(allZero(after[0]));
  EXPECT_FALSE(after[1].released);

  // A copy is a holder of its own, wiped on its own.
  {
    SecretBytes copy = taken;
    EXPECT_TRUE(copy == taken);
    EXPECT_NE(copy.data(), taken.data());
  }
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

// The flags the kernel shows for the mapping that holds an address ("" when none does).
std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(SecretBytes, ItsMemoryStaysOutOfCoreDumps) {
  const size_t alive = secretBlocksAlive();
  {
    SecretBytes key(std::string_view("0123456789abcdef"));
    const std::string flags = mappingFlags(key.data());
    ASSERT_FALSE(flags.empty()) << "no mapping holds the key";
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    EXPECT_EQ(secretBlocksAlive(), alive + 1);

    // An object keeping secrets among other fields, in the same memory.
    struct Keys {
      unsigned char key[32];
    };
    auto keys = std::allocate_shared<Keys>(SecretAllocator<Keys>());
    const std::string objectFlags = mappingFlags(keys.get());
    EXPECT_NE(objectFlags.find(" dd"), std::string::npos) << objectFlags;
  }
  EXPECT_EQ(secretBlocksAlive(), alive);
}

}  // namespace
}  // namespace platform
