/*
 * Tests a cache that keeps data in memory up to a total cost, dropping the least recently used
 * entries first, and that has separate calls for files on disk. The tests share one manager, so
 * the fixture empties it before and after each test and points the standard folders at a temporary
 * root. The cost of an entry is its size in bytes, which lets the tests work out exactly what must
 * remain.
 */
#include "Utils/VLCacheManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/standard_folders.h"
#include "platform/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class VLCacheManagerTest : public ::testing::Test {
 protected:
  // The root is moved before the cache is cleared, because clearing also deletes the cache folder
  // on disk and must find the temporary one.
  void SetUp() override {
    root_ = tavik_test::testTempPath("tavik-cache");
    fs::remove_all(root_);
    platform::setStandardFoldersRoot(root_.string());
    VLCacheManager::clearDataCache();
  }
  // Clears while the temporary root is still set, for the same reason as in SetUp, and only then
  // puts the default root back.
  void TearDown() override {
    VLCacheManager::clearDataCache();
    platform::setStandardFoldersRoot("");
    fs::remove_all(root_);
  }
  fs::path root_;
};

constexpr size_t kMiB = 1024 * 1024;

TEST_F(VLCacheManagerTest, SixtyMiBOfThumbnailsKeepAtMostFiftyInMemory) {
  EXPECT_EQ(VLCacheManager::sharedManager().totalCostLimit(), 52428800u);
  // Each block is filled with its own index, so a hit can be matched to its key and not just
  // counted.
  for (int i = 0; i < 60; ++i) VLCacheManager::memoryCacheWithData(VLCacheManager::Data(kMiB, uint8_t(i)), "/thumb/" + std::to_string(i));
  EXPECT_LE(VLCacheManager::sharedManager().totalCost(), VLCacheManager::kTotalCostLimit);
  int present = 0;
  for (int i = 0; i < 60; ++i) {
    auto d = VLCacheManager::dataFromMemoryCacheByKey("/thumb/" + std::to_string(i));
    if (!d) continue;
    ++present;
    EXPECT_EQ(d->size(), kMiB);
    EXPECT_EQ((*d)[0], uint8_t(i));
  }
  // The limit of 52428800 bytes is exactly 50 blocks of 1 MiB, so of the 60 stored the first ten
  // must have gone.
  EXPECT_EQ(present, 50);
  // The oldest went first; the newest are there.
  EXPECT_FALSE(VLCacheManager::isExistCacheByRemotePath("/thumb/0"));
  EXPECT_TRUE(VLCacheManager::isExistCacheByRemotePath("/thumb/59"));
}

TEST_F(VLCacheManagerTest, RecentlyReadEntriesSurviveEviction) {
  auto& cache = VLCacheManager::sharedManager();
  // Fifty blocks reach the limit without passing it, so nothing is dropped yet.
  for (int i = 0; i < 50; ++i) VLCacheManager::memoryCacheWithData(VLCacheManager::Data(kMiB), std::to_string(i));
  // Reading makes "0" the most recently used, which leaves "1" as the one to go when the next
  // block arrives.
  ASSERT_TRUE(VLCacheManager::dataFromMemoryCacheByKey("0"));  // touch the oldest
  VLCacheManager::memoryCacheWithData(VLCacheManager::Data(kMiB), "new");
  EXPECT_TRUE(VLCacheManager::isExistCacheByRemotePath("0"));
  EXPECT_FALSE(VLCacheManager::isExistCacheByRemotePath("1"));
  EXPECT_EQ(cache.totalCost(), 50 * kMiB);

  // Replacing an entry replaces its cost; an entry larger than the limit is not kept.
  VLCacheManager::memoryCacheWithData(VLCacheManager::Data(10), "new");
  // The 1 MiB of "new" is taken off before its 10 bytes are added, leaving 49 other blocks plus
  // 10.
  EXPECT_EQ(cache.totalCost(), 49 * kMiB + 10);
  VLCacheManager::memoryCacheWithData(VLCacheManager::Data(51 * kMiB), "huge");
  EXPECT_FALSE(VLCacheManager::isExistCacheByRemotePath("huge"));
  VLCacheManager::removeCacheByRemotePath("new");
  EXPECT_FALSE(VLCacheManager::isExistCacheByRemotePath("new"));
}

TEST_F(VLCacheManagerTest, ThumbnailFallsBackToTheFileAndAnswersOnce) {
  const fs::path file = root_ / "thumb.jpg";
  fs::create_directories(root_);
  std::ofstream(file, std::ios::binary) << "JPEG";
  EXPECT_FALSE(VLCacheManager::isExistCacheByRemotePath(file.string())) << "the disk is not looked at";

  int calls = 0;
  VLCacheManager::thumbnailDataFromMedia(file.string(), [&](VLCacheManager::DataPtr d) {
    // Counted ahead of the ASSERT, which would leave the lambda early, so that a null answer still
    // counts as a call.
    ++calls;
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), "JPEG");
  });
  // The same path now has different content in memory, which shows that memory is asked before the
  // file.
  VLCacheManager::memoryCacheWithData(VLCacheManager::Data{'M', 'E', 'M'}, file.string());
  VLCacheManager::thumbnailDataFromMedia(file.string(), [&](VLCacheManager::DataPtr d) {
    ++calls;
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), "MEM");
  });
  VLCacheManager::thumbnailDataFromMedia((root_ / "missing.jpg").string(), [&](VLCacheManager::DataPtr d) {
    ++calls;
    EXPECT_FALSE(d);
  });
  // Nothing waits before this check, so the callbacks must have run by the time the calls return.
  EXPECT_EQ(calls, 3);
}

TEST_F(VLCacheManagerTest, DiskFolderIsCreatedOnDemandAndCleared) {
  const std::string path = VLCacheManager::cachePathCreateIfNoExists(false);
  EXPECT_EQ(path, (root_ / "Library/Caches/dataCache/").string());
  EXPECT_FALSE(fs::exists(path)) << "no never creates";

  VLCacheManager::memoryCacheWithData(VLCacheManager::Data{1}, "k");
  VLCacheManager::clearDataCache();
  EXPECT_FALSE(VLCacheManager::isExistCacheByRemotePath("k"));
  EXPECT_FALSE(fs::exists(path)) << "clearing creates nothing";

  EXPECT_EQ(VLCacheManager::cachePath(), path);
  ASSERT_TRUE(fs::is_directory(path));
  // The folder sub does not exist yet; the write has to create it.
  ASSERT_TRUE(VLCacheManager::diskCacheWithData({'a', 'b'}, path + "sub/file.bin"));
  EXPECT_EQ(VLCacheManager::cachePathCreateIfNoExists(true), path);
  auto d = VLCacheManager::dataFromDiskCacheByPath(path + "sub/file.bin");
  ASSERT_TRUE(d) << "an existing folder and its content stay";
  EXPECT_EQ(d->size(), 2u);
  EXPECT_FALSE(VLCacheManager::dataFromDiskCacheByPath(path + "nothing"));
  EXPECT_FALSE(VLCacheManager::dataFromDiskCacheByPath(path)) << "a folder is not a file";

  VLCacheManager::clearDataCache();
  EXPECT_FALSE(fs::exists(path));

  // A file where the folder belongs is replaced by the folder.
  fs::create_directories(root_ / "Library/Caches");
  // The temporary stream closes at the end of this statement, so the file is in place before
  // cachePath() runs.
  std::ofstream(root_ / "Library/Caches/dataCache") << "x";
  VLCacheManager::cachePath();
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(VLCacheManagerTest, ConcurrentUseKeepsTheAccounting) {
  auto& cache = VLCacheManager::sharedManager();
  // At 1 MiB there is room for 16 blocks of 64 KiB, while 40 keys would need 2.5 MiB, so entries
  // are evicted throughout the run.
  cache.setTotalCostLimit(kMiB);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // The offset of 7 per thread makes the threads replace and remove the same 40 keys at
        // different moments.
        const std::string key = std::to_string((t * 7 + i) % 40);
        VLCacheManager::memoryCacheWithData(VLCacheManager::Data(64 * 1024), key);
        (void)VLCacheManager::dataFromMemoryCacheByKey(std::to_string(i % 40));
        if (i % 13 == 0) VLCacheManager::removeCacheByRemotePath(key);
      }
    });
  for (auto& th : threads) th.join();
  size_t counted = 0;
  for (int i = 0; i < 40; ++i)
    if (auto d = VLCacheManager::dataFromMemoryCacheByKey(std::to_string(i))) counted += d->size();
  // Adds up what is really held and compares it with the running total, which would drift if a
  // replacement, removal or eviction were booked wrongly.
  EXPECT_EQ(counted, cache.totalCost());
  EXPECT_LE(counted, kMiB);
  // The manager outlives this test, so the small limit would otherwise carry over into the next
  // ones.
  cache.setTotalCostLimit(VLCacheManager::kTotalCostLimit);
}

}  // namespace
