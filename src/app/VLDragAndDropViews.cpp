/*
 * Turns file drags over an item or a table row into delegate calls and notifications. Entering
 * sets highlight and starts a delayed check, which acts if highlight is still set by then; leaving
 * or dropping clears it. A drop on an item goes to the delegate first and is otherwise announced
 * as an import, while a row reports just its index after the delay.
 */
#include "app/VLDragAndDropViews.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include "app/AppNotifications.h"

int VLDragAndDrogItemView::hoverDelayMs = 2000;
int VLDragAndDrogTableCellView::hoverDelayMs = 1000;

namespace {
// Drags without URLs are refused before a timer starts. The timer is tied to context, so a view
// destroyed in the meantime gets no callback. Leaving does not stop the timer, so check has to
// test highlight itself.
bool acceptFileDrag(QDragEnterEvent* event, QObject* context, int delayMs, std::function<void()> check) {
  if (!event->mimeData()->hasUrls()) {
    event->ignore();
    return false;
  }
  QTimer::singleShot(delayMs, context, std::move(check));
  if (event->possibleActions() & Qt::CopyAction) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
  return true;
}
}  // namespace

VLDragAndDrogItemView::VLDragAndDrogItemView(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

void VLDragAndDrogItemView::dragEnterEvent(QDragEnterEvent* event) {
  highlight = true;
  update();
  acceptFileDrag(event, this, hoverDelayMs, [this] { enterItemView(); });
}

void VLDragAndDrogItemView::enterItemView() {
  if (highlight && delegate) delegate->dragItemViewDragEnter();
}

void VLDragAndDrogItemView::dragLeaveEvent(QDragLeaveEvent* event) {
  highlight = false;
  update();
  event->accept();
}

bool VLDragAndDrogItemView::performDrop(const QStringList& paths) {
  // Cleared first, so a hover check still pending from the entry does nothing after the drop.
  highlight = false;
  update();
  // A delegate that returns true has taken the files over, and posting as well would import them
  // twice.
  if (delegate && delegate->dragItemViewOperationDidFinished(paths)) return true;
  std::vector<std::string> list;
  for (const QString& p : paths) list.push_back(p.toStdString());
  VLNotify::post(VLNotify::kDragDropImport, {}, {{"urls", list}});
  return true;
}

void VLDragAndDrogItemView::dropEvent(QDropEvent* event) {
  QStringList paths;
  // URLs that are not local files are skipped, so the list handed on can be empty.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  performDrop(paths);
  event->acceptProposedAction();
}

// The export itself is left to whoever observes the notification; the result is the destination
// folder, not file names. "/tmp/out/" becomes "/tmp/out", while "/" stays as it is.
QStringList VLDragAndDrogItemView::namesOfPromisedFilesDroppedAtDestination(const QString& folder) {
  QString path = QDir::cleanPath(folder);
  if (path.size() > 1 && path.endsWith('/')) path.chop(1);
  VLNotify::post(VLNotify::kDragDropExport, {}, {{"url", path.toStdString()}});
  return {path};
}

void VLDragAndDrogItemView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!highlight) return;
  QPainter p(this);
  p.setPen(QPen(QColor(170, 170, 170), 2));
  // The pen is 2 wide and centred on the line, so an inset of 1 keeps the whole stroke inside the
  // view.
  p.drawRect(rect().adjusted(1, 1, -1, -1));
}

VLDragAndDrogTableCellView::VLDragAndDrogTableCellView(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

void VLDragAndDrogTableCellView::dragEnterEvent(QDragEnterEvent* event) {
  highlight = true;
  acceptFileDrag(event, this, hoverDelayMs, [this] { changeTableCell(); });
}

void VLDragAndDrogTableCellView::changeTableCell() {
  if (!highlight) return;
  VLNotify::post(VLNotify::kDragDropTableView, {}, {{"index", static_cast<long long>(index)}});
}

void VLDragAndDrogTableCellView::dragLeaveEvent(QDragLeaveEvent* event) {
  highlight = false;
  event->accept();
}

void VLDragAndDrogTableCellView::dropEvent(QDropEvent* event) {
  // Stops the pending check from reporting this row after the drop.
  highlight = false;
  event->acceptProposedAction();  // a drop on a row changes nothing
}
