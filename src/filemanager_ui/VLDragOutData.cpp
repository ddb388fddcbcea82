#include "filemanager_ui/VLDragOutData.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "Utils/VLLog.h"
#include "app/AppNotifications.h"
#include "app/VLLocalized.h"
#include "app/VLMessageAlerts.h"
#include "platform/operation_queue.h"
#include "platform/run_leftovers.h"
#include "platform/standard_folders.h"

namespace {

// The folder of one drop, in the user's download folder under a name of its own that takes
// nothing already there. Until the user is given it, it is the run's: named in the run's mark
// (a run killed meanwhile leaves it to the next start) and removed when this goes.
class DropFolder {
 public:
  static std::unique_ptr<DropFolder> make() {
    const QString base = QString::fromStdString(platform::downloadsDirectory());
    if (!platform::createDirectories(base.toStdString())) return nullptr;
    const QString name = VLLocalizedText("IDS_FILEMANAGER_DRAG_FOLDER_NAME",
                                         {QDateTime::currentDateTime().toString("yyyy-MM-dd HH.mm.ss")});
    for (int n = 1; n <= 1000; ++n) {
      const QString path = base + "/" + (n == 1 ? name : QString("%1 (%2)").arg(name).arg(n));
      if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0) {
        if (errno == EEXIST) continue;
        return nullptr;
      }
      if (!platform::RunMarks::ofThisRun().noteFolder(path.toStdString())) {
        QDir().rmdir(path);
        return nullptr;
      }
      return std::unique_ptr<DropFolder>(new DropFolder(path));
    }
    return nullptr;
  }
  ~DropFolder() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_.toStdString(), ec);
    platform::RunMarks::ofThisRun().forgetFolder(path_.toStdString());
  }
  DropFolder(const DropFolder&) = delete;
  DropFolder& operator=(const DropFolder&) = delete;

  const QString& path() const { return path_; }
  // The export has ended: folders it left empty go; true when whole files are left (under
  // their own names: a pull's hidden partial file is none), which are the user's from now on
  // (no clean-up of the application removes them). Without any, the folder goes.
  bool keepWhatIsThere() {
    QStringList folders;
    QDirIterator it(path_, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) folders << it.next();
    for (auto f = folders.crbegin(); f != folders.crend(); ++f) QDir().rmdir(*f);  // deepest first; only empty ones go
    if (!QDirIterator(path_, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories).hasNext()) return false;
    kept_ = true;
    platform::RunMarks::ofThisRun().forgetFolder(path_.toStdString());
    return true;
  }

 private:
  explicit DropFolder(QString path) : path_(std::move(path)) {}
  QString path_;
  bool kept_ = false;
};

// One drop onto a target that asks for addresses. Shared by the drag's data, the list of posted
// folders and the watch on the export: whichever goes last removes it.
struct Drop {
  std::unique_ptr<DropFolder> dir;
  QString folder;
  bool asked = false;      // the target has asked for the addresses
  bool ended = false;      // the export into the folder has ended, or none runs
  bool outlasted = false;  // the target went without addresses: the user is shown the folder
  QList<QVariant> urls;    // the answer given
};

// The folder whose addresses were handed over last: removed when the next drop's folder is
// made (the target has copied from it long before), or when the application ends.
std::unique_ptr<DropFolder>& lastHandedOver() {
  static std::unique_ptr<DropFolder> dir;
  return dir;
}

// Drops whose folder is posted and whose export the page has not reported yet.
std::map<QString, std::shared_ptr<Drop>>& posted() {
  static std::map<QString, std::shared_ptr<Drop>> drops;
  return drops;
}

// Every folder a drop of this run posted, as a clean path.
std::set<QString>& dropFolders() {
  static std::set<QString> folders;
  return folders;
}

void postFolder(const QString& folder) {
  dropFolders().insert(QDir::cleanPath(folder));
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

// The export of a drop that went without addresses has ended: its files stay where they are, the
// user's, and the user is told where; a folder the export left without files goes.
void showWhereTheFilesAre(Drop& drop) {
  if (!drop.dir) return;
  const bool kept = drop.dir->keepWhatIsThere();
  drop.dir.reset();
  if (!kept) return;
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
  lastHandedOver().reset();
  auto dir = DropFolder::make();
  if (!dir) {
    VLLOG_ERROR(VLLogUI, "drag out: no folder for the drop in %s", platform::downloadsDirectory().c_str());
    return {};
  }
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

bool VLDragOutData::isDropFolder(const std::string& folder) {
  return !folder.empty() && dropFolders().count(QDir::cleanPath(QString::fromStdString(folder))) > 0;
}

bool VLDragOutData::answeringTarget() { return answeringDepth() > 0; }

int& VLDragOutData::addressWaitMs() {
  static int ms = 2000;
  return ms;
}

std::function<void(const QString& folder)>& VLDragOutData::revealFolder() {
  static std::function<void(const QString&)> reveal = [](const QString& folder) {
    VLShowFolderNotice(VLLocalizedText("IDS_FILEMANAGER_DRAG_FILES_KEPT"), folder);
  };
  return reveal;
}
