#include "app/platform_qt/modal_session.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMainWindow>

#include "platform/modal_depth.h"

namespace platform {

namespace {
bool isOrdinaryWindow(const QWidget* w) {
  if (!w || !w->isWindow()) return false;
  const Qt::WindowType t = w->windowType();
  return t == Qt::Window || t == Qt::Dialog || t == Qt::Sheet || t == Qt::Tool;
}
}  // namespace

ModalSession& ModalSession::shared() {
  static ModalSession* session = new ModalSession();  // lives until the process ends
  return *session;
}

ModalSession::ModalSession() = default;

void ModalSession::installFilter() {
  if (filterInstalled_ || !qApp) return;
  qApp->installEventFilter(this);
  filterInstalled_ = true;
}

bool ModalSession::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Hide && !event->spontaneous() && quietHides_ == 0) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (isOrdinaryWindow(w)) windowClosed(w);
  }
  return QObject::eventFilter(watched, event);
}

int ModalSession::runModal(QWidget* window) {
  if (!window || isRunningModal(window) || quitting_) return -1;
  installFilter();
  QEventLoop loop;
  QPointer<QWidget> guard(window);
  stack_.push_back(Entry{window, &loop, false});
  if (window->isVisible() && window->windowModality() != Qt::ApplicationModal) {
    ++quietHides_;
    window->hide();
    --quietHides_;
  }
  window->setWindowModality(Qt::ApplicationModal);
  window->show();
  window->raise();
  window->activateWindow();
  // A window destroyed while it runs ends its loop (and the loops above it).
  QEventLoop* loopPtr = &loop;
  const auto gone = connect(window, &QObject::destroyed, this, [this, loopPtr]() {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].loop != loopPtr) continue;
      for (size_t j = stack_.size(); j-- > i;) stopEntry(stack_[j], 0);
      break;
    }
  });
  // Delayed "default mode" calls of the core wait while the loop runs.
  enterModalSession();
  const int code = loop.exec(QEventLoop::DialogExec);
  leaveModalSession();
  disconnect(gone);
  // Our entry is the innermost one now: inner loops have returned before this one.
  for (auto it = stack_.begin(); it != stack_.end(); ++it) {
    if (it->loop == &loop) {
      stack_.erase(it);
      break;
    }
  }
  // A window that is still shown after its loop ended stays up as an ordinary window.
  if (guard && guard->isVisible()) {
    ++quietHides_;
    guard->hide();
    guard->setWindowModality(Qt::NonModal);
    guard->show();
    --quietHides_;
  } else if (guard) {
    guard->setWindowModality(Qt::NonModal);
  }
  return code;
}

void ModalSession::stopEntry(Entry& entry, int code) {
  if (entry.stopping) return;
  entry.stopping = true;
  entry.loop->exit(code);
}

void ModalSession::stopModal(int code) {
  if (stack_.empty()) return;
  // A pending stop of the innermost loop absorbs this one.
  stopEntry(stack_.back(), code);
}

void ModalSession::stopAll(int code) {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) stopEntry(*it, code);
}

bool ModalSession::stopModalForWindow(QWidget* window, int code) {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].window == window) {
      for (size_t j = stack_.size(); j-- > i;) stopEntry(stack_[j], code);
      return true;
    }
  }
  return false;
}

QWidget* ModalSession::currentModalWindow() const {
  return stack_.empty() ? nullptr : stack_.back().window.data();
}

bool ModalSession::isRunningModal(QWidget* window) const {
  for (const auto& e : stack_)
    if (e.window == window && !e.stopping) return true;
  return false;
}

void ModalSession::windowClosed(QWidget* window) {
  for (auto it = sheets_.begin(); it != sheets_.end();) {
    if (it->sheet == window || it->sheet.isNull()) {
      auto completion = std::move(it->completion);
      it = sheets_.erase(it);
      leaveModalSession();
      if (completion) completion(0);
    } else {
      ++it;
    }
  }
  if (!stopModalForWindow(window)) stopModal();
}

void ModalSession::beginSheet(QWidget* sheet, QWidget* parent, std::function<void(int)> completion) {
  if (!sheet || !parent) return;
  installFilter();
  ++quietHides_;
  if (sheet->parentWidget() != parent) sheet->setParent(parent, Qt::Sheet);
  sheet->setWindowFlag(Qt::Sheet, true);
  sheet->setWindowModality(Qt::WindowModal);
  --quietHides_;
  sheets_.push_back(Sheet{sheet, std::move(completion)});
  enterModalSession();  // each listed sheet counts as a modal session until it ends
  sheet->adjustSize();
  sheet->move(sheetPosition(sheet, parent));
  sheet->show();
  sheet->raise();
  sheet->activateWindow();
}

void ModalSession::endSheet(QWidget* sheet, int code) {
  for (auto it = sheets_.begin(); it != sheets_.end(); ++it) {
    if (it->sheet == sheet) {
      auto completion = std::move(it->completion);
      sheets_.erase(it);
      leaveModalSession();
      ++quietHides_;
      sheet->hide();
      --quietHides_;
      if (completion) completion(code);
      return;
    }
  }
}

QPoint ModalSession::sheetPosition(const QWidget* sheet, const QWidget* parent) {
  // Centred over the top part of the parent, as a sheet hangs from the title bar: on a main
  // window, from under its menu and toolbar, whose titles stay readable.
  const QRect pr = parent->frameGeometry();
  int top = pr.y() + 40;
  if (const auto* main = qobject_cast<const QMainWindow*>(parent); main && main->centralWidget())
    top = main->centralWidget()->mapToGlobal(QPoint(0, 0)).y();
  return QPoint(pr.x() + (pr.width() - sheet->width()) / 2, top);
}

bool ModalSession::isSheet(QWidget* sheet) const {
  for (const auto& s : sheets_)
    if (s.sheet == sheet) return true;
  return false;
}

}  // namespace platform
