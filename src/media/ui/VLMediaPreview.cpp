/*
 * Forwards each call to a single preview host, looked up anew every time, so the preview's state
 * lives in that host.
 */
#include "media/ui/VLMediaPreview.h"

#include "app/AppDelegate.h"
#include "app/VLPreviewHost.h"

namespace mediapreview {

namespace {
VLPreviewHost& host() {
  if (auto* app = AppDelegate::instance()) return app->previewHost();
  // Built on first need and never deleted, so its destructor does not run during static teardown.
  static auto* own = new VLPreviewHost();
  return *own;
}
}  // namespace

bool isShowing() { return host().isShowingPreviewPanel(); }

void hide() { host().hiddenPreviewPanel(); }

void toggleAt(const QString& path, QObject* keyTarget) {
  // Set before the toggle, so keys have their target once the window shows.
  host().setPreviewPanelDelegate(keyTarget);
  host().togglePreviewPanelAtPath(path);
}

void changeImage(const QString& path) { host().previewPanelChangeImage(path); }

QString path() { return host().previewPath().value_or(QString()); }

QWidget* window() { return isShowing() ? host().previewPanel() : nullptr; }

}  // namespace mediapreview
