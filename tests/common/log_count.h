#pragma once
// How many times a text stands in a log category's lines written since the last flush (tests
// that run the app's parts without the app never flush). Control characters in a line are
// escaped, so "\r\n" in a logged answer is matched as the four characters "\\r\\n".

#include <string>

#include "Utils/VLLog.h"

namespace testcommon {

inline size_t logCount(int category, const std::string& text) {
  const std::string log = VLLog::cachedText(category);
  size_t n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + text.size())) ++n;
  return n;
}

}  // namespace testcommon
