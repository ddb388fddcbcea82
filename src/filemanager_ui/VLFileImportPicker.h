#pragma once
// The import panel: the desktop's file dialog (our own, not the platform's) that picks files
// and folders together. A click selects, Ctrl and Shift extend the selection over files and
// folders alike, a double click enters a folder, and the accept button takes the selection
// as it stands (a typed name that exists counts too). Return on a typed folder path opens that
// folder, as in every file dialog; only the accept button imports a folder typed this way.

#include <QFileDialog>
#include <QStringList>

class QAbstractItemView;

class VLFileImportPicker : public QFileDialog {
  Q_OBJECT
 public:
  VLFileImportPicker(QWidget* parent, const QString& caption, const QString& directory);

  // The accept button's title, kept while folders are selected.
  void setAcceptTitle(const QString& title);
  // The chosen files and folders, absolute paths, once the dialog was accepted.
  QStringList chosenPaths() const { return chosen_; }
  // The list or detail view on show (the one whose selection counts).
  QAbstractItemView* shownView() const;

 public slots:
  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The folder a typed name stands for (absolute, "~" for home), or empty when it names none.
  QString typedFolder() const;
  QStringList selectedPaths() const;
  void refreshAcceptButton();
  QStringList chosen_;
  QString acceptTitle_;
};
