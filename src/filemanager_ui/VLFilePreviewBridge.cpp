/*
 * Passes the file controller's preview calls on to a preview host, which is fetched from the
 * source on each call, so one that appears later is picked up. The path is kept here because
 * reloadPreview takes none; setPreviewPath or togglePreviewPanelAtPath has to supply it first.
 */
#include "filemanager_ui/VLFilePreviewBridge.h"

#include <QApplication>

#include "app/AppDelegate.h"
#include "app/VLPreviewHost.h"
#include "filemanager/logic/VLFileManagerLogic.h"
#include "filemanager_ui/VLFileBaseViewController.h"

VLQtFilePreviewHost::VLQtFilePreviewHost(HostSource source) : source_(std::move(source)) {}

bool VLQtFilePreviewHost::isShowingPreviewPanel() const {
  auto* host = source_();
  return host && host->isShowingPreviewPanel();
}

int VLQtFilePreviewHost::previewAction() const {
  auto* host = source_();
  return host ? host->previewAction() : 1;  // no host: nothing is ever shown
}

void VLQtFilePreviewHost::setPreviewPanelDelegate(void* controller) {
  auto* host = source_();
  if (!host) return;
  // The panel's keys go to the list or grid of the controller that asked for the preview.
  for (QWidget* w : QApplication::allWidgets()) {
    auto* view = qobject_cast<VLFileBaseViewController*>(w);
    // The controller arrives as a bare pointer, so its view is found by comparing each file view's
    // logic object with it. If none matches, the panel keeps its former delegate.
    if (!view || view->fileManagerLogic().get() != controller) continue;
    host->setPreviewPanelDelegate(view->itemView());
    if (auto* panel = host->previewPanel()) panel->keyTarget = view->itemView();
    return;
  }
}

void VLQtFilePreviewHost::setPreviewPath(const std::string& path) { path_ = path; }

void VLQtFilePreviewHost::reloadPreview() {
  if (auto* host = source_()) host->previewPanelChangeImage(QString::fromStdString(path_));
}

void VLQtFilePreviewHost::togglePreviewPanelAtPath(const std::string& path) {
  path_ = path;
  if (auto* host = source_()) host->togglePreviewPanelAtPath(QString::fromStdString(path));
}

void VLQtFilePreviewHost::setPreviewAction(int action) {
  if (auto* host = source_()) host->setPreviewAction(action);
}

void VLInstallFilePreviewHost(VLQtFilePreviewHost::HostSource source) {
  if (!source)
    source = []() -> VLPreviewHost* {
      AppDelegate* app = AppDelegate::instance();
      return app ? &app->previewHost() : nullptr;
    };
  // The services are copied, changed in one field and set back, which keeps the dialogs, sheets
  // and opener installed earlier.
  auto s = VLFileManagerLogic::services();
  s.preview = std::make_shared<VLQtFilePreviewHost>(std::move(source));
  VLFileManagerLogic::setServices(s);
}
