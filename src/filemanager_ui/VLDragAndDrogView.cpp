#include "filemanager_ui/VLDragAndDrogView.h"

#include <QDir>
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

// Offers the entries as files of a temporary folder. The desktop's file manager asks for the
// URLs when the drop lands; the folder is then handed to the export, which pulls the files
// into it, and the files are there once the export's progress sheet closes.
class PromisedFilesMime : public QMimeData {
 public:
  explicit PromisedFilesMime(QStringList phonePaths) : phonePaths_(std::move(phonePaths)) {
    setData(kVLPhonePathsMime, phonePaths_.join('\n').toUtf8());
  }
  QStringList formats() const override { return {kVLPhonePathsMime, "text/uri-list"}; }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != "text/uri-list") return QMimeData::retrieveData(mime, type);
    if (!folder_) {
      folder_ = std::make_shared<QTemporaryDir>(QDir::tempPath() + "/tavik-drag-XXXXXX");
      folder_->setAutoRemove(false);
      VLFileDragOut::promisedFolderChosen(folder_->path());
    }
    QList<QVariant> urls;
    for (const auto& p : phonePaths_) urls << QUrl::fromLocalFile(folder_->path() + "/" + p.section('/', -1));
    return urls;
  }

 private:
  QStringList phonePaths_;
  mutable std::shared_ptr<QTemporaryDir> folder_;
};

class LazyFolderDragOut : public VLFileDragOut {
 public:
  void startDrag(QWidget* source, const QStringList& phonePaths) override {
    auto* drag = new QDrag(source);
    drag->setMimeData(new PromisedFilesMime(phonePaths));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
  }
};

std::shared_ptr<VLFileDragOut>& sharedDragOut() {
  static auto* p = new std::shared_ptr<VLFileDragOut>(std::make_shared<LazyFolderDragOut>());
  return *p;
}

}  // namespace

std::shared_ptr<VLFileDragOut> VLFileDragOut::shared() { return sharedDragOut(); }
void VLFileDragOut::setShared(std::shared_ptr<VLFileDragOut> dragOut) {
  sharedDragOut() = dragOut ? std::move(dragOut) : std::make_shared<LazyFolderDragOut>();
}
