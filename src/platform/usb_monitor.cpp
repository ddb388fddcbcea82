/*
 * Reports USB devices as they come and go, from a JSON file that simulates them or from sysfs and
 * libusb. Either monitor runs one thread that keeps a map of known devices by location, compares
 * it with what is present and calls the handlers from that thread. The first onAdded call carries
 * the devices already plugged in, even when there are none. Removal reports reuse the attributes
 * stored at arrival, since an unplugged device can't be asked any more. The location number ties
 * the sources together, so the libusb and sysfs code must compute it alike.
 */
#include "platform/usb_monitor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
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

// A longer name would make pthread_setname_np fail and leave the thread's name as it was, so
// "usb-monitor-thread" is cut to "usb-monitor-thr".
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
    // A second start while the thread exists changes nothing: the first handlers stay in place and
    // the new ones are dropped.
    if (thread_.joinable()) return true;
    // Cleared here so that the monitor can be started again after stop().
    stopping_ = false;
    thread_ = std::thread([this, onAdded = std::move(onAdded), onRemoved = std::move(onRemoved), threadName] {
      nameThisThread(threadName);
      std::map<uint32_t, UsbDeviceInfo> known;
      bool first = true;
      for (;;) {
        std::vector<UsbDeviceInfo> now = currentDevices();
        std::map<uint32_t, UsbDeviceInfo> next;
        // Devices are told apart by location alone; of two entries with the same location, the
        // later one in the file wins.
        for (auto& d : now) next[d.location] = d;
        for (auto& [loc, dev] : known) {
          if (!next.count(loc) && onRemoved) onRemoved(dev);  // attributes remembered at add time
        }
        std::vector<UsbDeviceInfo> added;
        for (auto& [loc, dev] : next) {
          if (!known.count(loc)) added.push_back(dev);
        }
        for (auto& [loc, dev] : next) {
          // A device that stays keeps the record made when it was added, even if the file now
          // describes it differently, so its removal reports what its arrival did.
          if (known.count(loc)) next[loc] = known[loc];
        }
        known = std::move(next);
        // The first round reports even an empty list; later rounds call only when something was
        // added.
        if ((first || !added.empty()) && onAdded) onAdded(added);
        first = false;
        // The lock is taken only for the wait. Handlers run without it, so one of them may call
        // stop(), which needs the same mutex.
        std::unique_lock<std::mutex> lk(mutex_);
        // Waits out the poll interval but ends at once when stop() sets the flag. The predicate
        // also catches a stop() that came before the wait began.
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
      // Taking the thread out under the lock lets the join happen without it. The polling thread
      // needs mutex_ to reach its exit test, so joining with the lock held would deadlock. A
      // second stop() finds an empty thread and does nothing.
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) {
      // True when a handler called stop(): a thread can't join itself, so it is detached and
      // leaves the loop at its next wait.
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
    // An unreadable or malformed file counts as no devices, so the next poll reports the known
    // ones as removed.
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
  // Index 0 means that the device has no such string. The ok flag lets callers tell a missing
  // string from an empty one.
  if (!h || index == 0) return {};
  unsigned char buf[256] = {0};
  int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
  if (n < 0) return {};
  *ok = true;
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// Must give the same number as locationFromPath(), since removals and arrivals seen by libusb are
// looked up among devices read from sysfs.
uint32_t locationOf(libusb_device* dev) {
  // Bus number in the top byte, then up to six 4-bit port numbers of the path.
  uint8_t ports[8] = {0};
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  uint32_t loc = static_cast<uint32_t>(libusb_get_bus_number(dev)) << 24;
  // The first port lands in bits 20 to 23 and each next one four bits lower. Bus 1 with ports 2
  // and 3 gives 0x01230000. A negative n, libusb's error result, leaves only the bus.
  for (int i = 0; i < n && i < 6; ++i) loc |= static_cast<uint32_t>(ports[i] & 0x0F) << (20 - 4 * i);
  if (loc == 0) loc = libusb_get_device_address(dev);
  return loc;
}

UsbDeviceInfo describe(libusb_device* dev) {
  UsbDeviceInfo info;
  info.location = locationOf(dev);
  libusb_device_descriptor desc{};
  // Without a device descriptor the result carries the location and nothing else.
  if (libusb_get_device_descriptor(dev, &desc) != 0) return info;
  info.vendorId = desc.idVendor;
  info.productId = desc.idProduct;
  // Gathers the interfaces of every configuration and alternate setting that can be read, whereas
  // readSysfsDevice() sees the active configuration.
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
  // Reading strings needs an open device. When opening fails, for instance for lack of permission,
  // the ids and interfaces are still returned.
  if (libusb_open(dev, &h) == 0 && h) {
    info.serial = readStringDescriptor(h, desc.iSerialNumber, &info.hasSerial);
    info.manufacturer = readStringDescriptor(h, desc.iManufacturer, &info.hasManufacturer);
    info.product = readStringDescriptor(h, desc.iProduct, &info.hasProduct);
    libusb_close(h);
  }
  return info;
}

// ------------------------------------------------------------------------------------------
// sysfs attributes

std::optional<std::string> readAttribute(const std::filesystem::path& dir, const char* name) {
  auto text = readWholeFile((dir / name).string());
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

// The whole text must be a number in the given base: "1a2b" in base 16 gives 0x1a2b, while "12x"
// in base 10 gives nothing.
std::optional<unsigned long> readNumber(const std::filesystem::path& dir, const char* name, int base) {
  auto text = readAttribute(dir, name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  // strtoul sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise look like a new one.
  errno = 0;
  const unsigned long v = std::strtoul(text->c_str(), &end, base);
  if (errno != 0 || end == text->c_str() || *end != '\0') return std::nullopt;
  return v;
}

// The sysfs counterpart of locationOf(): bus 1 with devpath "2.3" gives 0x01230000 there and here.
// The device number stands in only when bus and ports leave zero.
uint32_t locationFromPath(unsigned long bus, const std::string& devpath, unsigned long devnum) {
  // devpath is "0" for a root hub, else the ports from the root: "2", "2.3", ...
  uint32_t loc = static_cast<uint32_t>(bus & 0xFF) << 24;
  if (devpath != "0") {
    std::stringstream ss(devpath);
    std::string port;
    for (int i = 0; std::getline(ss, port, '.') && i < 6; ++i) {
      loc |= static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10) & 0x0F) << (20 - 4 * i);
    }
  }
  if (loc == 0) loc = static_cast<uint32_t>(devnum);
  return loc;
}

std::optional<UsbDeviceInfo> readSysfsDevice(const std::filesystem::path& dir, const std::string& name) {
  auto vendor = readNumber(dir, "idVendor", 16);
  auto product = readNumber(dir, "idProduct", 16);
  auto bus = readNumber(dir, "busnum", 10);
  auto devpath = readAttribute(dir, "devpath");
  // These four identify and place the device, so an entry without one of them is not reported. The
  // attributes read below are optional.
  if (!vendor || !product || !bus || !devpath) return std::nullopt;
  UsbDeviceInfo info;
  info.vendorId = static_cast<uint16_t>(*vendor);
  info.productId = static_cast<uint16_t>(*product);
  info.location = locationFromPath(*bus, *devpath, readNumber(dir, "devnum", 10).value_or(0));
  if (auto v = readAttribute(dir, "serial")) {
    info.hasSerial = true;
    info.serial = std::move(*v);
  }
  if (auto v = readAttribute(dir, "manufacturer")) {
    info.hasManufacturer = true;
    info.manufacturer = std::move(*v);
  }
  if (auto v = readAttribute(dir, "product")) {
    info.hasProduct = true;
    info.product = std::move(*v);
  }
  // The interfaces of the active configuration: "<name>:<configuration>.<interface>".
  std::vector<std::filesystem::path> interfaces;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string child = entry.path().filename().string();
    // The colon matters: in the folder of "1-2", "1-2:1.0" is an interface, while "1-2.3" is a
    // device behind a hub.
    if (child.rfind(name + ":", 0) == 0) interfaces.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives the same interface order on every read.
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& itf : interfaces) {
    auto cls = readNumber(itf, "bInterfaceClass", 16);
    auto sub = readNumber(itf, "bInterfaceSubClass", 16);
    auto proto = readNumber(itf, "bInterfaceProtocol", 16);
    if (!cls || !sub || !proto) continue;
    info.interfaces.push_back(
        {static_cast<uint8_t>(*cls), static_cast<uint8_t>(*sub), static_cast<uint8_t>(*proto)});
  }
  return info;
}

class LibusbMonitor : public UsbMonitor {
 public:
  explicit LibusbMonitor(std::string sysfsRoot) : sysfsRoot_(std::move(sysfsRoot)) {
    // A failed libusb start is remembered as a null context, which the other methods test before
    // using it.
    if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
  }
  ~LibusbMonitor() override {
    // The thread handles events on ctx_, so it has to end before the context is released.
    stop();
    if (ctx_) libusb_exit(ctx_);
  }

  bool start(AddedHandler onAdded, RemovedHandler onRemoved, const std::string& threadName) override {
    // Without libusb the device list is still polled from sysfs.
    if (!ctx_ && !readSysfsUsbDevices(sysfsRoot_)) return false;
    if (thread_.joinable()) return true;
    // The handlers and flags are set before the thread is created, so run() sees them without a
    // lock.
    onAdded_ = std::move(onAdded);
    onRemoved_ = std::move(onRemoved);
    stopping_ = false;
    hotplug_ = ctx_ && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (hotplug_) {
      // Registered before the thread takes its initial list, so a device plugged in between the
      // two isn't missed. If it turns up in both, run() drops the second sighting because its
      // location is already known.
      int rc = libusb_hotplug_register_callback(
          ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &LibusbMonitor::hotplugCallback, this, &handle_);
      // A failed registration falls back to the polling branch of run().
      if (rc != LIBUSB_SUCCESS) hotplug_ = false;
    }
    thread_ = std::thread([this, threadName] { run(threadName); });
    return true;
  }

  void stop() override {
    if (!thread_.joinable()) return;
    // Set before the callback is deregistered, so the woken loop finds the flag and ends. In
    // polling mode the join may wait out the one-second sleep.
    stopping_ = true;
    if (hotplug_) libusb_hotplug_deregister_callback(ctx_, handle_);  // wakes the event loop
    thread_.join();
  }

  std::vector<UsbDeviceInfo> currentDevices() override {
    // An empty list from sysfs is a valid answer. Only an unreadable folder, which gives no list
    // at all, leads on to libusb.
    if (auto listed = readSysfsUsbDevices(sysfsRoot_)) return std::move(*listed);
    std::vector<UsbDeviceInfo> out;
    if (!ctx_) return out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) out.push_back(describe(list[i]));
    // The 1 also drops the list's reference to each device; the descriptions in out are plain
    // copies and need none.
    if (list) libusb_free_device_list(list, 1);
    return out;
  }

 private:
  static int LIBUSB_CALL hotplugCallback(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
    auto* self = static_cast<LibusbMonitor*>(user);
    // Only note the change here: descriptors are read after the event round, outside libusb's callback.
    std::lock_guard<std::mutex> lk(self->pendingMutex_);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      // The extra reference keeps the device object alive until run() has described it and
      // released it.
      self->pendingAdds_.push_back(libusb_ref_device(dev));
    } else {
      // The location is computed right away and kept as a number, so no reference to the departed
      // device is needed.
      self->pendingRemovals_.push_back(locationOf(dev));
    }
    // Zero keeps the callback registered; any other value would make libusb remove it.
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
        // Waits at most a quarter of a second, so stopping_ is checked regularly even when no
        // event comes.
        timeval tv{0, 250000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        std::vector<libusb_device*> adds;
        std::vector<uint32_t> removals;
        {
          std::lock_guard<std::mutex> lk(pendingMutex_);
          // Swapping empties the shared lists in a moment, so the callback isn't held up while
          // devices are read and handlers run.
          adds.swap(pendingAdds_);
          removals.swap(pendingRemovals_);
        }
        // Removals go first: a device unplugged and put back into the same port within one round
        // is reported as gone and then as new. The other way round, its arrival would be skipped
        // as already known.
        for (uint32_t loc : removals) {
          auto it = known.find(loc);
          if (it == known.end()) continue;
          UsbDeviceInfo gone = it->second;
          known.erase(it);
          if (onRemoved_) onRemoved_(gone);
        }
        std::vector<UsbDeviceInfo> batch;
        std::optional<std::vector<UsbDeviceInfo>> listed;
        // sysfs is read once for the whole batch, and only when something arrived.
        if (!adds.empty()) listed = readSysfsUsbDevices(sysfsRoot_);
        for (libusb_device* d : adds) {
          UsbDeviceInfo info = describeArrival(d, listed);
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

  // An arrived device as sysfs describes it; through libusb when sysfs does not list it.
  static UsbDeviceInfo describeArrival(libusb_device* dev, const std::optional<std::vector<UsbDeviceInfo>>& listed) {
    // Finds the arrival by location, which works because both sources build that number the same
    // way.
    if (listed) {
      const uint32_t loc = locationOf(dev);
      for (const auto& info : *listed) {
        if (info.location == loc) return info;
      }
    }
    return describe(dev);
  }

  std::string sysfsRoot_;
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
  // Cleared first, so a failed parse leaves an empty list and not the caller's old entries.
  out->clear();
  // With exceptions turned off, bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto devs = j.find("devices");
  // An object without a "devices" array is valid and simply has no devices.
  if (devs == j.end() || !devs->is_array()) return true;
  for (const auto& d : *devs) {
    if (!d.is_object()) continue;
    UsbDeviceInfo info;
    info.location = d.value("location", 0u);
    // The ids are plain JSON numbers, so 4660 stands for 0x1234; a missing one becomes 0.
    info.vendorId = static_cast<uint16_t>(d.value("vendor_id", 0));
    info.productId = static_cast<uint16_t>(d.value("product_id", 0));
    // The key is checked first because indexing a const JSON object with a missing key is
    // undefined behavior.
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

std::optional<std::vector<UsbDeviceInfo>> readSysfsUsbDevices(const std::string& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  // No list at all means that the folder couldn't be opened, which callers treat differently from
  // an empty list.
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, std::filesystem::path>> devices;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface
    devices.emplace_back(name, entry.path());
  }
  // Sorted by name, so the devices of one batch come in a repeatable order.
  std::sort(devices.begin(), devices.end());
  std::vector<UsbDeviceInfo> out;
  for (const auto& [name, path] : devices) {
    if (auto info = readSysfsDevice(path, name)) out.push_back(std::move(*info));
  }
  return out;
}

std::unique_ptr<UsbMonitor> createLibusbMonitor(const std::string& sysfsRoot) {
  return std::make_unique<LibusbMonitor>(sysfsRoot);
}

std::unique_ptr<UsbMonitor> createSimulatedUsbMonitor(const std::string& devicesJsonPath, int pollIntervalMs) {
  return std::make_unique<SimulatedUsbMonitor>(devicesJsonPath, pollIntervalMs);
}

std::unique_ptr<UsbMonitor> createUsbMonitor() {
  const char* root = std::getenv(kSimRootEnvironmentVariable);
  // An empty variable counts as unset. With "/tmp/sim" the devices are read from
  // "/tmp/sim/usb/devices.json" and libusb is never started.
  if (root && *root) return createSimulatedUsbMonitor(std::string(root) + "/usb/devices.json");
  return createLibusbMonitor();
}

}  // namespace platform
