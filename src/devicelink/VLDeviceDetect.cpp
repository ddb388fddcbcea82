/*
 * Turns raw USB monitor reports into add and remove events for one delegate, and builds phone
 * records from the monitor's current device list. Events run from the monitor's callbacks through
 * the manufacturer or product filters to the delegate, which is held weakly and may be gone by
 * then. Listing works separately from events: getUsbDevices builds fresh records, and
 * getAdbAndVdbSupportDevices then marks those same records by USB location. The mutex guards only
 * the delegate and the started flag, and is never held while the monitor or the delegate is
 * called.
 */
#include "devicelink/VLDeviceDetect.h"

#include <chrono>
#include <thread>

#include "Utils/VLLog.h"
#include "devicelink/VLDevice.h"

namespace {
bool contains(const std::string& s, const char* n) { return s.find(n) != std::string::npos; }
}  // namespace

VLDeviceDetect::VLDeviceDetect() : monitor_(platform::createUsbMonitor()) {}
VLDeviceDetect::VLDeviceDetect(std::unique_ptr<platform::UsbMonitor> monitor) : monitor_(std::move(monitor)) {}
// The callbacks given to the monitor capture a bare this, so the monitor is stopped before the
// members go.
VLDeviceDetect::~VLDeviceDetect() { stopMonitor(); }

void VLDeviceDetect::setDelegate(std::weak_ptr<DeviceChangedDelegate> d) {
  std::lock_guard<std::mutex> lk(mutex_);
  delegate_ = std::move(d);
}

std::shared_ptr<DeviceChangedDelegate> VLDeviceDetect::delegate() const {
  std::lock_guard<std::mutex> lk(mutex_);
  // The strong pointer keeps the delegate alive through the caller's event call, which runs after
  // the lock is released.
  return delegate_.lock();
}

void VLDeviceDetect::startMonitor() {
  {
    // The lock ends before the monitor starts because its callbacks take the same non-recursive
    // mutex in delegate().
    std::lock_guard<std::mutex> lk(mutex_);
    if (started_) return;
    started_ = true;
  }
  monitor_->start([this](const std::vector<platform::UsbDeviceInfo>& batch) { usbDevicesAdded(batch); },
                  [this](const platform::UsbDeviceInfo& dev) { usbDeviceRemoved(dev); }, "detector thread");
}

void VLDeviceDetect::stopMonitor() {
  // Called without the lock: a callback still running may need it in delegate().
  if (monitor_) monitor_->stop();
  std::lock_guard<std::mutex> lk(mutex_);
  started_ = false;
}

void VLDeviceDetect::usbDevicesAdded(const std::vector<platform::UsbDeviceInfo>& batch) {
  std::this_thread::sleep_for(std::chrono::duration<double>(batchDelay_.load()));
  bool haveManufacturer = false;
  std::string manufacturer;
  for (const auto& d : batch) {
    VLLOG_DEBUG(VLLogConnect, "设备添加 VLDeviceDetect");
    if (d.hasManufacturer) {
      haveManufacturer = true;
      manufacturer = d.manufacturer;
    }
  }
  VLLOG_INFO(VLLogConnect, "----deviceMounted EVENT_ADD---");
  // A batch in which no device reports a manufacturer still raises the event.
  if (!haveManufacturer || !contains(manufacturer, "Apple")) {
    VLLOG_INFO(VLLogCommon, "===================插入设备========================");
    if (auto d = delegate()) d->deviceChangedWithParam(EVENT_ADD, "");
  }
}

void VLDeviceDetect::usbDeviceRemoved(const platform::UsbDeviceInfo& device) {
  // Removals lacking a product name or serial are dropped, so an add event may have no matching
  // remove.
  if (!device.hasProduct || contains(device.product, "iPhone")) return;
  if (!device.hasSerial) return;
  VLLOG_INFO(VLLogCommon, "===================移除设备========================");
  if (auto d = delegate()) d->deviceChangedWithParam(EVENT_REMOVE, device.serial);
}

bool VLDeviceDetect::isAndroidPhone(const VLDevice& device) {
  std::string serial = device.serialno();
  std::string manufacturer = device.manufacturer();
  std::string name = device.deviceName();
  // Matching is case-sensitive: "USB Keyboard" is rejected, "USB keyboard" passes this test.
  return !serial.empty() && !manufacturer.empty() && !contains(manufacturer, "Apple") && !name.empty() &&
         !contains(name, "Keyboard") && device.productID() != 0 && device.vendorID() != 0;
}

std::vector<std::shared_ptr<VLDevice>> VLDeviceDetect::getUsbDevices() {
  std::vector<std::shared_ptr<VLDevice>> list;
  for (const auto& info : monitor_->currentDevices()) {
    if (!info.hasSerial) {
      VLLOG_INFO(VLLogConnect, "USBGetSerialNumberStringIndex error");
      continue;
    }
    if (!info.hasManufacturer) {
      VLLOG_INFO(VLLogConnect, "USBGetManufacturerStringIndex error");
      continue;
    }
    auto d = VLDevice::create();
    // A missing product becomes an empty name, which isAndroidPhone then rejects.
    d->setDeviceName(info.hasProduct ? info.product : std::string());
    d->setVendorID(info.vendorId);
    d->setProductID(info.productId);
    d->setSerialno(info.serial);
    d->setLocationId(info.location);
    d->setManufacturer(info.manufacturer);
    if (isAndroidPhone(*d)) {
      d->dumpInfo();
      list.push_back(d);
    }
  }
  return list;
}

std::vector<std::shared_ptr<VLDevice>> VLDeviceDetect::getAdbAndVdbSupportDevices(
    const std::vector<std::shared_ptr<VLDevice>>& list) {
  for (const auto& info : monitor_->currentDevices()) {
    for (const auto& itf : info.interfaces) {
      // Class 255 is USB's vendor-specific class.
      if (itf.interfaceClass != 255 || itf.interfaceProtocol != 1) continue;
      if (itf.interfaceSubClass == 72 && (info.vendorId == kTavikVendorIdA || info.vendorId == kTavikVendorIdB)) {
        VLLOG_INFO(VLLogBridge, "获取设备连接方式：VDB \n[bInterfaceSubClass intValue]=%d \n [idVendor intValue]=%d",
                   itf.interfaceSubClass, info.vendorId);
        for (auto& d : list) {
          // Flags are only ever set here, so a phone offering both interfaces ends with both true,
          // and reused records keep earlier marks.
          if (d->locationId() == info.location) d->setVdbOn(true);
        }
      } else if (itf.interfaceSubClass == 66) {
        VLLOG_INFO(VLLogBridge, "获取设备连接方式：ADB \n[bInterfaceSubClass intValue]=%d", itf.interfaceSubClass);
        for (auto& d : list) {
          if (d->locationId() == info.location) d->setAdbOn(true);
        }
      }
    }
  }
  return list;
}

bool VLDeviceDetect::getAndroidSupportDevices() {
  for (const auto& info : monitor_->currentDevices()) {
    for (const auto& itf : info.interfaces) {
      // Looser than the marking above: class, protocol and vendor are ignored, so subclass 66 with
      // class 8 answers true here but marks no record there.
      if (itf.interfaceSubClass == 66 || itf.interfaceSubClass == 72) return true;
    }
  }
  return false;
}
