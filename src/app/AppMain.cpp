#include "app/AppMain.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <QIcon>
#include <QPixmap>

#include "Utils/SignalExceptionHandler.h"
#include "Utils/VLCacheManager.h"
#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/AppVersion.h"
#include "app/VLImageDrawing.h"
#include "app/VLTextFields.h"
#include "app/platform_qt/main_queue_pump.h"

int tavikAppMain(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("tavikdesk");
  QApplication::setOrganizationName("Tavik");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(VLImageNamed("app_icon"))));
  VLApplyApplicationTextColours();

  // The services of the shared utilities; the subsystems above the shell install theirs
  // (connection manager, device model, protocol, connection pages) in appServices().
  AppServices& services = appServices();
  if (!services.installCrashHandlers)
    services.installCrashHandlers = [] {
      SignalExceptionHandler::setApplicationInfo("Tavik Desk", AppVersion::shortVersionString().toStdString(),
                                                 AppVersion::shortVersionString().toStdString());
      SignalExceptionHandler::uncaughtExceptionHandler();
    };
  if (!services.clearDataCache) services.clearDataCache = [] { VLCacheManager::clearDataCache(); };
  platform::installQtMainQueuePump();

  int result = 0;
  {
    AppDelegate delegate;
    delegate.installTerminationSignalHandlers();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate]() {
      // However the loop ends, the shut-down steps run.
      delegate.applicationWillTerminate();
    });
    delegate.applicationDidFinishLaunching();
    result = QApplication::exec();
    delegate.applicationWillTerminate();
  }
  platform::removeQtMainQueuePump();
  // The shut-down sequence has run and the log is flushed. Worker threads of the device link
  // may still be running; ending here keeps them from meeting the process-wide objects while
  // static destruction tears those down.
  std::fflush(nullptr);
  std::quick_exit(result);
}
