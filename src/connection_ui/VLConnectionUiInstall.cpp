#include "connection_ui/VLConnectionUiInstall.h"

#include "app/AppNotifications.h"
#include "app/AppServices.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLUsbConnectViewController.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLProtocolLink.h"
#include "devicelink/VLVDBAuthTool.h"
#include "protocol/DeviceAuth.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

// The device link's record as the protocol sees it.
class VLDeviceProtocolAdapter : public ProtocolDevice {
 public:
  explicit VLDeviceProtocolAdapter(std::shared_ptr<VLDevice> device) : device_(std::move(device)) {}
  std::string serialNumber() const override { return device_->serialno(); }
  bool vdbOn() const override { return device_->m_portType() == PORT_VDB; }
  int32_t forwardPort() const override { return device_->getForwardPort(); }
  std::string vdbCommandKey(const std::string& challenge) override {
    return VLVDBAuthTool::sharedInstance().vdbKey(device_->serialno(), challenge);
  }
  int32_t rerunVdbAuth() override { return VLVDBAuthTool::sharedInstance().vdbauth_connect(device_->serialno()); }
  bool isAdbShellWork() override { return device_->isAdbShellWork(); }
  bool checkApkServiceStart() override { return device_->checkApkServiceStart(); }
  bool bridgePortKilled() override {
    auto m = VLConnectManager::manager();
    return m->portADBPortKilledStatus(device_->adbTempPort());
  }
  void setConnectIsSuccess(bool v) override { device_->setConnectIsSuccess(v); }
  void restartBridgeAndReconnect() override {
    auto m = VLConnectManager::manager();
    m->startServerByAuth();
    m->deviceChangedWithParam(EVENT_RECONNECT, device_->serialno());
  }
  std::shared_ptr<VLDevice> vlDevice() const override { return device_; }

 private:
  std::shared_ptr<VLDevice> device_;
};

void joinDeviceLinkAndProtocol() {
  if (VLProtocolLink::hooks().openFiveSocketWithDevice) return;  // already joined elsewhere
  VLProtocolLinkHooks hooks;
  hooks.getAuthDevice = [] {
    auto d = ProtoBufImpl::getAuthDeviceSN();
    return d ? d->vlDevice() : nullptr;
  };
  hooks.closeConnection = [] { ProtoBufImpl::sharedInstance().closeConnection(); };
  hooks.deviceLeaveDealAuth = [] { ProtoBufImpl::deviceLeaveDealAuth(); };
  hooks.openFiveSocketWithDevice = [](std::shared_ptr<VLDevice> device) {
    if (device) ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<VLDeviceProtocolAdapter>(device));
  };
  hooks.setBeginHeartBeatSocket = [](std::function<void(int)> block) {
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket(std::move(block));
  };
  hooks.makeEventChannel = []() -> std::shared_ptr<VLEventChannel> { return AuthManager::create(); };
  hooks.initAuth = [] { DeviceAuth::initAuth(); };
  VLProtocolLink::install(std::move(hooks));
  DeviceAuth::sharedInstance().setProofSource([] {
    auto m = VLConnectManager::manager();
    return VerifyCodeProofTexts{m->verifyCodeSalt(), m->verifyCodeResult(), m->hasConnectedPCName()};
  });
}

}  // namespace

void VLInstallConnectionUi() {
  joinDeviceLinkAndProtocol();
  AppServices& s = appServices();
  s.makeUsbConnectPage = []() -> VLViewController* { return new VLUsbConnectViewController(); };
  s.registerUsbConnectPage = [](VLViewController* page) {
    VLViewControllerTools::shareInstance().setUsbController(qobject_cast<VLUsbConnectViewController*>(page));
  };
  s.deviceAuthInit = [] { VLDevice::authInit(); };
  s.killBridgeServers = [] { VLConnectManager::manager()->killAdbAndVdbPort(); };
  s.closeConnection = [] { ProtoBufImpl::sharedInstance().closeConnection(); };
  s.hasAuthenticatedDevice = [] { return ProtoBufImpl::getAuthDeviceSN() != nullptr; };
  s.deviceChanged = [](int event, const std::string& serial) {
    VLConnectManager::manager()->deviceChangedWithParam(event, serial);
  };
  VLNotify::setConnectingRemoveTest([](const VLNotify::Value& object) {
    auto device = object.shared<VLDevice>();
    return !device || device->connectingRemove();
  });
}
