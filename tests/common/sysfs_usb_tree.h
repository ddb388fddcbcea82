#pragma once
// A crafted copy of the kernel's USB device listing ("/sys/bus/usb/devices") in a folder of
// the test: one folder per device with its attribute files, and its interface folders inside.
// Nothing in it can be opened as a USB device, as for a user without the udev rule.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testcommon {

struct SysfsUsbInterface {
  uint8_t cls = 0, subclass = 0, protocol = 0;
};

struct SysfsUsbDevice {
  std::string name;  // "1-2", "1-2.3", "usb1"
  unsigned bus = 1;
  std::string devpath;  // "2", "2.3"; "0" for a root hub
  unsigned devnum = 2;
  uint16_t vendor = 0, product = 0;
  std::optional<std::string> serial, manufacturer, productName;
  std::vector<SysfsUsbInterface> interfaces;
};

inline std::string sysfsHex(unsigned v, int digits) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

// Writes the device under root (created when missing).
inline void writeSysfsUsbDevice(const std::filesystem::path& root, const SysfsUsbDevice& d) {
  const auto dir = root / d.name;
  std::filesystem::create_directories(dir);
  auto put = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; };
  put(dir / "idVendor", sysfsHex(d.vendor, 4));
  put(dir / "idProduct", sysfsHex(d.product, 4));
  put(dir / "busnum", std::to_string(d.bus));
  put(dir / "devnum", std::to_string(d.devnum));
  put(dir / "devpath", d.devpath);
  if (d.serial) put(dir / "serial", *d.serial);
  if (d.manufacturer) put(dir / "manufacturer", *d.manufacturer);
  if (d.productName) put(dir / "product", *d.productName);
  for (size_t i = 0; i < d.interfaces.size(); ++i) {
    const auto itf = dir / (d.name + ":1." + std::to_string(i));
    std::filesystem::create_directories(itf);
    put(itf / "bInterfaceClass", sysfsHex(d.interfaces[i].cls, 2));
    put(itf / "bInterfaceSubClass", sysfsHex(d.interfaces[i].subclass, 2));
    put(itf / "bInterfaceProtocol", sysfsHex(d.interfaces[i].protocol, 2));
  }
}

}  // namespace testcommon
