#pragma once
// The record of one phone as USB, the debug bridge and the phone service see it, and the
// carrier of the settings of the link in use (shared instance). Every field is guarded by the
// record's own lock, so threads that read and write it at once always see whole values.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicelink/VLProtocolLink.h"

enum VLDeviceStatus : int32_t {
  DEVICE_STATUS_NONE = 0,
  DEVICE_STATUS_ONLINE = 1,
  DEVICE_STATUS_UNAUTHORIZED = 3,
  DEVICE_STATUS_OFFLINE = 4,
  DEVICE_STATUS_RECOVERY = 5,
};

enum VLPortType : int32_t {
  PORT_ADB = 0,
  PORT_VDB = 1,
};

// Result codes of the connect road.
enum VLConnectError : int32_t {
  CONNECT_ERR_APK_UPDATE = -1012,
  CONNECT_ERR_APK_MISSING = -1013,
  CONNECT_ERR_FORWARD = -1017,
  CONNECT_ERR_NO_DEVICE = -1037,
  CONNECT_ERR_UNAUTHORIZED = -1038,
  CONNECT_ERR_APK_LAUNCH = -1039,
  CONNECT_ERR_BUSY = -1042,
  CONNECT_ERR_USER = -1043,
  CONNECT_ERR_REGION = -1044,
};

inline constexpr const char* kTavikServicePackage = "com.tavikco.android.tavikdesk";
inline constexpr const char* kTavikServiceActivity = "com.tavikco.corvane.activity.MainActivity";
inline constexpr const char* kTavikApkChinese = "TavikDesk.apk";
inline constexpr const char* kTavikApkOversea = "TavikDesk_oversea.apk";
inline constexpr const char* kTavikVersionChinese = "1100000721";
inline constexpr const char* kTavikVersionOversea = "1100000720";
inline constexpr int kTavikServicePhonePort = 9687;

#define VL_DEVICE_PROPERTY(Type, name, Setter)        \
 public:                                              \
  Type name() const {                                 \
    std::lock_guard<std::mutex> lk(mutex_);           \
    return name##_;                                   \
  }                                                   \
  void Setter(Type value) {                           \
    std::lock_guard<std::mutex> lk(mutex_);           \
    name##_ = std::move(value);                       \
  }                                                   \
                                                      \
 private:                                             \
  Type name##_{};

class VLDevice : public std::enable_shared_from_this<VLDevice> {
 public:
  VLDevice();
  static std::shared_ptr<VLDevice> create() { return std::make_shared<VLDevice>(); }
  // The shared instance: the settings of the link in use.
  static std::shared_ptr<VLDevice> sharedInstance();

  VL_DEVICE_PROPERTY(bool, m_bAllow, setM_bAllow)
  VL_DEVICE_PROPERTY(int32_t, m_NebraVersion, setM_NebraVersion)
  VL_DEVICE_PROPERTY(int32_t, m_destPort, setM_destPort)
  VL_DEVICE_PROPERTY(std::string, modelName, setModelName)
  VL_DEVICE_PROPERTY(std::string, storageUsed, setStorageUsed)
  VL_DEVICE_PROPERTY(std::string, ex_storageUsed, setEx_storageUsed)
  VL_DEVICE_PROPERTY(std::string, max_emmc, setMax_emmc)
  VL_DEVICE_PROPERTY(std::string, ex_max_emmc, setEx_max_emmc)
  VL_DEVICE_PROPERTY(int32_t, deviceStatus, setDeviceStatus)
  // The bridge lists the phone as "no permissions": this user may not open its USB device.
  VL_DEVICE_PROPERTY(bool, noPermissions, setNoPermissions)
  VL_DEVICE_PROPERTY(std::string, serialno, setSerialno)
  VL_DEVICE_PROPERTY(uint32_t, locationId, setLocationId)
  VL_DEVICE_PROPERTY(std::string, product_build_version, setProduct_build_version)
  VL_DEVICE_PROPERTY(std::string, product_nebra_version, setProduct_nebra_version)
  VL_DEVICE_PROPERTY(std::string, product_build_version_nebra, setProduct_build_version_nebra)
  VL_DEVICE_PROPERTY(std::string, manufacturer, setManufacturer)
  VL_DEVICE_PROPERTY(std::string, marketing_name, setMarketing_name)
  VL_DEVICE_PROPERTY(std::string, product_brand, setProduct_brand)
  VL_DEVICE_PROPERTY(uint16_t, productID, setProductID)
  VL_DEVICE_PROPERTY(uint16_t, vendorID, setVendorID)
  VL_DEVICE_PROPERTY(std::string, path_internal, setPath_internal)
  VL_DEVICE_PROPERTY(std::string, path_external, setPath_external)
  VL_DEVICE_PROPERTY(int32_t, m_portType, setM_portType)
  VL_DEVICE_PROPERTY(std::string, deviceName, setDeviceName)
  VL_DEVICE_PROPERTY(bool, hearbeatOK, setHearbeatOK)
  VL_DEVICE_PROPERTY(bool, vdbOn, setVdbOn)
  VL_DEVICE_PROPERTY(bool, adbOn, setAdbOn)
  VL_DEVICE_PROPERTY(uint64_t, devicePort, setDevicePort)
  VL_DEVICE_PROPERTY(std::string, adbTempPort, setAdbTempPort)
  VL_DEVICE_PROPERTY(bool, connectingRemove, setConnectingRemove)
  VL_DEVICE_PROPERTY(std::shared_ptr<VLEventChannel>, auth, setAuth)
  VL_DEVICE_PROPERTY(bool, connectIsSuccess, setConnectIsSuccess)
  VL_DEVICE_PROPERTY(bool, isChineseVersion, setIsChineseVersion)

 public:
  // Verify-failed flag, stored in the user defaults under the serial number.
  bool isInstallApkVdbVerifyFailed() const;
  void setIsInstallApkVdbVerifyFailed(bool value);
  // Observers of "isInstallApkVdbVerifyFailed" on this object; returns a token for removal.
  using FlagObserver = std::function<void(bool newValue)>;
  int addVerifyFailedObserver(FlagObserver observer);
  void removeVerifyFailedObserver(int token);

  static void authInit();
  void dumpInfo() {}
  void reportDevicesStatus() {}

  // --- Phone app (version check, install, start, grants) ---
  int32_t installAPK(int32_t option);
  // The version check over the installed app's version text (neither none nor "FAIL"): 0 when
  // the text holds the required code and its first word is at least that code;
  // CONNECT_ERR_APK_MISSING for the empty text, CONNECT_ERR_APK_UPDATE otherwise.
  static int32_t apkVersionVerdict(const std::string& version, const std::string& required);
  std::string getApkVersionByAdb(int unused = 0);
  std::string getApkVersionFromXMLFile();
  int32_t startupApkService(int unused = 0);
  void judgePhoneRegion(const std::string& regionText);
  uint64_t installConnectAPK(bool isUpdate);
  uint64_t installAPK(const std::string& apkFileName, bool needUninstall);
  int uninstallPackage(const std::string& package);
  void grantPermissionWithPackage(const std::string& package);
  void grantPermissionWithPackage(const std::string& package, const std::vector<std::string>* permissions);

  // --- Connect sequence ---
  int32_t connect(int32_t option);
  int32_t getForwardPort();
  int32_t forwardPort();
  int32_t protobufAuthWithResultBlock(std::function<void(int)> completion);
  // The link probe: a shell command over the bridge; blocks for about half a second. Its reply
  // waits follow VLBridgeSettings::transportWaitScale.
  bool isAdbShellWork();
  bool checkApkServiceStart();
  // The service dump's reading: the app runs when the dump gave output and neither text says
  // "(nothing)".
  static bool apkServiceRunning(const std::optional<std::string>& output, const std::optional<std::string>& error);

  // Test hook: the pause of the phone-app start loop and the install retries (seconds).
  static void setWaitScaleForTesting(double scale);

 private:
  mutable std::mutex mutex_;
  std::mutex observersMutex_;
  std::vector<std::pair<int, FlagObserver>> observers_;
  int nextObserver_ = 1;
};

#undef VL_DEVICE_PROPERTY
