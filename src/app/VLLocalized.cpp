/*
 * Looks up and fills interface texts through the main language bundle, and tells which language
 * the interface uses. A code set by hand wins over the bundle's, and both writing-direction tests
 * work on whichever code results.
 */
#include "app/VLLocalized.h"

#include <QMutex>

#include "Utils/BundleEx.h"

namespace {

QMutex g_mutex;
QString g_language;

// Cuts a code down to its lower-case language part: "ur-PK" and "ur_PK" both give "ur".
QString primary(const QString& code) { return code.section('-', 0, 0).section('_', 0, 0).toLower(); }

}  // namespace

QString VLLocalizedText(const char* key) {
  return QString::fromStdString(BundleEx::mainBundle().localizedStringForKey(key, std::string()));
}

QString VLLocalizedText(const std::string& key) { return VLLocalizedText(key.c_str()); }

QString VLLocalizedFormat(const QString& format, const QStringList& args) {
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(args.size()));
  for (const auto& a : args) values.push_back(a.toStdString());
  return QString::fromStdString(VLFormatText(format.toStdString(), values));
}

QString VLLocalizedText(const char* key, const QStringList& args) {
  return VLLocalizedFormat(VLLocalizedText(key), args);
}

QString VLInterfaceLanguage() {
  {
    // The lock covers only the read of g_language and is released before the bundle is asked.
    QMutexLocker lock(&g_mutex);
    if (!g_language.isEmpty()) return g_language;
  }
  auto& bundle = BundleEx::mainBundle();
  if (auto attached = bundle.attachedLanguage()) return QString::fromStdString(*attached);
  const auto preferred = bundle.preferredLocalizations();
  return preferred.empty() ? QStringLiteral("en") : QString::fromStdString(preferred.front());
}

void VLSetInterfaceLanguage(const QString& code) {
  QMutexLocker lock(&g_mutex);
  g_language = code;
}

bool VLIsMirrorFlipLanguage() {
  const QString p = primary(VLInterfaceLanguage());
  // "iw" is the older code for Hebrew, so both spellings mirror.
  return p == "ar" || p == "fa" || p == "he" || p == "iw" || p == "ur";
}

bool VLIsUrduLanguage() { return primary(VLInterfaceLanguage()) == "ur"; }
