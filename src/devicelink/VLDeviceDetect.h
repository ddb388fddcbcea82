#pragma once
// Watches USB (libusb, or the simulator's device file when TAVIK_SIM_ROOT is set) and tells
// its delegate when devices come (event 0, once per batch, about a second after it) or go
// (event 1 with the USB serial). Lists the USB devices that look like phones and marks which
// offer an ADB or a VDB interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb_monitor.h"

class VLDevice;

enum VLDeviceEvent : int {
  EVENT_ADD = 0,
  EVENT_REMOVE = 1,
  EVENT_CURRENT_LOST = 5,
  EVENT_RECONNECT = 6,
};

class DeviceChangedDelegate {
 public:
  virtual ~DeviceChangedDelegate() = default;
  virtual void deviceChangedWithParam(int event, const std::string& sn) = 0;
};

inline constexpr uint16_t kTavikVendorIdA = 0x4E21;
inline constexpr uint16_t kTavikVendorIdB = 0x5C63;

class VLDeviceDetect {
 public:
  VLDeviceDetect();
  explicit VLDeviceDetect(std::unique_ptr<platform::UsbMonitor> monitor);
  ~VLDeviceDetect();

  void setDelegate(std::weak_ptr<DeviceChangedDelegate> d);
  std::shared_ptr<DeviceChangedDelegate> delegate() const;

  // Starts the "detector thread".
  void startMonitor();
  void stopMonitor();

  // USB devices that look like phones (empty when none).
  std::vector<std::shared_ptr<VLDevice>> getUsbDevices();
  // Sets vdbOn / adbOn on the entries from the USB interfaces; answers the same list.
  std::vector<std::shared_ptr<VLDevice>> getAdbAndVdbSupportDevices(const std::vector<std::shared_ptr<VLDevice>>& list);
  static bool isAndroidPhone(const VLDevice& device);
  // Any USB interface of the system is an ADB (66) or VDB (72) interface.
  bool getAndroidSupportDevices();

  // Pause between a batch and its add event (seconds; tests shorten it).
  void setBatchDelay(double seconds) { batchDelay_ = seconds; }

  // Batch and removal handling (called on the detector thread).
  void usbDevicesAdded(const std::vector<platform::UsbDeviceInfo>& batch);
  void usbDeviceRemoved(const platform::UsbDeviceInfo& device);

 private:
  std::unique_ptr<platform::UsbMonitor> monitor_;
  mutable std::mutex mutex_;
  std::weak_ptr<DeviceChangedDelegate> delegate_;
  std::atomic<double> batchDelay_{1.0};
  bool started_ = false;
};
