// Linked into every test program: the program names itself as the owner of the simulator's
// bridge servers it makes start (directly or through the app), so they end when it ends,
// however it ends (a crash, CTest's time-out killing it and all its children).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/BridgeTool.h"

namespace {

// This process's start time as /proc/self/stat gives it (field 22, counted from the last ')':
// the program's name may hold spaces).
std::string ownStartTime() {
  std::ifstream in("/proc/self/stat");
  std::stringstream all;
  all << in.rdbuf();
  const std::string stat = all.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return field;
}

[[maybe_unused]] const bool g_named = [] {
  const std::string start = ownStartTime();
  if (start.empty()) return false;
  const std::string owner = std::to_string(::getpid()) + ":" + start;
  return ::setenv(sim::kServerOwnerEnvironmentVariable, owner.c_str(), 1) == 0;
}();

}  // namespace
