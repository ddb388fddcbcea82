// The listing's write flag, read from each entry's record, must give access(W_OK)'s answer for
// every kind of entry and owner; checked against the kernel itself, as this process and, where
// this process may change its ids, as an unprivileged user in a child process.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/service/WriteAccess.h"

namespace fs = std::filesystem;
using sim::service::WriteAccess;

namespace {

constexpr uid_t kOther = 65534;  // an unprivileged id, nobody on Debian

enum class Kind { File, Folder, Fifo, LinkToFile, DanglingLink, LinkToOtherFileSystem };

struct Case {
  const char* name;
  Kind kind;
  mode_t mode;
  uid_t uid;  // owner; with kOther the entry belongs to the unprivileged user
  gid_t gid;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"mine-rw", Kind::File, 0644, kOther, 0},
      {"mine-ro", Kind::File, 0444, kOther, 0},
      {"mine-none", Kind::File, 0000, kOther, 0},
      {"mine-write-only", Kind::File, 0200, kOther, 0},
      {"mine-group-and-other-write", Kind::File, 0466, kOther, kOther},  // the owner bit decides
      {"group-write", Kind::File, 0464, 0, kOther},
      {"group-ro-other-write", Kind::File, 0646, 0, kOther},  // the group bit decides
      {"other-write", Kind::File, 0602, 0, 0},
      {"other-ro", Kind::File, 0644, 0, 0},
      {"folder-mine", Kind::Folder, 0755, kOther, 0},
      {"folder-mine-ro", Kind::Folder, 0555, kOther, 0},
      {"folder-theirs", Kind::Folder, 0755, 0, 0},
      {"folder-open", Kind::Folder, 0777, 0, 0},
      {"fifo-theirs", Kind::Fifo, 0644, 0, 0},
      {"fifo-open", Kind::Fifo, 0666, 0, 0},
      {"link-to-ro", Kind::LinkToFile, 0444, kOther, 0},  // the link's target decides
      {"link-to-rw", Kind::LinkToFile, 0644, kOther, 0},
      {"dangling", Kind::DanglingLink, 0, 0, 0},
      {"dev-null", Kind::LinkToOtherFileSystem, 0, 0, 0},
  };
  return table;
}

void make(const fs::path& dir, const Case& c) {
  const fs::path p = dir / c.name;
  switch (c.kind) {
    case Kind::File:
      std::ofstream(p) << "x";
      break;
    case Kind::Folder:
      fs::create_directory(p);
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      break;
    case Kind::LinkToFile: {
      const fs::path target = dir / (std::string(c.name) + ".target");
      std::ofstream(target) << "x";
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
      }
      fs::create_symlink(target.filename(), p);
      return;
    }
    case Kind::DanglingLink:
      fs::create_symlink("nowhere", p);
      return;
    case Kind::LinkToOtherFileSystem:
      fs::create_symlink("/dev/null", p);
      return;
  }
  ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
  }
}

// Index + 1 of the first case where the record's answer and the kernel's differ, or 0.
int firstDifference(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1000;
  const WriteAccess access(fd);
  int diff = 0;
  for (size_t i = 0; i < cases().size() && diff == 0; ++i) {
    const char* name = cases()[i].name;
    struct statx st {};
    const bool ok = ::statx(fd, name, 0, WriteAccess::kMask, &st) == 0;
    if (access.writable(name, ok ? &st : nullptr) != (::faccessat(fd, name, W_OK, 0) == 0)) diff = static_cast<int>(i) + 1;
  }
  ::close(fd);
  return diff;
}

class WriteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavik-write-access-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // searchable by the unprivileged user
    for (const auto& c : cases()) make(dir_, c);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WriteAccessTest, AgreesWithTheKernelForThisProcess) {
  const int diff = firstDifference(dir_);
  EXPECT_EQ(diff, 0) << (diff > 0 && diff <= static_cast<int>(cases().size()) ? cases()[diff - 1].name : "no folder");
}

TEST_F(WriteAccessTest, AgreesWithTheKernelForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change ids";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0)
      ::_exit(1001);
    ::_exit(firstDifference(dir_));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int diff = WEXITSTATUS(status);
  EXPECT_EQ(diff, 0) << (diff > 0 && diff <= static_cast<int>(cases().size()) ? cases()[diff - 1].name
                                                                             : "could not change ids or open the folder");
}

}  // namespace
