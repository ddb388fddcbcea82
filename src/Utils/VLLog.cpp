#include "Utils/VLLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/standard_folders.h"
#include "platform/text.h"

namespace {

constexpr const char* kBaseNames[] = {
    "Corvane_Common", "Corvane_Connect", "Corvane_Media", "Corvane_PB",
    "Corvane_ADB",    "Corvane_Task",    "Corvane_UI",
};

// Serialises flushes (and so rotations): two flushes never interleave. The line cache has
// its own lock, held only to append a line or to take the cache over, so threads that log
// never wait for the disk.
std::mutex& flushLock() {
  static std::mutex m;
  return m;
}

constexpr int kCategoryCount = static_cast<int>(sizeof kBaseNames / sizeof kBaseNames[0]);

// One category's lines since the last flush. Its lock is held only to append a finished line
// (dropping the oldest when full) or to take the lines over.
struct Shard {
  std::mutex mutex;
  std::deque<std::string> lines;
  size_t bytes = 0;
  uint64_t dropped = 0;
};

Shard& shard(int category) {
  static Shard* shards = new Shard[kCategoryCount];  // lives until the process ends
  if (category < 0 || category >= kCategoryCount) category = VLLogCommon;
  return shards[category];
}

// Log files are UTF-8 text: bytes that are not (a phone-supplied name, say) become U+FFFD,
// so that no single line can make a log unreadable as text.
std::string sanitizedUtf8(const std::string& text) {
  size_t i = 0;
  std::string out;
  while (i < text.size()) {
    size_t len = platform::utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

void createEmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd >= 0) ::close(fd);
}

// Writes `text` as one gzip stream to `path`. True only when every byte was compressed and
// the stream was closed cleanly.
bool writeGzip(const std::string& path, const std::string& text) {
  gzFile gz = gzopen(path.c_str(), "wb");
  if (!gz) return false;
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
    int written = gzwrite(gz, p, chunk);
    if (written <= 0 || static_cast<unsigned>(written) != chunk) ok = false;
    p += chunk;
    left -= chunk;
  }
  if (gzclose(gz) != Z_OK) ok = false;
  return ok;
}

std::string fileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Raised in a forked child, so that the cached process and thread ids are taken again.
std::atomic<unsigned> forkGeneration{0};
const bool forkHandlerInstalled = [] {
  pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

int processId() {
  static std::atomic<int> pid{0};
  static std::atomic<unsigned> generation{~0u};
  unsigned g = forkGeneration.load(std::memory_order_relaxed);
  if (generation.load(std::memory_order_acquire) != g) {
    pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed);
    generation.store(g, std::memory_order_release);
  }
  return pid.load(std::memory_order_relaxed);
}

bool isArchiveStamp(const std::string& s) {
  return s.size() == 14 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void VLLog::printLog(int category, int level, const std::string& position, const char* format, ...) {
  va_list args;
  va_start(args, format);
  printLogV(category, level, position, format, args);
  va_end(args);
}

namespace {
// Writes the header of a line made now on this thread into buf; returns its length.
size_t formatMessageHeader(char* buf, size_t size) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // The date text changes once a second: keep the last one per thread.
  thread_local time_t cachedSecond = -1;
  thread_local std::string cachedDate;
  if (tv.tv_sec != cachedSecond) {
    cachedDate = platform::formatLocalTime(tv.tv_sec, "%Y-%m-%d %H:%M:%S");
    cachedSecond = tv.tv_sec;
  }
  const int n = snprintf(buf, size, "[%s.%06u][pid=%d,tid=%llu]", cachedDate.c_str(),
                         static_cast<unsigned>(tv.tv_usec), processId(),
                         static_cast<unsigned long long>(VLLog::threadId()));
  return n > 0 ? std::min<size_t>(static_cast<size_t>(n), size - 1) : 0;
}

// The width of the control character at text[i] (0 when there is none): a C0 control other
// than tab, DEL, or a C1 control (U+0080..U+009F; NEL among them), two bytes in UTF-8.
size_t controlWidth(const char* text, size_t size, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < size) {
    const auto d = static_cast<unsigned char>(text[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  return 0;
}

// Index of the first control character in text, or size when there is none.
size_t firstControl(const char* text, size_t size) {
  size_t i = 0;
  while (i < size && controlWidth(text, size, i) == 0) ++i;
  return i;
}
}  // namespace

void VLLog::printLogV(int category, int level, const std::string& position, const char* format, va_list args) {
  if (level == VLLogLevelDebug || format == nullptr) return;
  const char* tag = levelTag(level);
  // The pieces are made on the stack and the line is allocated once, at its final size, and
  // moved into the cache: lines are often freed on another thread than the one that made them
  // (the oldest line goes when the cache is full), so each allocation tends to miss the
  // allocator's per-thread cache. Only a long message or one with control characters costs more.
  char header[160];
  const size_t headerLen = formatMessageHeader(header, sizeof header);
  char small[512];
  std::string large;
  const char* message = small;
  size_t messageLen = 0;
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    message = format;
    messageLen = std::strlen(format);
  } else if (static_cast<size_t>(n) < sizeof small) {
    messageLen = static_cast<size_t>(n);
  } else {
    large.resize(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    vsnprintf(large.data(), large.size(), format, copy);
    va_end(copy);
    large.resize(static_cast<size_t>(n));
    message = large.data();
    messageLen = large.size();
  }
  if (firstControl(message, messageLen) < messageLen) {
    large = escapeControls(std::string(message, messageLen));
    message = large.data();
    messageLen = large.size();
  }
  const size_t tagLen = std::strlen(tag);
  std::string line;
  line.reserve(headerLen + tagLen + position.size() + messageLen + 3);
  line.append(header, headerLen);
  line.append(tag, tagLen);
  line += position;
  line += ' ';
  line.append(message, messageLen);
  line += " \n";
  cacheLine(category, std::move(line));
}

void VLLog::cacheLog(int category, const std::string& line) { cacheLine(category, std::string(line)); }

void VLLog::cacheLine(int category, std::string&& line) {
  std::string text = platform::isValidUtf8(line) ? std::move(line) : sanitizedUtf8(line);
  Shard& sh = shard(category);
  std::string dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lock(sh.mutex);
  sh.bytes += text.size();
  sh.lines.push_back(std::move(text));
  while (sh.bytes > kMaxCachedBytes && sh.lines.size() > 1) {
    sh.bytes -= sh.lines.front().size();
    dropped = std::move(sh.lines.front());
    sh.lines.pop_front();
    ++sh.dropped;
  }
}

std::string VLLog::cachedText(int category) {
  Shard& sh = shard(category);
  std::lock_guard<std::mutex> lock(sh.mutex);
  std::string out;
  out.reserve(sh.bytes);
  for (const auto& l : sh.lines) out += l;
  return out;
}

uint64_t VLLog::droppedLines(int category) {
  Shard& sh = shard(category);
  std::lock_guard<std::mutex> lock(sh.mutex);
  return sh.dropped;
}

std::string VLLog::escapeControls(std::string text) {
  const size_t first = firstControl(text.data(), text.size());
  if (first == text.size()) return text;
  std::string out(text, 0, first);
  out.reserve(text.size() + 16);
  size_t w = 0;
  for (size_t i = first; i < text.size(); i += w) {
    w = controlWidth(text.data(), text.size(), i);
    if (w == 0) {
      out += text[i];
      w = 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[w == 2 ? i + 1 : i]);
    switch (w == 2 ? 0 : c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        out += w == 2 ? "\\u00" : "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

void VLLog::outputLogToFile() {
  std::string failure;
  {
    std::lock_guard<std::mutex> flushing(flushLock());
    for (int category = 0; category < kCategoryCount; ++category) {
      std::deque<std::string> lines;
      uint64_t dropped = 0;
      {
        Shard& sh = shard(category);
        std::lock_guard<std::mutex> lock(sh.mutex);
        lines.swap(sh.lines);
        sh.bytes = 0;
        dropped = sh.dropped;
        sh.dropped = 0;
      }
      if (lines.empty() && dropped == 0) continue;
      const std::string name = kBaseNames[category];
      try {
        checkLogFile(name);
        int fd = ::open(logFileFullName(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) continue;  // can't be opened: this category's text is dropped
        std::string text;
        if (dropped > 0) {
          text = messageHeader() + "[ERROR]" + position(__PRETTY_FUNCTION__, __LINE__) + " log cache full: " +
                 std::to_string(dropped) + " earlier lines dropped \n";
        }
        // Written in pieces of about 1 MiB: few system calls, no copy of the whole cache.
        for (auto& l : lines) {
          text += l;
          std::string().swap(l);
          if (text.size() >= (1u << 20)) {
            platform::writeAll(fd, text.data(), text.size());
            text.clear();
          }
        }
        if (!text.empty()) platform::writeAll(fd, text.data(), text.size());
        ::close(fd);
      } catch (const std::exception& e) {
        failure = e.what();
        break;
      } catch (...) {
        failure = "unknown exception";
        break;
      }
    }
  }
  // Logged only once the locks are released: the locks are not recursive.
  if (!failure.empty()) {
    printLog(VLLogCommon, VLLogLevelError, position(__PRETTY_FUNCTION__, __LINE__), "exception:%s", failure.c_str());
  }
}

void VLLog::checkLogFile(const std::string& baseName) {
  const std::string path = logFileFullName(baseName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    float mib = static_cast<float>(static_cast<double>(st.st_size) / 1024.0 / 1024.0);
    if (mib > 3.0f) compressLogFile(path);
    return;
  }
  platform::createDirectories(folderOf(path));
  createEmptyFile(path);
}

void VLLog::compressLogFile(const std::string& fullPath) {
  const std::string stamp = platform::formatLocalTime(time(nullptr), "%Y%m%d%H%M%S");
  std::string stem = fullPath;
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".log") == 0) stem.resize(stem.size() - 4);
  const std::string archive = stem + "_" + stamp + ".log.gz";

  const auto read = platform::readWholeFile(fullPath);
  if (!read || read->empty() || !platform::isValidUtf8(*read)) return;
  const std::string& text = *read;

  // The archive is written under a temporary name and renamed into place once complete;
  // the log itself is removed only after that, so a failed compression loses nothing.
  const std::string partial = archive + ".part";
  if (!writeGzip(partial, text) || ::rename(partial.c_str(), archive.c_str()) != 0) {
    ::unlink(partial.c_str());
    return;
  }
  ::unlink(fullPath.c_str());
  createEmptyFile(fullPath);

  // Keep the newest archives of this log: remove the oldest (by the time stamp in their
  // names), never the one just written, until at most kMaxArchives remain.
  const std::string folder = folderOf(fullPath);
  const std::string prefix = fileNameOf(stem) + "_";
  const std::string suffix = ".log.gz";
  std::vector<std::pair<std::string, std::string>> archives;  // (stamp, name)
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() <= prefix.size() + suffix.size()) continue;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      std::string archiveStamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      if (!isArchiveStamp(archiveStamp)) continue;
      archives.emplace_back(archiveStamp, name);
    }
    ::closedir(dir);
  }
  std::sort(archives.begin(), archives.end());
  const std::string justWritten = fileNameOf(archive);
  size_t count = archives.size();
  for (const auto& [oldStamp, name] : archives) {
    if (count <= kMaxArchives) break;
    if (name == justWritten) continue;
    if (::unlink((folder + "/" + name).c_str()) == 0) --count;
  }
}

std::string VLLog::logFileFullName(const std::string& baseName) { return logPath() + baseName + ".log"; }

std::string VLLog::logPath() { return platform::logsDirectory() + "/"; }

const char* VLLog::logBaseName(int category) {
  if (category < 0 || category > VLLogUI) return kBaseNames[VLLogCommon];
  return kBaseNames[category];
}

const char* VLLog::levelTag(int level) { return level == VLLogLevelError ? "[ERROR]" : "[INFO]"; }

std::string VLLog::messageHeader() {
  char buf[160];
  return std::string(buf, formatMessageHeader(buf, sizeof buf));
}

uint64_t VLLog::threadId() {
  thread_local uint64_t tid = 0;
  thread_local unsigned generation = ~0u;
  unsigned g = forkGeneration.load(std::memory_order_relaxed);
  if (generation != g || tid == 0) {
    tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    generation = g;
  }
  return tid;
}

std::string VLLog::position(const char* func, int line) {
  // Built in one allocation: it is made for every line written.
  char number[16];
  const int digits = std::snprintf(number, sizeof number, "%d", line);
  const size_t funcLen = func ? std::strlen(func) : 0;
  std::string out;
  out.reserve(6 + funcLen + 6 + static_cast<size_t>(digits > 0 ? digits : 0) + 1);
  out += "[func=";
  out.append(func ? func : "", funcLen);
  out += ",line=";
  out.append(number, static_cast<size_t>(digits > 0 ? digits : 0));
  out += ']';
  return out;
}
