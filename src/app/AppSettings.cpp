#include "app/AppSettings.h"

#include "app/AppResources.h"
#include "Utils/VLUserFileManager.h"
#include "platform/user_defaults.h"

namespace AppSettings {

namespace {
std::string setting(const char* key, const char* fallback) {
  auto v = platform::UserDefaults::standardUserDefaults().stringForKey(key);
  return v && !v->empty() ? *v : std::string(fallback);
}
}  // namespace

// No store serves this product on Linux: both addresses are unset unless configured, and the
// version check then ends at once as a failed request.
std::string storeLookupAddress() { return setting(kStoreLookupAddressKey, ""); }
std::string storePageAddress() { return setting(kStorePageAddressKey, ""); }
std::string supportMailAddress() { return setting(kSupportMailAddressKey, "support@tavikdesk.com"); }
std::string agreementServerAddress() { return setting(kAgreementServerAddressKey, "https://account.tavikdesk.com"); }
std::string storeCertificatePath() { return AppResources::path("certificates/store_anchor.cer").toStdString(); }
std::string agreementCertificatePath() {
  return AppResources::path("certificates/agreement_anchor.cer").toStdString();
}

std::string preference(const std::string& key) {
  return VLUserFileManager::sharedManager().getPreferenceForKey(key).value_or(std::string());
}

void setPreference(const std::string& key, const std::string& value) {
  VLUserFileManager::sharedManager().setPreference(value, key);
}

}  // namespace AppSettings
