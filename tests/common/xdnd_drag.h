#pragma once
// A drag out of the application onto the drop target of tests/common/xdnd_drop_target.cpp,
// played with the user's pointer on the test's X display (XTEST through xdotool): the drag then
// follows the real pointer under its grab, and the other program is told by the X server.

#include <gtest/gtest.h>

#include <QDrag>
#include <QObject>
#include <QPoint>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/AppNotifications.h"
#include "common/child_process.h"
#include "common/qt_spin.h"
#include "filemanager_ui/VLDragOutData.h"

namespace testcommon {

inline void xdo(const std::string& args) {
  const std::string command = "xdotool " + args + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Presses at `at` (global), moves past the drag threshold and, once the drag runs (a QDrag
// below `source`), over the target's window; lets go once the target says it has told the drag
// that it takes it ("accepted"). Returns once the target has ended, or after `limit`.
inline void dragOntoTarget(QObject* source, QPoint at, ChildProcess& target, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  bool over = false, released = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (released) return;
    if (!over && source->findChild<QDrag*>()) {
      over = true;
      xdo("mousemove 840 640");
      xdo("mousemove 850 650");
    }
    if (over && target.read() && target.saw("accepted")) {
      released = true;
      xdo("mouseup 1");
    }
  });
  driver.start(10);
  xdo("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()));
  spinFor(100ms);
  xdo("mousedown 1");
  for (int dx : {10, 40, 70, 100}) {
    spinFor(50ms);
    xdo("mousemove " + std::to_string(at.x() + dx) + " " + std::to_string(at.y()));
  }
  EXPECT_TRUE(spinUntil([&] { return !target.read(); }, limit)) << target.text();
  if (!released) xdo("mouseup 1");  // a drag the target never took
}

// While it lives: the folders the drops post, and those shown to the user in place of opening
// them on the desktop.
struct DropRecord {
  DropRecord() {
    reveal_ = std::exchange(VLDragOutData::revealFolder(),
                            [this](const QString& folder) { revealed.push_back(folder.toStdString()); });
    posted_ = VLNotify::observe(VLNotify::kDragDropExport, [this](const VLNotify::Note& n) {
      if (const auto* url = n.userInfo.at("url").get<std::string>()) folders.push_back(*url);
    });
  }
  ~DropRecord() {
    posted_.reset();
    VLDragOutData::revealFolder() = reveal_;
  }
  DropRecord(const DropRecord&) = delete;
  DropRecord& operator=(const DropRecord&) = delete;

  std::vector<std::string> folders;
  std::vector<std::string> revealed;

 private:
  std::function<void(const QString&)> reveal_;
  VLNotify::Token posted_;
};

}  // namespace testcommon
