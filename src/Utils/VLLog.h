#pragma once
// Process-wide diagnostic log. Every subsystem logs through VLLog::printLog, usually by
// the VLLOG_* macros below, which build the "[func=%s,line=%d]" position text.
// Safe to call from any thread; works without any window (the simulator and tests use it).

#include <cstdarg>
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

  // Builds the conventional position text "[func=%s,line=%d]".
  static std::string position(const char* func, int line);
};

#define VLLOG(category, level, ...) \
  VLLog::printLog((category), (level), VLLog::position(__PRETTY_FUNCTION__, __LINE__), __VA_ARGS__)
#define VLLOG_INFO(category, ...) VLLOG((category), VLLogLevelInfo, __VA_ARGS__)
#define VLLOG_ERROR(category, ...) VLLOG((category), VLLogLevelError, __VA_ARGS__)
#define VLLOG_DEBUG(category, ...) VLLOG((category), VLLogLevelDebug, __VA_ARGS__)
