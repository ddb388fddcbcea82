/*
 * Gives the connection screens free functions for showing and closing pages, windows and sheets,
 * running work in the background and ending the application, plus button styles. The presenting
 * functions look up the AppDelegate on each call and do nothing without one. Ending the
 * application tries the handler set by a test first, then the delegate, then Qt's own quit.
 */
#include "connection_ui/VLConnectionUi.h"

#include <QCoreApplication>
#include <mutex>

#include "app/AppDelegate.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "app/VLViewController.h"

namespace {
std::function<void()>& terminateHandler() {
  static std::function<void()> h;
  return h;
}
}  // namespace

QString VLText(const char* key) { return VLLocalizedText(key); }

void VLRunInBackground(std::function<void()> fn, int priority) { platform::globalQueue(priority)->async(std::move(fn)); }

void VLPresentPage(VLViewController* page) {
  if (AppDelegate* app = AppDelegate::instance()) app->presentViewController(page);
}

int VLPresentModal(QWidget* window) {
  if (AppDelegate* app = AppDelegate::instance()) return app->persentAsModalViewController(window);
  return -1;
}

void VLDismissModal() {
  if (AppDelegate* app = AppDelegate::instance()) app->disMissModal(nullptr);
}

void VLPresentSheet(QWidget* window) {
  if (AppDelegate* app = AppDelegate::instance()) app->persentAsSheetViewController(window);
}

void VLDismissSheet(QWidget* window) {
  if (AppDelegate* app = AppDelegate::instance()) app->disMissSheet(window);
}

QWidget* VLMainWindow() {
  AppDelegate* app = AppDelegate::instance();
  return app ? app->mainWindowController() : nullptr;
}

VLViewController* VLCurrentPage() {
  AppDelegate* app = AppDelegate::instance();
  return app && app->mainWindowController() ? app->mainWindowController()->currentViewController() : nullptr;
}

void VLRetirePageWhenReplaced(VLViewController* page) {
  QPointer<VLViewController> guard(page);
  // The check is queued so that a replacement shown in the current call counts. It runs just once:
  // if the page is still current then, it stays and is not looked at again, so call this when the
  // next page is being shown.
  platform::mainQueue()->async([guard] {
    if (!guard) return;
    AppDelegate* app = AppDelegate::instance();
    VLMainWindowController* w = app ? app->mainWindowController() : nullptr;
    if (!w || w->currentViewController() == guard.data()) return;
    w->removeSubview(guard);
    // deleteLater keeps the page alive until its running handlers have returned.
    guard->deleteLater();
  });
}

void VLTerminateApplication() {
  if (terminateHandler()) {
    // The handler runs directly, before this function returns, unlike the queued path below.
    terminateHandler()();
    return;
  }
  if (AppDelegate* app = AppDelegate::instance()) {
    // Queued, so that the caller's modal loops and handlers unwind first.
    QMetaObject::invokeMethod(app, [app] { app->terminate(); }, Qt::QueuedConnection);
    return;
  }
  QCoreApplication::quit();
}

void VLSetTerminateHandlerForTesting(std::function<void()> handler) { terminateHandler() = std::move(handler); }

namespace VLStyle {
QString primaryButton() {
  // The radius of 18 is half the 36 height, which gives round ends; the secondary button gets the
  // same from 34 plus a border of 1 above and below.
  return "QPushButton{background:#256fff;color:white;border:none;border-radius:18px;padding:0 28px;"
         "font-size:14px;font-weight:600;min-height:36px;}"
         "QPushButton:hover{background:#3d7fff;}QPushButton:pressed{background:#1d5fe0;}"
         "QPushButton:disabled{background:#b9cdf7;color:#eef3ff;}";
}
QString secondaryButton() {
  return "QPushButton{background:white;color:#1e2128;border:1px solid #d5d9e0;border-radius:18px;"
         "padding:0 24px;font-size:14px;min-height:34px;}"
         "QPushButton:hover{background:#f3f5f8;}QPushButton:pressed{background:#e8ebf0;}"
         "QPushButton:disabled{color:#a7acb6;}";
}
QString linkButton() {
  return "QPushButton{background:transparent;color:#256fff;border:none;font-size:13px;padding:2px 6px;}"
         "QPushButton:hover{text-decoration:underline;}QPushButton:disabled{color:#a7acb6;}";
}
}  // namespace VLStyle
