#pragma once
// The preview host: one local file at a time (a picture, a PDF's first page, a text, or the
// file's icon where nothing better can be shown) in a small window of our own, driven by the
// file manager and the media library. A toggle shows the window 0.2 s later or hides it; a change switches a
// shown window to another file; keys pressed in the window go to the page that asked for the
// preview; closing the window ends the host's control (previewAction becomes 1).

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class VLPreviewPanel : public QWidget {
  Q_OBJECT
 public:
  explicit VLPreviewPanel(QWidget* parent = nullptr);
  void reloadData(const std::optional<QString>& path);
  QString shownKind() const { return kind_; }  // "image", "pdf", "text", "icon" or "none"
  QPointer<QObject> keyTarget;

 signals:
  void closedByUser();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* view_ = nullptr;
  QLabel* caption_ = nullptr;
  QString kind_ = "none";
};

class VLPreviewHost : public QObject {
  Q_OBJECT
 public:
  VLPreviewHost();
  ~VLPreviewHost() override;

  void togglePreviewPanelAtPath(const QString& path);
  void previewPanelChangeImage(const QString& path);
  bool isShowingPreviewPanel() const;
  void hiddenPreviewPanel();
  void showPreviewPanel();
  void setPreviewPanelDelegate(QObject* delegate) { previewPanelDelegate_ = delegate; }
  QObject* previewPanelDelegate() const { return previewPanelDelegate_; }
  int previewAction() const { return previewAction_; }
  void setPreviewAction(int action) { previewAction_ = action; }
  const std::optional<QString>& previewPath() const { return previewPath_; }
  // The panel while the host controls it (null when hidden).
  VLPreviewPanel* previewPanel() const { return controlling_ ? panel_.data() : nullptr; }
  // The file the panel shows (none while no path is set).
  std::optional<QString> previewItem() const { return previewPath_; }

  // Panel control.
  void beginPreviewPanelControl();
  void endPreviewPanelControl();

 private:
  QPointer<VLPreviewPanel> panel_;
  QPointer<QObject> previewPanelDelegate_;
  std::optional<QString> previewPath_;
  int previewAction_ = 0;
  bool controlling_ = false;
};
