#pragma once
// Modal sessions over Qt: a window run application-modally in a nested event loop, a window
// shown as a sheet on a parent window, and the rules that end those loops.
//
// Qt has no global "stop the current modal loop", so the running loops are kept on a stack:
//   - stopModal() ends the innermost loop, whatever window runs it; a stop that is still
//     pending (the loop has not returned yet) absorbs further stops, as one stop should;
//   - stopAll() ends every loop (the phone was pulled out);
//   - closing (hiding) any top-level window ends the loop that window runs, with every loop
//     nested above it; closing a window that runs no loop ends the innermost loop.
// Every running loop and every sheet on screen counts in the core's modal depth
// (platform/modal_depth.h), so delayed "default mode" calls wait until they are all gone.
// Main thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class QEventLoop;

namespace platform {

class ModalSession : public QObject {
  Q_OBJECT
 public:
  static ModalSession& shared();

  // Runs `window` application-modal and returns when its loop is stopped (with the code
  // given to the stop). A window already running a loop is not run twice (returns -1).
  int runModal(QWidget* window);
  // Ends the innermost running loop. Nothing happens when no loop runs.
  void stopModal(int code = 0);
  // Ends every running loop.
  void stopAll(int code = 0);
  // While the application quits, no new modal loop starts (runModal returns -1 at once): a
  // window that would open on the way out must not hold the process up.
  void setQuitting(bool quitting) { quitting_ = quitting; }
  bool quitting() const { return quitting_; }
  // Ends the loop that `window` runs, and every loop nested above it. Returns false when
  // the window runs no loop.
  bool stopModalForWindow(QWidget* window, int code = 0);

  // Shows `sheet` window-modal on `parent` without blocking. The completion, when given, is
  // called with the code when the sheet ends.
  void beginSheet(QWidget* sheet, QWidget* parent, std::function<void(int)> completion = {});
  // Where a sheet of its present size hangs on `parent`: centred across it, just under the
  // title bar (a main window's menu and toolbar). Other windows shown over the main window's page take the same place.
  static QPoint sheetPosition(const QWidget* sheet, const QWidget* parent);
  void endSheet(QWidget* sheet, int code = 0);
  bool isSheet(QWidget* sheet) const;

  int depth() const { return static_cast<int>(stack_.size()); }
  bool isRunning() const { return !stack_.empty(); }
  // Window of the innermost loop (null when none runs or it is gone).
  QWidget* currentModalWindow() const;
  // True while `window` runs a loop.
  bool isRunningModal(QWidget* window) const;

  // Called when a top-level window goes away; the app-wide filter calls it for every window.
  void windowClosed(QWidget* window);

  // While one of these lives, hiding a window (to change its flags or modality) is not
  // taken for closing it.
  class QuietHideScope {
   public:
    QuietHideScope() { ++shared().quietHides_; }
    ~QuietHideScope() { --shared().quietHides_; }
    QuietHideScope(const QuietHideScope&) = delete;
    QuietHideScope& operator=(const QuietHideScope&) = delete;
  };

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool quitting_ = false;
  ModalSession();
  struct Entry {
    QPointer<QWidget> window;
    QEventLoop* loop = nullptr;
    bool stopping = false;
  };
  struct Sheet {
    QPointer<QWidget> sheet;
    std::function<void(int)> completion;
  };
  void stopEntry(Entry& entry, int code);
  void installFilter();

  std::vector<Entry> stack_;
  std::vector<Sheet> sheets_;
  bool filterInstalled_ = false;
  int quietHides_ = 0;  // hides of our own (modality reset) that are not closes
};

}  // namespace platform
