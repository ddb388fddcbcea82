#include "app/AppMain.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "app/AppDelegate.h"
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
  return result;
}
