// libFuzzer target: the bridge's host replies as the device link reads them: the reply cut of
// its status and length for each kind of command, the device list, each device's state.
//
// - The cut of status and length never adds bytes.
// - The device list holds one device per line of the text with a serial and a state (a tab
//   between them), in order, except emulators and an offline "Android Device"; each device's
//   serial is its line's first field.
// - A state reads as one of the states a device can be in, never none: online only for a state
//   naming "device" without "no permissions"; a state with "no permissions" is marked so and is
//   not online; offline and recovery only when the state names them.
//
// Input: byte 0 picks the command and whether it went to the phone; the rest is the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"

namespace {

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

void checkState(const std::string& state, int32_t status, bool noPermissions) {
  switch (status) {
    case DEVICE_STATUS_ONLINE:
      if (!contains(state, "device") || contains(state, "no permissions")) std::abort();
      break;
    case DEVICE_STATUS_UNAUTHORIZED:
      break;
    case DEVICE_STATUS_OFFLINE:
      if (!contains(state, "offline")) std::abort();
      break;
    case DEVICE_STATUS_RECOVERY:
      if (!contains(state, "recovery")) std::abort();
      break;
    default:
      std::abort();  // none, or no state at all
  }
  if (noPermissions != contains(state, "no permissions")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kCommands[] = {"host:devices", "host:version", "host:kill", "host:devices-l",
                                          "shell:getprop ro.product.model", "host-serial:SN:get-state"};
  const std::string cmd = kCommands[(data[0] >> 1) % (sizeof kCommands / sizeof kCommands[0])];
  const bool remote = data[0] & 1;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string text = VLADBCmd::cmdResult(cmd, reply, remote);
  if (text.size() > reply.size()) std::abort();  // a cut never adds bytes

  // The lines that name a device, as the list must hold them.
  struct Line {
    std::string serial, state;
  };
  std::vector<Line> want;
  for (const auto& line : split(text, '\n')) {
    const auto fields = split(line, '\t');
    if (fields.size() < 2 || contains(fields[0], "emulator")) continue;
    if (contains(fields[0], "Android Device") && contains(fields[1], "offline")) continue;
    want.push_back({fields[0], fields[1]});
  }
  const auto devices = VLADBCommunication::parseDevice(text);
  if (devices.size() != want.size()) std::abort();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i] || devices[i]->serialno() != want[i].serial) std::abort();
    checkState(want[i].state, devices[i]->deviceStatus(), devices[i]->noPermissions());
  }
  // The state of the whole reply read as one device's state.
  checkState(reply, VLADBCommunication::handleStatus(reply), contains(reply, "no permissions"));
  return 0;
}
