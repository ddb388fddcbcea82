#pragma once
// The common base of the three file views (list, grid, older grid): one controller of the
// view's storage, the model over its listing, the context-menu builder, back and forward,
// opening and previewing, the import and export panels, the rename name check, copy and
// paste through the clipboard, new folder, delete with its confirmation, the sort orders,
// search, the loading overlay and the message alert. The subclasses draw the entries and
// keep the selection of their item view in step with the controller's.

#include <QAbstractItemView>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/VLAlerts.h"
#include "app/VLLoadingViewController.h"
#include "filemanager/logic/VLFileManagerLogic.h"
#include "filemanager_ui/VLFileListModel.h"
#include "filemanager_ui/VLFileMenuManager.h"

// The page's side of a file view.
class VLFileBaseViewControllerProtocol {
 public:
  virtual ~VLFileBaseViewControllerProtocol() = default;
  virtual void selectedDidChange(int64_t count) = 0;
  virtual void filePathDidChange(const std::optional<std::string>& path) = 0;
  virtual void backStatusDidChange(bool enabled) = 0;
  virtual void nextStatusDidChange(bool enabled) = 0;
  virtual void actionRecordDidChanged(int action, const std::string& path, const std::optional<std::string>& keyword) = 0;
  virtual void clearKeyword() = 0;
  virtual void showOrHideBlurView(bool show) = 0;
  // Keys the view does not handle itself go to the page first.
  virtual bool keyDown(QKeyEvent* event) = 0;
};

class VLFileBaseViewController : public QWidget,
                                 public VLMenuManagerDelegate,
                                 public VLMenuManagerSortDelegate,
                                 public VLButtonAlertWindowControllerDelegate {
  Q_OBJECT
 public:
  explicit VLFileBaseViewController(QWidget* parent = nullptr);
  ~VLFileBaseViewController() override;

  VLFileBaseViewControllerProtocol* delegate = nullptr;
  std::shared_ptr<VLFileManagerLogic> fileManagerLogic() const { return logic_; }
  VLFileMenuManager* menuManager() const { return menuManager_; }
  VLFileListModel* model() const { return model_; }
  virtual QAbstractItemView* itemView() const = 0;

  int vcType() const { return vcType_; }
  virtual void setVcType(int type);
  bool isShowing() const { return isShowing_; }
  virtual void setIsShowing(bool showing);
  bool isSearching() const { return isSearching_; }
  virtual void isSearchResult(bool searching) { isSearching_ = searching; }
  bool showBlurView() const { return showBlurView_; }
  void setShowBlurView(bool show);
  bool isRootPath() const { return isRootPath_; }

 signals:
  // The view drew the listing again (the page keeps the view in front in step with it).
  void listReloaded();

 public:

  VLFileList& fileList();
  // The current folder; also tells the page.
  std::string currentDir();

  // --- hooks of the subclasses ---
  virtual void reloadFileData();
  virtual void scrollToItemAtIndex(int64_t index) { (void)index; }
  virtual QPointF currentScrollPoint() const { return {}; }
  virtual bool pressKeyDown(QKeyEvent* event) { (void)event; return false; }
  virtual void selectedAll() {}
  virtual void updateSearchProgressUI(size_t location, size_t length);
  virtual void taskDidFinished(int cmd, const platform::UserInfo& info);
  virtual void searchFileAction(const std::string& keyword);
  virtual void goAheadAction();
  virtual void renameAction() override {}

  // --- the controller's side ---
  void reloadData();
  void taskWillStart();
  void searchWillExcute();

  // --- actions ---
  void selectedItemDidChanged();
  // An open preview follows the selection: with exactly one entry selected it shows that one.
  void reloadPreviewPanel();
  void backFolderAction();
  // Back from search results to the folder searched.
  void leaveSearchAction();
  void openFile(const VLFilePtr& file);
  void openAction() override;
  void enterFolder(const std::string& path);
  void doPreviewFile(const VLFilePtr& file);
  void importFileAction();
  void importFile(const std::vector<std::string>& paths);
  void exportFileAction();
  // No program of the computer opens the file just fetched: says so and offers to export it.
  void offerExportOfUnopenedFile();
  void exportAction() override { exportFileAction(); }
  // Exports the selection into a folder of the computer; the export task started.
  std::shared_ptr<VLExportFileTask> doExportTask(const std::string& destination);
  static bool checkoutRenameString(const QString& name);
  // A tile's rename (name check first) / a list cell's rename (straight to the controller).
  void renameDidFinishViewItem(int row, const QString& newName);
  void renameDidFinishCellView(int row, const QString& newName);
  void copyAction() override;
  void copyFileAction() { copyAction(); }
  void pasteAction() override;
  void createFolderAction();
  void makeDirAction() override { createFolderAction(); }
  void deleteFileAction();
  void deleteAction() override { deleteFileAction(); }
  void nameSortAction(bool ascending);
  void timeSortAction(bool ascending);
  void typeSortAction(bool ascending);
  void sizeSortAction(bool ascending);
  void nameSortAction() override;
  void typeSortAction() override;
  void timeSortAction() override;
  void sizeSortAction() override;
  void sortAction();
  void showLoadingView();
  void hiddenLoadingView();
  bool isLoadingShown() const { return loading_ != nullptr; }
  void closePanel();
  // Builds the background entries into a menu (right click on empty space).
  void menuNeedsUpdate(QMenu* menu);
  // The item entries for the current selection.
  void itemMenuNeedsUpdate(QMenu* menu, int clickedRow);

  std::function<void()> importPanelDismiss, exportPanelDismiss;
  QFileDialog* importPanel() const { return importPanel_; }
  QFileDialog* exportPanel() const { return exportPanel_; }

  // The alert on screen (tests answer it).
  VLButtonAlertWindowController* buttonAlertWindowController() const { return alert_.get(); }
  void showAlertWindowWithButton(int option, const QString& message);
  void closeAlertWindow();
  void rightButtonClicked(int option, bool checkBox) override;
  void leftButtonClicked(int option, bool checkBox) override;
  void windowCloseButtonClicked(int option) override;
  void anotherButtonClicked(int option, bool checkBox) override;

  // Drag out of the selection: hands the phone paths of the rows to the drag-out service.
  void startDragOut(const QList<int>& rows);
  // Drop of computer files on a folder entry: imports into that folder.
  void importByDragIn(const QStringList& paths, const QString& folderName);

 protected:
  // Rows of the item view's selection, sorted.
  QList<int> selectedRows() const;
  // Selects exactly these rows in the item view (and the controller).
  void selectRows(const QList<int>& rows, bool tellController = true);
  // Rebuilds the item view's selection from the controller's records.
  void restoreSelection();
  void onViewSelectionChanged();
  void handleScrollWithResult(const platform::UserInfo& info);
  virtual void scrollToPoint(const QPointF& point) { (void)point; }
  bool restoringSelection_ = false;
  bool justSorted_ = false;
  bool nameIselected_ = false, typeIselected_ = false, dateIselected_ = false, sizeIselected_ = false;

 private:
  class Bridge;
  std::shared_ptr<VLFileManagerLogic> logic_;
  std::shared_ptr<Bridge> bridge_;
  VLFileMenuManager* menuManager_ = nullptr;
  VLFileListModel* model_ = nullptr;
  std::unique_ptr<VLLoadingViewController> loading_;
  std::unique_ptr<VLButtonAlertWindowController> alert_;
  QPointer<QFileDialog> importPanel_, exportPanel_;
  int vcType_ = 0;
  bool isShowing_ = false;
  bool isSearching_ = false;
  bool showBlurView_ = false;
  bool isRootPath_ = true;
};

// The general clipboard as the data source reads it ("corvane.file-url" items and computer
// files), and the writing side of copy.
void VLInstallClipboardPasteboard();
void VLWriteFileClipboard(const std::vector<std::pair<std::string, bool>>& items);
