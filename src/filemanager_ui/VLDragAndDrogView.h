#pragma once
// The area of a file view onto which the user drops computer files to import them into the
// folder on screen. It draws a grey border while a file drag is over it and hands the dropped
// paths to its delegate, or posts "DRAG_AND_DROP_IMPORT_NOTIFACATION" {"urls"} when the
// delegate does not take them.
//
// Dragging phone entries out to the desktop goes through VLFileDragOut: the view that starts
// the drag hands the out-going entries to it, and the destination folder, once known, comes
// back as "DRAG_AND_DROP_EMPORT_NOTIFACATION" {"url"} (the page exports the selection there).

#include <QMimeData>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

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

// Drag-out of phone entries to the desktop's file manager, through the application's one drag
// out (VLDragOutData.h): inside the application the drag carries the phone paths; for other
// programs the direct-save exchange and the addresses of whole files.
class VLFileDragOut {
 public:
  virtual ~VLFileDragOut() = default;
  // Starts a drag of the phone paths from a view; returns when the drag has ended.
  virtual void startDrag(QWidget* source, const QStringList& phonePaths) = 0;
  // The data a drag out carries; with the given source-window property it also answers the
  // direct-save exchange.
  static QMimeData* makePromisedFiles(const QStringList& phonePaths,
                                      std::optional<VLDirectSaveExchange::Window> directSave = std::nullopt);

  // The process-wide instance (tests install a recording one).
  static std::shared_ptr<VLFileDragOut> shared();
  static void setShared(std::shared_ptr<VLFileDragOut> dragOut);
};

// The mime type that carries the dragged phone paths (one per line) inside the application.
inline constexpr const char* kVLPhonePathsMime = "application/x-tavik-phone-paths";
