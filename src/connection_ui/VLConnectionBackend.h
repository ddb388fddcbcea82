#pragma once
// What the connection screens ask of the device link and the phone protocol, in one place.
// The screens never call the bridge or the protocol on the main thread: every call below that
// may block (marked "blocking") is made from a worker, and the answers that come back on the
// protocol's queues are moved to the main queue by the screens.
//
// The application installs the real backend (VLConnectionBackend::installDefault); tests
// install their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VLDevice;
namespace message {
class ConnectRequest;
class ConnectResponse;
}  // namespace message

class VLConnectionBackend {
 public:
  virtual ~VLConnectionBackend() = default;

  static std::shared_ptr<VLConnectionBackend> shared();
  static void setShared(std::shared_ptr<VLConnectionBackend> backend);
  // The real backend over VLConnectManager, VLDevice and ProtoBufImpl.
  static std::shared_ptr<VLConnectionBackend> makeDefault();

  // --- Connection manager ---
  // The whole connect sequence (blocking).
  virtual int32_t onEventConnect() = 0;
  virtual std::shared_ptr<VLDevice> currentDevice() = 0;
  virtual std::shared_ptr<VLDevice> getCurrentConnect() = 0;
  // The device-information record the screens fill and read.
  virtual std::shared_ptr<VLDevice> deviceInfo() = 0;
  // The shared device: the settings of the link in use (vdbOn, adbOn, ...).
  virtual std::shared_ptr<VLDevice> sharedDevice() = 0;
  // True while the USB watcher lists at least one phone.
  virtual bool hasUsbPhones() = 0;
  virtual bool hasConnectTavikDevice() = 0;
  virtual void setAddDeviceBlock(std::function<void(std::shared_ptr<VLDevice>)> block) = 0;
  virtual void setVerifyCodeProof(const std::string& salt, const std::string& result, const std::string& pcName) = 0;
  // Restarts the bridge so that the phone asks for authorisation again (runs in background).
  virtual void devicePopAuth() = 0;
  // The bridge's device list (blocking); none when the bridge did not answer.
  virtual std::optional<std::vector<std::shared_ptr<VLDevice>>> bridgeDevices() = 0;

  // --- Device model (all blocking) ---
  // Starts the protocol session; the block hears 1 (session up) or another state, possibly
  // several times over the life of the connection, on any thread.
  virtual void protobufAuth(const std::shared_ptr<VLDevice>& device, std::function<void(int)> block) = 0;
  virtual uint64_t installConnectAPK(const std::shared_ptr<VLDevice>& device, bool isUpdate) = 0;
  virtual int32_t startupApkService(const std::shared_ptr<VLDevice>& device) = 0;
  virtual void grantPermissions(const std::shared_ptr<VLDevice>& device, const std::vector<std::string>& names) = 0;
  virtual std::optional<std::string> deviceManufacturer(const std::string& serial) = 0;

  // --- Phone protocol ---
  // The device of the authenticated session, or null.
  virtual std::shared_ptr<VLDevice> authDevice() = 0;
  // CheckPermissionRequest: the block gets the ungranted detail permissions, or none with an
  // error text (no answer, wrong type). Runs on any thread.
  virtual void checkPermission(std::function<void(std::optional<std::vector<std::string>> ungranted,
                                                  const std::string& error)> block) = 0;
  // The merged device-information dictionary; none when it did not come.
  virtual void getDeviceInfo(std::function<void(std::optional<std::map<std::string, std::string>> info)> block) = 0;
  // SystemPropertyRequest with the keys: the answer's values in order, or none with the name of
  // what came instead.
  virtual void systemProperty(const std::vector<std::string>& keys,
                              std::function<void(std::optional<std::vector<std::string>> values,
                                                 const std::string& other)> block) = 0;
  virtual void closeConnection() = 0;
  // ConnectRequest (13) through the request API: the block gets the phone's ConnectResponse, or
  // none when none came. A backend without the phone protocol answers none at once.
  virtual void connectRequest(std::shared_ptr<message::ConnectRequest> request,
                              std::function<void(std::shared_ptr<message::ConnectResponse> answer)> block);
  // Opens one marked request socket so that the phone shows its verify-code view.
  virtual void showVerifyCodeOnPhone(const std::shared_ptr<VLDevice>& device) = 0;
  // The four-digit constant of the verify-code proof (shared with the phone service).
  virtual std::string verifyCodeConstant() = 0;
};
