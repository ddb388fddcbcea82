#pragma once
// What the application shell needs from the subsystems that are built on top of it: the
// connection manager, the device model, the phone protocol and the pages of the connection
// flow. Each subsystem installs its part when it is linked into the application (its
// registration runs before start-up); until then the shell works with harmless defaults,
// and tests install recording fakes.

#include <functional>
#include <string>

#include "platform/notification_center.h"

class QWidget;
class VLViewController;

struct AppServices {
  // VLDevice::authInit(): creates the phone protocol's process-wide security object.
  std::function<void()> deviceAuthInit;
  // VLConnectManager::manager()->killAdbAndVdbPort(): kills the bridge servers we started.
  std::function<void()> killBridgeServers;
  // ADBTools::setQuietForExit(): bridge tool runs write no log lines while the process exits.
  std::function<void()> quietBridgeTools;
  // VLConnectManager::manager()->shutdown(): stops its USB watch and its device timer threads.
  std::function<void()> stopConnectionManager;
  // ProtoBufImpl::sharedInstance()->closeConnection().
  std::function<void()> closeConnection;
  // ProtoBufImpl::getAuthDeviceSN() != nullptr.
  std::function<bool()> hasAuthenticatedDevice;
  // VLConnectManager::manager()->deviceChangedWithParam(event, serial).
  std::function<void(int event, const std::string& serial)> deviceChanged;
  // Creates the USB connect page (the connection screens' VLUsbConnectViewController).
  std::function<VLViewController*()> makeUsbConnectPage;
  // VLViewControllerTools::shareInstance()->setUsbController(page).
  std::function<void(VLViewController*)> registerUsbConnectPage;
  // VLCacheManager::clearDataCache().
  std::function<void()> clearDataCache;
  // The crash handlers (SignalExceptionHandler::uncaughtExceptionHandler()).
  std::function<void()> installCrashHandlers;
  // VLDelegate::share(): the shared holder of the application delegate.
  std::function<void()> createDelegateHolder;
  // Opens the table guide of the connection screens as an ordinary window in front.
  std::function<void()> showGuideWindow;
  // Runs the file manager's progress alert with the "calculating" message modally, until its
  // cancel (the developer window's calculation button).
  std::function<void()> runCalculationProgressAlert;

  // The developer window's connection pages, guides and test data.
  // Creates the connecting page, and shows one of its states by status code (its ShowStatus).
  std::function<VLViewController*()> makeConnectingPage;
  std::function<void(VLViewController* connecting, int code)> showConnectingStatus;
  // Creates the main page of a connected phone, and selects one of its navigation rows.
  std::function<VLViewController*()> makeMainPage;
  std::function<void(VLViewController* main, int row)> selectMainPageRow;
  // The main page's pictures (row 0) or videos (row 1) page is told that a media task ended
  // with the code.
  std::function<void(VLViewController* main, int row, int code)> mediaTaskFinished;
  // Creates the connection-failed page.
  std::function<VLViewController*()> makeConnectionErrorPage;
  // Creates the USB-debugging authorization window.
  std::function<QWidget*()> makeUsbAuthorizationWindow;
  // Creates the step-by-step connection guide on the ADB guide's step `adbIndex` (0 to 3).
  std::function<QWidget*(int adbIndex)> makeAdbGuideWindow;
  // `count` image records ("image/png"), each with the phone path "AAA.png" when `withPath`
  // (app/developer/MainStubTestMedia.h).
  std::function<platform::Value(int count, bool withPath)> makeTestMedias;
  // The serial number of the phone being connected (empty without one).
  std::function<std::string()> currentDeviceSerial;
};

// The process-wide set. Install entries before the application starts up.
AppServices& appServices();
