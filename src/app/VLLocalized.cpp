#include "app/VLLocalized.h"

#include <QMutex>
#include <QRegularExpression>

#include "Utils/BundleEx.h"

namespace {

QMutex g_mutex;
QString g_language;

QString primary(const QString& code) { return code.section('-', 0, 0).section('_', 0, 0).toLower(); }

}  // namespace

QString VLLocalizedText(const char* key) {
  return QString::fromStdString(BundleEx::mainBundle().localizedStringForKey(key, std::string()));
}

QString VLLocalizedText(const std::string& key) { return VLLocalizedText(key.c_str()); }

QString VLLocalizedFormat(const QString& format, const QStringList& args) {
  // % [N$] [l|ll] (@ d u s)
  static const QRegularExpression placeholder(QStringLiteral("%(?:%|(?:([1-9][0-9]*)\\$)?(?:ll|l)?([@dus]))"));
  QString out;
  qsizetype pos = 0;
  qsizetype next = 0;
  for (auto it = placeholder.globalMatch(format); it.hasNext();) {
    const auto m = it.next();
    out += format.mid(pos, m.capturedStart() - pos);
    pos = m.capturedEnd();
    if (m.captured(2).isEmpty()) {  // "%%"
      out += QLatin1Char('%');
      continue;
    }
    const qsizetype index = m.captured(1).isEmpty() ? next++ : m.captured(1).toLongLong() - 1;
    if (index >= 0 && index < args.size()) out += args[index];
  }
  out += format.mid(pos);
  return out;
}

QString VLLocalizedText(const char* key, const QStringList& args) {
  return VLLocalizedFormat(VLLocalizedText(key), args);
}

QString VLInterfaceLanguage() {
  {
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
  return p == "ar" || p == "fa" || p == "he" || p == "iw" || p == "ur";
}

bool VLIsUrduLanguage() { return primary(VLInterfaceLanguage()) == "ur"; }
