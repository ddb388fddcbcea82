#include "platform/usb_monitor.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <libusb.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace platform {
namespace {

void nameThisThread(const std::string& name) {
  // The kernel keeps at most 15 characters.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// ------------------------------------------------------------------------------------------
// Simulated source

class SimulatedUsbMonitor : public UsbMonitor {
 public:
  SimulatedUsbMonitor(std::string path, int pollMs) : path_(std::move(path)), pollMs_(pollMs) {}
  ~SimulatedUsbMonitor() override { stop(); }

  bool start(AddedHandler onAdded, RemovedHandler onRemoved, const std::string& threadName) override {
    std::lock_guard<std::mutex> lk(mutex_);
    if (thread_.joinable()) return true;
    stopping_ = false;
    thread_ = std::thread([this, onAdded = std::move(onAdded), onRemoved = std::move(onRemoved), threadName] {
      nameThisThread(threadName);
      std::map<uint32_t, UsbDeviceInfo> known;
      bool first = true;
      for (;;) {
        std::vector<UsbDeviceInfo> now = currentDevices();
        std::map<uint32_t, UsbDeviceInfo> next;
        for (auto& d : now) next[d.location] = d;
        for (auto& [loc, dev] : known) {
          if (!next.count(loc) && onRemoved) onRemoved(dev);  // attributes remembered at add time
        }
        std::vector<UsbDeviceInfo> added;
        for (auto& [loc, dev] : next) {
          if (!known.count(loc)) added.push_back(dev);
        }
        for (auto& [loc, dev] : next) {
          if (known.count(loc)) next[loc] = known[loc];
        }
        known = std::move(next);
        if ((first || !added.empty()) && onAdded) onAdded(added);
        first = false;
        std::unique_lock<std::mutex> lk(mutex_);
        if (cv_.wait_for(lk, std::chrono::milliseconds(pollMs_), [this] { return stopping_; })) return;
      }
    });
    return true;
  }

  void stop() override {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  std::vector<UsbDeviceInfo> currentDevices() override {
    std::vector<UsbDeviceInfo> out;
    auto text = readWholeFile(path_);
    if (!text) return out;
    parseSimulatedDevices(*text, &out);
    return out;
  }

 private:
  std::string path_;
  int pollMs_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// ------------------------------------------------------------------------------------------
// libusb source

std::string readStringDescriptor(libusb_device_handle* h, uint8_t index, bool* ok) {
  *ok = false;
  if (!h || index == 0) return {};
  unsigned char buf[256] = {0};
  int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
  if (n < 0) return {};
  *ok = true;
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

uint32_t locationOf(libusb_device* dev) {
  // Bus number in the top byte, then up to six 4-bit port numbers of the path.
  uint8_t ports[8] = {0};
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  uint32_t loc = static_cast<uint32_t>(libusb_get_bus_number(dev)) << 24;
  for (int i = 0; i < n && i < 6; ++i) loc |= static_cast<uint32_t>(ports[i] & 0x0F) << (20 - 4 * i);
  if (loc == 0) loc = libusb_get_device_address(dev);
  return loc;
}

UsbDeviceInfo describe(libusb_device* dev) {
  UsbDeviceInfo info;
  info.location = locationOf(dev);
  libusb_device_descriptor desc{};
  if (libusb_get_device_descriptor(dev, &desc) != 0) return info;
  info.vendorId = desc.idVendor;
  info.productId = desc.idProduct;
  for (uint8_t c = 0; c < desc.bNumConfigurations; ++c) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, c, &cfg) != 0 || !cfg) continue;
    for (uint8_t i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        info.interfaces.push_back({alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  libusb_device_handle* h = nullptr;
  if (libusb_open(dev, &h) == 0 && h) {
    info.serial = readStringDescriptor(h, desc.iSerialNumber, &info.hasSerial);
    info.manufacturer = readStringDescriptor(h, desc.iManufacturer, &info.hasManufacturer);
    info.product = readStringDescriptor(h, desc.iProduct, &info.hasProduct);
    libusb_close(h);
  }
  return info;
}

class LibusbMonitor : public UsbMonitor {
 public:
  LibusbMonitor() {
    if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
  }
  ~LibusbMonitor() override {
    stop();
    if (ctx_) libusb_exit(ctx_);
  }

  bool start(AddedHandler onAdded, RemovedHandler onRemoved, const std::string& threadName) override {
    if (!ctx_) return false;
    if (thread_.joinable()) return true;
    onAdded_ = std::move(onAdded);
    onRemoved_ = std::move(onRemoved);
    stopping_ = false;
    hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (hotplug_) {
      int rc = libusb_hotplug_register_callback(
          ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &LibusbMonitor::hotplugCallback, this, &handle_);
      if (rc != LIBUSB_SUCCESS) hotplug_ = false;
    }
    thread_ = std::thread([this, threadName] { run(threadName); });
    return true;
  }

  void stop() override {
    if (!thread_.joinable()) return;
    stopping_ = true;
    if (hotplug_) libusb_hotplug_deregister_callback(ctx_, handle_);  // wakes the event loop
    thread_.join();
  }

  std::vector<UsbDeviceInfo> currentDevices() override {
    std::vector<UsbDeviceInfo> out;
    if (!ctx_) return out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) out.push_back(describe(list[i]));
    if (list) libusb_free_device_list(list, 1);
    return out;
  }

 private:
  static int LIBUSB_CALL hotplugCallback(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
    auto* self = static_cast<LibusbMonitor*>(user);
    // Only note the change here: descriptors are read after the event round, outside libusb's callback.
    std::lock_guard<std::mutex> lk(self->pendingMutex_);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      self->pendingAdds_.push_back(libusb_ref_device(dev));
    } else {
      self->pendingRemovals_.push_back(locationOf(dev));
    }
    return 0;
  }

  void run(const std::string& threadName) {
    nameThisThread(threadName);
    std::map<uint32_t, UsbDeviceInfo> known;
    // Initial batch: what is plugged in now.
    std::vector<UsbDeviceInfo> initial = currentDevices();
    for (auto& d : initial) known[d.location] = d;
    if (onAdded_) onAdded_(initial);
    while (!stopping_) {
      if (hotplug_) {
        timeval tv{0, 250000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        std::vector<libusb_device*> adds;
        std::vector<uint32_t> removals;
        {
          std::lock_guard<std::mutex> lk(pendingMutex_);
          adds.swap(pendingAdds_);
          removals.swap(pendingRemovals_);
        }
        for (uint32_t loc : removals) {
          auto it = known.find(loc);
          if (it == known.end()) continue;
          UsbDeviceInfo gone = it->second;
          known.erase(it);
          if (onRemoved_) onRemoved_(gone);
        }
        std::vector<UsbDeviceInfo> batch;
        for (libusb_device* d : adds) {
          UsbDeviceInfo info = describe(d);
          libusb_unref_device(d);
          if (known.count(info.location)) continue;
          known[info.location] = info;
          batch.push_back(info);
        }
        if (!batch.empty() && onAdded_) onAdded_(batch);
      } else {
        // No hotplug support: poll the device list once a second and diff it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::map<uint32_t, UsbDeviceInfo> next;
        for (auto& d : currentDevices()) next[d.location] = d;
        for (auto& [loc, dev] : known) {
          if (!next.count(loc) && onRemoved_) onRemoved_(dev);
        }
        std::vector<UsbDeviceInfo> batch;
        for (auto& [loc, dev] : next) {
          if (!known.count(loc)) batch.push_back(dev);
          else next[loc] = known[loc];
        }
        known = std::move(next);
        if (!batch.empty() && onAdded_) onAdded_(batch);
      }
    }
  }

  libusb_context* ctx_ = nullptr;
  libusb_hotplug_callback_handle handle_{};
  bool hotplug_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  AddedHandler onAdded_;
  RemovedHandler onRemoved_;
  std::mutex pendingMutex_;
  std::vector<libusb_device*> pendingAdds_;
  std::vector<uint32_t> pendingRemovals_;
};

}  // namespace

bool parseSimulatedDevices(const std::string& text, std::vector<UsbDeviceInfo>* out) {
  out->clear();
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto devs = j.find("devices");
  if (devs == j.end() || !devs->is_array()) return true;
  for (const auto& d : *devs) {
    if (!d.is_object()) continue;
    UsbDeviceInfo info;
    info.location = d.value("location", 0u);
    info.vendorId = static_cast<uint16_t>(d.value("vendor_id", 0));
    info.productId = static_cast<uint16_t>(d.value("product_id", 0));
    if (d.contains("serial") && d["serial"].is_string()) {
      info.hasSerial = true;
      info.serial = d["serial"].get<std::string>();
    }
    if (d.contains("manufacturer") && d["manufacturer"].is_string()) {
      info.hasManufacturer = true;
      info.manufacturer = d["manufacturer"].get<std::string>();
    }
    if (d.contains("product") && d["product"].is_string()) {
      info.hasProduct = true;
      info.product = d["product"].get<std::string>();
    }
    if (d.contains("interfaces") && d["interfaces"].is_array()) {
      for (const auto& i : d["interfaces"]) {
        if (!i.is_object()) continue;
        info.interfaces.push_back({static_cast<uint8_t>(i.value("class", 0)), static_cast<uint8_t>(i.value("subclass", 0)),
                                   static_cast<uint8_t>(i.value("protocol", 0))});
      }
    }
    out->push_back(std::move(info));
  }
  return true;
}

std::unique_ptr<UsbMonitor> createLibusbMonitor() { return std::make_unique<LibusbMonitor>(); }

std::unique_ptr<UsbMonitor> createSimulatedUsbMonitor(const std::string& devicesJsonPath, int pollIntervalMs) {
  return std::make_unique<SimulatedUsbMonitor>(devicesJsonPath, pollIntervalMs);
}

std::unique_ptr<UsbMonitor> createUsbMonitor() {
  const char* root = std::getenv(kSimRootEnvironmentVariable);
  if (root && *root) return createSimulatedUsbMonitor(std::string(root) + "/usb/devices.json");
  return createLibusbMonitor();
}

}  // namespace platform
