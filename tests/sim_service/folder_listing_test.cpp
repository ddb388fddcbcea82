// The phone's folder listing: every entry of the folder once, in name order, each with its own
// fields (also when the statuses are read by several threads), links out of the storage left
// out, and the answer's bytes written directly exactly as the message's own serialiser writes
// the same records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/service/FolderListing.h"

namespace fs = std::filesystem;
using sim::service::FolderListing;

namespace {

class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("tavik-folder-listing-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    phone_.storageRoot = root_ / "storage";
    folder_ = phone_.storageRoot / "storage/emulated/0/L";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(folder_ / "ro.txt", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void write(const std::string& name, size_t size) {
    std::ofstream(folder_ / name, std::ios::binary) << std::string(size, 'x');
  }
  // The listing's bytes, parsed as the answer; the bytes must equal the serialised records.
  message::FileInfoReponse listed(const std::string& phonePath) {
    const auto listing = FolderListing::read(phone_, folder_, phonePath);
    std::string bytes(listing.encodedSize(), '\0');
    auto* end = listing.encode(reinterpret_cast<uint8_t*>(bytes.data()));
    EXPECT_EQ(reinterpret_cast<char*>(end) - bytes.data(), static_cast<long>(bytes.size()));
    message::FileInfoReponse records;
    listing.appendTo(*records.mutable_file_infos());
    EXPECT_EQ(bytes, records.SerializeAsString());
    message::FileInfoReponse parsed;
    EXPECT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.file_infos_size(), static_cast<int>(listing.size()));
    return parsed;
  }

  fs::path root_;
  fs::path folder_;
  sim::PhoneContext phone_;
};

TEST_F(FolderListingTest, EntriesInNameOrderWithTheirOwnFields) {
  write("b.txt", 3);
  write(".hidden", 1);
  write("A long name with spaces and \xC3\xA9 that needs more than one length byte "
        "for its full path, well past a hundred and twenty-seven bytes in all.txt", 200);
  write("ro.txt", 0);
  fs::permissions(folder_ / "ro.txt", fs::perms::owner_read);
  fs::create_directory(folder_ / "sub");
  std::ofstream(folder_ / "sub" / "inner.txt") << "not listed";
  fs::create_symlink("b.txt", folder_ / "link-in");
  fs::create_symlink("/etc", folder_ / "link-out");  // leads out of the storage: left out
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "b.txt").c_str(), times, 0), 0);

  // Trailing slashes of the asked path do not double in the entries' paths.
  const auto parsed = listed("/storage/emulated/0/L/");
  struct Want {
    std::string name;
    bool directory, hidden;
    int64_t size;
  };
  std::vector<Want> want = {
      {".hidden", false, true, 1},
      {"A long name with spaces and \xC3\xA9 that needs more than one length byte for its full path, well past a "
       "hundred and twenty-seven bytes in all.txt",
       false, false, 200},
      {"b.txt", false, false, 3},
      {"link-in", false, false, 3},  // a link inside the storage reads as what it leads to
      {"ro.txt", false, false, 0},
      {"sub", true, false, 0},
  };
  ASSERT_EQ(parsed.file_infos_size(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& f = parsed.file_infos(static_cast<int>(i));
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(f.file_name(), want[i].name);
    EXPECT_EQ(f.path(), "/storage/emulated/0/L/" + want[i].name);
    EXPECT_EQ(f.directory(), want[i].directory);
    EXPECT_EQ(f.hidden(), want[i].hidden);
    EXPECT_EQ(f.size(), want[i].size);
    EXPECT_EQ(f.write(), ::access((folder_ / want[i].name).c_str(), W_OK) == 0);
    EXPECT_GT(f.last_modifiled(), 0);
  }
  EXPECT_EQ(parsed.file_infos(2).last_modifiled(), 1700000000123);
}

TEST_F(FolderListingTest, LargeFolderKeepsEachEntrysOwnStatus) {
  // Enough entries for the statuses to be read by several threads; each file's size is its
  // number, so a status that landed on another entry shows.
  // Some names share more than their first eight bytes, so their order is decided further on.
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i)
    write((i % 10 == 0 ? "f-shared-lead-" : "f") + std::to_string(i), static_cast<size_t>(i % 97));
  fs::create_directory(folder_ / "f-dir");
  const auto parsed = listed("/storage/emulated/0/L");
  ASSERT_EQ(parsed.file_infos_size(), kFiles + 1);
  std::vector<std::string> names;
  for (const auto& f : parsed.file_infos()) {
    names.push_back(f.file_name());
    if (f.file_name() == "f-dir") {
      EXPECT_TRUE(f.directory());
      continue;
    }
    ASSERT_FALSE(f.directory()) << f.file_name();
    const std::string& name = f.file_name();
    EXPECT_EQ(f.size(), std::stoi(name.substr(name.find_first_of("0123456789"))) % 97) << name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(FolderListingTest, MissingOrEmptyFolderListsNothing) {
  EXPECT_EQ(listed("/storage/emulated/0/L").file_infos_size(), 0);
  fs::remove(folder_);
  EXPECT_EQ(listed("/storage/emulated/0/L").file_infos_size(), 0);
}

}  // namespace
