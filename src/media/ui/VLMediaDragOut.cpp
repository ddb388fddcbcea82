#include "media/ui/VLMediaDragOut.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "app/AppNotifications.h"

namespace {

int& exportsEnded() {
  static int count = 0;
  return count;
}

// The folder of the last drop: it is removed when the next drag's folder is made (the desktop
// has copied from it long before), or when the application ends.
std::unique_ptr<QTemporaryDir>& lastFolder() {
  static std::unique_ptr<QTemporaryDir> folder;
  return folder;
}

class MediaPromise : public QMimeData {
 public:
  explicit MediaPromise(int waitMs) : waitMs_(waitMs) { setData(kVLMediaPromiseMime, QByteArray()); }
  QStringList formats() const override { return {kVLMediaPromiseMime, "text/uri-list"}; }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != "text/uri-list") return QMimeData::retrieveData(mime, type);
    if (!asked_) {
      asked_ = true;
      urls_ = fill();
    }
    return urls_;
  }

 private:
  QList<QVariant> fill() const {
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/tavik-media-drag-XXXXXX");
    if (!folder->isValid()) return {};
    const QString path = folder->path();
    lastFolder() = std::move(folder);
    const int before = exportsEnded();
    VLNotify::post(VLNotify::kDragDropExport, {}, {{"url", path.toStdString()}});
    QDeadlineTimer deadline(waitMs_);
    while (exportsEnded() == before && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (exportsEnded() == before) return {};
    QList<QVariant> urls;
    const QDir dir(path);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
      urls << QUrl::fromLocalFile(entry.absoluteFilePath());
    return urls;
  }

  int waitMs_;
  mutable bool asked_ = false;
  mutable QList<QVariant> urls_;
};

}  // namespace

QMimeData* VLMediaDragOut::makePromise() { return new MediaPromise(waitMs()); }

int& VLMediaDragOut::waitMs() {
  static int ms = 10 * 60 * 1000;
  return ms;
}

void VLMediaDragOut::exportFinished() { ++exportsEnded(); }

bool VLMediaDragOut::isPromise(const QMimeData* data) { return data && data->hasFormat(kVLMediaPromiseMime); }
