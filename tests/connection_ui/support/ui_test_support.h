#pragma once
// Shared set-up of the connection screens' tests: one QApplication on the offscreen platform,
// the standard folders under a temporary root, a scriptable backend in place of the device
// link and the protocol, and helpers that run the event loop (also inside modal loops).

#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection_ui/VLConnectionBackend.h"
#include "devicelink/VLDevice.h"

namespace uitest {

QString homeRoot();
bool spinUntil(const std::function<bool()>& done);
void spinFor(std::chrono::milliseconds duration);
// Runs `action` once `when` holds, checked every 20 ms by a timer, so that it also runs inside
// a modal loop that the test itself is blocked under.
void onceWhen(std::function<bool()> when, std::function<void()> action);
// Drops every onceWhen that has not run yet (end of a test).
void cancelPending();

class FakeBackend : public VLConnectionBackend {
 public:
  FakeBackend();
  std::mutex mutex;
  std::deque<int32_t> connectResults;  // next results of onEventConnect (0 when empty)
  std::atomic<int> connectCalls{0};
  std::shared_ptr<VLDevice> current;
  std::shared_ptr<VLDevice> record = VLDevice::create();
  std::shared_ptr<VLDevice> shared = VLDevice::create();
  std::shared_ptr<VLDevice> session;  // the authenticated device
  std::atomic<bool> usbPhones{true};
  std::atomic<bool> tavikDevice{false};
  // Session: the state reported by protobufAuth (none: never answers).
  std::optional<int> authState = 1;
  std::optional<std::vector<std::string>> ungranted = std::vector<std::string>{};
  std::string permissionError = "no answer";
  std::optional<std::map<std::string, std::string>> info;
  std::optional<std::vector<std::string>> properties;
  std::deque<uint64_t> installResults;
  std::vector<std::string> granted;
  std::vector<bool> installs;  // isUpdate of each install
  std::string salt, proof, pcName;
  std::atomic<int> verifyViewRequests{0};
  std::atomic<int> popAuthCalls{0};
  std::atomic<int> closeCalls{0};
  std::function<void(int)> authBlock;

  int32_t onEventConnect() override;
  std::shared_ptr<VLDevice> currentDevice() override;
  std::shared_ptr<VLDevice> getCurrentConnect() override;
  std::shared_ptr<VLDevice> deviceInfo() override { return record; }
  std::shared_ptr<VLDevice> sharedDevice() override { return shared; }
  bool hasUsbPhones() override { return usbPhones; }
  bool hasConnectTavikDevice() override { return tavikDevice; }
  void setAddDeviceBlock(std::function<void(std::shared_ptr<VLDevice>)> block) override;
  void setVerifyCodeProof(const std::string& s, const std::string& r, const std::string& n) override;
  void devicePopAuth() override { ++popAuthCalls; }
  std::optional<std::vector<std::shared_ptr<VLDevice>>> bridgeDevices() override;
  void protobufAuth(const std::shared_ptr<VLDevice>& device, std::function<void(int)> block) override;
  uint64_t installConnectAPK(const std::shared_ptr<VLDevice>& device, bool isUpdate) override;
  int32_t startupApkService(const std::shared_ptr<VLDevice>&) override { return 0; }
  void grantPermissions(const std::shared_ptr<VLDevice>&, const std::vector<std::string>& names) override;
  std::optional<std::string> deviceManufacturer(const std::string&) override { return std::string("TAVIK"); }
  std::shared_ptr<VLDevice> authDevice() override;
  void checkPermission(std::function<void(std::optional<std::vector<std::string>>, const std::string&)> block) override;
  void getDeviceInfo(std::function<void(std::optional<std::map<std::string, std::string>>)> block) override;
  void systemProperty(const std::vector<std::string>& keys,
                      std::function<void(std::optional<std::vector<std::string>>, const std::string&)> block) override;
  void closeConnection() override {
    ++closeCalls;
    std::lock_guard<std::mutex> lk(mutex);
    session = nullptr;
  }
  void showVerifyCodeOnPhone(const std::shared_ptr<VLDevice>&) override { ++verifyViewRequests; }
  std::string verifyCodeConstant() override { return "4321"; }

  std::function<void(std::shared_ptr<VLDevice>)> addDeviceBlock;
};

// A phone as the bridge lists it.
std::shared_ptr<VLDevice> makePhone(const std::string& serial = "TVK0001", int32_t status = DEVICE_STATUS_ONLINE);

}  // namespace uitest
