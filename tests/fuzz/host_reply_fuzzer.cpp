// libFuzzer target: the bridge's host replies as the device link reads them: the reply cut of
// its status and length for each kind of command, the device list, each device's state.
//
// Input: byte 0 picks the command and whether it went to the phone; the rest is the reply.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kCommands[] = {"host:devices", "host:version", "host:kill", "host:devices-l",
                                          "shell:getprop ro.product.model", "host-serial:SN:get-state"};
  const std::string cmd = kCommands[(data[0] >> 1) % (sizeof kCommands / sizeof kCommands[0])];
  const bool remote = data[0] & 1;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string text = VLADBCmd::cmdResult(cmd, reply, remote);
  if (text.size() > reply.size()) std::abort();  // a cut never adds bytes
  for (const auto& d : VLADBCommunication::parseDevice(text)) {
    if (d->serialno().empty() && d->deviceStatus() == DEVICE_STATUS_NONE) std::abort();
  }
  (void)VLADBCommunication::handleStatus(reply);
  return 0;
}
