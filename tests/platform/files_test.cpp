#include "platform/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(Files, WriteAllThenReadWholeFileRoundTripsBytes) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "data.bin").string();

  // Larger than one read chunk, with zero bytes inside.
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::writeAll(fd, bytes.data(), bytes.size()));
  ::close(fd);

  auto read = platform::readWholeFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);

  EXPECT_FALSE(platform::readWholeFile((dir / "missing").string()));
  EXPECT_FALSE(platform::readWholeFile(dir.string()));  // a folder is not a file
  EXPECT_FALSE(platform::writeAll(-1, "x", 1));
  fs::remove_all(dir);
}

}  // namespace
