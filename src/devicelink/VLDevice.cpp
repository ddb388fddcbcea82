/*
 * Represents one phone reached over the VDB or ADB bridge and takes it from "plugged in" to "phone
 * app running and port forwarded". connect() runs the steps in order and stops at the first
 * failure, returning that step's error code; protobufAuthWithResultBlock() then opens the sockets
 * and reports through a callback. The record from sharedInstance() carries state that other
 * records read, namely which bridge is in use and whether the phone takes the Chinese or the
 * oversea app. The protocol layer is reached through a replaceable set of hooks, where a hook that
 * is not set makes its call do nothing or give null.
 */
#include "devicelink/VLDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "Utils/VLLog.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLVDBAuthTool.h"
#include "platform/user_defaults.h"
#include "platform/text.h"

namespace {

bool contains(const std::string& s, const char* n) { return s.find(n) != std::string::npos; }

// Multiplies the pauses in this file and the 30 second limit in startupApkService(); the timeouts
// handed to bridge commands are not scaled. It is atomic because worker threads read it.
std::atomic<double> waitScale{1.0};

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds * waitScale.load())); }

std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// ---------------------------------------------------------------------------------------------
// Protocol hooks

std::mutex hooksMutex;
// The caller must hold hooksMutex while using the returned reference. The object is allocated once
// and not destroyed, so threads still running at exit can reach it.
VLProtocolLinkHooks& hooksStore() {
  static auto* h = new VLProtocolLinkHooks();
  return *h;
}

}  // namespace

void VLProtocolLink::install(VLProtocolLinkHooks hooks) {
  std::lock_guard<std::mutex> lk(hooksMutex);
  hooksStore() = std::move(hooks);
}
// Returns a copy, so the callers below run a hook after the lock is released. A hook may therefore
// call back into VLProtocolLink without deadlocking on this non-recursive mutex.
VLProtocolLinkHooks VLProtocolLink::hooks() {
  std::lock_guard<std::mutex> lk(hooksMutex);
  return hooksStore();
}
std::shared_ptr<VLDevice> VLProtocolLink::getAuthDevice() {
  auto h = hooks();
  return h.getAuthDevice ? h.getAuthDevice() : nullptr;
}
void VLProtocolLink::closeConnection() {
  auto h = hooks();
  if (h.closeConnection) h.closeConnection();
}
void VLProtocolLink::deviceLeaveDealAuth() {
  auto h = hooks();
  if (h.deviceLeaveDealAuth) h.deviceLeaveDealAuth();
}
void VLProtocolLink::openFiveSocketWithDevice(std::shared_ptr<VLDevice> device) {
  auto h = hooks();
  if (h.openFiveSocketWithDevice) h.openFiveSocketWithDevice(std::move(device));
}
void VLProtocolLink::setBeginHeartBeatSocket(std::function<void(int)> block) {
  auto h = hooks();
  if (h.setBeginHeartBeatSocket) h.setBeginHeartBeatSocket(std::move(block));
}
std::shared_ptr<VLEventChannel> VLProtocolLink::makeEventChannel() {
  auto h = hooks();
  return h.makeEventChannel ? h.makeEventChannel() : nullptr;
}
void VLProtocolLink::initAuth() {
  auto h = hooks();
  if (h.initAuth) h.initAuth();
}

// ---------------------------------------------------------------------------------------------
// Record

VLDevice::VLDevice() { devicePort_ = 5037; }

std::shared_ptr<VLDevice> VLDevice::sharedInstance() {
  // Lives until the process ends: worker threads of the link (the refresh timer, the
  // detector) may still ask for it while static objects are destroyed at exit.
  static auto* shared = new std::shared_ptr<VLDevice>([] {
    auto d = std::make_shared<VLDevice>();
    // Replaces the 5037 set by the constructor, so the shared record follows the configured base
    // port while other records start at 5037.
    d->setDevicePort(VLBridgeSettings::shared().adbBasePort());
    return d;
  }());
  return *shared;
}

// With a scale of 0.01 the 2 second pause between installs lasts 20 ms and the 30 second start
// limit becomes 0.3 seconds.
void VLDevice::setWaitScaleForTesting(double scale) { waitScale = scale; }

// The flag is kept in the user defaults with the serial number itself as the key, so it outlives
// this object and is common to all records with that serial. Without a serial it reads as false.
bool VLDevice::isInstallApkVdbVerifyFailed() const {
  std::string serial = serialno();
  if (serial.empty()) return false;
  return platform::UserDefaults::standardUserDefaults().boolForKey(serial);
}

// Without a serial nothing is stored, yet the observers are still told the value.
void VLDevice::setIsInstallApkVdbVerifyFailed(bool value) {
  std::string serial = serialno();
  if (!serial.empty()) platform::UserDefaults::standardUserDefaults().setBool(value, serial);
  std::vector<FlagObserver> obs;
  {
    // The observers are copied under the lock and called after it is released, so one may add or
    // remove observers from inside its call. The price is that an observer removed just after the
    // copy can still be called once.
    std::lock_guard<std::mutex> lk(observersMutex_);
    for (auto& [t, o] : observers_) obs.push_back(o);
  }
  for (auto& o : obs) o(value);
}

int VLDevice::addVerifyFailedObserver(FlagObserver observer) {
  std::lock_guard<std::mutex> lk(observersMutex_);
  int token = nextObserver_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void VLDevice::removeVerifyFailedObserver(int token) {
  std::lock_guard<std::mutex> lk(observersMutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [token](auto& p) { return p.first == token; }),
                   observers_.end());
}

void VLDevice::authInit() { VLProtocolLink::initAuth(); }

// ---------------------------------------------------------------------------------------------
// Phone app

std::string VLDevice::getApkVersionFromXMLFile() {
  // The answer depends on the region flag of the shared record, so judgePhoneRegion() has to run
  // before the version is compared.
  return sharedInstance()->isChineseVersion() ? kTavikVersionChinese : kTavikVersionOversea;
}

// A missing answer and the VDB abort text both become "FAIL", which installAPK(option) looks for.
// An empty version passes through unchanged and is later judged as "app missing".
std::string VLDevice::getApkVersionByAdb(int) {
  auto v = VLADBCommunication::getAPKVersion(serialno(), kTavikServicePackage);
  if (!v || *v == "VDB AUTHENTICEXABORT") return "FAIL";
  return *v;
}

// Installs nothing: it reads the version on the phone, asking a second time after a failure, and
// returns 0 or the error that tells the caller what is needed. Option 4 skips the check.
int32_t VLDevice::installAPK(int32_t option) {
  if (option == 4) return 0;
  std::string version = getApkVersionByAdb(0);
  if (contains(version, "FAIL")) version = getApkVersionByAdb(0);
  if (contains(version, "FAIL")) return CONNECT_ERR_APK_LAUNCH;
  return apkVersionVerdict(version, getApkVersionFromXMLFile());
}

// The required text must occur in the version, and the version's first number must not be lower.
// With "120" required, "120 1.2" gives 0, "99 120" contains it but 99 < 120 asks for an update,
// and "130" asks for an update because "120" does not occur in it.
int32_t VLDevice::apkVersionVerdict(const std::string& version, const std::string& required) {
  if (version.empty()) return CONNECT_ERR_APK_MISSING;
  if (version.find(required) == std::string::npos) return CONNECT_ERR_APK_UPDATE;
  // Blanks are trimmed first so that a leading one cannot make the first piece empty, which would
  // count as 0. strtoll stops at the first character that is not a digit, so "1.2.0" counts as 1.
  std::string first = platform::splitString(trimBlanks(version), " ").front();
  if (std::strtoll(first.c_str(), nullptr, 10) < std::strtoll(required.c_str(), nullptr, 10)) {
    return CONNECT_ERR_APK_UPDATE;
  }
  return 0;
}

// "CN" in the first piece wins over the last piece: "CN&&TAVIK" is Chinese, "US&&TAVIK" is
// oversea, and "US&&OTHER" falls back to Chinese. The result goes to the shared record, where the
// version and apk choices read it.
void VLDevice::judgePhoneRegion(const std::string& regionText) {
  auto pieces = platform::splitString(regionText, "&&");
  auto shared = sharedInstance();
  if (contains(pieces.front(), "CN")) {
    shared->setIsChineseVersion(true);
  } else if (pieces.back() == "TAVIK") {
    shared->setIsChineseVersion(false);
  } else {
    shared->setIsChineseVersion(true);
  }
}

// Relies on the port type that connect() has set. It repeats the start command while the reply
// contains "Error", one second apart, until the time limit.
int32_t VLDevice::startupApkService(int) {
  VLLOG_INFO(VLLogConnect, "----startupApkService----");
  auto start = std::chrono::steady_clock::now();
  const std::string base = std::string("am start -n ") + kTavikServicePackage + "/" + kTavikServiceActivity;
  for (;;) {
    std::optional<std::string> out, err;
    int32_t rc;
    std::string cmd;
    if (m_portType() == PORT_VDB) {
      cmd = "shell:" + base;
      rc = VLADBCommunication::sendCommand(cmd, serialno(), out, err, 1.0);
    } else {
      cmd = base;
      rc = VLADBCommunication::handleShellCommand(cmd, serialno(), out, err);
    }
    VLLOG_INFO(VLLogCommon, "cmd:%s startUpService:%s error:%s result:%d length:%lu", cmd.c_str(),
               out.value_or("").c_str(), err.value_or("").c_str(), rc, static_cast<unsigned long>(serialno().size()));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tested after each attempt and before the reply is examined, so at least one attempt is made,
    // and one that ends past the limit counts as a timeout whatever it printed.
    if (elapsed > 30.0 * waitScale.load()) {
      VLLOG_INFO(VLLogCommon, "拉起apk验证码超时");
      return CONNECT_ERR_APK_MISSING;
    }
    if (contains(out.value_or(""), "Error") || contains(err.value_or(""), "Error")) {
      pause(1.0);
      continue;
    }
    // A negative result without "Error" in the text ends the loop at once, with no further
    // attempt.
    return rc < 0 ? CONNECT_ERR_APK_LAUNCH : 0;
  }
}

uint64_t VLDevice::installConnectAPK(bool isUpdate) {
  // The region must be judged before the next line, which picks the apk by the flag this sets.
  judgePhoneRegion(VLADBCommunication::getPhoneLocalRegion());
  std::string apk = sharedInstance()->isChineseVersion() ? kTavikApkChinese : kTavikApkOversea;
  VLLOG_INFO(VLLogCommon, "安装的apk信息：%s", apk.c_str());
  return installAPK(apk, isUpdate);
}

// Returns 0 on success, otherwise the last install result, except that a first result of 1 is
// returned as 4 with no further attempt. At most three installs are made, and the old app is
// removed before the second one only for results 3 and 7 and when the caller allows it.
uint64_t VLDevice::installAPK(const std::string& apkFileName, bool needUninstall) {
  std::string path = VLBridgeSettings::shared().resourcePath(apkFileName);
  VLLOG_INFO(VLLogCommon, "安装的apk的路径：%s", path.c_str());
  std::optional<std::string> err;
  uint32_t result = VLADBCommunication::install(serialno(), path, err);
  if (result == 1) return 4;
  if ((result == 3 || result == 7) && needUninstall) uninstallPackage(kTavikServicePackage);
  for (int retries = 0; result != 0 && retries < 2; ++retries) {
    pause(2.0);
    err.reset();
    result = VLADBCommunication::install(serialno(), path, err);
  }
  return result;
}

// Returns 5 when the package is gone or was unknown to the phone, and 20 when it could not be
// removed. After a failed first attempt it runs "pm uninstall" up to three times over the bridge
// in use.
int VLDevice::uninstallPackage(const std::string& package) {
  std::optional<std::string> err;
  int32_t result = VLADBCommunication::uninstall(serialno(), package, err);
  VLLOG_DEBUG(VLLogConnect, "result:%d errorInfo:%s", result, err.value_or("").c_str());
  if (contains(err.value_or(""), "Unknown package")) return 5;
  for (int i = 0; i < 3 && result != 0; ++i) {
    std::optional<std::string> out, e;
    if (sharedInstance()->vdbOn()) {
      result = VLADBCommunication::sendCommand("shell:pm uninstall " + package, serialno(), out, e, 5.0);
    } else {
      result = VLADBCommunication::handleShellCommand("pm uninstall " + package, serialno(), out, e);
    }
    VLLOG_DEBUG(VLLogConnect, "result:%d output:%s errorInfo:%s", result, out.value_or("").c_str(),
                e.value_or("").c_str());
  }
  return result != 0 ? 20 : 5;
}

void VLDevice::grantPermissionWithPackage(const std::string& package) { grantPermissionWithPackage(package, nullptr); }

// A null list grants all the permissions in the set below, while an empty list grants none; names
// outside the set are dropped. The object must be owned by a shared_ptr, since shared_from_this()
// is used.
void VLDevice::grantPermissionWithPackage(const std::string& package, const std::vector<std::string>* permissions) {
  if (package.empty()) return;
  static const std::set<std::string> grantable = {"android.permission.READ_PHONE_STATE",
                                                  "android.permission.READ_EXTERNAL_STORAGE",
                                                  "android.permission.WRITE_EXTERNAL_STORAGE"};
  std::set<std::string> chosen;
  if (permissions) {
    for (auto& p : *permissions) {
      if (grantable.count(p)) chosen.insert(p);
    }
  } else {
    chosen = grantable;
  }
  auto self = shared_from_this();
  for (auto& perm : chosen) {
    std::string cmd = "shell:pm grant --user 0 " + package + " " + perm;
    VLADBCmd client;
    std::string out;
    int32_t rc = client.runCommondSync(cmd, self, out);
    // The reply text is judged before the result code, so "OKAY" counts as success even with a
    // nonzero code. A failure is only logged and the next permission is still tried.
    if (contains(out, "Error")) {
      VLLOG_ERROR(VLLogConnect, "授权命令：%s 发送失败 result:%s", cmd.c_str(), out.c_str());
    } else if (contains(out, "OKAY")) {
      VLLOG_DEBUG(VLLogConnect, "授权成功：%s", cmd.c_str());
    } else if (rc != 0) {
      VLLOG_ERROR(VLLogConnect, "授权命令：%s 发送失败 result:%s", cmd.c_str(), out.c_str());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Connect sequence

int32_t VLDevice::getForwardPort() {
  // One source for the forward and for the sockets: the bridge in use (the shared instance),
  // so the two can never differ when VDB is refused for a phone that offers it.
  auto& s = VLBridgeSettings::shared();
  return sharedInstance()->vdbOn() ? s.vdbForwardPort() : s.adbForwardPort();
}

int32_t VLDevice::forwardPort() {
  int32_t rc = VLADBCommunication::forward(serialno(), getForwardPort(), kTavikServicePhonePort);
  return rc == 0 ? 0 : -1;
}

// The order matters: the port type decides how later commands are sent, and the region must be
// known before installAPK() compares versions. The port is forwarded last, once the app has been
// started. An already authenticated device makes the call return busy before anything is changed.
int32_t VLDevice::connect(int32_t option) {
  if (VLProtocolLink::getAuthDevice()) return CONNECT_ERR_BUSY;
  VLLOG_INFO(VLLogConnect, "---start----\n设备开始连接");
  VLLOG_INFO(VLLogCommon, "is_vdb_on:%d---is_adb_on:%d", vdbOn(), adbOn());
  auto shared = sharedInstance();
  if (!vdbOn() && !adbOn()) VLLOG_ERROR(VLLogConnect, "Connect Error");
  setM_portType(shared->vdbOn() ? PORT_VDB : PORT_ADB);
  // Leaves before the first phone command when the phone has not authorised this computer.
  if (deviceStatus() == DEVICE_STATUS_UNAUTHORIZED) return CONNECT_ERR_UNAUTHORIZED;
  if (m_portType() == PORT_VDB) VLVDBAuthTool::sharedInstance().vdbauth_connect(serialno());
  std::string region = VLADBCommunication::getPhoneLocalRegion();
  VLLOG_INFO(VLLogCommon, "当前连接手机的region:%s", region.c_str());
  if (region.empty()) return CONNECT_ERR_REGION;
  judgePhoneRegion(region);
  int32_t user = VLADBCommunication::getUserID(shared->serialno());
  VLLOG_INFO(VLLogCommon, "当前的设备用户ID：(%d)", user);
  // Android numbers added users from 10 up and the main user is 0, so a phone switched to a second
  // user is turned away here.
  if (user >= 10) return CONNECT_ERR_USER;
  int32_t rc = installAPK(option);
  if (rc != 0) return rc;
  rc = startupApkService(option);
  if (rc != 0) {
    VLLOG_INFO(VLLogConnect, "拉起手机侧apk服务 失败！！");
    return rc;
  }
  return forwardPort() != 0 ? CONNECT_ERR_FORWARD : 0;
}

// Returns 0 at once; the outcome arrives through the completion, with 1 once the event channel's
// heartbeat has started and 0 when authentication ends in state 0. The block holds a strong
// reference, so this device stays alive as long as the protocol layer keeps the block.
int32_t VLDevice::protobufAuthWithResultBlock(std::function<void(int)> completion) {
  VLLOG_INFO(VLLogProtocol, "准备开始socket认证");
  auto self = shared_from_this();
  VLProtocolLink::openFiveSocketWithDevice(self);
  std::weak_ptr<VLDevice> weak = self;
  VLProtocolLink::setBeginHeartBeatSocket([self, weak, completion](int state) {
    auto dev = weak.lock();
    if (!dev) dev = self;
    if (state == 1) {
      VLLOG_INFO(VLLogCommon, "pb socket 认证结束 准备开始心跳:%ld", static_cast<long>(state));
      // Drops this record's hold on any earlier channel before a new one is made.
      dev->setAuth(nullptr);
      auto channel = VLProtocolLink::makeEventChannel();
      dev->setAuth(channel);
      if (channel) {
        // Set before openConnection() so that a heartbeat starting right away is not missed. A
        // false value does not reach the completion.
        channel->setHeartBeatStartBlock([completion](bool started) {
          if (started && completion) completion(1);
        });
        channel->openConnection();
      }
    } else if (state == 2) {
      // State 2 closes and forgets the channel without calling the completion, so a caller waiting
      // on it hears nothing here.
      if (auto a = dev->auth()) a->closeConnection();
      dev->setAuth(nullptr);
    } else if (state == 0) {
      // The completion runs before the channel is closed, and the record keeps the closed channel
      // until state 1 or 2 clears it.
      if (completion) completion(0);
      if (auto a = dev->auth()) a->closeConnection();
    } else {
      VLLOG_INFO(VLLogProtocol, "异常状态");
    }
  });
  return 0;
}

bool VLDevice::isAdbShellWork() {
  std::optional<std::string> out, err;
  switch (m_portType()) {
    case PORT_ADB: {
      int32_t rc = VLADBCommunication::handleShellCommand("shell:getprop sys.usb.config", serialno(), out, err);
      VLLOG_INFO(VLLogCommon, "isAdbShellWork-PORT_ADB:%d", rc == 0 ? 1 : 0);
      return rc == 0;
    }
    case PORT_VDB: {
      int32_t rc = VLADBCommunication::sendCommand("shell:getprop sys.usb.config", serialno(), out, err, 4.0);
      VLLOG_INFO(VLLogCommon, "isAdbShellWork-PORT_VDB:%d", rc == 0 ? 1 : 0);
      return rc == 0;
    }
    // Port type 2 counts as working without a command being sent; any other unlisted type counts
    // as not working.
    case 2:
      return true;
    default:
      return false;
  }
}

// Without an authenticated device the answer is false and the phone is not asked. The command's
// result code is ignored, as apkServiceRunning() decides from the text alone.
bool VLDevice::checkApkServiceStart() {
  if (!VLProtocolLink::getAuthDevice()) return false;
  std::optional<std::string> out, err;
  std::string cmd = std::string("dumpsys activity services ") + kTavikServicePackage;
  VLADBCommunication::handleShellCommand(cmd, serialno(), out, err);
  return apkServiceRunning(out, err);
}

bool VLDevice::apkServiceRunning(const std::optional<std::string>& output, const std::optional<std::string>& error) {
  // "(nothing)" means the app is not running, whatever the command's result code.
  std::string text = output.value_or("") + error.value_or("");
  if (contains(text, "(nothing)")) {
    VLLOG_INFO(VLLogConnect, "apk 已经退出后台");
    return false;
  }
  // Only standard output proves a running service: error text alone, or no text at all, ends in
  // false.
  if (output && !output->empty()) {
    VLLOG_INFO(VLLogConnect, "apk 前台运行");
    return true;
  }
  return false;
}
