/*
 * Gives the connection screens one object for the device link and the phone protocol. A single
 * slot, guarded by a mutex, holds the backend; shared() fills it with the default one on first use
 * and setShared replaces it. The default backend passes most calls straight to the connection
 * manager, the bridge or the given device, and turns several protocol answers into plain
 * containers before it calls the caller's block. Nothing here moves a block to another thread, so
 * it runs wherever the answer arrives.
 */
#include "connection_ui/VLConnectionBackend.h"

#include <mutex>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/bridge/DeviceLinkBridge.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/HandshakeKeys.h"

namespace {

std::mutex& backendMutex() {
  static std::mutex m;
  return m;
}
// The reference is bare, so hold backendMutex for as long as it is used.
std::shared_ptr<VLConnectionBackend>& backendSlot() {
  static std::shared_ptr<VLConnectionBackend> b;
  return b;
}

class DefaultBackend : public VLConnectionBackend {
 public:
  int32_t onEventConnect() override { return VLConnectManager::manager()->onEventConnect(); }
  std::shared_ptr<VLDevice> currentDevice() override { return VLConnectManager::manager()->currentDevice(); }
  std::shared_ptr<VLDevice> getCurrentConnect() override { return VLConnectManager::manager()->getCurrentConnect(); }
  std::shared_ptr<VLDevice> deviceInfo() override { return VLConnectManager::manager()->deviceInfo(); }
  std::shared_ptr<VLDevice> sharedDevice() override { return VLDevice::sharedInstance(); }
  bool hasUsbPhones() override { return !VLConnectManager::manager()->deviceDetect().getUsbDevices().empty(); }
  bool hasConnectTavikDevice() override { return VLConnectManager::manager()->hasConnectTavikDevice(); }
  void setAddDeviceBlock(std::function<void(std::shared_ptr<VLDevice>)> block) override {
    VLConnectManager::manager()->setAddDeviceBlock(std::move(block));
  }
  void setVerifyCodeProof(const std::string& salt, const std::string& result, const std::string& pcName) override {
    auto m = VLConnectManager::manager();
    m->setVerifyCodeSalt(salt);
    m->setVerifyCodeResult(result);
    m->setHasConnectedPCName(pcName);
  }
  void devicePopAuth() override { VLConnectManager::manager()->devicePopAuth(); }
  std::optional<std::vector<std::shared_ptr<VLDevice>>> bridgeDevices() override {
    return VLADBCommunication::getDevices();
  }

  void protobufAuth(const std::shared_ptr<VLDevice>& device, std::function<void(int)> block) override {
    // A null device drops the block uncalled, so a caller that waits for a result has to check the
    // device first.
    if (device) device->protobufAuthWithResultBlock(std::move(block));
  }
  uint64_t installConnectAPK(const std::shared_ptr<VLDevice>& device, bool isUpdate) override {
    return device ? device->installConnectAPK(isUpdate) : 7;
  }
  int32_t startupApkService(const std::shared_ptr<VLDevice>& device) override {
    return device ? device->startupApkService(0) : CONNECT_ERR_NO_DEVICE;
  }
  void grantPermissions(const std::shared_ptr<VLDevice>& device, const std::vector<std::string>& names) override {
    if (device) device->grantPermissionWithPackage(kTavikServicePackage, &names);
  }
  std::optional<std::string> deviceManufacturer(const std::string& serial) override {
    return VLADBCommunication::getDeviceManufacturer(serial);
  }

  std::shared_ptr<VLDevice> authDevice() override {
    auto d = ProtoBufImpl::getAuthDeviceSN();
    return d ? d->vlDevice() : nullptr;
  }
  // The block can get three results: none with the error text (or "no answer" if that is empty),
  // none with the type name of an unexpected message, or the list with an empty text. An empty
  // list is a success: nothing is left ungranted.
  void checkPermission(std::function<void(std::optional<std::vector<std::string>>, const std::string&)> block) override {
    auto request = std::make_shared<message::CheckPermissionRequest>();
    request->set_message_type(19);
    ProtoBufImpl::sharedInstance().sendGPBRequest(
        request, [block](const std::shared_ptr<google::protobuf::Message>& answer, int32_t, const ProtoError& error) {
          if (!answer) {
            block(std::nullopt, error.text.empty() ? "no answer" : error.text);
            return;
          }
          auto* response = dynamic_cast<message::CheckPermissionResponse*>(answer.get());
          if (!response) {
            block(std::nullopt, answer->GetTypeName());
            return;
          }
          // The strings are copied because the message need not outlive this callback.
          std::vector<std::string> names(response->ungranted_detail_permission().begin(),
                                         response->ungranted_detail_permission().end());
          block(std::move(names), "");
        });
  }
  void getDeviceInfo(std::function<void(std::optional<std::map<std::string, std::string>>)> block) override {
    ProtoBufImpl::sharedInstance().getDeviceInfoWithBlock(
        [block](const DeviceInfoDict& info, int32_t, const ProtoError& error) {
          if (error) {
            block(std::nullopt);
            return;
          }
          block(std::map<std::string, std::string>(info.begin(), info.end()));
        });
  }
  void systemProperty(const std::vector<std::string>& keys,
                      std::function<void(std::optional<std::vector<std::string>>, const std::string&)> block) override {
    auto request = std::make_shared<message::SystemPropertyRequest>();
    request->set_message_type(57);
    // The answer is handed over as bare values without keys, so the order added here is the
    // caller's means of pairing them.
    for (const auto& k : keys) request->add_keys(k);
    ProtoBufImpl::sharedInstance().systemPropertyRequest(
        request, [block](const std::shared_ptr<google::protobuf::Message>& answer, int32_t, const ProtoError&) {
          auto* response = answer ? dynamic_cast<message::SystemPropertyResponse*>(answer.get()) : nullptr;
          if (!response) {
            block(std::nullopt, answer ? answer->GetTypeName() : "(null)");
            return;
          }
          block(std::vector<std::string>(response->values().begin(), response->values().end()), "");
        });
  }
  void closeConnection() override { ProtoBufImpl::sharedInstance().closeConnection(); }
  void connectRequest(std::shared_ptr<message::ConnectRequest> request,
                      std::function<void(std::shared_ptr<message::ConnectResponse>)> block) override {
    ProtoBufImpl::sharedInstance().connectRequest(
        std::move(request), [block](const std::shared_ptr<google::protobuf::Message>& answer, int32_t, const ProtoError&) {
          // The cast shares ownership with the answer, so the block may keep the response; a
          // missing answer and one of another type both become null.
          if (block) block(std::dynamic_pointer_cast<message::ConnectResponse>(answer));
        });
  }
  void showVerifyCodeOnPhone(const std::shared_ptr<VLDevice>& device) override {
    if (device) ProtoBufImpl::sharedInstance().openOneSocketForPullCorvaneApk(protocolDeviceFor(device));
  }
  std::string verifyCodeConstant() override {
    // The keys folder is read on the first call, and concurrent callers wait for that read. A
    // failed read counts as done too, so the constant then stays empty for the life of this
    // backend. After this point constant_ is not written again, which is why it can be returned
    // without a lock.
    std::call_once(constantOnce_, [this] {
      std::string error;
      auto keys = HandshakeKeys::loadFromFolder(HandshakeKeys::defaultKeysFolder(), false, &error);
      if (keys) {
        constant_ = keys->verifyCodeConstant;
      } else {
        VLLOG_ERROR(VLLogConnect, "verify-code settings unreadable: %s", error.c_str());
      }
    });
    return constant_;
  }

 private:
  std::once_flag constantOnce_;
  std::string constant_;
};

}  // namespace

void VLConnectionBackend::connectRequest(std::shared_ptr<message::ConnectRequest>,
                                         std::function<void(std::shared_ptr<message::ConnectResponse>)> block) {
  // Answers before returning, on the caller's own thread, so the caller must not hold a lock that
  // its block takes too.
  if (block) block(nullptr);
}

std::shared_ptr<VLConnectionBackend> VLConnectionBackend::shared() {
  std::lock_guard<std::mutex> lk(backendMutex());
  // Check and creation happen under one lock, so two first callers get the same backend. The mutex
  // is not recursive, so building the default backend must not call shared().
  if (!backendSlot()) backendSlot() = makeDefault();
  return backendSlot();
}

void VLConnectionBackend::setShared(std::shared_ptr<VLConnectionBackend> backend) {
  std::lock_guard<std::mutex> lk(backendMutex());
  // A null backend empties the slot, and the next shared() builds the default again. Callers that
  // already hold the old backend keep it alive through their own pointer.
  backendSlot() = std::move(backend);
}

std::shared_ptr<VLConnectionBackend> VLConnectionBackend::makeDefault() { return std::make_shared<DefaultBackend>(); }
