// Linked into the tavikdesk executable: installs the connection screens before main() runs.
#include "connection_ui/VLConnectionUiInstall.h"

namespace {
const bool g_installed = [] {
  VLInstallConnectionUi();
  return true;
}();
}  // namespace
