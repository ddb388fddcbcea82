#pragma once
// The app's own log, printed for a test that failed: the only account of what the app saw and
// did (bridge waits, refused task starts, phone requests) in the run that failed. First the log
// files, then the lines still waiting in memory to be written (all of them where nothing writes
// the files: tests that run the app's parts without the app).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Utils/VLLog.h"
#include "platform/standard_folders.h"

namespace testcommon {

inline void printAppLogs(size_t lastLines = 3000) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::logsDirectory(), ec)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    const size_t from = lines.size() > lastLines ? lines.size() - lastLines : 0;
    std::cerr << "---- " << entry.path().filename().string() << " (last " << lines.size() - from << " of "
              << lines.size() << " lines)\n";
    for (size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
  }
  for (int category = 0; category <= VLLogUI; ++category) {
    const std::string text = VLLog::cachedText(category);
    if (text.empty()) continue;
    std::cerr << "---- not yet written, " << VLLog::logBaseName(category) << "\n" << text;
  }
}

}  // namespace testcommon
