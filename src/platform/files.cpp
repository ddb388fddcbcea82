#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace platform {

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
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

}  // namespace platform
