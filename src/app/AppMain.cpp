#include "app/AppMain.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <QIcon>
#include <QPixmap>

#include "Utils/SignalExceptionHandler.h"
#include "Utils/VLCacheManager.h"
#include "Utils/VLLog.h"
#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/AppVersion.h"
#include "app/VLImageDrawing.h"
#include "app/VLTextFields.h"
#include "app/platform_qt/main_queue_pump.h"
#include "app/platform_qt/thumbnail_decoder.h"
#include "platform/run_leftovers.h"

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
  platform::installQtThumbnailDecoder();

  // The toolkit ends the process with exit() when the display connection is lost: the bridge
  // servers are stopped then too.
  std::atexit([] {
    if (appServices().quietBridgeTools) appServices().quietBridgeTools();
    AppDelegate::stopBridgeServersOnce();
  });

  // A run of the application that was killed (a crash, kill -9) left its bridge servers running
  // and the folders it held for itself (drops not yet the user's, a restore's decrypted copies)
  // behind: they go before this run starts servers of its own.
  const auto cleared = platform::clearLeftoversOfEndedRuns();
  if (cleared.serversStopped > 0 || cleared.foldersRemoved > 0)
    VLLOG_INFO(VLLogCommon, "left by an ended run: %d bridge servers stopped, %d folders removed",
               cleared.serversStopped, cleared.foldersRemoved);
  if (cleared.waitedOut)
    VLLOG_INFO(VLLogCommon, "another start kept clearing what ended runs left: left for a later start");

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
  // The shut-down sequence has run: the connection manager's threads are stopped, the bridge
  // servers killed and the log flushed; the process ends the ordinary way.
  std::fflush(nullptr);
  return result;
}
