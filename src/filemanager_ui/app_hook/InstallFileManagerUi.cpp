// Linked into the tavikdesk executable: installs the file manager's screens before main() runs.
#include "filemanager_ui/VLFileManagerUiInstall.h"

namespace {
const bool g_installed = [] {
  VLInstallFileManagerUi();
  return true;
}();
}  // namespace
