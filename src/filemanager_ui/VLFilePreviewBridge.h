#pragma once
// The controller's preview panel on the application's preview host: the controller asks for
// a preview, the host shows the file in its panel; keys pressed in the panel go back to the
// list or grid whose controller asked for the preview, so arrows move the selection and
// the preview follows it.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "filemanager/logic/VLFileLogicServices.h"

class VLPreviewHost;

class VLQtFilePreviewHost : public VLFilePreviewHost {
 public:
  // Where the host comes from (the application delegate's by default; none: no preview).
  using HostSource = std::function<VLPreviewHost*()>;
  explicit VLQtFilePreviewHost(HostSource source);

  bool isShowingPreviewPanel() const override;
  int previewAction() const override;
  void setPreviewPanelDelegate(void* controller) override;
  void setPreviewPath(const std::string& path) override;
  void reloadPreview() override;
  void togglePreviewPanelAtPath(const std::string& path) override;
  void setPreviewAction(int action) override;

 private:
  HostSource source_;
  std::string path_;
};

// Installs the bridge as the controller's preview service; without a source it takes the
// application delegate's host (the application's start-up does this).
void VLInstallFilePreviewHost(VLQtFilePreviewHost::HostSource source = {});
