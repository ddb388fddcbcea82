// Linked into the tavikdesk executable: the main page makes the real pictures and videos pages.
#include "media/ui/VLMediaViewController.h"

namespace {
const bool g_installed = [] {
  VLPlaceholderContentPage::setMediaPageFactory([](int type) -> VLPlaceholderContentPage* {
    return new VLMediaViewController(type);
  });
  return true;
}();
}  // namespace
