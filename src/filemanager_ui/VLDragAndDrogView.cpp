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

// Offers the entries as files of a temporary folder. When the desktop's file manager first
// asks for the addresses (the drop has landed), the folder is handed to the export and the
// answer waits, running the event loop, until the export has pulled the files into it; so
// the desktop never copies a file that is still empty. An export that fails or does not end
// within the wait gives no addresses: the drop brings nothing rather than broken files.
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
      folder_ = std::make_shared<QTemporaryDir>(QDir::tempPath() + "/tavik-drag-XXXXXX");
      folder_->setAutoRemove(false);
      const int before = exportGeneration();
      VLFileDragOut::promisedFolderChosen(folder_->path());
      QDeadlineTimer deadline(waitMs_);
      while (exportGeneration() == before && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      ready_ = exportGeneration() != before;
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

class LazyFolderDragOut : public VLFileDragOut {
 public:
  void startDrag(QWidget* source, const QStringList& phonePaths) override {
    auto* drag = new QDrag(source);
    drag->setMimeData(VLFileDragOut::makePromisedFiles(phonePaths));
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
void VLFileDragOut::setShared(std::shared_ptr<VLFileDragOut> dragOut) {
  sharedDragOut() = dragOut ? std::move(dragOut) : std::make_shared<LazyFolderDragOut>();
}
