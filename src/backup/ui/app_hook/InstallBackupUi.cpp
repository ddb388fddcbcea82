// Linked into the tavikdesk executable: the main page's backup entry shows the backup and
// restore tab.
#include "backup/ui/VLBackupScreens.h"
#include "connection_ui/VLMainViewController.h"

namespace {
const bool g_installed = [] {
  VLMainViewController::setBackupPageInstaller([](QWidget* container) { VLInstallBackupTab(container); });
  return true;
}();
}  // namespace
