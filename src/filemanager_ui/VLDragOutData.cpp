#include "filemanager_ui/VLDragOutData.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <map>

#include "Utils/VLLog.h"
#include "app/AppNotifications.h"
#include "platform/operation_queue.h"
#include "platform/run_leftovers.h"

namespace {

// One drop onto a target that asks for addresses. Shared by the drag's data, the list of posted
// folders and the watch on the export: whichever goes last removes it.
struct Drop {
  std::unique_ptr<QTemporaryDir> dir;
  QString folder;
  bool asked = false;      // the target has asked for the addresses
  bool ended = false;      // the export into the folder has ended, or none runs
  bool outlasted = false;  // the target went without addresses: the user is shown the folder
  QList<QVariant> urls;    // the answer given
};

// The folder whose addresses were handed over last: removed when the next drop's folder is
// made (the target has copied from it long before), or when the application ends.
std::unique_ptr<QTemporaryDir>& lastHandedOver() {
  static std::unique_ptr<QTemporaryDir> dir;
  return dir;
}

// Drops whose folder is posted and whose export the page has not reported yet.
std::map<QString, std::shared_ptr<Drop>>& posted() {
  static std::map<QString, std::shared_ptr<Drop>> drops;
  return drops;
}

void postFolder(const QString& folder) {
  VLNotify::post(VLNotify::kDragDropExport, {}, {{"url", folder.toStdString()}});
}

// The addresses of the folder's entries. A pull writes under a hidden temporary name and gives
// the file its name once it is whole, so every entry listed is whole.
QList<QVariant> wholeEntries(const QString& folder) {
  QList<QVariant> urls;
  for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
    urls << QUrl::fromLocalFile(entry.absoluteFilePath());
  return urls;
}

// The export of a drop that went without addresses has ended: its files stay where they are and
// the user is shown the folder; a folder the export left empty goes.
void showWhereTheFilesAre(Drop& drop) {
  if (!drop.dir) return;
  if (wholeEntries(drop.folder).isEmpty()) {
    drop.dir.reset();
    return;
  }
  drop.dir->setAutoRemove(false);
  drop.dir.reset();
  VLLOG_INFO(VLLogUI, "drag out: the target did not wait; the files are in %s", drop.folder.toStdString().c_str());
  if (const auto& reveal = VLDragOutData::revealFolder()) reveal(drop.folder);
}

void exportEnded(const std::shared_ptr<Drop>& drop) {
  drop->ended = true;
  if (drop->outlasted) showWhereTheFilesAre(*drop);
}

int& answeringDepth() {
  static int depth = 0;
  return depth;
}

// Marks the wait for a target's answer on the main thread.
struct AnsweringScope {
  AnsweringScope() { ++answeringDepth(); }
  ~AnsweringScope() { --answeringDepth(); }
  AnsweringScope(const AnsweringScope&) = delete;
  AnsweringScope& operator=(const AnsweringScope&) = delete;
};

// Posts a fresh folder and waits, the event loop running, for its export to end; the addresses
// of its files when that happens within the wait. `data` is the drag's data, which the platform
// may delete meanwhile: nothing of it is touched here.
QList<QVariant> exportAndAnswer(const std::shared_ptr<Drop>& drop, const QPointer<QMimeData>& data) {
  auto dir = std::make_unique<QTemporaryDir>(QString::fromStdString(platform::runTemporaryFolderTemplate("tavik-drag-")));
  if (!dir->isValid()) return {};
  lastHandedOver().reset();
  drop->folder = dir->path();
  drop->dir = std::move(dir);
  posted()[drop->folder] = drop;
  postFolder(drop->folder);

  const QDeadlineTimer deadline(VLDragOutData::addressWaitMs());
  auto waiting = [&] { return !drop->ended && data && !deadline.hasExpired(); };
  const AnsweringScope answering;
  if (waiting()) {
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
      if (!waiting()) loop.quit();
    });
    tick.start(20);
    loop.exec();
  }
  // Nothing that runs in the loop should keep it past the wait (alerts are held back); if
  // something did, the target has given up by now.
  if (drop->ended && data && !deadline.hasExpired()) {
    drop->urls = wholeEntries(drop->folder);
    lastHandedOver() = std::move(drop->dir);
    return drop->urls;
  }
  drop->outlasted = true;
  if (drop->ended) showWhereTheFilesAre(*drop);
  return {};
}

class DragOutMime : public QMimeData {
 public:
  DragOutMime(const QString& ownFormat, const QByteArray& ownBytes, std::optional<VLDirectSaveExchange::Window> directSave)
      : ownFormat_(ownFormat) {
    setData(ownFormat, ownBytes);
    if (directSave)
      exchange_.emplace(std::move(*directSave), [](const QString& folder) {
        postFolder(folder);
        return true;
      });
  }
  QStringList formats() const override {
    if (exchange_) return {ownFormat_, kVLDirectSaveMime, "text/uri-list"};
    return {ownFormat_, "text/uri-list"};
  }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (exchange_ && mime == QLatin1String(kVLDirectSaveMime)) return QByteArray(1, exchange_->answer());
    if (mime != QLatin1String("text/uri-list")) return QMimeData::retrieveData(mime, type);
    const std::shared_ptr<Drop> drop = drop_;  // outlives this data if the platform deletes it meanwhile
    if (drop->asked) return drop->urls;        // the same answer; none while the first ask waits
    drop->asked = true;
    return exportAndAnswer(drop, QPointer<QMimeData>(const_cast<DragOutMime*>(this)));
  }

 private:
  QString ownFormat_;
  mutable std::optional<VLDirectSaveExchange> exchange_;
  std::shared_ptr<Drop> drop_ = std::make_shared<Drop>();
};

}  // namespace

QMimeData* VLDragOutData::make(const QString& ownFormat, const QByteArray& ownBytes,
                               std::optional<VLDirectSaveExchange::Window> directSave) {
  return new DragOutMime(ownFormat, ownBytes, std::move(directSave));
}

void VLDragOutData::exportStarted(const std::string& folder, std::shared_ptr<platform::Operation> task) {
  auto it = posted().find(QDir::cleanPath(QString::fromStdString(folder)));
  if (it == posted().end()) return;  // a direct-save folder, or a folder chosen in a panel
  const std::shared_ptr<Drop> drop = it->second;
  posted().erase(it);
  if (!task || task->isFinished()) return exportEnded(drop);
  // The task ends on a thread of its own; its end is looked for here, on the main thread.
  auto* watch = new QTimer(QCoreApplication::instance());
  QObject::connect(watch, &QTimer::timeout, watch, [watch, drop, task] {
    if (!task->isFinished()) return;
    watch->stop();
    watch->deleteLater();
    exportEnded(drop);
  });
  watch->start(50);
}

bool VLDragOutData::answeringTarget() { return answeringDepth() > 0; }

int& VLDragOutData::addressWaitMs() {
  static int ms = 2000;
  return ms;
}

std::function<void(const QString& folder)>& VLDragOutData::revealFolder() {
  static std::function<void(const QString&)> reveal = [](const QString& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  };
  return reveal;
}
