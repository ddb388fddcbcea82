/*
 * Answers a drop target that names, as a file address, where it wants the dropped item saved. The
 * address is checked and cut down to its folder, the export runs into that folder, and the
 * one-character answer is kept, so asking again does not export again.
 */
#include "filemanager_ui/VLDirectSave.h"

#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>

#include "filemanager/model/VLPhonePath.h"

VLDirectSaveExchange::Refusal VLDirectSaveExchange::folderOfAddress(const QByteArray& address, QString* folder) {
  // Targets may end the text with a NUL or a line break.
  QByteArray text = address;
  while (!text.isEmpty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.chop(1);
  const QUrl url(QString::fromUtf8(text), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("file")) return Refusal::kNotFileAddress;
  const QString host = url.host();
  if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0 &&
      host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) != 0)
    return Refusal::kOtherHost;
  // Decoded before the segment check, so "%2e%2e" is seen as "..".
  const QString path = url.path(QUrl::FullyDecoded);
  if (!path.startsWith('/') || path.contains(QChar(0))) return Refusal::kNotAbsolute;
  for (const QString& segment : path.split('/', Qt::SkipEmptyParts))
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return Refusal::kDotSegment;
  // "/home/u/a.txt" gives "/home/u"; "/a.txt" gives an empty text, which stands for the root.
  QString dir = path.left(path.lastIndexOf('/'));
  if (dir.isEmpty()) dir = QStringLiteral("/");
  if (!QFileInfo(dir).isDir()) return Refusal::kNoFolder;
  if (folder) *folder = dir;
  return Refusal::kNone;
}

QString VLDirectSaveExchange::proposedName(const QStringList& phonePaths) {
  if (phonePaths.isEmpty()) return {};
  const std::string name = vlpath::lastComponent(phonePaths.front().toStdString());
  return vlpath::isValidName(name) ? QString::fromStdString(name) : QString();
}

char VLDirectSaveExchange::answer() {
  if (answer_) return *answer_;
  const QByteArray address = window_.read ? window_.read() : QByteArray();
  // The address is read before it is removed, as it could not be fetched afterwards.
  if (window_.remove) window_.remove();
  QString dir;
  switch (folderOfAddress(address, &dir)) {
    case Refusal::kNone:
      // A missing export function counts as a failed export, and folder_ is set only after a
      // successful one.
      answer_ = exportInto_ && exportInto_(dir) ? kSaved : kError;
      if (*answer_ == kSaved) folder_ = dir;
      break;
    case Refusal::kNotFileAddress:
    case Refusal::kOtherHost:
      // Not a folder of this computer: the target can still take the files themselves.
      answer_ = kFetchData;
      break;
    case Refusal::kNotAbsolute:
    case Refusal::kDotSegment:
    case Refusal::kNoFolder:
      answer_ = kError;
      break;
  }
  return *answer_;
}
