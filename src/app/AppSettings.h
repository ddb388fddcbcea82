#pragma once
// Settings of the shell that the Parts leave to the product: the store lookup address, the
// pinned certificate files, the support mail address and the preferences it reads. Each
// setting has a built-in default and can be changed in the user defaults.

#include <string>

namespace AppSettings {

// User-defaults keys.
inline constexpr const char* kStoreLookupAddressKey = "storeLookupAddress";
inline constexpr const char* kStorePageAddressKey = "storePageAddress";
inline constexpr const char* kSupportMailAddressKey = "supportMailAddress";
inline constexpr const char* kAgreementServerAddressKey = "agreementServerAddress";

// The store's lookup address, without the "/lookup?id=" path, and the store page. Both are
// empty (unset) unless set in the user defaults.
std::string storeLookupAddress();
std::string storePageAddress();
std::string supportMailAddress();
// The maker's account server, without the "/AccountServer/..." path.
std::string agreementServerAddress();
// The certificate file (DER) the store's server chain must lead to.
std::string storeCertificatePath();
// The certificate file (DER) the account server's chain must lead to.
std::string agreementCertificatePath();

// The product's numeric store id.
inline constexpr int kStoreId = 1836027459;

// The preferences file's values ("protocol_not_agreement", "myLanguage", ...).
std::string preference(const std::string& key);
void setPreference(const std::string& key, const std::string& value);

}  // namespace AppSettings
