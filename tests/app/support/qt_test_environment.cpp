/*
 * Prepares the process before the tests run and clears up after them. The global environment's
 * set-up chooses the Qt platform, makes the temporary root and the application object, points the
 * standard folders at that root, and only then installs the main queue pump; tear-down removes the
 * pump. The helpers below hand out that root and run the event loop.
 */
#include "qt_test_environment.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/platform_qt/main_queue_pump.h"
#include "platform/standard_folders.h"
#include "common/process_temp_root.h"
#include "common/qt_spin.h"

namespace {

// The process's temporary root, removed once the process has ended (see process_temp_root.h).
QString g_home;
QApplication* g_app = nullptr;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A platform already named in the environment is kept, so a run can be watched on a real
    // display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they are static and outlive this call.
    static int argc = 1;
    static char name[] = "tavik_app_test";
    static char* argv[] = {name, nullptr};
    g_home = QString::fromStdString(testcommon::makeProcessTempRoot(name));
    g_app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::setStandardFoldersRoot(g_home.toStdString());
    platform::installQtMainQueuePump();
    AppDelegate::setQuitsEventLoop(false);
  }
  void TearDown() override { platform::removeQtMainQueuePump(); }
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment());

}  // namespace

namespace apptest {

QString homeRoot() { return g_home; }

bool spinUntil(const std::function<bool()>& done) {
  return testcommon::spinUntil(done);
}

void spinFor(std::chrono::milliseconds duration) { testcommon::spinFor(duration); }

}  // namespace apptest
