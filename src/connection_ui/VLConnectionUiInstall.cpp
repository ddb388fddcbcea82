#include "connection_ui/VLConnectionUiInstall.h"

#include "app/AppNotifications.h"
#include "app/AppServices.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectingViewController.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/VLUsbAuthorizationWindowController.h"
#include "connection_ui/VLUsbConnectViewController.h"
#include "connection_ui/guide/VLGuideWindowController.h"
#include "connection_ui/guide/VLVDBGuideWindowController.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLProtocolLink.h"
#include "protocol/bridge/DeviceLinkBridge.h"
#include "protocol/request/ProtoBufImpl.h"
#include "Utils/VLBaseOperation.h"

void VLInstallDeveloperPages() {
  AppServices& s = appServices();
  // The connecting page waits (as for a phone not yet there) until a state is shown on it.
  s.makeConnectingPage = []() -> VLViewController* { return new VLConnectingViewController(CONNECT_ERR_NO_DEVICE); };
  s.showConnectingStatus = [](VLViewController* page, int code) {
    if (auto* connecting = qobject_cast<VLConnectingViewController*>(page)) connecting->ShowStatus(code);
  };
  s.makeMainPage = []() -> VLViewController* { return new VLMainViewController(); };
  s.selectMainPageRow = [](VLViewController* page, int row) {
    if (auto* main = qobject_cast<VLMainViewController*>(page)) main->selectTableViewRowIndex(row);
  };
  s.mediaTaskFinished = [](VLViewController* page, int row, int code) {
    auto* main = qobject_cast<VLMainViewController*>(page);
    if (!main) return;
    VLPlaceholderContentPage* media = row == 0 ? main->pictureViewController() : main->videoViewController();
    if (media) media->didMediaTaskFinished(code, platform::Value());
  };
  s.makeConnectionErrorPage = []() -> VLViewController* { return new NSConnectionErrorViewController(); };
  s.makeUsbAuthorizationWindow = []() -> QWidget* {
    auto shared = VLConnectionBackend::shared()->sharedDevice();
    return new VLUsbAuthorizationWindowController(shared && shared->vdbOn(), nullptr);
  };
  s.makeAdbGuideWindow = [](int adbIndex) -> QWidget* {
    auto* guide = new VLVDBGuideWindowController();
    guide->setIsADBGuide(true);
    guide->setAdbIndex(adbIndex);
    guide->centreOnScreen();
    return guide;
  };
  s.currentDeviceSerial = [] {
    auto device = VLConnectionBackend::shared()->currentDevice();
    return device ? device->serialno() : std::string();
  };
}

void VLInstallConnectionUi() {
  // The device link reaches the protocol (sessions, the verify-code proof, the connection-state
  // reactions) through the one bridge between them.
  installProtocolDeviceLink();
  VLInstallDeveloperPages();
  AppServices& s = appServices();
  s.makeUsbConnectPage = []() -> VLViewController* { return new VLUsbConnectViewController(); };
  s.showGuideWindow = [] {
    auto* guide = new VLGuideWindowController();
    guide->setAttribute(Qt::WA_DeleteOnClose);
    guide->show();
    guide->raise();
    guide->activateWindow();
  };
  s.registerUsbConnectPage = [](VLViewController* page) {
    VLViewControllerTools::shareInstance().setUsbController(qobject_cast<VLUsbConnectViewController*>(page));
  };
  s.deviceAuthInit = [] { VLDevice::authInit(); };
  // From the shut-down on no bridge server starts again (a lost link would otherwise restart
  // the one just killed); the device poll stops before the servers do.
  s.killBridgeServers = [] {
    ADBTools::setShuttingDown(true);
    VLConnectManager::manager()->killAdbAndVdbPort();
  };
  s.stopConnectionManager = [] {
    ADBTools::setShuttingDown(true);
    VLConnectManager::manager()->shutdown();
  };
  s.quietBridgeTools = [] { ADBTools::setQuietForExit(); };
  s.closeConnection = [] { ProtoBufImpl::sharedInstance().closeConnection(); };
  s.hasAuthenticatedDevice = [] { return ProtoBufImpl::getAuthDeviceSN() != nullptr; };
  s.deviceChanged = [](int event, const std::string& serial) {
    VLConnectManager::manager()->deviceChangedWithParam(event, serial);
  };
  // Tasks (files, media, backup) reach the phone of the authenticated session, and a pull-out
  // of a device that is being removed cancels them.
  VLBaseOperationHooks taskHooks;
  taskHooks.authDevice = [] { return VLProtocolLink::getAuthDevice(); };
  taskHooks.isRemovedDevice = [](const platform::Value& object) {
    auto device = object.shared<VLDevice>();
    return device && device->connectingRemove();
  };
  VLBaseOperation::installHooks(std::move(taskHooks));
  VLNotify::setConnectingRemoveTest([](const VLNotify::Value& object) {
    auto device = object.shared<VLDevice>();
    return !device || device->connectingRemove();
  });
}
