/*
 * Takes computer files dropped on a file view and starts the drag of phone entries out of it. A
 * drag in is filtered by acceptsDrag(), turned into local paths by VLDroppedPaths() and handed
 * over by performDrop(), to the delegate first and as a notification if the delegate declines. A
 * drag out goes through one process-wide VLFileDragOut, whose default builds promised data and
 * runs the drag until it ends. The private phone-path format put on outgoing data is what lets the
 * view recognise and refuse its own rows.
 */
#include "filemanager_ui/VLDragAndDrogView.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QPainter>
#include <QUrl>

#include "app/AppNotifications.h"
#include "filemanager_ui/VLDragOutData.h"
#include "filemanager_ui/VLXdndDirectSave.h"

VLDragAndDrogView::VLDragAndDrogView(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  setAttribute(Qt::WA_TranslucentBackground);
}

void VLDragAndDrogView::configHighlight(bool on) {
  highlight_ = on;
  update();
}

// Files of the computer; never the page's own rows coming back (they offer file addresses too,
// for other programs: asked for here, they would be exported).
bool VLDragAndDrogView::acceptsDrag(const QMimeData* data) const {
  // A null `data` is refused here, so the event handlers pass mimeData() on unchecked.
  return data && data->hasUrls() && !data->hasFormat(kVLPhonePathsMime);
}

void VLDragAndDrogView::performDrop(const QStringList& paths) {
  configHighlight(false);
  if (delegate) delegate->draggingExitedView();
  // True from the delegate means it has taken the paths; with no delegate, or on false, the same
  // paths are posted instead, so a drop is never handled twice.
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
  if (!acceptsDrag(event->mimeData())) {
    configHighlight(false);
    event->ignore();
    return;
  }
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

namespace {

class LazyFolderDragOut : public VLFileDragOut {
 public:
  void startDrag(QWidget* source, const QStringList& phonePaths) override {
    auto* drag = new QDrag(source);
    // On X, a target that speaks direct save learns the real destination; else temporary files.
    drag->setMimeData(VLFileDragOut::makePromisedFiles(
        phonePaths, VLXdndDirectSave::proposeOnceTheDragBegins(VLDirectSaveExchange::proposedName(phonePaths))));
    // exec() returns only when the drag is over, which gives startDrag() its blocking behaviour.
    // Copy is the one action offered, so a target cannot ask for a move.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
  }
};

std::shared_ptr<VLFileDragOut>& sharedDragOut() {
  // The holder is allocated once and never deleted, so it stays usable while other static objects
  // are destroyed at exit.
  static auto* p = new std::shared_ptr<VLFileDragOut>(std::make_shared<LazyFolderDragOut>());
  return *p;
}

}  // namespace

std::shared_ptr<VLFileDragOut> VLFileDragOut::shared() { return sharedDragOut(); }
QMimeData* VLFileDragOut::makePromisedFiles(const QStringList& phonePaths,
                                            std::optional<VLDirectSaveExchange::Window> directSave) {
  return VLDragOutData::make(kVLPhonePathsMime, phonePaths.join('\n').toUtf8(), std::move(directSave));
}
void VLFileDragOut::setShared(std::shared_ptr<VLFileDragOut> dragOut) {
  // Null puts the default drag-out back, so shared() never returns an empty pointer.
  sharedDragOut() = dragOut ? std::move(dragOut) : std::make_shared<LazyFolderDragOut>();
}
