#pragma once
// The connection manager: starts (or adopts) the VDB and ADB bridge servers, watches USB,
// keeps the device list of the bridge in use (refreshed every second on the
// "adb timer thread"), picks and connects the current device, and turns USB and link events
// into the pull-in / pull-out notifications:
//   "CURRENT_DEVICE_PULLOUT_NOTIFICATION", "DEVICE_PULLOUT_NOTIFICATION",
//   "DEVICE_PULLIN_NOTIFICATION", "TAVIK_PULLIN_NOTIFICATION".
// Its shared fields are guarded by one lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/VLDeviceNotifications.h"
#include "devicelink/VLDeviceDetect.h"
#include "platform/dispatch.h"

class VLDevice;

inline constexpr const char* kDevicePullinNotification = "DEVICE_PULLIN_NOTIFICATION";
inline constexpr const char* kTavikPullinNotification = "TAVIK_PULLIN_NOTIFICATION";

class VLConnectManager : public DeviceChangedDelegate, public std::enable_shared_from_this<VLConnectManager> {
 public:
  using DeviceList = std::vector<std::shared_ptr<VLDevice>>;

  struct Options {
    bool startMonitor = true;
    bool startTimer = true;
    bool startServers = true;
    std::unique_ptr<platform::UsbMonitor> usbMonitor;  // default: platform::createUsbMonitor()
    platform::DispatchQueuePtr eventQueue;             // default: the main queue
    double unionPause = 1.0;                           // pause inside getUnionDevice (seconds)
    double usbBatchDelay = 1.0;                        // detector's pause before an add event
    double addWaitPass = 0.2;                          // add worker's wait between list passes
    int addWaitPassLimit = 30;                         // bound on the add worker's passes (later
                                                       // listings are offered by the refresh)
    // The clock of the one-second window between two accepted add events (default: steady).
    std::function<std::chrono::steady_clock::time_point()> clock;
  };

  // The shared instance, created (and started) on first use.
  static std::shared_ptr<VLConnectManager> manager();
  // A manager with the given options; it becomes the one the bridge queries consult.
  static std::shared_ptr<VLConnectManager> create(Options options);
  // The active manager, without creating one: queries that only read what a connection
  // already knows use this, so they never start a detector or a bridge server of their own.
  static std::shared_ptr<VLConnectManager> managerIfCreated();
  // The current device of the active manager, without creating one.
  static std::shared_ptr<VLDevice> currentDeviceIfCreated();
  // The device record (what the phone told about itself) of the active manager, without creating one.
  static std::shared_ptr<VLDevice> deviceInfoIfCreated();

  ~VLConnectManager() override;
  // Stops the detector and the refresh timer for good (the application's shut-down, tests).
  void shutdown();
  // Detector threads whose event waits for its block on the event queue now.
  int eventsWaiting() const { return eventWaiters_.load(); }
  // Whether the refresh timer (the one-second device poll) runs.
  bool polling() const;

  // --- Device list and current device ---
  DeviceList getUnionDevice();
  std::optional<std::string> getDeviceSNInVDBCondition();
  std::shared_ptr<VLDevice> getCurrentConnect();
  void getDeviceLatestDevice();
  bool currentDeviceOnlineStatus();
  int32_t onEventConnect();
  int32_t doConnect();
  void startDeviceDetectThread();

  // --- Bridge servers and ports ---
  std::string startServerByBundle(int portType);
  // Whether the VDB tool exists; when not, the VDB road is unavailable (logged once).
  static bool vdbToolAvailable();
  std::string runByEnvAndPortUsed(int port, int portType);
  std::string findUsePort(int portType);
  int changeUsedPort(int portType, int port);
  static bool checkPortUseStatus(const std::string& port);
  static bool checkProcessExist(const std::string& name);
  // YES when nothing listens on 127.0.0.1 at the port any more.
  bool portADBPortKilledStatus(const std::string& port);
  std::string killAdbServerByBundleADB();
  void startServerByAuth();
  void devicePopAuth();
  // Stops the bridge servers this process started (never one that ran before it came) and
  // writes "0" into both port files. Called once when the application quits.
  void killAdbAndVdbPort();

  // --- Events ---
  void deviceChangedWithParam(int event, const std::string& sn) override;
  void handleDeviceChanged(int event);
  // Add events dropped so far (a phone already connected, or within a second of the last one).
  size_t ignoredAdds() const { return ignoredAdds_.load(); }
  void handleDeviceChangedBlock(int event);
  bool getAndroidSupportDevices();
  void deviceChangedNotiFication(int event, const DeviceList& bridgeList, const DeviceList& matched);
  // Whether an add worker gave up waiting for a bridge to list the phone while its bridge
  // interface was still there; the next refresh that finds the phone listed offers it.
  bool awaitingBridgeListing() const { return awaitingBridgeListing_.load(); }
  std::shared_ptr<VLDevice> getChangedDevice(const DeviceList& a, const DeviceList& b);

  // --- Properties ---
  DeviceList deviceList() const;
  void setDeviceList(DeviceList list);
  std::shared_ptr<VLDevice> currentDevice() const;
  void setCurrentDevice(std::shared_ptr<VLDevice> d);
  std::shared_ptr<VLDevice> deviceInfo() const;
  void setAddDeviceBlock(std::function<void(std::shared_ptr<VLDevice>)> block);
  VLDeviceDetect& deviceDetect() { return *detect_; }
  bool hasConnectTavikDevice() const;
  bool forbidVDB() const;
  std::string verifyCodeSalt() const;
  void setVerifyCodeSalt(std::string v);
  std::string verifyCodeResult() const;
  void setVerifyCodeResult(std::string v);
  std::string hasConnectedPCName() const;
  void setHasConnectedPCName(std::string v);
  bool adbKilled() const;
  void setAdbKilled(bool v);
  bool isAlreadyNotifyApkStop() const;
  void setIsAlreadyNotifyApkStop(bool v);
  int32_t m_connectOption() const { return 0; }

 private:
  explicit VLConnectManager(Options options);
  void start();
  void onVerifyFailedChanged(bool value);
  void runOnEventQueue(const std::function<void()>& fn);
  // The add decision for a bridge list: matches it with the USB records and hands both to
  // deviceChangedNotiFication on the event queue.
  void decideAdd(int event, const DeviceList& bridge);
  void offerLateListedPhone(const DeviceList& bridge);

  Options options_;
  std::shared_ptr<VLDeviceDetect> detect_;
  mutable std::mutex mutex_;
  DeviceList deviceList_;
  std::shared_ptr<VLDevice> currentDevice_;
  std::shared_ptr<VLDevice> deviceInfo_;
  std::function<void(std::shared_ptr<VLDevice>)> addDeviceBlock_;
  std::optional<std::chrono::steady_clock::time_point> postAddDeviceDate_;
  std::atomic<size_t> ignoredAdds_{0};
  std::atomic<bool> awaitingBridgeListing_{false};
  bool hasConnectTavikDevice_ = false;
  bool forbidVDB_ = false;
  std::string verifyCodeSalt_, verifyCodeResult_, hasConnectedPCName_;
  bool adbKilled_ = false;
  bool isAlreadyNotifyApkStop_ = false;
  bool observing_ = false;
  bool shutDown_ = false;
  // Wakes a detector thread waiting for its event's block on the event queue (block done, or
  // the shut-down began).
  std::condition_variable eventWait_;
  std::atomic<int> eventWaiters_{0};
  int observerToken_ = 0;
  std::unique_ptr<platform::DispatchTimer> adbTimer_;
  std::mutex eventLocksMutex_;
  std::map<int, std::shared_ptr<std::mutex>> eventLocks_;
};
