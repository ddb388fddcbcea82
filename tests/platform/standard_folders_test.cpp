/*
 * Checks how the standard folders are resolved: a root set in code places them beneath it, a root
 * from the environment applies when none is set in code, and with neither the XDG settings decide.
 * The root and the environment belong to the whole process, so the fixture clears the one after
 * each test and EnvGuard puts back the other. The last test covers making folders with their
 * parents.
 */
#include "platform/standard_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace {

// Sets a variable, or unsets it for a null value, until the end of the scope. Guards on one name
// must be nested, since each restores what it found.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* value) : name(n) {
    // Copied into a string because the pointer from getenv may go stale once setenv or unsetenv
    // runs. Left without a value when the variable was unset, which tells the destructor to unset
    // it again.
    if (const char* v = std::getenv(n)) old = v;
    if (value) setenv(n, value, 1); else unsetenv(n);
  }
  ~EnvGuard() {
    if (old) setenv(name.c_str(), old->c_str(), 1); else unsetenv(name.c_str());
  }
};

class StandardFoldersTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::setStandardFoldersRoot(""); }
};

TEST_F(StandardFoldersTest, RootOverridesEveryFolder) {
  platform::setStandardFoldersRoot("/tmp/tavik-root/");
  EXPECT_EQ(platform::standardFoldersRoot(), "/tmp/tavik-root");
  EXPECT_EQ(platform::homeDirectory(), "/tmp/tavik-root");
  EXPECT_EQ(platform::documentsDirectory(), "/tmp/tavik-root/Documents");
  EXPECT_EQ(platform::downloadsDirectory(), "/tmp/tavik-root/Downloads");
  EXPECT_EQ(platform::logsDirectory(), "/tmp/tavik-root/Library/Logs");
  EXPECT_EQ(platform::cachesDirectory(), "/tmp/tavik-root/Library/Caches");
  EXPECT_EQ(platform::preferencesDirectory(), "/tmp/tavik-root/Library/Preferences");
  EXPECT_EQ(platform::picturesDirectory(), "/tmp/tavik-root/Pictures");
  EXPECT_EQ(platform::moviesDirectory(), "/tmp/tavik-root/Movies");
  EXPECT_EQ(platform::musicDirectory(), "/tmp/tavik-root/Music");
}

TEST_F(StandardFoldersTest, EnvironmentRootAppliesWhenNoneIsSet) {
  EnvGuard env(platform::kHomeRootEnvironmentVariable, "/tmp/env-root");
  EXPECT_EQ(platform::cachesDirectory(), "/tmp/env-root/Library/Caches");
  platform::setStandardFoldersRoot("/tmp/explicit");
  EXPECT_EQ(platform::cachesDirectory(), "/tmp/explicit/Library/Caches");
}

TEST_F(StandardFoldersTest, DesktopFoldersFollowXdg) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("tavik-xdg-" + std::to_string(getpid()));
  fs::create_directories(home / "cfg");
  {
    std::FILE* f = std::fopen((home / "cfg/user-dirs.dirs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Three kinds of entry: a path below $HOME, an absolute path, and $HOME itself, which counts
    // as disabled and gives the default Music folder.
    std::fputs("# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_VIDEOS_DIR=\"/srv/videos\"\nXDG_MUSIC_DIR=\"$HOME/\"\n", f);
    std::fclose(f);
  }
  // An inherited root would override the XDG lookup, so it is unset here.
  EnvGuard noRoot(platform::kHomeRootEnvironmentVariable, nullptr);
  EnvGuard h("HOME", home.c_str());
  EnvGuard cfg("XDG_CONFIG_HOME", (home / "cfg").c_str());
  EnvGuard cache("XDG_CACHE_HOME", nullptr);
  // A relative path is not accepted, so logs fall back to .local/state under HOME.
  EnvGuard state("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(platform::documentsDirectory(), (home / "Docs").string());
  EXPECT_EQ(platform::moviesDirectory(), "/srv/videos");
  EXPECT_EQ(platform::musicDirectory(), (home / "Music").string());      // disabled entry
  EXPECT_EQ(platform::downloadsDirectory(), (home / "Downloads").string());  // missing entry
  EXPECT_EQ(platform::cachesDirectory(), (home / ".cache/tavikdesk").string());
  EXPECT_EQ(platform::logsDirectory(), (home / ".local/state/tavikdesk/Logs").string());
  EXPECT_EQ(platform::preferencesDirectory(), (home / "cfg/tavikdesk").string());
  fs::remove_all(home);
}

TEST_F(StandardFoldersTest, CreateDirectoriesMakesParents) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("tavik-mk-" + std::to_string(getpid()));
  EXPECT_TRUE(platform::createDirectories((base / "a/b/c").string()));
  EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
  // A folder that exists already counts as success.
  EXPECT_TRUE(platform::createDirectories((base / "a/b/c").string()));
  EXPECT_FALSE(platform::createDirectories(""));
  fs::remove_all(base);
}

}  // namespace
