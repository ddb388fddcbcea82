#include "filemanager_ui/VLDragAndDrogView.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QDrag>
#include <QDragEnterEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QUrl>

#include "app/AppNotifications.h"
#include "filemanager_ui/VLXdndDirectSave.h"
#include "platform/run_leftovers.h"

VLDragAndDrogView::VLDragAndDrogView(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  setAttribute(Qt::WA_TranslucentBackground);
}

void VLDragAndDrogView::configHighlight(bool on) {
  highlight_ = on;
  update();
}

bool VLDragAndDrogView::acceptsDrag(const QMimeData* data) const { return data && data->hasUrls(); }

void VLDragAndDrogView::performDrop(const QStringList& paths) {
  configHighlight(false);
  if (delegate) delegate->draggingExitedView();
  if (delegate && delegate->dragViewOperationDidFinished(paths)) return;
  VLNotify::UserInfo info;
  std::vector<std::string> urls;
  for (const auto& p : paths) urls.push_back(p.toStdString());
  info["urls"] = urls;
  VLNotify::post(VLNotify::kDragDropImport, {}, info);
}

void VLDragAndDrogView::dragEnterEvent(QDragEnterEvent* event) {
  configHighlight(true);
  if (delegate) delegate->draggingEnteredView();
  if (acceptsDrag(event->mimeData()) && (event->possibleActions() & Qt::CopyAction)) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void VLDragAndDrogView::dragLeaveEvent(QDragLeaveEvent* event) {
  configHighlight(false);
  if (delegate) delegate->draggingExitedView();
  event->accept();
}

void VLDragAndDrogView::dropEvent(QDropEvent* event) {
  const QStringList paths = VLDroppedPaths(event->mimeData());
  event->setDropAction(Qt::CopyAction);
  event->accept();
  performDrop(paths);
}

void VLDragAndDrogView::paintEvent(QPaintEvent*) {
  if (notShowHighlight || !highlight_) return;
  QPainter p(this);
  p.setPen(QPen(QColor(170, 170, 170), 4.0));
  p.drawRect(rect());
}

QStringList VLDroppedPaths(const QMimeData* data) {
  QStringList out;
  if (!data) return out;
  for (const QUrl& u : data->urls())
    if (u.isLocalFile()) out << u.toLocalFile();
  return out;
}

void VLFileDragOut::promisedFolderChosen(const QString& folder) {
  VLNotify::UserInfo info;
  info["url"] = folder.toStdString();
  VLNotify::post(VLNotify::kDragDropExport, {}, info);
}

namespace {

int& exportGeneration() {
  static int generation = 0;
  return generation;
}

// Hands the folder to the page, whose export pulls the selection into it, and waits, running
// the event loop, until that export has ended; false when it does not end within the wait.
bool exportIntoAndWait(const QString& folder, int waitMs) {
  const int before = exportGeneration();
  VLFileDragOut::promisedFolderChosen(folder);
  QDeadlineTimer deadline(waitMs);
  while (exportGeneration() == before && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return exportGeneration() != before;
}

// Offers the entries as files of a temporary folder. When the desktop's file manager first
// asks for the addresses (the drop has landed), the folder is handed to the export and the
// answer waits until the export has pulled the files into it; so the desktop never copies a
// file that is still empty. An export that fails or does not end within the wait gives no
// addresses: the drop brings nothing rather than broken files.
class PromisedFilesMime : public QMimeData {
 public:
  PromisedFilesMime(QStringList phonePaths, int waitMs) : phonePaths_(std::move(phonePaths)), waitMs_(waitMs) {
    setData(kVLPhonePathsMime, phonePaths_.join('\n').toUtf8());
  }
  QStringList formats() const override { return {kVLPhonePathsMime, "text/uri-list"}; }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != "text/uri-list") return QMimeData::retrieveData(mime, type);
    if (!folder_) {
      folder_ = std::make_shared<QTemporaryDir>(QString::fromStdString(platform::runTemporaryFolderTemplate("tavik-drag-")));
      folder_->setAutoRemove(false);
      ready_ = exportIntoAndWait(folder_->path(), waitMs_);
    }
    if (!ready_) return QList<QVariant>();
    QList<QVariant> urls;
    for (const auto& p : phonePaths_) urls << QUrl::fromLocalFile(folder_->path() + "/" + p.section('/', -1));
    return urls;
  }

 private:
  QStringList phonePaths_;
  int waitMs_;
  mutable std::shared_ptr<QTemporaryDir> folder_;
  mutable bool ready_ = false;
};

// Adds the direct-save exchange: a target that names a folder of this computer gets the
// entries saved there (the export, with its progress sheet, into the real destination); any
// other target takes the temporary-folder route above.
class DirectSaveMime : public PromisedFilesMime {
 public:
  DirectSaveMime(QStringList phonePaths, VLDirectSaveExchange::Window window, int waitMs)
      : PromisedFilesMime(std::move(phonePaths), waitMs),
        exchange_(std::move(window), [waitMs](const QString& folder) { return exportIntoAndWait(folder, waitMs); }) {}
  QStringList formats() const override { return {kVLPhonePathsMime, kVLDirectSaveMime, "text/uri-list"}; }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != QLatin1String(kVLDirectSaveMime)) return PromisedFilesMime::retrieveData(mime, type);
    return QByteArray(1, exchange_.answer());
  }

 private:
  mutable VLDirectSaveExchange exchange_;
};

class LazyFolderDragOut : public VLFileDragOut {
 public:
  void startDrag(QWidget* source, const QStringList& phonePaths) override {
    auto* drag = new QDrag(source);
    // On X, a target that speaks direct save learns the real destination; else temporary files.
    const auto window = VLXdndDirectSave::proposeOnceTheDragBegins(VLDirectSaveExchange::proposedName(phonePaths));
    drag->setMimeData(window ? VLFileDragOut::makeDirectSaveFiles(phonePaths, *window)
                             : VLFileDragOut::makePromisedFiles(phonePaths));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
  }
};

std::shared_ptr<VLFileDragOut>& sharedDragOut() {
  static auto* p = new std::shared_ptr<VLFileDragOut>(std::make_shared<LazyFolderDragOut>());
  return *p;
}

}  // namespace

std::shared_ptr<VLFileDragOut> VLFileDragOut::shared() { return sharedDragOut(); }
void VLFileDragOut::exportFinished() { ++exportGeneration(); }
QMimeData* VLFileDragOut::makePromisedFiles(const QStringList& phonePaths, int waitMs) {
  return new PromisedFilesMime(phonePaths, waitMs);
}
QMimeData* VLFileDragOut::makeDirectSaveFiles(const QStringList& phonePaths, VLDirectSaveExchange::Window window,
                                              int waitMs) {
  return new DirectSaveMime(phonePaths, std::move(window), waitMs);
}
void VLFileDragOut::setShared(std::shared_ptr<VLFileDragOut> dragOut) {
  sharedDragOut() = dragOut ? std::move(dragOut) : std::make_shared<LazyFolderDragOut>();
}
