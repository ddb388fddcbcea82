#pragma once
// Whether the memory at an address is left out of the process's core dumps: the kernel shows
// the "dd" flag for its mapping in /proc/self/smaps.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace testcommon {

// The flags line the kernel shows for the mapping that holds an address ("" when none does).
inline std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

inline bool leftOutOfCoreDumps(const void* address) {
  return (mappingFlags(address) + " ").find(" dd ") != std::string::npos;
}

}  // namespace testcommon
