#pragma once
// Localised texts and the language rules the screens of the shell need. Texts come from the
// application's string tables through the language bundle (the shell's English texts are in
// resources/strings/en/app.json); a key without a text shows as itself.

#include <QString>
#include <QStringList>
#include <string>

QString VLLocalizedText(const char* key);
QString VLLocalizedText(const std::string& key);

// Fills a text's placeholders with `args` (the placeholder rules of VLFormatText in
// Utils/BundleEx.h). Every screen fills texts through this.
QString VLLocalizedFormat(const QString& format, const QStringList& args);
// The text of `key` filled with `args`.
QString VLLocalizedText(const char* key, const QStringList& args);

// The user-interface language code ("en", "ar", "ur", ...).
QString VLInterfaceLanguage();
// Tests and the developer window set the language; an empty code goes back to the bundle's.
void VLSetInterfaceLanguage(const QString& code);
// Arabic, Persian, Hebrew and Urdu are written right to left: tabs, checkboxes and the
// connection pages mirror.
bool VLIsMirrorFlipLanguage();
// Urdu alone also sets right-to-left writing direction on alert texts.
bool VLIsUrduLanguage();
