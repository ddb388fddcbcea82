/*
 * Connects the file manager's screens, preview, clipboard and storage roots to the application,
 * and builds the page inside a container. The start-up function only registers services and
 * callbacks; a page comes into being when the registered installer is called with a container.
 * From then on an event filter on that container drives the page's showing state.
 */
#include "filemanager_ui/VLFileManagerUiInstall.h"

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/AppServices.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "connection_ui/VLMainViewController.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "filemanager_ui/VLFileManageViewController.h"
#include "filemanager_ui/VLFilePreviewBridge.h"
#include "filemanager_ui/VLFileProgressAlertWindowController.h"

namespace {

// Shown and hidden with the container the main page switches.
class ShowingFollower : public QObject {
 public:
  ShowingFollower(VLFileManageViewController* page, QObject* parent) : QObject(parent), page_(page) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // These events report an explicit show or hide of the container itself, so minimising the main
    // window does not toggle the page. The isShowing checks drop repeats.
    if (event->type() == QEvent::ShowToParent && !page_->isShowing()) page_->setIsShowing(true);
    if (event->type() == QEvent::HideToParent && page_->isShowing()) page_->setIsShowing(false);
    return QObject::eventFilter(watched, event);
  }

 private:
  VLFileManageViewController* page_;
};

class CalculationCanceller : public VLFileProgressAlertWindowControllerDelegate {
 public:
  void fileProgressCancel(VLFileProgressAlertWindowController* alert) override {
    alert->hide();
    platform::ModalSession::shared().stopModalForWindow(alert);
  }
};

}  // namespace

void VLRunCalculationProgressAlert() {
  CalculationCanceller canceller;
  VLFileProgressAlertWindowController alert;
  alert.delegate = &canceller;
  // With a count of 1 the window shows the stored message when it loads instead of building a
  // count text, so count and message are both set before ensureLoaded.
  alert.maxCount = 1;
  alert.setMessage(VLLocalizedText("IDS_FILEMANAGER_CALCULATION_MAC"));
  alert.ensureLoaded();
  alert.centreOnScreen();
  platform::ModalSession::shared().runModal(&alert);
  alert.delegate = nullptr;
}

VLFileManageViewController* VLInstallFileManagerPage(QWidget* container) {
  // A widget can have only one layout, so the old one and its widgets must be gone before the new
  // one is made.
  if (auto* old = container->layout()) {
    while (auto* item = old->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    delete old;
  }
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new VLFileManageViewController(std::nullopt, container);
  layout->addWidget(page);
  // The filter is a child of the page, so it is destroyed with it and its plain page pointer is
  // not used afterwards.
  container->installEventFilter(new ShowingFollower(page, page));
  if (auto* holder = qobject_cast<VLPlaceholderContentPage*>(container)) {
    QPointer<VLFileManageViewController> target(page);
    holder->setSelectAllAction([target] {
      if (target && target->currentController()) target->currentController()->selectedAll();
    });
  }
  // A container that is already visible sends no further show event, so the state is set by hand.
  if (container->isVisible()) page->setIsShowing(true);
  return page;
}

void VLInstallFileManagerUi() {
  VLInstallFileManagerScreens();
  VLInstallFilePreviewHost();
  VLInstallClipboardPasteboard();
  // Without a device both roots are empty strings.
  VLFileDataSource::shareInstance().setRootPathSource([] {
    auto dev = VLConnectManager::deviceInfoIfCreated();
    if (!dev) return std::make_pair(std::string(), std::string());
    return std::make_pair(dev->path_internal(), dev->path_external());
  });
  appServices().runCalculationProgressAlert = VLRunCalculationProgressAlert;
  VLMainViewController::setFilePageInstaller([](QWidget* container) { VLInstallFileManagerPage(container); });
}
