#pragma once
// The widgets of the backup and restore screens. They only show what the presenters of
// VLBackupPresenters.h hold and forward the user's clicks to them.

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QAbstractItemView>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/AppNotifications.h"
#include "app/VLButtons.h"
#include "app/VLSegmentedControl.h"
#include "app/VLLoadingViewController.h"
#include "backup/ui/VLBackupPresenters.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QCheckBox;
class QStackedWidget;
class QVBoxLayout;
class QHBoxLayout;
class QGridLayout;
class QScrollArea;
class QListWidget;
class QTreeWidget;
class QToolButton;
class QAction;
class VLButtonAlertWindowController;

// Category icons, result marks and check marks, drawn by code.
QImage VLBackupIcon(const QString& name, int size);
// The picture of an item-selection row (a media folder's thumbnail, else its category's icon).
QImage VLSelectionRowPicture(uint64_t category, const VLSelectableItem& item, int size);

// The question asked before a running transfer stops (type 0 backup, 1 restore), in the page's
// own alert: the application's name as its heading, what stopping means, Cancel and Stop. The
// question is the owner's child and goes with it. True when the user chose Stop; the close box,
// a pull-out and the owner going count as Cancel.
bool VLAskStopTransfer(QWidget* owner, uint64_t type);
// Fills an alert with that question's texts.
void VLFillStopQuestion(VLButtonAlertWindowController& alert, uint64_t type);
// Closes the stop question on screen, if any, as if the user chose Cancel.
void VLCloseStopQuestion();
// Tests: runs instead of a question's modal loop (the stop question, the record-delete
// question), with the question on screen.
std::function<void(VLButtonAlertWindowController*)>& VLQuestionHookForTesting();
// Which answer of a question Return gives: its action, or Cancel (a question whose action
// cannot be undone).
enum class VLQuestionDefault { Action, Cancel };
// A question of the pages in the application's own alert, the page's own (it goes with the
// page): "IDS_COMMON_PROMPT" as its heading, the message, and its two buttons, the default one
// (Return) on the right as in every alert of the application: Cancel on the left and the action
// on the right, or the action on the left and Cancel on the right when Cancel is the default.
// True when the user chose the action; Cancel, the close box, a pull-out or the page going answer
// no. open, when given, names the question while it is on screen.
bool VLAskQuestion(QWidget* owner, const QString& message, const QString& cancelTitle, const QString& actionTitle,
                   const QString& name, QPointer<VLButtonAlertWindowController>* open = nullptr,
                   VLQuestionDefault byDefault = VLQuestionDefault::Action);

// Says that the phone's removal cut a transfer short, once the removal's own closing of windows
// and pages is over, whichever page shows then.
void VLTellTransferCutByRemoval(const QString& text);
// How long that word waits for the removal's own closing of windows (1.5 s; tests shorten it).
std::chrono::milliseconds& VLRemovalTellDelay();

// The look every window of these pages shares with the application's alerts: white, with the
// alerts' edge round it, so that it never melts into the white page behind it.
class VLPageWindow : public QDialog {
 public:
  explicit VLPageWindow(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A one-line text cut in its middle where it does not fit, so that both of its ends show (a
// folder path whose last name tells records apart); the tip shows it whole.
class VLMiddleCutLabel : public QLabel {
 public:
  explicit VLMiddleCutLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  QString fullText() const { return full_; }
  // The text as it shows at the label's width.
  QString shownText() const;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString full_;
};

// One category tile: the category's icon, which is also its check box (a state button whose
// selected look is the check mark), name, count, and the more button.
class VLCategoryTile : public QFrame {
  Q_OBJECT
 public:
  explicit VLCategoryTile(uint64_t category, QWidget* parent = nullptr);
  // count: the chosen items (0 for an unticked tile), total: all of them; the count line shows
  // "count/total" only while the choice is narrowed. size: the chosen bytes.
  void show(bool available, bool selected, uint64_t count, uint64_t total, uint64_t size, bool canNarrow);
  // The line under the name in place of the count (why the category cannot be chosen).
  void setNote(const QString& note);
  // Whether the icon lights up under the mouse (the backup page's tiles; the restore page's keep
  // their look).
  void setPressLook(bool pressLook);
  QLabel* countLabel() const { return count_; }
  QLabel* nameLabel() const { return name_; }
  uint64_t category() const { return category_; }
  VLStateButton* checkBox() const { return check_; }
  QToolButton* moreButton() const { return more_; }
  // The image the icon shows now (normal, lit under the mouse, or disabled).
  QImage currentImage() const { return currentImage_; }
 signals:
  void toggled(uint64_t category, bool selected);
  void moreClicked(uint64_t category);

 private:
  // A state button's hover notice: the tile's own box lights up or goes back to normal.
  void trackEventChanged(const VLNotify::Note& note);
  uint64_t category_;
  QLabel* name_;
  QLabel* count_;
  VLStateButton* check_;
  QToolButton* more_;
  uint64_t countTotal_ = 0;
  bool pressLook_ = true;
  QImage currentImage_;
  VLNotify::Token hoverToken_;
};

// Tiles of one size laid out in rows: as many columns as the width takes (at most maxColumns, at
// least one), centred, with the height that follows from them. Inside a scroll area it lets the
// page shrink with its window instead of holding the window open.
class VLTileFlow : public QWidget {
 public:
  VLTileFlow(QSize tile, int spacing, int maxColumns, QWidget* parent = nullptr);
  void addTile(QWidget* tile);
  int columnsFor(int width) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QSize tile_;
  int spacing_;
  int maxColumns_;
  std::vector<QWidget*> tiles_;
};

// One row of the transfer screen.
class VLTransportCellView : public QFrame {
  Q_OBJECT
 public:
  explicit VLTransportCellView(QWidget* parent = nullptr);
  void setModel(const VLTransportCellModel& model);
  // A failed app listed under the apps row: its name, its size in MB and the failure mark.
  void setFailedApp(const VLTransferPresenter::FailedApp& app);
  // The apps row's toggle that lists the failed apps below it (hidden unless shown here).
  void showDetailToggle(bool visible, bool expanded);
  QLabel* nameLabel() const { return name_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* resultLabel() const { return result_; }
  QLabel* spinnerLabel() const { return spinner_; }
  QToolButton* detailToggle() const { return toggle_; }
 signals:
  void detailToggled();

 private:
  QToolButton* toggle_;
  QLabel* icon_;
  QLabel* name_;
  QLabel* detail_;
  QLabel* spinner_;
  QLabel* result_;
};

// The transfer screen: header (percent, bar, speed, time left) or result, the rows, one
// bottom button (cancel while running, done afterwards).
class VLTransportViewController : public QWidget {
  Q_OBJECT
 public:
  explicit VLTransportViewController(QWidget* parent = nullptr);
  ~VLTransportViewController() override;
  void showTransfer(const VLTransferPresenter& transfer);
  QPushButton* bottomButton() const { return button_; }
  QLabel* percentLabel() const { return percent_; }
  QLabel* speedLabel() const { return speed_; }
  QLabel* leftLabel() const { return left_; }
  QLabel* resultLabel() const { return result_; }
  // The "backing up" / "restoring" line shown in place of the speed and time left.
  QLabel* busyLineLabel() const { return busyLine_; }
  std::vector<VLTransportCellView*> rowViews() const { return rows_; }
  // The failed apps listed under the apps row while it is expanded.
  std::vector<VLTransportCellView*> failedAppViews() const { return failedRows_; }
  uint64_t state() const { return state_; }
  // Asked before a running transfer is stopped, by its cancel button or by a quit (type 0
  // backup, 1 restore); true stops it. The app's own alert by default.
  static std::function<bool(QWidget*, uint64_t type)>& stopConfirm();
 signals:
  void cancelClicked();
  void doneClicked();
  void quitConfirmed();

 private:
  void setRunning(bool running);
  QWidget* runningHeader_;
  QWidget* resultHeader_;
  QLabel* percent_;
  QProgressBar* bar_;
  QLabel* speed_;
  QLabel* left_;
  QWidget* figures_;
  QLabel* busyLine_;
  QLabel* hint_;
  QLabel* resultIcon_;
  QLabel* result_;
  QVBoxLayout* rowsLayout_;
  QPushButton* button_;
  std::vector<VLTransportCellView*> rows_;
  std::vector<VLTransportCellView*> failedRows_;
  std::vector<VLTransferPresenter::FailedApp> failedApps_;
  bool expanded_ = false;
  void layoutFailedApps();
  uint64_t state_ = 0;
  uint64_t type_ = 0;
  bool asking_ = false;  // the stop question is up for this transfer
  VLNotify::Token quitToken_;
};

// The item-selection sheet: the items of one category with a select-all box. Apps have an app
// box and a data box on each row (titled with their sizes) and, in the header, the all-apps box
// and the all-app-data box in place of the select-all box.
class VLItemSelectionSheet : public VLPageWindow {
  Q_OBJECT
 public:
  VLItemSelectionSheet(uint64_t category, VLItemSelection selection, QWidget* parent = nullptr);
  const VLItemSelection& selection() const { return selection_; }
  QCheckBox* selectAllBox() const { return all_; }
  QCheckBox* allAppsBox() const { return allApps_; }
  QCheckBox* allAppDataBox() const { return allData_; }
  std::vector<QCheckBox*> rowBoxes() const { return boxes_; }
  std::vector<QCheckBox*> dataBoxes() const { return dataBoxes_; }
  QPushButton* okButton() const { return ok_; }
  // The footer: how many items are chosen, and their size when the items have one.
  QLabel* summaryLabel() const { return summary_; }
  // A row's picture that came later (the phone's thumbnail of a media folder's first file, a
  // restore row's picture drawn from its file).
  void setRowPicture(size_t row, const QImage& picture);
  QImage rowPicture(size_t row) const;
  // Restore rows whose pictures are still being drawn.
  int picturesPending() const { return picturesPending_; }
  // The app rows take the icons cached since the sheet opened.
  void reloadAppIcons();

 private:
  void refresh();
  void drawRestoredPictures(uint64_t category);
  int picturesPending_ = 0;
  VLItemSelection selection_;
  std::vector<QLabel*> pictures_;
  QCheckBox* all_;
  QCheckBox* allApps_ = nullptr;
  QCheckBox* allData_ = nullptr;
  std::vector<QCheckBox*> dataBoxes_;
  QLabel* summary_;
  QPushButton* ok_;
  std::vector<QCheckBox*> boxes_;
  VLNotify::Token pullOut_;  // the phone's removal closes the sheet without a choice
};

// The new-backup password dialog: the password twice and an optional hint.
class VLBackupSetPwdViewController : public VLPageWindow {
  Q_OBJECT
 public:
  explicit VLBackupSetPwdViewController(QWidget* parent = nullptr);
  QLineEdit* passwordField() const { return pwd_; }
  QLineEdit* confirmField() const { return confirm_; }
  QLineEdit* tipField() const { return tip_; }
  QLabel* promptLabel() const { return prompt_; }
  QPushButton* confirmButton() const { return ok_; }
  // The reveal buttons of the two password fields (checked: the text shows).
  QAction* revealPasswordButton() const { return revealPassword_; }
  QAction* revealConfirmButton() const { return revealConfirm_; }
  QString pwdTip() const { return pwdTip_; }
  // Called once with the password on a good confirmation.
  std::function<void(QString)> completedHandler;

 private:
  void confirmClicked();
  void showError(const QString& text);
  QLineEdit* pwd_;
  QLineEdit* confirm_;
  QLineEdit* tip_;
  QLabel* prompt_;
  QPushButton* ok_;
  QAction* revealPassword_;
  QAction* revealConfirm_;
  QString pwdTip_;
  VLNotify::Token pullOut_;  // the phone's removal closes the dialog: nothing starts
};

// The restore password prompt with its lock-out.
class VLInputPwdViewController : public VLPageWindow {
  Q_OBJECT
 public:
  VLInputPwdViewController(std::string iniPath, QString pwdTip, QWidget* parent = nullptr);
  ~VLInputPwdViewController() override;
  QLineEdit* passwordField() const { return pwd_; }
  QLabel* promptLabel() const { return prompt_; }
  QLabel* tipLabel() const { return tipLabel_; }
  QPushButton* confirmButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The reveal button of the password field (checked: the text shows).
  QAction* revealButton() const { return reveal_; }
  uint64_t restTime() const { return restTime_; }
  // Gets the password after a right try, or nothing when the window is closed.
  std::function<void(std::optional<QString>)> completedHandler;
  // One countdown step (the timer's tick; tests call it directly).
  void cannotUseTime();
  // Closing the window: the lock's seconds left are stored and the handler gets nothing.
  void reject() override;

 private:
  void confirmClicked();
  void lock(uint64_t seconds);
  std::string iniPath_;
  QLineEdit* pwd_;
  QLabel* prompt_;
  QLabel* tipLabel_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QAction* reveal_;
  QTimer timer_;
  uint64_t restTime_ = 0;
  VLPasswordLockout lockout_;
  bool answered_ = false;
  VLNotify::Token pullOut_;  // the phone's removal closes the prompt: nothing is restored
};

// The prompt asking the user to grant the phone's backup app its permission.
class VLPermissionAlert : public VLPageWindow {
  Q_OBJECT
 public:
  explicit VLPermissionAlert(QWidget* parent = nullptr);
  QPushButton* sureButton() const { return sure_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QPushButton* sure_;
  QPushButton* cancel_;
  VLNotify::Token pullOut_;
};

// Hooks the pages use for their modal windows; tests replace them.
struct VLBackupUiHooks {
  // Shows a modal dialog and returns its result (QDialog::exec by default).
  std::function<int(QDialog*)> runModal;
  // Asks for a folder ("" = cancelled).
  std::function<QString(QWidget*, const QString&)> chooseFolder;
  // Shows an alert; returns the index of the button pressed.
  std::function<int(QWidget*, const QString& text, const std::vector<QString>& buttons)> alert;
  // Closes the alert on screen without the user (its answer is then the last button's).
  std::function<void(QWidget*)> closeAlert;
  // Asks before marked records are deleted (the pages' question, Delete on the left and Cancel
  // on the right, the default that Return presses); true when the user chose Delete.
  std::function<bool(QWidget*)> confirmDelete;
  static VLBackupUiHooks& shared();
};

// What both pages share: the stack that holds the page's own view and, during a transfer, the
// transfer screen; the busy report to the tab.
class VLTransferHostPage : public QWidget {
 public:
  VLTransportViewController* transportView() const { return transport_; }
  std::function<void(bool)> isbackup;  // busy report to the tab
  // The loading overlay on screen (the page waits for the phone or reads its records).
  VLLoadingViewController* loadingOverlay() const { return loading_; }

 protected:
  explicit VLTransferHostPage(QWidget* parent);
  // The transfer screen appears over the page (true) or goes.
  void transferShown(bool shown);
  // What the page itself changes as its transfer screen appears or goes.
  virtual void transferScreenShown(bool shown) { (void)shown; }
  // The loading overlay covers the page (true) or goes; the page is busy while it shows.
  void showLoading(bool shown);
  // Tells the tab whether the page is busy: its overlay or its transfer screen shows.
  void reportBusy();
  // The page's header: a strip of 40 points above the page's stack, laid out left to right. The
  // transfer screen takes the stack's place below it, so what the strip holds (the page's
  // heading) stays in view during a transfer.
  QHBoxLayout* addHeaderStrip(const char* name);
  QPointer<VLLoadingViewController> loading_;
  void transferChanged(VLTransferPresenter* transfer);
  virtual void cancelTransfer() = 0;
  virtual void closeTransfer() = 0;
  virtual void refresh() = 0;
  virtual void showAlert(const VLBackupAlert& alert) = 0;
  virtual VLTransferPresenter* currentTransfer() = 0;
  // The presenter's hooks, each reaching this page while it exists and is not being destroyed.
  VLTransferPageHooks pageHooks();
  // Set as a page's destructor begins: the presenter's last calls no longer reach its widgets.
  bool dying_ = false;
  // The phone's removal cut the running transfer short: said once, whether the page hears of it
  // first (it may be gone before the engine's report comes) or the engine does.
  void tellCutByRemoval(uint64_t type);
  bool removalTold_ = false;
  VLNotify::Token pullOut_;
  QStackedWidget* stack_;
  VLTransportViewController* transport_ = nullptr;
};

class VLBackupPage : public VLTransferHostPage {
  Q_OBJECT
 public:
  explicit VLBackupPage(std::shared_ptr<VLBackupEngineApi> engine, QWidget* parent = nullptr);
  ~VLBackupPage() override;
  VLBackupPagePresenter& presenter() { return *presenter_; }
  void reloadModules();
  std::vector<VLCategoryTile*> tiles() const { return tiles_; }
  VLTileFlow* tileFlow() const { return flow_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* folderButton() const { return folderButton_; }
  QPushButton* refreshButton() const { return refreshButton_; }
  QLabel* spaceWarningLabel() const { return spaceWarning_; }
  QCheckBox* selectAllBox() const { return all_; }
  QLabel* summaryLabel() const { return summary_; }
  QLabel* titleLabel() const { return title_; }
  VLMiddleCutLabel* folderLabel() const { return folder_; }
  // Opens the item-selection sheet of a tile.
  void openSheet(uint64_t category);
  void startClicked();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void cancelTransfer() override { presenter_->cancel(); }
  void closeTransfer() override { presenter_->closeTransfer(); }
  void refresh() override;
  void showAlert(const VLBackupAlert& alert) override;
  VLTransferPresenter* currentTransfer() override { return presenter_->transfer(); }
  std::unique_ptr<VLBackupPagePresenter> presenter_;
  bool alertMissed_ = false;
  std::vector<VLCategoryTile*> tiles_;
  VLTileFlow* flow_;
  QPushButton* start_;
  QPushButton* folderButton_;
  QPushButton* refreshButton_;
  QLabel* spaceWarning_;
  QCheckBox* all_;
  QLabel* summary_;
  QLabel* title_;
  VLMiddleCutLabel* folder_;
};

// The rows of the restore page's record outline: never wider than the list; a line that does not
// fit keeps its time whole and is cut in the middle of the rest (fitLine). A record's separator
// runs under its row, or under its detail while it is open; the detail fills its row.
class VLRecordRowDelegate : public QStyledItemDelegate {
 public:
  explicit VLRecordRowDelegate(QAbstractItemView* view);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // One line at a width: whole when it fits, else its date and time and the rest cut in its middle.
  static QString fitLine(const QString& line, const QFontMetrics& metrics, int width);
  // The row's text as it is drawn at its place in the list.
  QString shownText(const QModelIndex& index) const;

 private:
  QString shownText(const QStyleOptionViewItem& option) const;
  QAbstractItemView* view_;
};

// A record's detail, the one child row of its record in the restore page's outline: the record's
// folder, its category tiles and, for a keychain made on another phone, the tip.
class VLRecordDetail : public QWidget {
 public:
  explicit VLRecordDetail(QWidget* parent = nullptr);
  VLMiddleCutLabel* pathLabel() const { return path_; }
  VLTileFlow* flow() const { return flow_; }
  QLabel* keychainTip() const { return keychainTip_; }
  std::vector<VLCategoryTile*>& tiles() { return tiles_; }
  const std::vector<VLCategoryTile*>& tiles() const { return tiles_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  // A click beside the tiles stays in the detail: it neither picks nor unpicks its record.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  VLMiddleCutLabel* path_;
  VLTileFlow* flow_;
  QLabel* keychainTip_;
  std::vector<VLCategoryTile*> tiles_;
};

// The restore page: the records of the backup folder as an outline. A record with categories to
// restore opens onto its detail (its tiles), several at once; the picked record's tiles, and every
// record's while none is picked, can be ticked, the others only show their counts.
class VLRestorePage : public VLTransferHostPage {
  Q_OBJECT
 public:
  explicit VLRestorePage(std::shared_ptr<VLBackupEngineApi> engine, QWidget* parent = nullptr);
  ~VLRestorePage() override;
  VLRestorePagePresenter& presenter() { return *presenter_; }
  void reload();
  // The outline: one top-level row per record (its delete box, lock icon, name and size).
  QTreeWidget* recordList() const { return list_; }
  // The detail row of a record (nullptr for a record without categories).
  VLRecordDetail* detailOf(int row) const;
  // The picked record's tiles, path and keychain tip (none while no record is picked).
  std::vector<VLCategoryTile*> detailTiles() const;
  QLabel* keychainTipLabel() const;
  VLMiddleCutLabel* recordPathLabel() const;
  QLabel* titleLabel() const { return title_; }
  QLabel* folderCaption() const { return folderCaption_; }
  QPushButton* restoreButton() const { return restore_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* folderButton() const { return folderButton_; }
  // Marks every record for deletion, or none.
  QCheckBox* selectAllBox() const { return selectAll_; }
  // The backup folder whose records are listed.
  VLMiddleCutLabel* rootLabel() const { return root_; }
  void restoreClicked();
  void deleteClicked();
  // Opens the item-selection sheet of a record's category (its apps or media files); without a
  // row, the picked record's.
  void openSheet(int row, uint64_t category);
  void openSheet(uint64_t category);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void cancelTransfer() override { presenter_->cancel(); }
  void closeTransfer() override { presenter_->closeTransfer(); }
  void refresh() override;
  void showAlert(const VLBackupAlert& alert) override;
  VLTransferPresenter* currentTransfer() override { return presenter_->transfer(); }
  // The title reads "restoring" while the transfer screen shows, then names the records.
  void transferScreenShown(bool shown) override;
  // The rows and their details made anew (other records, or other categories of one).
  void rebuildOutline(const std::vector<std::vector<uint64_t>>& categories);
  // A record's detail shows what the presenter holds of it.
  void updateDetail(int row);
  // The detail rows take the height their tiles need at the outline's width.
  void fitDetailHeights();
  int rowOf(const std::string& recordPath) const;
  std::unique_ptr<VLRestorePagePresenter> presenter_;
  QTreeWidget* list_;
  std::vector<VLRecordDetail*> details_;  // by record row
  // The records and their categories the outline shows: the same again updates them in place.
  std::vector<std::string> shownRecords_;
  std::vector<std::vector<uint64_t>> shownCategories_;
  std::string openedPick_;  // the picked record last opened by the page
  QLabel* title_;
  QLabel* folderCaption_;
  QPushButton* restore_;
  QPushButton* delete_;
  QPushButton* folderButton_;
  QCheckBox* selectAll_;
  VLMiddleCutLabel* root_;
  QLabel* empty_;
  bool refreshing_ = false;
  // The delete button and the select-all box follow the records marked for deletion.
  void markingChanged();
};

// The backup and restore tab: switches between its two pages (a segmented control with the two
// tabs) and reports their busy state.
class VLBackupAndRestoreController : public QWidget, public VLSegmentedControlDelegate {
  Q_OBJECT
 public:
  explicit VLBackupAndRestoreController(std::shared_ptr<VLBackupEngineApi> engine = VLRealBackupEngine(),
                                        QWidget* parent = nullptr);
  VLBackupPage* backupPage() const { return backup_; }
  // The restore page, made when its segment is first chosen (nullptr until then).
  VLRestorePage* restorePage() const { return restore_; }
  void showPage(int index);  // 0 backup, 1 restore
  int currentPage() const;
  // The tab of a page (0 backup, 1 restore).
  QPushButton* tabButton(int index) const;
  VLSegmentedControl* segment() const { return segment_; }
  // A tab was chosen (its page index).
  void buttonClicked(long long index) override;
  // Neither page is busy (false until a page first reports).
  bool controlEnable() const { return controlEnable_; }
  // A page's busy report. A page that becomes busy clears the other's flag; one that becomes
  // idle leaves the other's as it is. Each report is announced ("controlStateChanged").
  void setIsBackUping(bool busy);
  void setIsRestoring(bool busy);

 private:
  VLRestorePage* restoreView();
  void refreshControlState(bool backingUp, bool restoring);
  std::shared_ptr<VLBackupEngineApi> engine_;
  QStackedWidget* stack_;
  VLBackupPage* backup_;
  VLRestorePage* restore_ = nullptr;
  VLSegmentedControl* segment_;
  bool syncingSegment_ = false;  // the segment follows the page: its report is not a click
  int shown_ = -1;  // the segment shown
  bool controlEnable_ = false;
  bool isBackUping_ = false;
  bool isRestoring_ = false;
};

// Puts the backup and restore tab into the main page's backup placeholder.
void VLInstallBackupTab(QWidget* placeholder);
