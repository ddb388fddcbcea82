// The modal-session service: nested loops on a stack, the innermost stop, stop-all, and the
// loops that end when a window closes.
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/platform_qt/modal_session.h"
#include "platform/dispatch.h"
#include "platform/modal_depth.h"
#include "support/qt_test_environment.h"

using platform::ModalSession;

namespace {
// Drives the one shared modal session from inside its own loops. runModal() blocks until its loop
// ends, so the tests queue a zero-delay timer first, and its callback then runs within the loop to
// inspect, nest or stop it. Sheets take the other path: beginSheet() returns at once and
// endSheet() delivers the code. Because the session is shared, the tests check that the depth is
// back at 0 when they are done.
ModalSession& session() { return ModalSession::shared(); }
}  // namespace

TEST(ModalSession, RunModalReturnsWhenStoppedWithTheCode) {
  QWidget window;
  // The timer cannot fire before runModal() starts processing events, so these checks see the loop
  // running.
  QTimer::singleShot(0, [&]() {
    EXPECT_EQ(session().depth(), 1);
    EXPECT_EQ(session().currentModalWindow(), &window);
    EXPECT_EQ(window.windowModality(), Qt::ApplicationModal);
    session().stopModal(7);
  });
  EXPECT_EQ(session().runModal(&window), 7);
  EXPECT_EQ(session().depth(), 0);
  // A window that stays up after its loop ended no longer blocks the others.
  EXPECT_EQ(window.windowModality(), Qt::NonModal);
  window.hide();
}

TEST(ModalSession, StopEndsOnlyTheInnermostLoopAndASecondStopInTheSameTurnIsAbsorbed) {
  QWidget outer, inner;
  bool innerReturned = false;
  int depthAfterInner = -1;
  // The outer timer fires in the outer loop and blocks there in runModal(&inner); the timer it
  // queued then fires in the inner loop, at depth 2.
  QTimer::singleShot(0, [&]() {
    QTimer::singleShot(0, [&]() {
      EXPECT_EQ(session().depth(), 2);
      session().stopModal();
      session().stopModal();  // the inner stop is still pending: nothing more ends
    });
    session().runModal(&inner);
    innerReturned = true;
    depthAfterInner = session().depth();
    // The outer loop is stopped from a later turn, because a second stop in the same turn as the
    // inner one would be absorbed.
    QTimer::singleShot(0, [&]() { session().stopModal(); });
  });
  session().runModal(&outer);
  EXPECT_TRUE(innerReturned);
  EXPECT_EQ(depthAfterInner, 1);
  EXPECT_EQ(session().depth(), 0);
  outer.hide();
  inner.hide();
}

TEST(ModalSession, StopAllEndsEveryLoop) {
  QWidget outer, inner;
  int innerDepth = 0;
  QTimer::singleShot(0, [&]() {
    QTimer::singleShot(0, [&]() {
      innerDepth = session().depth();
      // One call must unwind both loops: the inner runModal() returns first, which lets the outer
      // one return.
      session().stopAll();
    });
    session().runModal(&inner);
  });
  session().runModal(&outer);
  EXPECT_EQ(innerDepth, 2);
  EXPECT_EQ(session().depth(), 0);
  outer.hide();
  inner.hide();
}

TEST(ModalSession, ClosingAnyWindowEndsTheRunningLoop) {
  QWidget about;  // an ordinary, non-modal window
  about.show();
  QWidget alert;
  // about was never handed to the session, yet closing it ends the loop that runs for alert.
  QTimer::singleShot(0, [&]() { about.close(); });
  session().runModal(&alert);
  EXPECT_EQ(session().depth(), 0);
  alert.hide();
}

TEST(ModalSession, ClosingTheOuterLoopsWindowEndsItAndTheLoopsAboveIt) {
  QWidget outer, inner;
  bool outerReturned = false;
  QTimer::singleShot(0, [&]() {
    // The outer runModal() lies below the inner one on the call stack, so it can return only after
    // the inner loop has ended too.
    QTimer::singleShot(0, [&]() { outer.close(); });
    session().runModal(&inner);
  });
  session().runModal(&outer);
  outerReturned = true;
  EXPECT_TRUE(outerReturned);
  EXPECT_EQ(session().depth(), 0);
  inner.hide();
}

TEST(ModalSession, ASheetRunsWithoutBlockingAndEndsWithItsCompletion) {
  QWidget parent;
  parent.resize(600, 400);
  parent.show();
  QWidget sheet;
  int completed = -1;
  session().beginSheet(&sheet, &parent, [&](int code) { completed = code; });
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  // A sheet starts no loop of its own, so the session depth stays 0 while it is up.
  EXPECT_EQ(session().depth(), 0);
  session().endSheet(&sheet, 3);
  // The completion has already run when endSheet() returns; no events need processing in between.
  EXPECT_EQ(completed, 3);
  EXPECT_FALSE(sheet.isVisible());
  sheet.setParent(nullptr);
  parent.hide();
}

TEST(ModalSession, StopWithNoLoopRunningDoesNothing) {
  session().stopModal();
  session().stopAll();
  EXPECT_EQ(session().depth(), 0);
}

TEST(ModalSession, AWindowDestroyedWhileItRunsEndsItsLoop) {
  auto* window = new QWidget();
  // The window is on the heap so that it can be deleted in the middle of its own loop, which must
  // then end without a stop.
  QTimer::singleShot(0, [&]() { delete window; });
  session().runModal(window);
  EXPECT_EQ(session().depth(), 0);
}

// A delayed "default mode" call due during a modal loop or while a sheet is up runs only once
// they have ended; an ordinary main-queue call due later still runs inside them.
TEST(ModalSession, DelayedDefaultModeCallsWaitForLoopsAndSheets) {
  using namespace std::chrono_literals;
  bool deferred = false;
  // Starts as true so that the check below fails if the 30 ms callback never runs.
  bool deferredSeenInside = true;
  QWidget window;
  QTimer::singleShot(0, [&]() {
    EXPECT_EQ(platform::modalDepth(), 1);
    platform::afterOutsideModal(0ms, [&] { deferred = true; });
    // The deferred call is due at 0 ms and this one at 30 ms, so finding deferred still false here
    // means it was held back, not merely late.
    platform::mainQueue()->after(30ms, [&] {
      deferredSeenInside = deferred;
      session().stopModal();
    });
  });
  session().runModal(&window);
  EXPECT_FALSE(deferredSeenInside);
  EXPECT_TRUE(apptest::spinUntil([&] { return deferred; }));
  EXPECT_EQ(platform::modalDepth(), 0);
  window.hide();

  QWidget parent;
  QWidget sheet;
  parent.show();
  session().beginSheet(&sheet, &parent);
  // Unlike session().depth(), modalDepth() counts a sheet, and that is what holds back the
  // deferred call.
  EXPECT_EQ(platform::modalDepth(), 1);
  deferred = false;
  deferredSeenInside = true;
  bool checked = false;
  platform::afterOutsideModal(0ms, [&] { deferred = true; });
  platform::mainQueue()->after(30ms, [&] {
    deferredSeenInside = deferred;
    checked = true;
  });
  // No modal loop is running here to process events, so the test has to spin them itself.
  ASSERT_TRUE(apptest::spinUntil([&] { return checked; }));
  EXPECT_FALSE(deferredSeenInside);
  session().endSheet(&sheet);
  EXPECT_EQ(platform::modalDepth(), 0);
  EXPECT_TRUE(apptest::spinUntil([&] { return deferred; }));
  sheet.setParent(nullptr);
  parent.hide();
}
