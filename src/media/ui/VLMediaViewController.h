#pragma once
// The pictures page and the videos page: the catalogue's categories as tabs with their
// counts, one grid per tab (month sections, or album folders that open into their own grid),
// the bottom bar with select-all, collapse-all, the selection count and the import, export
// and delete buttons, the main-menu bindings, the progress window and the tasks' questions.
//
// The page is the catalogue's delegate while it is shown. Every question it holds is released
// (with "stop") when it is hidden for good or destroyed, and on the phone's removal.

#include <QCheckBox>
#include <QDrag>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/AppNotifications.h"
#include "app/VLAlerts.h"
#include "app/VLBlurView.h"
#include "app/VLLoadingViewController.h"
#include "app/VLSegmentedControl.h"
#include "app/VLTextFields.h"
#include "connection_ui/VLMainViewController.h"
#include "filemanager/logic/VLFileManagerLogic.h"
#include "media/VLMediaManager.h"
#include "media/ui/VLMediaGridView.h"
#include "media/ui/VLProgressAlertWindowController.h"

class VLMediaViewController : public VLPlaceholderContentPage,
                              public VLMediaGridDelegate,
                              public VLProgressAlertWindowControllerDelegate,
                              public VLButtonAlertWindowControllerDelegate,
                              public VLButtonTitleWindowControllerDelegate,
                              public VLSegmentedControlDelegate {
  Q_OBJECT
 public:
  explicit VLMediaViewController(int mediaType, QWidget* parent = nullptr);
  ~VLMediaViewController() override;

  void setIsShowing(bool showing) override;
  void setCurrentMediaType(int type) override;
  // The loading overlay over the page while a list loads; the refresh button waits for it.
  void showLoadingView();
  void hiddenLoadingView() override;
  VLLoadingViewController* loadingViewController() const { return loading_; }
  void dismissAlertWhenDeviceOut() override;

  int currentMediaType() const { return mediaType_; }
  int selectedSegment() const { return static_cast<int>(tabs_->selectedIndex()) + (mediaType_ == 2 ? 10 : 0); }
  int currentTabType() const;
  VLMedia::List currentMediaList() const;
  bool isOtherFolder(int tag) const { return tag == 3 || tag == 11; }
  VLMediaGridView* currentGridController() const { return current_; }
  VLSegmentedControl* segmentedControl() const { return tabs_; }
  QCheckBox* allSelectedButton() const { return selectAll_; }
  QPushButton* allCollapsedButton() const { return collapseAll_; }
  QPushButton* importButton() const { return import_; }
  QPushButton* exportButton() const { return export_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* refreshButton() const { return refresh_; }
  VLTextField* selectedNumberLabel() const { return count_; }
  VLProgressAlertWindowController* progressWindow() const { return progress_; }
  VLButtonAlertWindowController* buttonAlert() const { return buttonAlert_; }
  VLButtonTitleWindowController* titleAlert() const { return titleAlert_; }
  std::shared_ptr<VLBaseOperation> currentTask() const { return currentTask_; }
  int64_t selectedCount() const { return selectedCount_; }

  // Commands (the buttons and menus call these; the import and export buttons first ask for
  // the files or the folder).
  // Asks the catalogue for the page's list; a hidden page asks once it is shown again.
  void getPictureInfo();
  // The import and export panels: file dialogs of the page (not blocking it), closed with the
  // page and on the phone's removal. Their answer reaches the page only while it lives.
  void importButtonClick();
  void exportButtonClick();
  // Both panels open in the user's pictures folder (videos folder on the videos page) as the
  // desktop names it, or in the home folder when that folder is missing.
  QString panelStartFolder() const;
  QFileDialog* importPanel() const { return openPanel_; }
  QFileDialog* exportPanel() const { return exportPanel_; }
  // Called with each panel once it is open (tests answer or inspect it here).
  static std::function<void(QFileDialog*)>& filePanelShown();
  // The phone was removed: the panels, alerts and progress window close and the running task
  // is cancelled.
  void closePanel();
  // Asks the phone for its device information again (storage figures after a change).
  void refreshDeviceInfo();
  // More than 2500 files are imported only from the user's picture, movie, download or music
  // folders (the file manager's rule); otherwise the limit alert shows.
  void importMedias(const std::vector<std::string>& paths);
  void exportSelectedTo(const std::string& folder);
  // Asks before deleting the selection; the Delete answer starts doDeletePictureTask 0.1 s later.
  void deleteSelected();
  void doDeletePictureTask();
  // Opens the media's computer copy (fetched first when there is none) with the program the
  // computer has for its kind, through the file manager's opener. When no program opens it,
  // the page says so and offers Export, as the file page does; Export makes the media the
  // selection and opens the export panel.
  void openMedia(const VLMedia::Ptr& media);
  // Main-menu Open: the one selected media, or the one selected album folder.
  void openFromOutSide();
  void showGridViewWithTag(int tag);
  // The collapse-all toggle's state and title ("Expand All" while every section is collapsed).
  void changeCollapseState(bool collapsed);
  // Copy puts the selected media's phone paths on the clipboard under "corvane.med-url".
  // Paste shows the loading overlay until its work starts: when one of the texts is a phone
  // path ("/storage/..."), the media are copied on the phone into the tab's folder; otherwise
  // the texts are computer paths and are imported.
  void copySelectedItem();
  void pasteFromOutSide();
  // The decoded texts of the clipboard's "corvane.med-url" items; the phone paths among them.
  static std::vector<std::string> pastedTexts();
  static std::vector<std::string> pastedPhonePaths();
  static bool isPasteFromInSide(const std::vector<std::string>& texts);
  std::string pasteDestination() const;

  // The catalogue's messages (main thread).
  void didMediaTaskFinished(int32_t code, const platform::Value& object);
  void showConfirmInfo(const std::shared_ptr<platform::Semaphore>& semaphore, const std::shared_ptr<VLBaseOperation>& task,
                       const platform::Value& object);

  // VLMediaGridDelegate
  void gridItemsDidSelected(VLMediaGridView* grid) override;
  void headerViewChangeState(VLMediaGridView* grid) override;
  void doubleClickedFolder(VLMediaGridView* grid, const std::shared_ptr<VLMediaRoot>& folder) override;
  void doubleClickedMedia(VLMediaGridView* grid, const VLMedia::Ptr& media) override;
  void exportMenuItemClicked() override { export_->click(); }
  void deleteMenuItemClicked() override { deleteSelected(); }
  void copyMenuItemClicked() override { copySelectedItem(); }
  void pasteMenuItemClicked() override { pasteFromOutSide(); }
  bool canPasteMedia() override;
  bool handlesDirectionKeys() override { return keyUpMonitor_ != nullptr; }
  void directionKeyMoved(const VLMedia::Ptr& target) override;
  // Files dragged from the computer: refused while a task runs, the progress window shows or
  // the loading overlay is up; dropped ones are imported (into the open album folder).
  bool canAcceptFileDrop() override;
  void filesDropped(VLMediaGridView* grid, const std::vector<std::string>& paths) override;
  void dragImport(const std::vector<std::string>& paths);
  // A file drag rested on a tab: the tab is selected, unless a task runs.
  void dragSegment(long long index);
  // VLSegmentedControlDelegate: a tab was chosen.
  void buttonClicked(long long index) override;
  // Dragging the selection out: the drag promises the files; the drop's folder comes back as
  // "DRAG_AND_DROP_EMPORT_NOTIFACATION" and the selection is exported there (dragExport).
  // The drag shows the pressed tile's thumbnail, cut square and sized as the tile, held where
  // the pointer took it.
  void dragOutSelection(VLMediaGridView* grid, const VLMedia::Ptr& pressed, QPoint hotSpot) override;
  // The folder a drag of tiles was dropped into: ignored while a task runs or another drop's
  // export is about to start; otherwise, 0.2 s later, the current selection is exported there
  // and the export is reported to the drag.
  void dragExport(const VLNotify::Note& note);
  // Runs a drag (QDrag::exec; tests put a stand-in here that reads the drag instead).
  static std::function<Qt::DropAction(QDrag*)>& dragRunner();
  // The header bar blurs while the current grid is scrolled away from its top.
  void showOrHideBlurView(bool show) override;
  void resetBlurViewState();
  VLBlurView* headerView() const { return header_; }

  // Key monitors: while the page is shown (and no file panel is open) the application's key
  // presses, releases and Shift releases in the page's window reach keyDown, keyUp and
  // flagsChanged, whichever widget has the focus; the events go on to their window unchanged.
  void addEventMonitor();
  void removeEventMonitor();
  bool hasEventMonitors() const { return keyDownMonitor_ != nullptr; }
  // Space: Quick Look of the one selected media; Ctrl+A: select all.
  void keyDown(QKeyEvent* event);
  // Released arrow keys move the current grid's selection.
  void keyUp(QKeyEvent* event);
  // A released left Shift key forgets the grid's Shift anchors.
  void flagsChanged(QKeyEvent* event);
  // Quick Look: toggles the preview of the media's computer copy, fetching the copy first
  // when there is none (the progress window only above 10 MiB).
  void quickLook(const VLMedia::Ptr& media);
  // The arrow keys moved while the preview shows: fetch the new media for it (queued).
  void showProgressForPreview(const VLMedia::Ptr& media);

  // VLProgressAlertWindowControllerDelegate
  void progressCancle() override;
  // Alerts
  void windowCloseButtonClicked(int option) override;
  void leftButtonClicked(int option, bool checkBox) override;
  void rightButtonClicked(int option, bool checkBox) override;
  void anotherButtonClicked(int option, bool checkBox) override;
  void alertCancelled(int option) override;
  bool buttonTitleViewLeftButtonClicked(bool checkBox) override;
  bool buttonTitleViewRightButtonClicked(bool checkBox) override;
  bool buttonTitleViewCloseButtonClicekd(bool checkBox) override;
  void buttonTitleViewCancelled() override;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Keys the preview window hands back to the page that drives it.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  class Adapter;
  VLMediaGridView* gridForTag(int tag);
  // Makes the grid's sections from the catalogue, all of them chosen or none.
  void fillGrid(VLMediaGridView* grid, bool selected = false);
  // The list load has ended and its lists are stored: the grids, counts and overlay follow.
  void listLoaded();
  void refreshTabTitles();
  void resetSelection();
  void bindMenus(bool shown);
  void showProgress(int option, int64_t count, const QString& path, const QString& message);
  void closeProgress();
  void showAlert(int option, const QString& message, bool checkBox);
  void showTitleAlert(const QString& title, const QString& message, bool plural);
  void closeAlerts();
  void answer(int value);
  void showErrorAlert(int64_t code);
  void backButtonClicked();
  void closeFilePanels();
  // Places an alert of the page centred over the page's window.
  void centreOverWindow(QWidget* alert);
  void startImport(const std::vector<std::string>& paths);
  void openLocalCopy(const VLMedia::Ptr& media);
  void offerExportOfUnopenedMedia(const VLMedia::Ptr& media);

  int mediaType_;
  bool isShowing_ = false;
  bool loaded_ = false;
  // Until the page's own first list load has ended it shows nothing of the catalogue, which
  // may still hold the media of the phone connected before.
  bool listArrived_ = false;
  std::shared_ptr<Adapter> adapter_;
  VLSegmentedControl* tabs_ = nullptr;
  VLBlurView* header_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPointer<VLLoadingViewController> loading_;
  QPushButton* back_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QCheckBox* selectAll_ = nullptr;
  QPushButton* collapseAll_ = nullptr;
  VLTextField* count_ = nullptr;
  QPushButton* import_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* delete_ = nullptr;
  std::map<int, VLMediaGridView*> grids_;
  VLMediaGridView* detail_ = nullptr;
  VLMediaGridView* current_ = nullptr;
  int64_t selectedCount_ = 0;
  QPointer<VLProgressAlertWindowController> progress_;
  QPointer<VLButtonAlertWindowController> buttonAlert_;
  QPointer<VLButtonTitleWindowController> titleAlert_;
  std::shared_ptr<platform::Semaphore> confirmSem_;
  std::shared_ptr<VLBaseOperation> questionTask_;
  int questionAction_ = 0;
  std::shared_ptr<VLBaseOperation> currentTask_;
  // A task cancelled from its progress window (which closed at once) until its result comes:
  // no new import, export or delete starts meanwhile, so that result closes no other window.
  bool cancelledTaskWindsDown() const { return currentTask_ && currentTask_->isCancelled(); }
  // A drop of tiles waits for its export (started 0.2 s after the drop); its end, or the
  // page's end, lets the waiting drop go on.
  std::optional<std::string> dropFolder_;  // a drop's folder whose export is about to start
  VLNotify::Token dragExportObserver_;
  // Media the last import added, and the phone's new-media reports counted since it began.
  int64_t importNumber_ = 0;
  int64_t reportNumber_ = 0;
  QPointer<QFileDialog> openPanel_;
  QPointer<QFileDialog> exportPanel_;
  VLNotify::Token pullOutObserver_;
  // The phone's media changed behind the lists' back (a restore ended): load them again.
  VLNotify::Token restoreObserver_;
  bool listStale_ = false;
  void reloadIfStale();
  VLNotify::Token dragImportObserver_;
  VLNotify::Token dragSegmentObserver_;
  class KeyMonitor;
  KeyMonitor* keyDownMonitor_ = nullptr;
  KeyMonitor* keyUpMonitor_ = nullptr;
  KeyMonitor* keyChangedMonitor_ = nullptr;
  // The last key press the monitors saw arrive at the page's window (compared, never read).
  const QKeyEvent* monitoredKeyPress_ = nullptr;
  // Fetches the media's computer copy on a thread of its own, then calls done on the main
  // thread with whether the copy is there.
  void fetchCopy(const VLMedia::Ptr& media, int action, bool alwaysShowProgress, std::function<void(bool)> done);
  class PasteAdapter;
  std::shared_ptr<PasteAdapter> pasteAdapter_;
  std::shared_ptr<VLFileManagerLogic> fileManagerLogic_;
};
