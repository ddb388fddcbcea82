#pragma once
// A drag out of the application onto the drop target of tests/common/xdnd_drop_target.cpp,
// played with the user's pointer on the test's X display (XTEST through xdotool): the drag then
// follows the real pointer under its grab, and the other program is told by the X server.

#include <gtest/gtest.h>

#include <QDrag>
#include <QElapsedTimer>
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

// Qt on the test's own X server: no session bus runs there, and without an address the first
// menu bar has the bus library launch one for that display and wait for its answer without a
// bound (a hang on a crowded machine). An address that fails at once leaves the bus out.
inline void useTheTestsXServer(const std::string& display) {
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-test-session-bus", 1);
}

inline void xdo(const std::string& args) {
  const std::string command = "xdotool " + args + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Presses at `at` (global), moves past the drag threshold and, once the drag runs (a QDrag
// below `source`), over the target's window, nudging the pointer there until the target says it
// has told the drag that it takes it ("accepted"); then lets go. Returns once the target has
// ended, or after `limit`.
//
// The drag's own loop runs inside this wait and only a release of the button ends it: the
// driver, which runs inside that loop, also lets go when the target has ended without taking
// the drag or the limit has passed, so a drag the target never took ends and the test reports
// what the target said, where it would otherwise wait for a release that never comes.
inline void dragOntoTarget(QObject* source, QPoint at, ChildProcess& target, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  bool over = false, released = false;
  int nudges = 0;
  QElapsedTimer clock;
  clock.start();
  auto release = [&] {
    released = true;
    xdo("mouseup 1");
  };
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (released) return;
    const bool running = target.read();
    if (!source->findChild<QDrag*>()) return;  // the drag has not started: nothing to end yet
    if (over && target.saw("accepted")) return release();
    if (!running || clock.elapsed() > std::chrono::milliseconds(limit).count()) return release();
    if (!over) {
      over = true;
      xdo("mousemove 840 640");
      xdo("mousemove 850 650");
      return;
    }
    // No position message has reached the target yet: another motion over it, every 0.2 s.
    if (++nudges % 20 == 0) xdo(nudges % 40 == 0 ? "mousemove 850 650" : "mousemove 851 651");
  });
  driver.start(10);
  xdo("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()));
  spinFor(100ms);
  xdo("mousedown 1");
  for (int dx : {10, 40, 70, 100}) {
    spinFor(50ms);
    xdo("mousemove " + std::to_string(at.x() + dx) + " " + std::to_string(at.y()));
  }
  EXPECT_TRUE(spinUntil([&] { return !target.read(); })) << target.text();
  if (!released) release();  // a drag that never started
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
