#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = readWholeDescriptor(fd);
  ::close(fd);
  return out;
}

std::optional<std::string> readWholeDescriptor(int fd) {
  std::string out;
  // A regular file's room is taken once at its size (a large file does not leave up to twice
  // its size taken by the string's growth); the read goes on past it should the file grow.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) out.reserve(static_cast<size_t>(st.st_size - at));
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;  // EPIPE, ENOSPC, ...: an ordinary I/O error
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// The umask can only be read by setting it, which would race with other threads making
// files; the kernel also shows it in /proc.
mode_t ordinaryFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      break;
    }
  }
  return 0644;
}

}  // namespace

bool settleCopiedFile(const std::string& path, int64_t modifiedMillis) {
  bool ok = ::chmod(path.c_str(), ordinaryFileMode()) == 0;
  const int modeError = errno;
  if (modifiedMillis > 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifiedMillis / 1000);
    times[1].tv_nsec = static_cast<long>(modifiedMillis % 1000) * 1000000L;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  }
  if (!ok) errno = modeError;
  return ok;
}

namespace {

std::mutex& observerMutex() {
  static std::mutex m;
  return m;
}
DurabilityObserver& observer() {
  static DurabilityObserver o;
  return o;
}

// Flushes an open file or folder; true when it is on the disk.
bool flushed(int fd, bool folder) {
  int r;
  do r = folder ? ::fsync(fd) : ::fdatasync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

void setDurabilityObserver(DurabilityObserver o) {
  std::lock_guard lock(observerMutex());
  observer() = std::move(o);
}

void noteDurable(DurableStep step, const std::string& path) {
  DurabilityObserver o;
  {
    std::lock_guard lock(observerMutex());
    o = observer();
  }
  if (o) o(step, path);
}

namespace {

// Whether anybody watches what is put on the disk.
bool observing() {
  std::lock_guard lock(observerMutex());
  return static_cast<bool>(observer());
}

mode_t kindOf(unsigned char type) {
  switch (type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// One walk: the path below the top grows and shrinks as folders are entered and left.
struct TreeWalk {
  bool statEach;
  const TreeVisitor& each;
  std::string path;
  size_t unread = 0;
  bool stopped = false;

  void folder(int fd) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      ++unread;
      return;
    }
    const size_t base = path.size();
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) ++unread;
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st {};
      st.st_mode = kindOf(e->d_type);
      if ((statEach || st.st_mode == 0) && ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++unread;
        continue;
      }
      path.resize(base);
      path += name;
      const WalkStep step = each(TreeEntry{path, name, ::dirfd(d), st});
      if (step == WalkStep::Stop) {
        stopped = true;
        break;
      }
      if (step == WalkStep::Go && S_ISDIR(st.st_mode)) {
        const int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          ++unread;
          continue;
        }
        path += '/';
        folder(sub);
        if (stopped) break;
      }
    }
    path.resize(base);
    ::closedir(d);
  }
};

}  // namespace

size_t walkFolderTree(int folderFd, bool statEach, const TreeVisitor& each) {
  if (folderFd < 0) return 1;
  TreeWalk walk{statEach, each, {}};
  walk.folder(folderFd);
  return walk.unread;
}

size_t walkFolderTree(const std::string& folder, bool statEach, const TreeVisitor& each) {
  return walkFolderTree(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), statEach, each);
}

void startWriteBack(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

namespace {

// Files whose flush is waited for at once. Every flush of a newly written file waits for the
// disk (a journal commit, or without a journal the file's folder entry and a flush of the disk's
// cache), and flushes waiting together are taken together: one after another, a record of
// 20,000 small files pays 20,000 round trips to the disk (seconds, and far more while other
// programs keep the disk busy). Each waiter holds one descriptor, so the process never keeps
// more than this many of the record's files open.
constexpr size_t kFlushWaiters = 16;
// Up to this many files, each is flushed on its own; a folder of more goes out with everything
// else the file system holds unwritten (syncfs): one commit instead of one per file.
constexpr size_t kFilesFlushedOneByOne = 256;

// Waits for every file's data to be on the disk, several at a time; false when one could not
// be opened or flushed.
bool flushFiles(const std::vector<std::string>& files) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto waiter = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && flushed(fd, false)) noteDurable(DurableStep::File, files[i]);
      else ok = false;
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<std::jthread> helpers;
  const size_t wanted = std::min(kFlushWaiters, files.size());
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(waiter);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there (this one at least) take every file.
  }
  waiter();
  helpers.clear();  // joins
  return ok;
}

}  // namespace

bool syncFolderTree(const std::string& folder) {
  const std::string top = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  // The files are kept only while they may still be flushed one by one: a record of thousands
  // of files holds no list of them.
  std::vector<std::string> files;
  size_t fileCount = 0;
  std::vector<std::string> folders{folder};
  bool ok = walkFolderTree(folder, false, [&](const TreeEntry& e) {
    if (S_ISDIR(e.st.st_mode)) {
      folders.push_back(top + e.path);
    } else if (S_ISREG(e.st.st_mode) && ++fileCount <= kFilesFlushedOneByOne) {
      files.push_back(top + e.path);
    }
    return WalkStep::Go;
  }) == 0;
  if (fileCount <= kFilesFlushedOneByOne) {
    // Every file is first asked to go out, so the disk takes them together; then each is
    // waited for. A descriptor is held only while it is used.
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;  // its flush below fails it
      startWriteBack(fd);
      ::close(fd);
    }
    if (!flushFiles(files)) ok = false;
  } else if (ok) {
    // Thousands of files: the file system puts everything it holds unwritten on the disk in one
    // go (with one journal commit), where a flush of each file cost a commit of its own and two
    // opens, several times the time their bytes took to arrive.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int r = -1;
    if (fd >= 0) {
      do r = ::syncfs(fd);
      while (r != 0 && errno == EINTR);
      ::close(fd);
    }
    if (r != 0) {
      ok = false;
    } else if (observing()) {
      walkFolderTree(folder, false, [&](const TreeEntry& e) {
        if (S_ISREG(e.st.st_mode)) noteDurable(DurableStep::File, top + e.path);
        return WalkStep::Go;
      });
    }
  }
  // Deepest folders first, then the folder's own entry in its parent.
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(folder).parent_path();
  folders.insert(folders.begin(), parent.empty() ? std::string(".") : parent.string());
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    const int fd = ::open(f->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !flushed(fd, true)) ok = false;
    else noteDurable(DurableStep::Folder, *f);
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

}  // namespace platform
