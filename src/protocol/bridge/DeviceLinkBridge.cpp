#include "protocol/bridge/DeviceLinkBridge.h"

#include "Utils/VLLog.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLProtocolLink.h"
#include "devicelink/VLVDBAuthTool.h"
#include "platform/dispatch.h"
#include "protocol/DeviceAuth.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

// The one adapter of a device-link device to the protocol: the app's sessions, the verify-code
// view's socket and the connection-state reactions all go through it.
class VLDeviceAdapter : public ProtocolDevice {
 public:
  explicit VLDeviceAdapter(std::shared_ptr<VLDevice> d) : m_device(std::move(d)) {}
  std::string serialNumber() const override { return m_device->serialno(); }
  // The bridge the phone was connected over, which is also the bridge of the forward
  // (getForwardPort): a phone that offers VDB but was connected over ADB speaks no VDB
  // handshake on its service sockets.
  bool vdbOn() const override { return m_device->m_portType() == PORT_VDB; }
  int32_t forwardPort() const override { return VLDevice::sharedInstance()->getForwardPort(); }
  std::string vdbCommandKey(const std::string& challenge) override {
    return VLVDBAuthTool::sharedInstance().vdbKey(m_device->serialno(), challenge);
  }
  int32_t rerunVdbAuth() override { return VLVDBAuthTool::sharedInstance().vdbauth_connect(m_device->serialno()); }
  bool isAdbShellWork() override { return m_device->isAdbShellWork(); }
  bool checkApkServiceStart() override {
    auto current = VLConnectManager::currentDeviceIfCreated();
    return current && current->checkApkServiceStart();
  }
  // Whether the local bridge server of the link in use no longer listens.
  bool bridgePortKilled() override {
    auto cm = VLConnectManager::managerIfCreated();
    return cm && cm->portADBPortKilledStatus(std::to_string(VLDevice::sharedInstance()->devicePort()));
  }
  void setConnectIsSuccess(bool v) override { m_device->setConnectIsSuccess(v); }
  // The bridge server was killed under the session: start it again on its port and refresh
  // the phone's status (in the background), and meanwhile tell the connection manager on the
  // main thread, which closes the session and offers the phone for a new connection.
  void restartBridgeAndReconnect() override {
    // Only the manager that started the bridge restarts it; without one there is none to restart.
    auto cm = VLConnectManager::managerIfCreated();
    if (!cm) return;
    cm->setAdbKilled(true);
    const std::string serial = m_device->serialno();
    platform::globalQueue(platform::kQueuePriorityBackground)->async([cm] {
      cm->startServerByAuth();
      const bool online = cm->currentDeviceOnlineStatus();
      VLLOG_INFO(VLLogConnect, "bridge server started again after the kill; phone online: %d", online ? 1 : 0);
    });
    platform::mainQueue()->async([cm, serial] { cm->deviceChangedWithParam(EVENT_RECONNECT, serial); });
  }
  std::shared_ptr<VLDevice> vlDevice() const override { return m_device; }

 private:
  std::shared_ptr<VLDevice> m_device;
};

}  // namespace

std::shared_ptr<ProtocolDevice> protocolDeviceFor(const std::shared_ptr<VLDevice>& device) {
  if (!device) return nullptr;
  return std::make_shared<VLDeviceAdapter>(device);
}

void installProtocolDeviceLink() {
  DeviceAuth::sharedInstance().setProofSource([] {
    auto cm = VLConnectManager::managerIfCreated();
    if (!cm) return VerifyCodeProofTexts{};
    return VerifyCodeProofTexts{cm->verifyCodeSalt(), cm->verifyCodeResult(), cm->hasConnectedPCName()};
  });
  VLProtocolLinkHooks hooks;
  hooks.getAuthDevice = []() -> std::shared_ptr<VLDevice> {
    auto d = DeviceAuth::sharedInstance().device();
    return d ? d->vlDevice() : nullptr;
  };
  hooks.closeConnection = [] { ProtoBufImpl::sharedInstance().closeConnection(); };
  hooks.deviceLeaveDealAuth = [] { ProtoBufImpl::deviceLeaveDealAuth(); };
  hooks.openFiveSocketWithDevice = [](std::shared_ptr<VLDevice> d) {
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(protocolDeviceFor(d));
  };
  hooks.setBeginHeartBeatSocket = [](std::function<void(int)> block) {
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket([block](int state) {
      auto cm = VLConnectManager::managerIfCreated();
      if (cm && (state == 1 || state == 0)) {
        if (state == 1) {
          cm->setAdbKilled(false);
          cm->setIsAlreadyNotifyApkStop(false);
        } else {
          cm->setIsAlreadyNotifyApkStop(true);
        }
      }
      if (block) block(state);
    });
  };
  hooks.makeEventChannel = []() -> std::shared_ptr<VLEventChannel> { return AuthManager::create(); };
  hooks.initAuth = [] { DeviceAuth::initAuth(); };
  VLProtocolLink::install(std::move(hooks));
}
