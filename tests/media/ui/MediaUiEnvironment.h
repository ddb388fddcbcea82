#pragma once
// The Qt environment of the photo library's page tests: an offscreen QApplication, the main
// queue pumped by Qt, a main menu of three menus of nine items (the operation codes name
// (menu, item) positions), and a temporary root for the process that Qt's settings and the
// tests' own home folders go under.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QString>
#include <cstdlib>

#include "app/VLMainMenuManager.h"
#include "app/platform_qt/main_queue_pump.h"
#include "common/process_temp_root.h"

namespace mediatest {

class MediaUiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "media_ui_test";
    static char* argv[] = {name, nullptr};
    root() = QString::fromStdString(testcommon::makeProcessTempRoot(name));
    new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::installQtMainQueuePump();
    auto* bar = new QMenuBar();
    for (int menu = 0; menu < 3; ++menu) {
      auto* m = bar->addMenu(QString("Menu %1").arg(menu));
      for (int item = 0; item < 9; ++item) m->addAction(QString("Item %1").arg(item));
    }
    VLMainMenuManager::setMainMenu(bar);
  }
  void TearDown() override { platform::removeQtMainQueuePump(); }

  // The process's temporary root, removed once the process has ended (see
  // process_temp_root.h): a test's own home goes under it, as Qt may keep writing its settings
  // into that home after the test.
  static QString tempRoot() { return root(); }

 private:
  static QString& root() {
    static QString path;
    return path;
  }
};

}  // namespace mediatest
