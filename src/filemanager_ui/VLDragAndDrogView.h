#pragma once
// The area of a file view onto which the user drops computer files to import them into the
// folder on screen. It draws a grey border while a file drag is over it and hands the dropped
// paths to its delegate, or posts "DRAG_AND_DROP_IMPORT_NOTIFACATION" {"urls"} when the
// delegate does not take them.
//
// Dragging phone entries out to the desktop goes through VLFileDragOut: the view that starts
// the drag hands the out-going entries to it, and the destination folder, once known, comes
// back as "DRAG_AND_DROP_EMPORT_NOTIFACATION" {"url"} (the page exports the selection there).
// On X a target that speaks direct save names its real folder; any other target gets the
// files from a temporary folder.

#include <QMimeData>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "filemanager_ui/VLDirectSave.h"

class VLDragAndDrogViewProtocol {
 public:
  virtual ~VLDragAndDrogViewProtocol() = default;
  virtual void draggingEnteredView() {}
  virtual void draggingExitedView() {}
  // Answers false when the delegate does not take drops (the notification is posted then).
  virtual bool dragViewOperationDidFinished(const QStringList& paths) { (void)paths; return false; }
};

class VLDragAndDrogView : public QWidget {
  Q_OBJECT
 public:
  explicit VLDragAndDrogView(QWidget* parent = nullptr);
  bool highlight() const { return highlight_; }
  void configHighlight(bool on);
  bool notShowHighlight = false;
  VLDragAndDrogViewProtocol* delegate = nullptr;

  // What a drag entering / a drop does, for a given drag (also the tests' way in).
  bool acceptsDrag(const QMimeData* data) const;
  void performDrop(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool highlight_ = false;
};

// The local paths of a drag's file URLs, in order.
QStringList VLDroppedPaths(const QMimeData* data);

// Drag-out of phone entries to the desktop's file manager. The default kind offers the
// entries as files pulled lazily into a temporary folder when the target asks for them;
// `promisedFolderChosen` is what a target that reports its folder (direct save) ends in.
class VLFileDragOut {
 public:
  virtual ~VLFileDragOut() = default;
  // Starts a drag of the phone paths from a view; returns when the drag has ended.
  virtual void startDrag(QWidget* source, const QStringList& phonePaths) = 0;
  // The destination folder is known: the page exports the selection there.
  static void promisedFolderChosen(const QString& folder);
  // An export has finished (the page reports each one); a drag waiting for its files ends.
  static void exportFinished();
  // The data a drag out carries: the phone paths inside the application, and for the desktop
  // the files of a temporary folder, which exist in full before their addresses are handed
  // over. An export that does not end within the wait hands over nothing (the drop fails).
  static QMimeData* makePromisedFiles(const QStringList& phonePaths, int waitMs = 30000);
  // The same data with the direct-save exchange over the given source-window property: the
  // target's answer request ("XdndDirectSave0") saves into the folder it names and reports
  // that folder like any drop (see VLDirectSave.h); other targets take the temporary files.
  static QMimeData* makeDirectSaveFiles(const QStringList& phonePaths, VLDirectSaveExchange::Window window,
                                        int waitMs = 30000);

  // The process-wide instance (tests install a recording one).
  static std::shared_ptr<VLFileDragOut> shared();
  static void setShared(std::shared_ptr<VLFileDragOut> dragOut);
};

// The mime type that carries the dragged phone paths (one per line) inside the application.
inline constexpr const char* kVLPhonePathsMime = "application/x-tavik-phone-paths";
