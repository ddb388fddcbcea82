#pragma once
// USB device watching behind one interface, with two sources:
// - LibusbMonitor: libusb hotplug events; the device attributes (ids, serial, maker, product,
//   interfaces) come from sysfs ("/sys/bus/usb/devices"), which any user may read, so a
//   device this user may not open is still described in full. Without sysfs the attributes
//   are read through libusb, which needs the device opened for the strings;
// - SimulatedUsbMonitor: the phone simulator's "<root>/usb/devices.json", polled and diffed by
//   location id. A missing file means no devices.
// createUsbMonitor() picks the simulated source when TAVIK_SIM_ROOT is set, else libusb.
//
// Events arrive on the monitor's own thread: first one "added" batch with the devices
// present at start (possibly empty), then one batch per group of arrivals and one call per
// removal. A removal carries the attributes (serial included) remembered when the device
// was added.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct UsbInterfaceInfo {
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
};

struct UsbDeviceInfo {
  uint32_t location = 0;  // unique per plugged device
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  bool hasSerial = false;  // the serial-number string could be read
  std::string serial;
  bool hasManufacturer = false;
  std::string manufacturer;
  bool hasProduct = false;
  std::string product;  // product / registry name
  std::vector<UsbInterfaceInfo> interfaces;
};

class UsbMonitor {
 public:
  using AddedHandler = std::function<void(const std::vector<UsbDeviceInfo>& batch)>;
  using RemovedHandler = std::function<void(const UsbDeviceInfo& device)>;

  virtual ~UsbMonitor() = default;
  // Starts the monitor thread (named threadName). False when the source cannot run at all.
  virtual bool start(AddedHandler onAdded, RemovedHandler onRemoved, const std::string& threadName) = 0;
  // Stops and joins the monitor thread. Safe to call twice.
  virtual void stop() = 0;
  // The devices present now, read fresh (any thread).
  virtual std::vector<UsbDeviceInfo> currentDevices() = 0;
};

// Environment variable naming the simulator root.
inline constexpr const char* kSimRootEnvironmentVariable = "TAVIK_SIM_ROOT";

// Where the kernel lists the USB devices and their interfaces.
inline constexpr const char* kSysfsUsbDevicesRoot = "/sys/bus/usb/devices";

std::unique_ptr<UsbMonitor> createUsbMonitor();
// sysfsRoot: the folder that lists the devices as sysfs does (tests give a crafted one).
std::unique_ptr<UsbMonitor> createLibusbMonitor(const std::string& sysfsRoot = kSysfsUsbDevicesRoot);
// pollInterval in milliseconds.
std::unique_ptr<UsbMonitor> createSimulatedUsbMonitor(const std::string& devicesJsonPath, int pollIntervalMs = 150);

// The USB devices listed under a sysfs root: one entry per device folder ("usb1", "1-2",
// "1-2.3"; not the interface folders "1-2:1.0"), with its interfaces from its own interface
// folders. The location is the one libusb's hotplug events give the device (bus number in the
// top byte, then the port path four bits per port). None when the root cannot be read.
std::optional<std::vector<UsbDeviceInfo>> readSysfsUsbDevices(const std::string& root);

// Parses a devices.json text. Malformed text gives an empty list and false.
bool parseSimulatedDevices(const std::string& text, std::vector<UsbDeviceInfo>* out);

}  // namespace platform
