/*
 * Resolves resource paths against a mutex-guarded override folder or, while that is empty, against
 * a built-in folder looked up afresh on each call.
 */
#include "app/AppResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace {
QMutex g_mutex;
QString g_folder;

QString builtIn() {
  // Installed layout first (resources beside the executable), then the source tree's.
  if (QCoreApplication::instance()) {
    const QString beside = QCoreApplication::applicationDirPath() + "/resources/app";
    if (QFileInfo(beside).isDir()) return beside;
  }
  return QStringLiteral(TAVIK_APP_RESOURCES_DIR);
}
}  // namespace

namespace AppResources {

QString folder() {
  QMutexLocker lock(&g_mutex);
  return g_folder.isEmpty() ? builtIn() : g_folder;
}

void setFolder(const QString& f) {
  QMutexLocker lock(&g_mutex);
  g_folder = f;
}

// folder() takes the non-recursive g_mutex, so this must not be called with it held.
QString path(const QString& relative) { return QDir(folder()).filePath(relative); }

}  // namespace AppResources
