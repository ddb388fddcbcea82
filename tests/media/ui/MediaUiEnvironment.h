#pragma once
// The Qt environment of the photo library's page tests: an offscreen QApplication, the main
// queue pumped by Qt, and a main menu of three menus of nine items (the operation codes name
// (menu, item) positions).

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <cstdlib>

#include "app/VLMainMenuManager.h"
#include "app/platform_qt/main_queue_pump.h"

namespace mediatest {

class MediaUiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "media_ui_test";
    static char* argv[] = {name, nullptr};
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
};

}  // namespace mediatest
