#pragma once
// The import panel: the desktop's file dialog (our own, not the platform's) that picks files
// and folders together. A click selects, Ctrl and Shift extend the selection over files and
// folders alike, a double click enters a folder, and the accept button takes the selection
// as it stands (a typed name that exists counts too).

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

 private:
  QStringList selectedPaths() const;
  void refreshAcceptButton();
  QStringList chosen_;
  QString acceptTitle_;
};
