#include "platform/file_types.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

namespace platform {

std::optional<std::string> fileTypeDescription(const std::string& extension) {
  if (extension.empty()) return std::nullopt;
  // The database matches whole file names against its patterns ("*.jpg"), so the extension is
  // asked about as the name of a file that has it. Several types may claim an extension; the
  // database lists its preferred one first.
  const QMimeDatabase db;
  const QList<QMimeType> types = db.mimeTypesForFileName(QStringLiteral("file.") + QString::fromStdString(extension));
  if (types.isEmpty() || !types.front().isValid()) return std::nullopt;
  const QString comment = types.front().comment();
  if (comment.isEmpty()) return std::nullopt;
  return comment.toStdString();
}

}  // namespace platform
