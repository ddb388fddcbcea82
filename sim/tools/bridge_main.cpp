// bin/adb and bin/vdb: one executable, the file name picks the bridge.
#include <string>
#include <vector>

#include "sim/BridgeTool.h"
#include "sim/PhoneContext.h"

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "adb";
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
#ifdef TAVIK_SIM_WITH_SERVICE
  return sim::runBridgeTool(name, args, [] { sim::installPhoneService(); });
#else
  return sim::runBridgeTool(name, args);
#endif
}
