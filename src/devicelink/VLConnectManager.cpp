/*
 * Joins what USB shows with what the bridge servers list and decides which phone the application
 * is offered. Detector events enter at deviceChangedWithParam and run on the event queue; an add
 * moves to a background worker that polls the bridge, then returns through decideAdd to the event
 * queue for the announcement. A one-second timer repeats the same poll to refresh the current
 * phone and to offer one that is listed late. The timer, the worker and the event queue share the
 * fields under mutex_. Shut-down has to release event waiters before it joins the detector thread.
 */
#include "devicelink/VLConnectManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "Utils/VLLog.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "platform/notification_center.h"
#include "platform/port_query.h"
#include "platform/run_leftovers.h"

namespace {

// Guards the weak pointer below. It is weak so that the static lookups never keep a manager alive,
// and it is heap-allocated without being freed so that it stays usable during exit.
std::mutex activeMutex;
std::weak_ptr<VLConnectManager>& activeManager() {
  static auto* w = new std::weak_ptr<VLConnectManager>();
  return *w;
}

// Set while a server restart by devicePopAuth is under way; shared by all managers of the process.
std::atomic<bool> popAuthRunning{false};

void pauseSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string toolName(int portType) { return portType == 1 ? "vdb" : "adb"; }

uint16_t portFromFile(int portType) {
  // A recorded port of 0 means none is recorded, so the base port applies. A server that was
  // started or adopted on another port is reached through the record.
  const uint16_t recorded = ADBTools::recordedPort(portType);
  return recorded != 0 ? recorded : VLBridgeSettings::shared().basePort(portType);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<VLConnectManager> VLConnectManager::manager() {
  // Lives until the process ends: it is never torn down during exit, when its detector
  // thread may still wait for a main thread that no longer drains its queue.
  static auto* shared = new std::shared_ptr<VLConnectManager>(create(Options{}));
  return *shared;
}

std::shared_ptr<VLConnectManager> VLConnectManager::create(Options options) {
  // Starting is a separate step because weak_from_this() gives nothing until a shared_ptr owns the
  // object, so the constructor could not register the delegate or build the timer's callback.
  std::shared_ptr<VLConnectManager> m(new VLConnectManager(std::move(options)));
  {
    std::lock_guard<std::mutex> lk(activeMutex);
    // The manager created last is the one the static lookups find. It is entered before start(),
    // so that callbacks set off by the start already find it.
    activeManager() = m;
  }
  m->start();
  return m;
}

std::shared_ptr<VLConnectManager> VLConnectManager::managerIfCreated() {
  // Null before the first creation and again once the manager is destroyed; the lookup itself
  // creates nothing.
  std::lock_guard<std::mutex> lk(activeMutex);
  return activeManager().lock();
}

std::shared_ptr<VLDevice> VLConnectManager::currentDeviceIfCreated() {
  auto m = managerIfCreated();
  return m ? m->currentDevice() : nullptr;
}

std::shared_ptr<VLDevice> VLConnectManager::deviceInfoIfCreated() {
  auto m = managerIfCreated();
  return m ? m->deviceInfo() : nullptr;
}

VLConnectManager::VLConnectManager(Options options) : options_(std::move(options)) {
  deviceInfo_ = VLDevice::create();
  // Without a queue from the options, events are handled on the main queue.
  if (!options_.eventQueue) options_.eventQueue = platform::mainQueue();
  auto monitor = options_.usbMonitor ? std::move(options_.usbMonitor) : platform::createUsbMonitor();
  detect_ = std::make_shared<VLDeviceDetect>(std::move(monitor));
  detect_->setBatchDelay(options_.usbBatchDelay);
}

VLConnectManager::~VLConnectManager() { shutdown(); }

// The destructor calls this again after an explicit shut-down. By then the timer has been moved
// out and the observer removed, so those steps do nothing the second time.
void VLConnectManager::shutdown() {
  {
    // The poll does not start again, and a detector thread waiting for its event's block on
    // the event queue stops waiting: the stop below joins that thread, here on the event
    // queue's own thread.
    std::lock_guard<std::mutex> lk(mutex_);
    shutDown_ = true;
  }
  eventWait_.notify_all();
  if (detect_) detect_->stopMonitor();
  std::unique_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Taken out under the lock but cancelled after it, because a tick that is under way takes
    // mutex_ itself.
    timer = std::move(adbTimer_);
  }
  if (timer) timer->cancel();
  if (observing_) VLDevice::sharedInstance()->removeVerifyFailedObserver(observerToken_);
  observing_ = false;
}

bool VLConnectManager::polling() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return adbTimer_ && adbTimer_->isRunning();
}

// Needs a manager already owned by a shared_ptr. The detector gets only a weak reference, so it
// does not keep the manager alive.
void VLConnectManager::start() {
  detect_->setDelegate(weak_from_this());
  if (options_.startMonitor) detect_->startMonitor();
  if (options_.startTimer) startDeviceDetectThread();
  if (options_.startServers) {
    if (vdbToolAvailable()) startServerByBundle(1);
    startServerByBundle(0);
  }
}

void VLConnectManager::startDeviceDetectThread() {
  std::lock_guard<std::mutex> lk(mutex_);
  // A second call while the timer runs changes nothing, and after shut-down no new timer can
  // appear behind the one that was cancelled.
  if (shutDown_ || (adbTimer_ && adbTimer_->isRunning())) return;
  // The manager owns the timer, so a strong reference in the callback would form a cycle and the
  // manager would never be destroyed.
  std::weak_ptr<VLConnectManager> weak = weak_from_this();
  adbTimer_ = std::make_unique<platform::DispatchTimer>(platform::createSerialQueue("adb timer thread"),
                                                        std::chrono::seconds(1), [weak] {
                                                          if (auto m = weak.lock()) m->getDeviceLatestDevice();
                                                        });
  adbTimer_->start();
}

// ---------------------------------------------------------------------------------------------
// Properties

VLConnectManager::DeviceList VLConnectManager::deviceList() const {
  // The caller gets its own list and can walk it without the lock, but the device objects in it
  // are shared with the other threads.
  std::lock_guard<std::mutex> lk(mutex_);
  return deviceList_;
}
void VLConnectManager::setDeviceList(DeviceList list) {
  std::lock_guard<std::mutex> lk(mutex_);
  deviceList_ = std::move(list);
}
std::shared_ptr<VLDevice> VLConnectManager::currentDevice() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return currentDevice_;
}
void VLConnectManager::setCurrentDevice(std::shared_ptr<VLDevice> d) {
  std::lock_guard<std::mutex> lk(mutex_);
  currentDevice_ = std::move(d);
}
std::shared_ptr<VLDevice> VLConnectManager::deviceInfo() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return deviceInfo_;
}
void VLConnectManager::setAddDeviceBlock(std::function<void(std::shared_ptr<VLDevice>)> block) {
  std::lock_guard<std::mutex> lk(mutex_);
  addDeviceBlock_ = std::move(block);
}
bool VLConnectManager::hasConnectTavikDevice() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return hasConnectTavikDevice_;
}
bool VLConnectManager::forbidVDB() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return forbidVDB_;
}
std::string VLConnectManager::verifyCodeSalt() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return verifyCodeSalt_;
}
void VLConnectManager::setVerifyCodeSalt(std::string v) {
  std::lock_guard<std::mutex> lk(mutex_);
  verifyCodeSalt_ = std::move(v);
}
std::string VLConnectManager::verifyCodeResult() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return verifyCodeResult_;
}
void VLConnectManager::setVerifyCodeResult(std::string v) {
  std::lock_guard<std::mutex> lk(mutex_);
  verifyCodeResult_ = std::move(v);
}
std::string VLConnectManager::hasConnectedPCName() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return hasConnectedPCName_;
}
void VLConnectManager::setHasConnectedPCName(std::string v) {
  std::lock_guard<std::mutex> lk(mutex_);
  hasConnectedPCName_ = std::move(v);
}
bool VLConnectManager::adbKilled() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return adbKilled_;
}
void VLConnectManager::setAdbKilled(bool v) {
  std::lock_guard<std::mutex> lk(mutex_);
  adbKilled_ = v;
}
bool VLConnectManager::isAlreadyNotifyApkStop() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return isAlreadyNotifyApkStop_;
}
void VLConnectManager::setIsAlreadyNotifyApkStop(bool v) {
  std::lock_guard<std::mutex> lk(mutex_);
  isAlreadyNotifyApkStop_ = v;
}

// ---------------------------------------------------------------------------------------------
// Device list and current device

void VLConnectManager::onVerifyFailedChanged(bool value) {
  VLLOG_INFO(VLLogCommon, "NewOs Status change:%d", value ? 1 : 0);
  std::lock_guard<std::mutex> lk(mutex_);
  if (value) {
    forbidVDB_ = true;
    VLDevice::sharedInstance()->setVdbOn(false);
  } else {
    forbidVDB_ = false;
  }
}

// Polls USB, picks one road for this round and asks that road's server for its devices. VDB wins
// whenever it is usable: a phone offering both interfaces gives v = 1 and a = 1 and is listed over
// VDB, but if the VDB tool is absent v drops to 0 and the same phone is listed over ADB. With
// neither interface the result is empty and both roads are marked off. The call may pause and
// talks to a server, so it can block.
VLConnectManager::DeviceList VLConnectManager::getUnionDevice() {
  auto usb = detect_->getUsbDevices();
  auto marked = detect_->getAdbAndVdbSupportDevices(usb);
  size_t v = 0, a = 0;
  bool tavik = false;
  for (auto& d : marked) {
    if (d->vdbOn()) ++v;
    if (d->adbOn()) ++a;
    tavik = d->vendorID() == kTavikVendorIdA || d->vendorID() == kTavikVendorIdB;
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    hasConnectTavikDevice_ = tavik;
  }
  pauseSeconds(options_.unionPause);
  auto shared = VLDevice::sharedInstance();
  {
    // The timer and an add worker can both arrive here, so the check and the registration are one
    // step under the lock; otherwise the observer could be added twice.
    std::lock_guard<std::mutex> lk(mutex_);
    if (!observing_) {
      observing_ = true;
      std::weak_ptr<VLConnectManager> weak = weak_from_this();
      observerToken_ = shared->addVerifyFailedObserver([weak](bool value) {
        if (auto m = weak.lock()) m->onVerifyFailedChanged(value);
      });
    }
  }
  // From here on v says whether the VDB road will be used, no longer just what USB showed. The log
  // lines at the end print this adjusted value.
  if (v > 0 && !vdbToolAvailable()) v = 0;
  if (v > 0) {
    // This question goes to the VDB server and leaves the shared device's port pointing there; the
    // ADB branch below sets the port back.
    if (auto sn = getDeviceSNInVDBCondition()) shared->setSerialno(*sn);
  }
  if (forbidVDB() && shared->isInstallApkVdbVerifyFailed()) v = 0;
  DeviceList result;
  if (v >= 1) {
    shared->setVdbOn(true);
    // The port has to be set before getDevices(), because the bridge connection is made to the
    // shared device's port.
    shared->setDevicePort(portFromFile(1));
    ADBTools::sharedInstance().setExecCmdPath();
    if (auto list = VLADBCommunication::getDevices()) result = *list;
    // Only the first listed device is marked as using VDB.
    if (!result.empty()) result.front()->setVdbOn(true);
  } else if (a < 1) {
    shared->setVdbOn(false);
    shared->setAdbOn(false);
  } else {
    shared->setVdbOn(false);
    shared->setDevicePort(portFromFile(0));
    ADBTools::sharedInstance().setExecCmdPath();
    if (auto list = VLADBCommunication::getDevices()) result = *list;
    shared->setAdbOn(true);
  }
  VLLOG_INFO(VLLogBridge, "getUsbDevices:%lu", static_cast<unsigned long>(usb.size()));
  VLLOG_INFO(VLLogBridge, "------deviceVDB:%lu", static_cast<unsigned long>(v));
  VLLOG_INFO(VLLogBridge, "deviceADB:%lu", static_cast<unsigned long>(a));
  VLLOG_INFO(VLLogBridge, "unionVDBADBDevice:%lu", static_cast<unsigned long>(result.size()));
  // Every poll replaces the stored list, also with an empty one. getChangedDevice later compares
  // against what was stored here.
  setDeviceList(result);
  return result;
}

std::optional<std::string> VLConnectManager::getDeviceSNInVDBCondition() {
  // Switches the shared device to the VDB port and leaves it there. No answer, an empty list and
  // an empty serial number all give none.
  VLDevice::sharedInstance()->setDevicePort(portFromFile(1));
  auto list = VLADBCommunication::getDevices();
  if (!list || list->empty() || list->front()->serialno().empty()) return std::nullopt;
  return list->front()->serialno();
}

std::shared_ptr<VLDevice> VLConnectManager::getCurrentConnect() {
  // Looks at the list stored by the last poll and asks no server; the first device with any status
  // wins.
  for (auto& d : deviceList()) {
    if (d->deviceStatus() != DEVICE_STATUS_NONE) return d;
  }
  return nullptr;
}

// The body of the timer's tick. Only a status from 1 to 5 is copied to the current phone, so one
// that the bridge no longer lists keeps its last status until a removal event clears it.
void VLConnectManager::getDeviceLatestDevice() {
  auto list = getUnionDevice();
  offerLateListedPhone(list);
  auto cur = currentDevice();
  if (!cur) return;
  std::string sn = cur->serialno();
  for (auto& d : list) {
    int32_t st = d->deviceStatus();
    // An empty serial number is ruled out first, or it would match any listed device that has none
    // either.
    if (!sn.empty() && d->serialno() == sn && st >= 1 && st <= 5) {
      cur->setDeviceStatus(st);
      cur->setNoPermissions(d->noPermissions());
    }
  }
}

void VLConnectManager::offerLateListedPhone(const DeviceList& bridge) {
  // Set by an add worker that gave up while a bridge interface was still present; on other ticks
  // there is nothing to offer.
  if (!awaitingBridgeListing_.load()) return;
  if (bridge.empty()) {
    // Unplugged meanwhile (no bridge interface left): nothing to wait for any more.
    if (!getAndroidSupportDevices()) awaitingBridgeListing_ = false;
    return;
  }
  // The exchange makes the offer happen once. It also stops here if a new add worker has cleared
  // the flag since the first look, as that worker will announce the phone itself.
  if (!awaitingBridgeListing_.exchange(false)) return;
  VLLOG_INFO(VLLogConnect, "the bridge lists the phone after the add worker gave up: offering it now");
  decideAdd(EVENT_ADD, bridge);
}

bool VLConnectManager::currentDeviceOnlineStatus() {
  // Polls afresh instead of trusting the stored status, so the call blocks as long as the poll
  // does. The current phone is read after it, since it may be removed meanwhile.
  auto list = getUnionDevice();
  auto cur = currentDevice();
  if (!cur) return false;
  for (auto& d : list) {
    if (d->serialno() == cur->serialno() && d->deviceStatus() == DEVICE_STATUS_ONLINE) {
      cur->setDeviceStatus(DEVICE_STATUS_ONLINE);
      return true;
    }
  }
  return false;
}

int32_t VLConnectManager::onEventConnect() {
  // When the stored list holds no usable device, an already chosen current phone is kept and
  // tried.
  if (auto d = getCurrentConnect()) setCurrentDevice(d);
  if (!currentDevice()) {
    VLLOG_DEBUG(VLLogConnect, "没有发现安卓设备");
    return CONNECT_ERR_NO_DEVICE;
  }
  return doConnect();
}

int32_t VLConnectManager::doConnect() {
  auto cur = currentDevice();
  // Read again because another thread can clear the current phone after onEventConnect has checked
  // it.
  if (!cur) return -1;
  return cur->connect(m_connectOption());
}

// ---------------------------------------------------------------------------------------------
// Bridge servers

bool VLConnectManager::vdbToolAvailable() {
  if (!VLBridgeSettings::shared().toolPath(toolName(1)).empty()) return true;
  // Said once per run: the maker's tool has no system package, so its absence is normal.
  static std::atomic<bool> told{false};
  // The exchange returns true to every caller but the first, so the message appears once even when
  // the timer and a worker get here together.
  if (!told.exchange(true)) {
    VLLOG_INFO(VLLogConnect, "VDB tool not found: the VDB road is unavailable, going on with ADB");
  }
  return false;
}

bool VLConnectManager::checkPortUseStatus(const std::string& port) {
  long v = std::strtol(port.c_str(), nullptr, 10);
  // Text without a leading number parses as 0, and such a port, like one above 65535, is reported
  // as not in use.
  if (v <= 0 || v > 65535) return false;
  return platform::port_query::isPortInUse(static_cast<uint16_t>(v));
}

bool VLConnectManager::checkProcessExist(const std::string& name) { return platform::port_query::processExists(name); }

std::string VLConnectManager::findUsePort(int portType) {
  // Only a port on which a process of the tool's name actually listens is adopted.
  auto ports = platform::port_query::listeningPortsOfProcessesNamed(toolName(portType));
  int base = VLBridgeSettings::shared().basePort(portType);
  std::string found;
  // Tries the base and the 19 ports after it in steps of 10, lowest first. With base 5037 that is
  // 5037, 5047 and so on up to 5227. An empty result means that no process of that name listens on
  // any of them.
  for (int i = 0; i < 20 && found.empty(); ++i) {
    int p = base + 10 * i;
    if (std::find(ports.begin(), ports.end(), static_cast<uint16_t>(p)) != ports.end()) found = std::to_string(p);
  }
  VLLOG_INFO(VLLogConnect, "findUsePort:%s", found.c_str());
  return found;
}

// Moves on by 10 until a port is free: with 5037 and 5047 taken the result is 5057. The step
// matches the one in findUsePort, which is how a later run can find the server again. A result of
// 65536 or more means that none was free, and the caller has to check for it.
int VLConnectManager::changeUsedPort(int, int port) {
  while (port < 65536 && checkPortUseStatus(std::to_string(port))) port += 10;
  return port;
}

std::string VLConnectManager::runByEnvAndPortUsed(int port, int portType) {
  int p = changeUsedPort(portType, port);
  VLDevice::sharedInstance()->setDevicePort(static_cast<uint64_t>(p));
  if (p < 65536) {
    VLLOG_INFO(VLLogConnect, "当前可用的端口：%d", p);
    return ADBTools::sharedInstance().startServerByBundleWithPort(std::to_string(p), portType).value_or("");
  }
  VLLOG_ERROR(VLLogConnect, "端口不可用");
  return "端口不可用";
}

// Adopts a running server, or starts one. If a process of the tool's name listens on one of our
// ports, say 5047 for base 5037, that port is recorded and nothing is started. Otherwise a base
// port held by something else sends the start to the next free port, and a free one is used
// directly. Adoption returns the tool's name; the other ways return the text of the start.
std::string VLConnectManager::startServerByBundle(int portType) {
  const std::string tool = toolName(portType);
  const int base = VLBridgeSettings::shared().basePort(portType);
  VLLOG_INFO(VLLogConnect, "strPort=%s plistPort=%s",
             portType == 1 ? "ANDROID_VDB_SERVER_PORT" : "ANDROID_ADB_SERVER_PORT",
             portType == 1 ? "VDBPort.plist" : "ADBPort.plist");
  bool exists = checkProcessExist(tool);
  bool busy = checkPortUseStatus(std::to_string(base));
  VLLOG_INFO(VLLogConnect, "process %s exists:%d port %d busy:%d", tool.c_str(), exists, base, busy);
  if (exists) {
    std::string port = findUsePort(portType);
    if (!port.empty()) {
      // Recording the port is what makes later polls use the adopted server, as portFromFile reads
      // it back.
      ADBTools::recordServerPort(port, portType);
      ADBTools::noteServerInUse(port);
      return tool;
    }
    // A process of that name that serves none of our ports is someone else's: start our own.
  }
  if (busy) return runByEnvAndPortUsed(base, portType);
  return ADBTools::sharedInstance().startServerByBundle(base, tool).value_or("");
}

bool VLConnectManager::portADBPortKilledStatus(const std::string& port) {
  // Besides answering, this stores the port on the shared device.
  VLDevice::sharedInstance()->setAdbTempPort(port);
  long v = std::strtol(port.c_str(), nullptr, 10);
  // No server can listen on an invalid port, so it counts as killed.
  if (v <= 0 || v > 65535) return true;
  return !platform::port_query::isListeningOnLoopback(static_cast<uint16_t>(v));
}

std::string VLConnectManager::killAdbServerByBundleADB() {
  // Acts on the shared device's present port, so the road chosen by the last poll decides which
  // server is stopped.
  return ADBTools::sharedInstance()
      .killServerByBundleWithPort(std::to_string(VLDevice::sharedInstance()->devicePort()))
      .value_or("");
}

void VLConnectManager::startServerByAuth() {
  ADBTools::sharedInstance().startServerByBundleWithPort(std::to_string(VLDevice::sharedInstance()->devicePort()));
}

// Restarts the bridge server in the background by stopping it and starting it on the same port.
// Calls made during a restart are dropped, so every way out of the block has to clear the flag, or
// no later restart could run.
void VLConnectManager::devicePopAuth() {
  if (popAuthRunning.exchange(true)) return;
  std::weak_ptr<VLConnectManager> weak = weak_from_this();
  auto queue = platform::globalQueue(platform::kQueuePriorityBackground);
  queue->async([weak, queue] {
    auto m = weak.lock();
    if (!m) {
      popAuthRunning = false;
      return;
    }
    m->killAdbServerByBundleADB();
    platform::Semaphore done(0);
    // The start runs as a second block while this one waits, so the queue must be able to run both
    // at once. The semaphore lives on this block's stack, which is why the wait below cannot be
    // left out.
    queue->async([m, &done] {
      m->startServerByAuth();
      popAuthRunning = false;
      done.signal();
    });
    done.wait();
  });
}

void VLConnectManager::killAdbAndVdbPort() {
  // Only the servers this process started are stopped: a server that ran before the
  // application came (the system's adb server on its standard port shared with other tools,
  // one adopted at start-up) keeps running for whoever else uses it.
  ADBTools::sharedInstance().killStartedServers();
  for (int type : {1, 0}) {
    if (!ADBTools::readPortFromFile(type)) continue;
    // A second instance of the application sharing this home still runs, or uses, a server on
    // the recorded port: the file stays its record of that server.
    const uint16_t port = ADBTools::recordedPort(type);
    if (port != 0 && platform::anotherRunNamesServerOn(port)) continue;
    // A recorded 0 stands for no server, so the next lookup falls back to the base port.
    ADBTools::writePortToFile("0", type);
  }
}

// ---------------------------------------------------------------------------------------------
// Events

// Runs the block on the event queue and waits for it, as a synchronous dispatch does, but never
// past the shut-down: the shut-down runs on the event queue's thread and joins the detector
// thread that waits here. A block that comes to run after the shut-down began does nothing.
void VLConnectManager::runOnEventQueue(const std::function<void()>& fn) {
  const auto& queue = options_.eventQueue;
  // Already on the queue the block has to run directly: waiting for a block queued behind the
  // current one would never end.
  if (queue->isCurrent()) return fn();
  // Shared with the queued block because the waiter can leave at shut-down before the block runs,
  // when a flag on its stack would be gone.
  auto done = std::make_shared<bool>(false);  // under mutex_
  std::weak_ptr<VLConnectManager> weak = weak_from_this();
  queue->async([weak, done, fn] {
    auto self = weak.lock();
    if (!self) return;
    bool stopping;
    {
      std::lock_guard<std::mutex> lk(self->mutex_);
      stopping = self->shutDown_;
    }
    // Runs without mutex_, since the handlers passed in take it themselves.
    if (!stopping) fn();
    {
      // Set under mutex_ so that the waiter cannot miss the change between testing its condition
      // and going to sleep. It is set for a skipped block too.
      std::lock_guard<std::mutex> lk(self->mutex_);
      *done = true;
    }
    self->eventWait_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mutex_);
  ++eventWaiters_;
  eventWait_.wait(lk, [&] { return *done || shutDown_; });
  --eventWaiters_;
}

// Filters the events before any work is done. Adds and reconnects pass unless they are dropped
// below; a removal matters only when it names the current phone. The call returns after the
// handler has run on the event queue or shut-down has begun.
void VLConnectManager::deviceChangedWithParam(int event, const std::string& sn) {
  if (event == EVENT_ADD || event == EVENT_RECONNECT) {
    if (event == EVENT_ADD) {
      // A reconnect skips this test, as it concerns a phone that may well be connected.
      auto auth = VLProtocolLink::getAuthDevice();
      if (auth && auth->connectIsSuccess()) {
        VLLOG_INFO(VLLogConnect, "当前已有设备处于连接状态的话，忽略其它插入设备");
        ++ignoredAdds_;
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lk(mutex_);
      auto now = options_.clock ? options_.clock() : std::chrono::steady_clock::now();
      // Adds and reconnects share one time stamp, and a dropped event does not move it. After one
      // accepted at 0 s, an event at 0.9 s is dropped and one at 1.1 s is accepted.
      if (postAddDeviceDate_ && now - *postAddDeviceDate_ <= std::chrono::seconds(1)) {
        VLLOG_INFO(VLLogConnect, "两秒之内的 上报设备只上报一次");
        ++ignoredAdds_;
        return;
      }
      postAddDeviceDate_ = now;
    }
    auto self = shared_from_this();
    runOnEventQueue([self, event] { self->handleDeviceChanged(event); });
    return;
  }
  auto cur = currentDevice();
  if (event == EVENT_REMOVE && !sn.empty() && cur && cur->serialno() == sn) {
    auto self = shared_from_this();
    // The removal is passed on as EVENT_CURRENT_LOST, which clears the current phone and ends its
    // connection.
    runOnEventQueue([self] { self->handleDeviceChanged(EVENT_CURRENT_LOST); });
    return;
  }
  VLLOG_INFO(VLLogConnect, "移除的是其它设备");
}

void VLConnectManager::handleDeviceChanged(int event) {
  std::shared_ptr<std::mutex> lock;
  {
    // This mutex covers only the lookup in the map. The lock taken from it is per event type, so
    // equal events run one after another while different ones do not hold each other up.
    std::lock_guard<std::mutex> lk(eventLocksMutex_);
    auto& l = eventLocks_[event];
    if (!l) l = std::make_shared<std::mutex>();
    lock = l;
  }
  std::lock_guard<std::mutex> guard(*lock);
  if (event != EVENT_REMOVE && event != EVENT_CURRENT_LOST && event != EVENT_RECONNECT) {
    std::weak_ptr<VLConnectManager> weak = weak_from_this();
    // Finding the phone on the bridge can take many pauses, which would hold up the event queue,
    // so an add only starts a worker here and returns.
    platform::globalQueue(platform::kQueuePriorityBackground)->async([weak, event] {
      if (auto m = weak.lock()) m->handleDeviceChangedBlock(event);
    });
    return;
  }
  // A reconnect keeps its current phone, because the steps below reset that phone's link and hand
  // it to the add block.
  if (event == EVENT_REMOVE || event == EVENT_CURRENT_LOST) setCurrentDevice(nullptr);
  VLProtocolLink::closeConnection();
  VLProtocolLink::deviceLeaveDealAuth();
  auto cur = currentDevice();
  if (event == EVENT_RECONNECT && cur) {
    // The phone's own link is closed and dropped before the notifications go out, so observers no
    // longer find the old one on it.
    cur->setConnectingRemove(true);
    if (auto a = cur->auth()) a->closeConnection();
    cur->setAuth(nullptr);
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  if (event == EVENT_RECONNECT && cur) {
    center.post(kDEVICE_PULLOUT_NOTIFICATION, platform::Value(cur));
  } else {
    center.post(kDEVICE_PULLOUT_NOTIFICATION);
  }
  if (event == EVENT_RECONNECT) {
    std::function<void(std::shared_ptr<VLDevice>)> block;
    {
      // Copied under the lock and called outside it, so that the block may use this manager's
      // accessors without deadlocking.
      std::lock_guard<std::mutex> lk(mutex_);
      block = addDeviceBlock_;
    }
    if (block) block(cur);
  }
}

bool VLConnectManager::getAndroidSupportDevices() { return detect_->getAndroidSupportDevices(); }

// The add worker, which runs on a background queue because it sleeps between polls. It polls once
// at once and then up to addWaitPassLimit more times, so a limit of 3 allows four polls in all.
void VLConnectManager::handleDeviceChangedBlock(int event) {
  // A new add waits on its own: an earlier worker's give-up no longer stands.
  awaitingBridgeListing_ = false;
  auto bridge = getUnionDevice();
  bool supported = getAndroidSupportDevices();
  // The waiting passes end when a bridge lists a phone, when no USB device offers a bridge
  // interface any more (unplugged meanwhile), or after a bounded number of passes.
  bool unplugged = !supported;
  for (int pass = 0; bridge.empty() && supported && pass < options_.addWaitPassLimit; ++pass) {
    pauseSeconds(options_.addWaitPass);
    bridge = getUnionDevice();
    // USB is asked again only when the bridge still lists nothing; a phone already listed ends the
    // loop by its condition.
    if (bridge.empty() && !getAndroidSupportDevices()) {
      unplugged = true;
      break;
    }
  }
  // Given up while a bridge interface is still there: the refresh tick offers the phone once a
  // bridge lists it (a server that comes up late, a phone that is slow to enumerate).
  if (bridge.empty() && !unplugged) awaitingBridgeListing_ = true;
  // Called with an empty list as well, since an add that no bridge lists still gets its own
  // notification.
  decideAdd(event, bridge);
}

// Keeps the devices that both USB and the bridge know, matched by serial number. If the bridge
// lists A and B and USB shows A and C, only A remains. The result holds the USB objects, completed
// with the status and permission state from the bridge.
void VLConnectManager::decideAdd(int event, const DeviceList& bridge) {
  auto usb = detect_->getAdbAndVdbSupportDevices(detect_->getUsbDevices());
  std::map<std::string, std::shared_ptr<VLDevice>> listed;
  for (auto& d : bridge) {
    int32_t st = d->deviceStatus();
    // Devices with a status outside 1 to 5 are left out, so they cannot match. If a serial number
    // appears twice, the later entry replaces the earlier one.
    if (st >= 1 && st <= 5) listed[d->serialno()] = d;
  }
  DeviceList matched;
  for (auto& d : usb) {
    auto it = listed.find(d->serialno());
    if (it == listed.end()) continue;
    d->setDeviceStatus(it->second->deviceStatus());
    // The bridge may not open the phone: the connection screens guide the user.
    d->setNoPermissions(it->second->noPermissions());
    matched.push_back(d);
  }
  auto self = shared_from_this();
  // The lists are captured by copy, as the block can outlive this call when shut-down ends the
  // wait early.
  runOnEventQueue([self, event, bridge, matched] { self->deviceChangedNotiFication(event, bridge, matched); });
}

void VLConnectManager::deviceChangedNotiFication(int event, const DeviceList& bridgeList, const DeviceList& matched) {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Tests the bridge's list, not the matched one: when the bridge lists something but nothing
  // matches USB, no phone is offered and no notification is posted.
  if (event == EVENT_ADD && !bridgeList.empty()) {
    if (auto d = getChangedDevice(deviceList(), matched)) {
      std::function<void(std::shared_ptr<VLDevice>)> block;
      {
        std::lock_guard<std::mutex> lk(mutex_);
        block = addDeviceBlock_;
      }
      if (block) {
        // A registered block takes the place of the notification, so a phone is announced one way
        // or the other, not both.
        block(d);
      } else {
        center.post(kDevicePullinNotification, platform::Value(d));
      }
    }
  } else if (event == EVENT_ADD) {
    center.post(kTavikPullinNotification);
  }
  // Comes last because getChangedDevice above needs the list as it was before.
  setDeviceList(matched);
}

// Picks the phone to offer from the stored list a and the new list b, or null. A serial number
// found only in b wins: {A} against {A, B} gives B, and with several new ones the last is taken. A
// shorter b with nothing new, such as {A, B} against {A}, gives null.
std::shared_ptr<VLDevice> VLConnectManager::getChangedDevice(const DeviceList& a, const DeviceList& b) {
  if (a.empty() && b.empty()) return nullptr;
  std::shared_ptr<VLDevice> candidate;
  if (a.empty() && !b.empty()) {
    candidate = b.front();
  } else if (!b.empty() && a.size() == b.size()) {
    // The poll before this has already stored the bridge's list, so a phone just plugged in can be
    // in both lists. With {A} against {A} nothing is new, yet A is still offered.
    candidate = a.front();
  }
  for (auto& rb : b) {
    bool known = std::any_of(a.begin(), a.end(), [&](const auto& ra) { return ra->serialno() == rb->serialno(); });
    if (!known) candidate = rb;
  }
  if (!candidate) return nullptr;
  auto auth = VLProtocolLink::getAuthDevice();
  // The phone that already holds the authorised link is not offered a second time.
  if (auth && auth->serialno() == candidate->serialno()) return nullptr;
  return candidate;
}
