// Linked into the tavikdesk executable: the developer window gets its test media records.
#include "app/developer/MainStubTestMedia.h"

namespace {
const bool g_installed = [] {
  VLInstallDeveloperTestMedias();
  return true;
}();
}  // namespace
