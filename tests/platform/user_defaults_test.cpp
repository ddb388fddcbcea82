/*
 * Checks that changes to a key-value store reach its JSON file: values are set through one store
 * object and read back through a new one on the same path. Other tests damage the file, use bytes
 * that are not UTF-8, and count folder entries to find temporary files left behind. The fixture
 * points the standard folders at a scratch folder, so the shared store writes there and not in the
 * user's preferences.
 */
#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/standard_folders.h"
#include "platform/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavik_test::testTempPath("tavik-ud");
    fs::remove_all(root_);
    fs::create_directories(root_);
    platform::setStandardFoldersRoot(root_.string());
  }
  void TearDown() override {
    platform::setStandardFoldersRoot("");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(UserDefaultsTest, ValuesSurviveANewStore) {
  const std::string path = (root_ / "defaults.json").string();
  {
    platform::UserDefaults d(path);
    EXPECT_TRUE(d.setString("/home/u/Backups", "backupFolder"));
    EXPECT_TRUE(d.setBool(true, "flag"));
    EXPECT_TRUE(d.setInteger(-42, "count"));
    EXPECT_TRUE(d.setDouble(2.5, "ratio"));
    EXPECT_TRUE(d.setData({0x00, 0xff, 0x10, 0x20}, "bookmarkDataKey"));
    EXPECT_TRUE(d.setData({}, "empty"));
  }
  platform::UserDefaults d(path);
  EXPECT_EQ(d.stringForKey("backupFolder"), "/home/u/Backups");
  EXPECT_TRUE(d.boolForKey("flag"));
  EXPECT_EQ(d.integerForKey("count"), -42);
  EXPECT_DOUBLE_EQ(d.doubleForKey("ratio"), 2.5);
  EXPECT_EQ(d.dataForKey("bookmarkDataKey"), (std::vector<uint8_t>{0x00, 0xff, 0x10, 0x20}));
  // Empty data is a stored value, distinct from a missing key, which gives no value.
  EXPECT_EQ(d.dataForKey("empty"), std::vector<uint8_t>{});
  EXPECT_FALSE(d.stringForKey("missing"));
  EXPECT_FALSE(d.boolForKey("missing"));
  // A missing number reads as 0, so the result alone can't tell it from a stored 0.
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_FALSE(d.dataForKey("backupFolder"));

  EXPECT_TRUE(d.removeObjectForKey("backupFolder"));
  // Opened while d is still alive, so the removal must have reached the file already.
  platform::UserDefaults again(path);
  EXPECT_FALSE(again.stringForKey("backupFolder"));
  EXPECT_TRUE(again.boolForKey("flag"));
}

TEST_F(UserDefaultsTest, CorruptFileReadsAsEmptyAndIsReplacedWhole) {
  const std::string path = (root_ / "defaults.json").string();
  { std::ofstream(path) << "{not json"; }
  platform::UserDefaults d(path);
  EXPECT_FALSE(d.stringForKey("a"));
  EXPECT_TRUE(d.setString("x", "a"));
  // A new store has to parse the file, which shows that the broken text was replaced and not added
  // to.
  platform::UserDefaults again(path);
  EXPECT_EQ(again.stringForKey("a"), "x");
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsEscapedAndNeverThrows) {
  const std::string path = (root_ / "defaults.json").string();
  // The literal is split because a hex escape takes every hex digit that follows: with the 1
  // joined on, \xfe1 would be one number too large for a char.
  const std::string serial = std::string("SN\xff\xfe") + "1";  // a serial as the bridge may send it
  {
    platform::UserDefaults d(path);
    ASSERT_TRUE(d.setBool(true, serial));
    ASSERT_TRUE(d.setString("ok", "plain"));
    ASSERT_TRUE(d.setString(std::string("a\xc3"), "cutText"));
    ASSERT_TRUE(d.setObject(nlohmann::json{{std::string("k\x80"), {std::string("\xe9t\xe9")}}}, "nested"));
  }
  platform::UserDefaults d(path);
  EXPECT_TRUE(d.boolForKey(serial)) << "a key that is not UTF-8 finds its value again";
  EXPECT_EQ(d.stringForKey("plain"), "ok") << "the rest of the file survives";
  // The stray byte C3 becomes the four characters \xC3, so the text read back differs from what
  // was set.
  EXPECT_EQ(d.stringForKey("cutText"), "a\\xC3");
  EXPECT_EQ(d.objectForKey("nested"), (nlohmann::json{{"k\\x80", {"\\xE9t\\xE9"}}}));
  EXPECT_TRUE(d.removeObjectForKey(serial));
  EXPECT_FALSE(platform::UserDefaults(path).boolForKey(serial));
}

TEST_F(UserDefaultsTest, WritesAreAtomicAndLeaveNoTemporaryFiles) {
  // The folder sub does not exist yet, so making it is left to the store.
  const std::string path = (root_ / "sub/defaults.json").string();
  platform::UserDefaults d(path);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(d.setInteger(i, "k" + std::to_string(i)));
  int entries = 0;
  for (auto& e : fs::directory_iterator(root_ / "sub")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserDefaultsTest, FailedWriteLeavesNoTemporaryFile) {
  // The target is a folder with content: the rename fails, the folder stays as it was and
  // the temporary file is removed.
  const fs::path target = root_ / "busy";
  fs::create_directories(target / "inner");
  EXPECT_FALSE(platform::writeFileAtomically(target.string(), "{}"));
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(root_)) {
    (void)e;
    ++entries;
  }
  // The one entry is busy itself.
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(platform::writeFileAtomically("", "{}"));
}

TEST_F(UserDefaultsTest, SharedStoreFollowsTheRoot) {
  auto& d = platform::UserDefaults::standardUserDefaults();
  EXPECT_EQ(d.filePath(), (root_ / "Library/Preferences/user-defaults.json").string());
  EXPECT_TRUE(d.setString("v", "k"));
  EXPECT_TRUE(fs::exists(d.filePath()));
}

}  // namespace
