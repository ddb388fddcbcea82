#include "Utils/VLLog.h"

#include <cstdio>

// Placeholder body: formats the line and writes it to stderr until the file-backed log lands.
void VLLog::printLog(int category, int level, const std::string& position, const char* format, ...) {
  va_list args;
  va_start(args, format);
  printLogV(category, level, position, format, args);
  va_end(args);
}

void VLLog::printLogV(int category, int level, const std::string& position, const char* format, va_list args) {
  if (level == VLLogLevelDebug) return;
  char buf[2048];
  vsnprintf(buf, sizeof buf, format, args);
  cacheLog(category, std::string(level == VLLogLevelError ? "[ERROR]" : "[INFO]") + position + " " + buf + " \n");
}

void VLLog::cacheLog(int, const std::string& line) { fputs(line.c_str(), stderr); }
void VLLog::outputLogToFile() {}
void VLLog::checkLogFile(const std::string&) {}
void VLLog::compressLogFile(const std::string&) {}
std::string VLLog::logFileFullName(const std::string& baseName) { return baseName + ".log"; }
std::string VLLog::position(const char* func, int line) {
  return "[func=" + std::string(func) + ",line=" + std::to_string(line) + "]";
}
