#pragma once
// Process-wide diagnostic log. Every subsystem logs through VLLog::printLog, usually by
// the VLLOG_* macros below, which build the "[func=%s,line=%d]" position text.
// Safe to call from any thread; works without any window (the simulator and tests use it).
//
// A line is cached in memory under its category's file name and reaches the disk when
// outputLogToFile() runs: the application calls it from a repeating 5-second timer (each
// tick on a fresh serial queue) and once more at exit. Each category has its own file
// "<Logs>/<base name>.log"; a file over 3 MiB is compressed into
// "<base name>_yyyyMMddHHmmss.log.gz" and started anew, and at most four archives of a
// log are kept (the oldest go first).
//
// The cache is bounded: each category keeps at most kMaxCachedBytes of lines. When no flush
// runs for long, the oldest lines are dropped first and counted; the next flush writes how
// many were lost before the lines that remain. Each category has its own short lock, held
// only to append (or take over) a finished line: no thread formats or writes under it.
//
// Message text is made safe for a line-oriented file: control characters (line breaks among
// them) become visible escapes ("\n", "\r", "\x1b", ...), so outside text such as a name sent
// by the phone can never start a line of its own.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

// Categories.
enum VLLogCategory : int {
  VLLogCommon = 0,
  VLLogConnect = 1,
  VLLogMedia = 2,
  VLLogProtocol = 3,
  VLLogBridge = 4,
  VLLogTask = 5,
  VLLogUI = 6,
};

// Levels: debug lines are dropped; any level other than 4 is written as info.
enum VLLogLevel : int {
  VLLogLevelDebug = 1,
  VLLogLevelInfo = 3,
  VLLogLevelError = 4,
};

class VLLog {
 public:
  VLLog() = delete;

  // A log file larger than this many bytes is rotated at the next flush.
  static constexpr uint64_t kMaxLogFileSize = 3ull * 1024 * 1024;
  // How many gzip archives of one log are kept.
  static constexpr size_t kMaxArchives = 4;
  // Most bytes of lines one category keeps in memory between flushes.
  static constexpr size_t kMaxCachedBytes = 4u * 1024 * 1024;

  // Formats one line (printf-style) and caches it in memory for its category.
  static void printLog(int category, int level, const std::string& position, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void printLogV(int category, int level, const std::string& position, const char* format, va_list args);

  // Appends a finished line to its category's cache.
  static void cacheLog(int category, const std::string& line);

  // Appends every category's cached text to its file (rotating files over 3 MiB).
  static void outputLogToFile();

  // Makes sure the category's file exists, or rotates it when it is too large.
  static void checkLogFile(const std::string& baseName);
  // Compresses a log file into a dated gzip archive and starts the log anew.
  static void compressLogFile(const std::string& fullPath);
  // Full path of a category's log file.
  static std::string logFileFullName(const std::string& baseName);
  // The log folder (the user's Library/Logs), ending with "/".
  static std::string logPath();

  // The file base name of a category ("Corvane_Common", ...), common for unknown ones.
  static const char* logBaseName(int category);
  // The tag of a level: "[ERROR]" for 4, "[INFO]" otherwise.
  static const char* levelTag(int level);

  // "[yyyy-MM-dd HH:mm:ss.uuuuuu][pid=%d,tid=%llu]" for a line made now on this thread.
  static std::string messageHeader();
  // The kernel id of the calling thread.
  static uint64_t threadId();

  // The text a category has cached since the last flush (a copy), and how many of its lines
  // were dropped since then because the cache was full.
  static std::string cachedText(int category);
  static uint64_t droppedLines(int category);

  // Control characters (C0, DEL and C1) written as visible escapes; other text unchanged.
  static std::string escapeControls(std::string text);

  // Builds the conventional position text "[func=%s,line=%d]".
  static std::string position(const char* func, int line);

 private:
  static void cacheLine(int category, std::string&& line);
};

// Debug lines are dropped before their position text is even built.
#define VLLOG(category, level, ...)                                                                 \
  do {                                                                                              \
    const int vllog_level_ = (level);                                                               \
    if (vllog_level_ != VLLogLevelDebug)                                                            \
      VLLog::printLog((category), vllog_level_, VLLog::position(__PRETTY_FUNCTION__, __LINE__), __VA_ARGS__); \
  } while (0)
#define VLLOG_INFO(category, ...) VLLOG((category), VLLogLevelInfo, __VA_ARGS__)
#define VLLOG_ERROR(category, ...) VLLOG((category), VLLogLevelError, __VA_ARGS__)
#define VLLOG_DEBUG(category, ...) VLLOG((category), VLLogLevelDebug, __VA_ARGS__)
