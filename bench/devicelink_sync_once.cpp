// One push or one pull with our bridge client in a process of its own, as a user's command-line
// transfer runs (the benchmark times it from start to exit, beside Debian's `adb`):
//   devicelink_sync_once <bridge server port> <serial> push <local file> <phone path>
//   devicelink_sync_once <bridge server port> <serial> pull <phone path> <local file>
// Exit status 0 when the transfer succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <serial> push|pull <from> <to>\n", argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  const std::string serial = argv[2], what = argv[3], from = argv[4], to = argv[5];
  if (port <= 0 || port > 65535 || (what != "push" && what != "pull")) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(false);
  shared->setAdbOn(true);
  shared->setDevicePort(static_cast<uint64_t>(port));
  const int64_t rc = what == "push" ? VLADBCommunication::push(from, to, serial) : VLADBCommunication::pull(from, to, serial);
  if (rc != 0) std::fprintf(stderr, "%s failed: %lld\n", what.c_str(), static_cast<long long>(rc));
  return rc == 0 ? 0 : 1;
}
