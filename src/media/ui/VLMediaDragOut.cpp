#include "media/ui/VLMediaDragOut.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "app/AppNotifications.h"
#include "platform/run_leftovers.h"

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

// Hands the folder to the page shown, whose export pulls the selection into it, and waits,
// running the event loop, until that export has ended; false when it does not end in time.
bool exportIntoAndWait(const QString& folder, int waitMs) {
  const int before = exportsEnded();
  VLNotify::post(VLNotify::kDragDropExport, {}, {{"url", folder.toStdString()}});
  QDeadlineTimer deadline(waitMs);
  while (exportsEnded() == before && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return exportsEnded() != before;
}

class MediaPromise : public QMimeData {
 public:
  MediaPromise(int waitMs, std::optional<VLDirectSaveExchange::Window> directSave) : waitMs_(waitMs) {
    setData(kVLMediaPromiseMime, QByteArray());
    if (directSave)
      exchange_.emplace(std::move(*directSave), [waitMs](const QString& folder) { return exportIntoAndWait(folder, waitMs); });
  }
  QStringList formats() const override {
    if (exchange_) return {kVLMediaPromiseMime, kVLDirectSaveMime, "text/uri-list"};
    return {kVLMediaPromiseMime, "text/uri-list"};
  }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (exchange_ && mime == QLatin1String(kVLDirectSaveMime)) return QByteArray(1, exchange_->answer());
    if (mime != "text/uri-list") return QMimeData::retrieveData(mime, type);
    if (!asked_) {
      asked_ = true;
      urls_ = fill();
    }
    return urls_;
  }

 private:
  QList<QVariant> fill() const {
    auto folder = std::make_unique<QTemporaryDir>(QString::fromStdString(platform::runTemporaryFolderTemplate("tavik-media-drag-")));
    if (!folder->isValid()) return {};
    const QString path = folder->path();
    lastFolder() = std::move(folder);
    if (!exportIntoAndWait(path, waitMs_)) return {};
    QList<QVariant> urls;
    const QDir dir(path);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
      urls << QUrl::fromLocalFile(entry.absoluteFilePath());
    return urls;
  }

  int waitMs_;
  mutable std::optional<VLDirectSaveExchange> exchange_;
  mutable bool asked_ = false;
  mutable QList<QVariant> urls_;
};

}  // namespace

QMimeData* VLMediaDragOut::makePromise(std::optional<VLDirectSaveExchange::Window> directSave) {
  return new MediaPromise(waitMs(), std::move(directSave));
}

int& VLMediaDragOut::waitMs() {
  static int ms = 10 * 60 * 1000;
  return ms;
}

void VLMediaDragOut::exportFinished() { ++exportsEnded(); }

bool VLMediaDragOut::isPromise(const QMimeData* data) { return data && data->hasFormat(kVLMediaPromiseMime); }
