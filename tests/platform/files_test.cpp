#include "platform/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A new file holding a few bytes; false when it could not be written.
bool writeSmallFile(const fs::path& f) {
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = platform::writeAll(fd, "bytes", 5);
  ::close(fd);
  return ok;
}

// A fresh folder of n small recordings below "Sound" (every other one below "Sound/Calls" with
// `calls`).
fs::path folderOfRecordings(const std::string& prefix, int n, bool calls) {
  const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Sound/Calls");
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(writeSmallFile(dir / (calls && i % 2 == 0 ? "Sound/Calls" : "Sound") / ("rec" + std::to_string(i) + ".amr")));
  return dir;
}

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

// A folder put on the disk: every regular file below it once, every folder after the files and
// deeper ones first, the folder's own entry in its parent last; a link is not followed (neither
// its target outside nor through a linked folder). The observer sees the atomic writes too.
TEST(Files, SyncFolderTreeFlushesEveryFileThenTheFoldersUpToTheParent) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-sync-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path record = dir / "record", outside = dir / "outside";
  fs::create_directories(record / "picture/storage/DCIM");
  fs::create_directories(outside);
  for (const fs::path& f : {record / "info.xml", record / "picture/storage/DCIM/a.jpg.enc", outside / "o.txt"})
    ASSERT_TRUE(writeSmallFile(f));
  fs::create_symlink(outside / "o.txt", record / "link.txt");
  fs::create_directory_symlink(outside, record / "linked");

  std::mutex m;  // the files' flushes are reported from several threads
  std::vector<std::pair<platform::DurableStep, fs::path>> seen;
  platform::setDurabilityObserver([&](platform::DurableStep step, const std::string& path) {
    std::lock_guard lock(m);
    seen.emplace_back(step, path);
  });
  ASSERT_TRUE(platform::syncFolderTree(record.string()));
  platform::setDurabilityObserver({});
  using S = platform::DurableStep;
  std::vector<std::pair<S, fs::path>> files(seen.begin(), seen.begin() + 2);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::pair<S, fs::path>>{{S::File, record / "info.xml"},
                                                       {S::File, record / "picture/storage/DCIM/a.jpg.enc"}}));
  const std::vector<std::pair<S, fs::path>> folders(seen.begin() + 2, seen.end());
  EXPECT_EQ(folders, (std::vector<std::pair<S, fs::path>>{{S::Folder, record / "picture/storage/DCIM"},
                                                         {S::Folder, record / "picture/storage"},
                                                         {S::Folder, record / "picture"},
                                                         {S::Folder, record},
                                                         {S::Folder, dir}}));
  EXPECT_FALSE(platform::syncFolderTree((dir / "missing").string()));
  fs::remove_all(dir);
}

// The walk of a folder's tree meets each entry once, a folder before its own entries, names each
// by its place below the top and never goes through a link; with statuses asked for it gives
// each file's size. A folder can be passed by and the walk ended early; a folder that is not
// there is one entry that could not be read.
TEST(Files, WalkFolderTreeMeetsEachEntryOnceWithoutFollowingLinks) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-walk-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path top = dir / "top", outside = dir / "outside";
  fs::create_directories(top / "a/b");
  fs::create_directories(outside / "deep");
  for (const fs::path& f : {top / "f.txt", top / "a/x.txt", top / "a/b/y.txt", outside / "deep/o.txt"})
    ASSERT_TRUE(writeSmallFile(f));
  fs::create_directory_symlink(outside, top / "linked");
  struct Met {
    std::string path;
    char kind;  // 'f' file, 'd' folder, 'l' link
    off_t size;
    bool operator==(const Met&) const = default;
  };
  for (const bool statEach : {true, false}) {
    SCOPED_TRACE(statEach ? "with statuses" : "kinds only");
    std::vector<Met> met;
    const size_t unread = platform::walkFolderTree(top.string(), statEach, [&](const platform::TreeEntry& e) {
      const char kind = S_ISREG(e.st.st_mode) ? 'f' : S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : '?';
      EXPECT_EQ(fs::path(e.path).filename().string(), e.name);
      struct stat here {};
      EXPECT_EQ(::fstatat(e.folderFd, e.name, &here, AT_SYMLINK_NOFOLLOW), 0) << e.path;
      met.push_back({e.path, kind, statEach && kind == 'f' ? e.st.st_size : 0});
      return platform::WalkStep::Go;
    });
    EXPECT_EQ(unread, 0u);
    const auto at = [&](const std::string& path) {
      return std::find_if(met.begin(), met.end(), [&](const Met& m) { return m.path == path; });
    };
    EXPECT_LT(at("a"), at("a/x.txt"));
    EXPECT_LT(at("a/b"), at("a/b/y.txt"));
    std::sort(met.begin(), met.end(), [](const Met& l, const Met& r) { return l.path < r.path; });
    const off_t five = statEach ? 5 : 0;
    EXPECT_EQ(met, (std::vector<Met>{{"a", 'd', 0}, {"a/b", 'd', 0}, {"a/b/y.txt", 'f', five}, {"a/x.txt", 'f', five},
                                     {"f.txt", 'f', five}, {"linked", 'l', 0}}));
  }
  std::vector<std::string> passing;
  platform::walkFolderTree(top.string(), false, [&](const platform::TreeEntry& e) {
    passing.push_back(e.path);
    return e.path == "a" ? platform::WalkStep::Skip : platform::WalkStep::Go;
  });
  std::sort(passing.begin(), passing.end());
  EXPECT_EQ(passing, (std::vector<std::string>{"a", "f.txt", "linked"}));
  size_t calls = 0;
  EXPECT_EQ(platform::walkFolderTree(top.string(), false, [&](const platform::TreeEntry&) {
    ++calls;
    return platform::WalkStep::Stop;
  }), 0u);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(platform::walkFolderTree((dir / "missing").string(), true, [](const platform::TreeEntry&) {
    ADD_FAILURE() << "an entry of a folder that is not there";
    return platform::WalkStep::Go;
  }), 1u);
  fs::remove_all(dir);
}

// A record of more files than the process may hold open at once (a backup of thousands of
// recordings) is put on the disk whole.
TEST(Files, SyncFolderTreeTakesMoreFilesThanTheProcessMayKeepOpen) {
  constexpr int kFiles = 300;
  const fs::path dir = folderOfRecordings("tavik-sync-many-", kFiles, false);
  // Room above what the process already holds (whatever it was started with) for the flush
  // waiters and the sanitizers' own checks (a pipe each), far below the files. A fixed limit
  // would leave nothing free when the process inherits more descriptors than usual.
  size_t open = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
  const rlim_t limit = open + 48;
  ASSERT_LT(limit, static_cast<rlim_t>(kFiles));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min(limit, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::atomic<int> filesSeen{0};  // the flush waiters report from threads of their own
  platform::setDurabilityObserver([&](platform::DurableStep step, const std::string&) {
    if (step == platform::DurableStep::File) ++filesSeen;
  });
  const bool ok = platform::syncFolderTree(dir.string());
  platform::setDurabilityObserver({});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(ok);
  EXPECT_EQ(filesSeen.load(), kFiles);
  fs::remove_all(dir);
}

// The flushes of a record's files are waited for side by side (a record of many small files
// would otherwise pay for each one after another), and the folders follow only once every file
// is on the disk. The first file reported holds its thread until another thread reports one.
TEST(Files, SyncFolderTreeWaitsForSeveralFilesAtOnceThenTheFolders) {
  constexpr int kFiles = 40;
  const fs::path dir = folderOfRecordings("tavik-sync-side-", kFiles, true);
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  bool gaveUp = false;
  std::vector<std::pair<platform::DurableStep, fs::path>> seen;
  platform::setDurabilityObserver([&](platform::DurableStep step, const std::string& path) {
    std::unique_lock lock(m);
    seen.emplace_back(step, path);
    if (step != platform::DurableStep::File) return;
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    // Only a bound for a failure: waiting one after another, no other thread ever comes.
    if (!gaveUp && !cv.wait_for(lock, std::chrono::seconds(20), [&] { return threads.size() > 1; })) gaveUp = true;
  });
  const bool ok = platform::syncFolderTree(dir.string());
  platform::setDurabilityObserver({});
  EXPECT_TRUE(ok);
  EXPECT_GT(threads.size(), 1u) << "the files' flushes were waited for one after another";
  ASSERT_EQ(seen.size(), kFiles + 4u);  // the files, Sound/Calls, Sound, the folder, its parent
  std::set<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(seen[i].first, platform::DurableStep::File) << i;
    files.insert(seen[i].second);
  }
  EXPECT_EQ(files.size(), static_cast<size_t>(kFiles));
  using S = platform::DurableStep;
  EXPECT_EQ(std::vector(seen.begin() + kFiles, seen.end()),
            (std::vector<std::pair<S, fs::path>>{
                {S::Folder, dir / "Sound/Calls"}, {S::Folder, dir / "Sound"}, {S::Folder, dir}, {S::Folder, dir.parent_path()}}));
  fs::remove_all(dir);
}

}  // namespace
