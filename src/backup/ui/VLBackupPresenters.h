#pragma once
// The logic of the backup and restore screens, kept apart from the widgets so that it runs
// without a display: transfer rows and their texts, the percentage, speed and time-left
// texts, the transfer header, the mapping of engine errors to alerts, the backup page's tiles
// and selection summary, the restore page's records, the password rules and the lock-out of
// the restore password prompt.
//
// Every presenter lives on the main thread. Engine callbacks come on the engine's threads;
// the delegates below post them to the main thread through the poster before they touch any
// presenter state.

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/VLBackupManager.h"
#include "backup/engine/VLBackupScreenCalls.h"
#include "backup/records/VLBackRecord.h"
#include "media/VLMedia.h"

// Runs a function on the main thread (the default posts to the application's event loop).
using VLMainPoster = std::function<void(std::function<void()>)>;
VLMainPoster VLDefaultMainPoster();

// Runs blocking work (the phone's lists, the backup app's install) off the main thread, one job
// at a time.
using VLBackgroundRunner = std::function<void(std::function<void()>)>;
VLBackgroundRunner& VLBackupBackground();

// ---- Engine ----------------------------------------------------------------------------------

// One group of phone media the backup page offers (a row of the item-selection sheet), with its
// files in the order they are backed up. Its id stays the same from one reading of the phone to
// the next: a fixed name for the camera, screenshot, wallpaper, audio and video groups, the phone
// folder for a group of one folder.
struct VLBackupMediaGroup {
  std::string id;
  std::vector<VLBackupMediaFile> files;
};
// The media library's lists the backup page offers from (records the library shares).
struct VLBackupMediaLists {
  VLMedia::List cameraPictures, screenShots, wallPapers, otherPictures;
  VLMedia::List audio;
  VLMedia::List cameraVideos, otherVideos;
  VLMedia::List documents;
};
// What the backup page offers, by category (6 pictures, 7 audio, 8 video, 9 documents). Pictures:
// the camera pictures, the screenshots and the wallpapers, each kept to the media a backup takes
// (VLMediaPathBacksUp) and one group when not empty, in this order; then the pictures of every
// other folder, all of them, one group per folder. Audio: one group of the audio a backup takes.
// Video: the camera videos, then the other videos, each kept as the camera pictures and one
// group when not empty. Documents: the ones a backup takes, one group per folder. In every
// category only the files a backup takes below the phone's storage roots
// (backupnames::mediaBackupTakes): no file of the phone's backup staging folder, and only the
// documents a restore gives back.
std::map<uint64_t, std::vector<VLBackupMediaGroup>> VLBackupMediaOffer(const VLBackupMediaLists& lists,
                                                                       const backupnames::PhoneRoots& roots = {});

// What the screens need of the engine; the real one forwards to VLBackupManager.
class VLBackupEngineApi {
 public:
  virtual ~VLBackupEngineApi() = default;
  virtual bool startBackup(VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> delegate) = 0;
  virtual bool startRestore(VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> delegate) = 0;
  virtual void cancelBackup() = 0;
  virtual void cancelRestore() = 0;
  // The user declines the keychain verification: the phone leaves the keychain out.
  virtual void skipKeyChainVerification() = 0;
  virtual bool waitIdle(double seconds) = 0;
  // A backup or restore run is still under way (its end not yet reported).
  virtual bool transferRunning() { return true; }

  // Outside a run (blocking; called off the main thread):
  // the phone's module list and its backup service version;
  virtual VLPhoneBackupModules fetchModules() = 0;
  // the phone's media the backup page offers, by category, in groups (VLBackupMediaOffer);
  virtual std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() = 0;
  // whether the phone restores HAP apps (nothing when it did not say);
  virtual std::optional<bool> phoneAcceptsHap() = 0;
  // the module names the phone's backup service can restore (nothing when it did not say);
  virtual std::optional<std::vector<std::string>> phoneRestorableModules() { return std::nullopt; }
  // installs or updates the phone's backup app; true when it was installed.
  virtual bool installBackupApp() = 0;
  // Tells the phone a transfer shows (true) or ended (false); not awaited.
  virtual void notifyTransferState(bool started) = 0;
  // The phone's thumbnail of one of its media files (by phone path), fetched through the media
  // library; a file the phone has no thumbnail of yet is asked for first (the lost-thumbnail
  // request). done gets the picture's bytes on the main thread, and is never called when none
  // comes.
  virtual void mediaThumbnail(const std::string& phonePath, std::function<void(std::vector<uint8_t>)> done) {
    (void)phonePath;
    (void)done;
  }
  // The phone's icon of an app package (blocking, called off the main thread; each wait is
  // bounded): its picture's bytes, nothing when the phone gave none.
  virtual std::optional<std::vector<uint8_t>> appIcon(const std::string& package) {
    (void)package;
    return std::nullopt;
  }
};
std::shared_ptr<VLBackupEngineApi> VLRealBackupEngine();

bool VLIsMediaCategory(uint64_t category);
// The engine's item name of a media category ("picture", "audio", "video", "document").
std::string VLMediaFolderName(uint64_t category);

// ---- Texts and formulas ------------------------------------------------------------------------

namespace vlbackup {
// A byte count in the size text of the whole app ("12.3 MB").
QString byteText(uint64_t bytes);
// The backup fits on the computer: free bytes above the chosen bytes x 1.05 plus 300 MiB
// (computed in doubles).
bool backupFits(double freeBytes, uint64_t chosenBytes);
// "<label>：<size>" of an app row's box, the app's (isApp) or its data's size (full-width colon):
// whole KiB up to 1024K, then whole MiB ("1M") up to 1 GiB, above it GiB with two decimals
// ("1.00G").
QString appSizeTitle(uint64_t bytes, bool isApp);
// A failed app's size on the transfer screen: MiB with two decimals ("1.00MB").
QString failedAppSizeText(uint64_t bytes);
// A tile's count line: "chosen/all" while its choice is narrowed (some but not all chosen), else
// the whole count (also for an unticked tile).
QString tileCountText(uint64_t chosen, uint64_t total);
// A backup tile offers its items in the sheet ("more"): contacts, pictures, audio, video, apps and
// system settings, once the tile counts anything. Documents go whole.
bool tileOffersMore(uint64_t category, uint64_t count);
// A caption whose text holds a number's place ("%1", "%@"): the text without it, trimmed; the
// number stands beside the caption.
QString caption(const char* key);
// The leading number of a text ("1.2 MB" -> 1.2); 0 when it does not begin with one.
double leadingNumber(const std::string& text);
// Icon base name and name key of a category.
QString categoryIcon(uint64_t category);
QString categoryNameKey(uint64_t category);
QString categoryName(uint64_t category);
// The name of a system module by its type (the phone's numbering, which records keep): the types
// 1 to 30 have one each; the keychain module (31) is the keychain; "" for any other type.
QString systemModuleName(int64_t type);
// A system module row's title: its name by type, else the phone's own name of the module.
QString systemModuleTitle(int64_t type, const std::string& phoneName);
// The phone's own contacts account (by its type).
bool isPhoneContactsAccount(const std::string& accountType);
// A contacts account's title: the phone's own contacts, the SIM card ("SIM"), the second SIM card
// ("SIM2"), else the account's own name (its type when it has none).
QString contactAccountTitle(const std::string& accountType, const std::string& accountName);
}  // namespace vlbackup

// ---- Transfer rows and screen ------------------------------------------------------------------

struct VLTransportCellModel {
  uint64_t category = 0;
  uint64_t moduleState = 0;  // 1 waiting, 2 running, 3 done, 4 done with failures
  uint64_t type = 0;         // 0 backup, 1 restore
  QString name;
  QString icon;
  uint64_t totalCount = 0;
  uint64_t completedCount = 0;
  uint64_t failureCount = 0;
  bool cancelled = false;  // the user stopped the transfer before this row was done
  uint64_t itemState = 0;  // the icon's variant: 0 plain, 1 normal, 2 hover, 3 disabled, 4 pressed
  // Sets the category and the icon's variant; the icon and the name follow from them.
  void setCategory(uint64_t category, uint64_t itemState);
  // The icon of a category in a variant ("icon_appanddata_normal" for 11 and 1); also sets the
  // name to the category's own.
  QString searchItemForCategory(uint64_t category, uint64_t itemState);
};

// What a row shows for its model.
struct VLTransportRowLook {
  QString detail;
  bool red = false;
  bool spinner = false;
  QString resultIcon;  // "" hidden, "icon_ok", "icon_no"
};
VLTransportRowLook VLTransportRowLookFor(const VLTransportCellModel& m);

class VLTransferPresenter {
 public:
  enum Header : uint64_t { Running = 2, Done = 3, Failed = 4 };
  explicit VLTransferPresenter(uint64_t type) : type_(type) {}

  uint64_t type() const { return type_; }
  std::vector<VLTransportCellModel>& rows() { return rows_; }
  const std::vector<VLTransportCellModel>& rows() const { return rows_; }
  VLTransportCellModel* row(uint64_t category);
  void addRow(uint64_t category, uint64_t totalCount);
  // The transfer no longer lists the category (the user skipped it).
  void removeRow(uint64_t category);
  // Rows count items (a record's contacts, messages...) rather than modules: the outcome of a
  // category's one module settles its whole row. Apps stay one item per package.
  void setRowsCountItems(bool items) { rowsCountItems_ = items; }
  // What one item counts for on its row (its messages, a media row's files); 1 when not set.
  void setModuleWeight(const VLBackupReportItem& item, uint64_t count) { weights_[item] = count; }

  // Engine item states of one item: moves the row of its kind (the engine's own, never read
  // from its name: an app called "picture" is an app).
  void moduleChanged(const VLBackupReportItem& item, int status);

  // The media backup's report of one category: its state and its files so far.
  void mediaChanged(uint64_t category, int state, uint64_t succeeded, uint64_t failed);
  // The engine's speed line: its speed and time-left texts; a left size that reads as 0 shows
  // the "backing up" line in place of the figures.
  void speed(const VLTransferSpeed& s);
  // The figures make way for the "backing up" / "restoring" line.
  bool busyLine() const { return busyLine_; }

  // End of the run: every module not reported is settled; the header is Done only when
  // every row succeeded. A run the user cancelled ends as cancelled.
  void finish(const VLBackupStatistics& stats);
  // A failure of the whole transfer: every row failed, header Failed.
  void fail();
  // A failure the phone or the engine announces, whatever the header shows (a run that has
  // ended turns failed too): every row failed, header Failed, and the result shows the message.
  // Without a message the result keeps the text it had.
  void failAll(std::optional<QString> message);
  // The result header's counts, set as they are (a failure that names no items).
  void setResultCounts(uint64_t completed, uint64_t failed);
  // The user stopped the transfer: rows that were done keep their result, the others show
  // that they were stopped.
  void cancel();
  bool cancelled() const { return cancelled_; }

  // Apps that failed, with their sizes (listed once by name), shown under the apps row.
  struct FailedApp {
    QString name;
    uint64_t size = 0;
  };
  void addFailedApp(const QString& name, uint64_t size);
  const std::vector<FailedApp>& failedApps() const { return failedApps_; }

  uint64_t header() const { return header_; }
  bool running() const { return header_ == Running; }
  double percentValue() const { return percent_; }
  QString percentText() const;
  QString speed() const { return speed_; }
  QString timeLeft() const { return timeLeft_; }
  // "Completed (n)" or "n completed, m not completed" of the result header.
  QString resultText() const;
  // The categories that ended without a failure, and all the others.
  std::pair<uint64_t, uint64_t> categoryCounts() const;

 private:
  uint64_t type_;
  bool rowsCountItems_ = false;
  std::vector<VLTransportCellModel> rows_;
  std::map<VLBackupReportItem, int> modules_;  // last status per item
  // What each succeeded item added to its row's completed count (moved to the failures when
  // the item fails after all).
  std::map<VLBackupReportItem, uint64_t> credited_;
  std::optional<QString> result_;  // the result text when a failure set it
  std::map<VLBackupReportItem, uint64_t> weights_;
  uint64_t weight(const VLBackupReportItem& item) const;
  // Categories whose row the media backup's per-file reports count.
  std::set<uint64_t> mediaCounted_;
  std::vector<FailedApp> failedApps_;
  void updatePercent();
  uint64_t header_ = Running;
  bool cancelled_ = false;
  bool busyLine_ = false;
  double percent_ = 0;
  QString speed_, timeLeft_;
};

// ---- Alerts ---------------------------------------------------------------------------------

struct VLBackupAlert {
  enum Kind {
    None,          // nothing to show (a cancel the user asked for, a request's own failure)
    Busy,          // the phone's backup app is busy: retry or cancel
    Unsupported,   // the phone cannot back up
    Keychain,      // the phone asks the user to confirm the keychain backup: skip, or confirm there
    UpdateApp,     // the backup app must be updated
    InstallApp,    // the backup app must be installed
    Permission,    // the backup app lacks its permission: the permission prompt
    NoPhoneSpace,  // not enough space on the phone
    WrongPassword, // the record's password is wrong
    Message,       // a plain message
    Failed,        // the transfer failed
    Cancelled,     // the user's cancel ended the run: nothing to show
    PhoneGone,     // the phone was pulled out: said once the removal has settled, on any page
  };
  Kind kind = None;
  QString textKey;
  std::vector<QString> buttonKeys;
  bool failsTransfer = false;  // the transfer screen turns to "failed"
  QString text = {};           // the text itself when it is made from the key (textKey is then its title)
};
// Which alert an engine error gives. Every alert that ends a transfer fails it; an error that
// names no source fails the transfer.
VLBackupAlert VLAlertForError(const VLBackupError& error, bool restore);

// ---- Password rules and lock-out -------------------------------------------------------------

namespace vlbackup {
constexpr int kMinPasswordLength = 8;
constexpr int kMaxPasswordLength = 32;
// 8 to 32 characters with an ASCII digit, an upper-case and a lower-case ASCII letter.
bool passwordMatchesRule(const QString& text);
// The rule's error of one field ("" when it is fine or empty).
QString passwordFieldError(const QString& text);
// What the dialog shows as the user leaves a field: the password's error, else the
// confirmation's, else that the two differ; empty fields pass ("" when fine).
QString passwordInputError(const QString& password, const QString& confirm);
// "" when the pair is a good new password, else the text of the error to show.
QString passwordError(const QString& password, const QString& confirm);
}  // namespace vlbackup

// The restore password prompt's lock-out, kept in the user defaults ("ERROR_TIMES",
// "LOCK_TIMES", "UNUSE_TIME") so it survives closing the prompt and restarting.
class VLPasswordLockout {
 public:
  static constexpr int kTries = 5;
  // Seconds of lock left as the prompt opens (0: unlocked).
  uint64_t lockSecondsAtOpen() const;
  // A wrong try; returns the lock length when this try locks (60 or 600), else 0.
  uint64_t wrongTry();
  void rightPassword();
  // One second of countdown; returns the seconds left (0 unlocks and resets the count).
  uint64_t tick(uint64_t restTime);
  // The prompt closes with restTime seconds left.
  void closed(uint64_t restTime);
  static int64_t read(const char* key);
  static void write(const char* key, uint64_t value);
};

// ---- Item selection --------------------------------------------------------------------------

struct VLSelectableItem {
  std::string id;  // module name or media path
  QString name;
  uint64_t size = 0;
  bool selected = true;
  bool selectable = true;  // e.g. apps the phone cannot restore
  uint64_t count = 1;      // what the item counts for on its tile (a module's messages...)
  uint64_t dataSize = 0;   // an app's data bytes (size is then the app's package alone)
  bool withData = true;    // an app: its data goes too (only counts when it has data)
  std::string thumbnailSource = {};  // a media folder's first file (its row's picture)
  // A restore row's first file as stored in the record (empty when the record is encrypted): its
  // picture or video frame is the row's picture.
  std::string restoredFile = {};
  QString subtitle = {};  // the row's second line (a module's or an account's count)
  bool hap = false;       // a restore row's HAP app
};

// App icons of the item-selection sheet, kept as PNG in the process-wide memory cache under the
// package name. The preload asks the phone off the main thread for every package whose icon is
// not cached, one after another, and then runs done on the main thread once.
void VLPreloadAppIcons(std::shared_ptr<VLBackupEngineApi> engine, std::vector<std::string> packages,
                       VLMainPoster poster, std::function<void()> done);
// The cached icon of a package (PNG bytes); empty when none is cached.
std::vector<uint8_t> VLCachedAppIcon(const std::string& package);

// The bytes a chosen item adds: an app's data only when it goes too.
uint64_t VLChosenBytes(const VLSelectableItem& item);

// The items of one category in the item-selection sheet. For apps each row has two boxes, the
// app and its data, and the sheet two header boxes, all apps and the data of all apps.
class VLItemSelection {
 public:
  explicit VLItemSelection(std::vector<VLSelectableItem> items, bool apps = false)
      : items_(std::move(items)), apps_(apps) {}
  std::vector<VLSelectableItem>& items() { return items_; }
  const std::vector<VLSelectableItem>& items() const { return items_; }
  bool apps() const { return apps_; }
  // The item's box (for an app its app box, which leaves its data out either way).
  void setSelected(size_t index, bool selected);
  void selectAll(bool selected);
  // 0 none, 1 all, 2 some of the selectable items.
  int selectAllState() const;
  // An app's data box: on chooses the app with its data, off leaves the app chosen without it.
  // An app without data has no data box.
  void setDataSelected(size_t index, bool selected);
  // The all-apps box: on chooses every app (without data unless the all-data box is on); off
  // chooses none.
  void selectAllApps(bool selected);
  // The all-app-data box: on chooses every app with its data; off leaves every chosen app
  // without its data.
  void selectAllAppData(bool selected);
  // The header boxes' rules. The all-apps and all-app-data boxes act only when some app can be
  // chosen and not every app is a HAP app (a restore of HAP apps only, or with no app, leaves
  // them inactive, whatever the phone takes).
  // The all box is inactive and off once an item cannot be chosen (a system module the phone
  // cannot restore): it could never stand for every item.
  bool appBoxesEnabled() const;
  bool allBoxEnabled() const;
  // 1 when every app is chosen, else 0.
  int allAppsState() const;
  // 1 when every app that has data is chosen with it, else 0.
  int allAppDataState() const;
  uint64_t selectedCount() const;
  uint64_t selectedSize() const;
  QString summary() const;  // "n selected, size"; the count alone when the items have no size

 private:
  std::vector<VLSelectableItem> items_;
  bool apps_ = false;
};

// ---- Backup page -----------------------------------------------------------------------------

struct VLBackupTile {
  uint64_t category = 0;
  bool available = false;  // the phone offers something in it
  bool selected = false;
  std::vector<VLSelectableItem> items;  // modules of the category; chosen ones selected
  // The items as the phone's list gave them: ticking the tile again brings them back.
  std::vector<VLSelectableItem> loaded;
  // What the category holds (its items' counts); a tile holding nothing cannot be ticked.
  uint64_t count() const;
  bool choosable() const { return available && count() > 0; }
  uint64_t selectedCount() const;
  uint64_t selectedSize() const;
  uint64_t totalSize() const;
};

// Keeps a phone media path for a backup: nothing below "/data/" or "/system/", nothing in a
// "/media/Pre-loaded/" folder.
bool VLMediaPathBacksUp(const std::string& phonePath);

// What a page's widgets do for its presenter.
struct VLTransferPageHooks {
  std::function<void()> changed;                    // tiles, records, summary or folder changed
  std::function<void(const VLBackupAlert&)> alert;  // show an alert
  std::function<void()> closeAlert;                 // close the alert on screen without the user
  std::function<void(bool)> transferShown;          // the transfer screen appears (true) or goes
  std::function<void()> transferChanged;            // rows, progress or header changed
};

// What both pages share: the engine, the running transfer, and the engine's reports moved to
// the main thread before they reach the page.
class VLTransferPagePresenter {
 public:
  VLTransferPagePresenter(std::shared_ptr<VLBackupEngineApi> engine, VLMainPoster poster, VLTransferPageHooks hooks);
  virtual ~VLTransferPagePresenter();
  VLTransferPagePresenter(const VLTransferPagePresenter&) = delete;
  VLTransferPagePresenter& operator=(const VLTransferPagePresenter&) = delete;

  VLTransferPresenter* transfer() { return transfer_.get(); }
  VLBackupEngineApi& engine() { return *engine_; }
  // Asks the phone for the apps' icons not yet cached, off the main thread; done runs on the main
  // thread once they are in (VLPreloadAppIcons).
  void preloadAppIcons(std::vector<std::string> packages, std::function<void()> done) {
    VLPreloadAppIcons(engine_, std::move(packages), poster_, std::move(done));
  }
  bool busy() const { return transfer_ && transfer_->running(); }
  // The user stops the running transfer: the engine stops and the transfer screen goes. A run
  // that has already ended is not stopped: its own report, on its way, shows how it ended.
  void cancel();
  // The user closes the ended transfer screen.
  void closeTransfer();
  // Stops the running transfer at once (the engine is told) and takes its screen away.
  void stopNow();
  // Installs or updates the phone's backup app off the main thread; then runs installed on the
  // main thread, or shows the install-failed alert.
  void installBackupApp(std::function<void()> installed);
  // Work off the main thread is under way (a load, an install).
  bool loading() const { return loading_ > 0; }
  // The loading overlay covers the page: while work is under way, unless the phone's backup
  // service could not bind meanwhile (it goes then; the next work shows it again).
  bool overlayShown() const { return loading_ > 0 && !overlayDismissed_; }

  // Engine callbacks, on the main thread.
  virtual void onItem(const VLBackupReportItem& item, int status);
  void onSpeed(const VLTransferSpeed& speed);
  virtual void onMediaItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed);
  virtual void onFinished(const VLBackupStatistics& stats);
  virtual void onError(const VLBackupError& error) = 0;
  // The keychain module's verification on the phone: 0 asked, 1 confirmed, 2 refused.
  virtual void onKeyChainState(int state) { (void)state; }
  // The phone said which modules it can restore (a run's own question); the list is kept.
  virtual void onRestorableModules() {}

 protected:
  class Delegate;
  // A delegate for a new run (the earlier run's delegate hears nothing more).
  std::shared_ptr<Delegate> newDelegate();
  void dropDelegate();
  void transferChanged();
  void transferShown(bool shown);
  // The transfer screen went: the page shows again as its choices give it.
  virtual void transferClosed();
  virtual void cancelEngine() = 0;
  // The name and package size of an app module that failed (nothing when unknown).
  virtual std::optional<VLTransferPresenter::FailedApp> appOf(const std::string& module) const = 0;
  void noteFailures(const VLBackupStatistics& stats);
  // Shows an alert through the page's hook. A kept alert counts as up until the user answers it
  // (or the page closes it); the install-failed alert is not kept.
  void showAlert(const VLBackupAlert& alert, bool kept = true);
  // A kept alert is on screen.
  bool alertUp() const { return alertsUp_ > 0; }
  void pageChanged();
  // After the engine was asked to start: the transfer screen shows, or the busy alert.
  bool began(bool accepted);
  // The phone hears once that the transfer ended, as soon as it is no longer running.
  void noteEnded();
  // A failure announced on the notification centre turned the running transfer failed and the
  // run's own error has not come yet (it still resets the engine and shows its alert). Taken
  // once.
  bool takeAnnouncedFailure();

  std::shared_ptr<VLBackupEngineApi> engine_;
  VLMainPoster poster_;
  VLTransferPageHooks hooks_;
  std::unique_ptr<VLTransferPresenter> transfer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int loading_ = 0;
  bool overlayDismissed_ = false;

 private:
  std::shared_ptr<Delegate> delegate_;
  bool endTold_ = false;
  // While a transfer screen shows, the failures the engine and the phone announce on the
  // notification centre (its backup service died or reports a state other than ready, the
  // record's files failed the phone's check, no room on the phone, a record without its
  // "info.xml"): each turns the transfer failed with its text, also once the run has ended.
  void watchFailures();
  // serviceState: the state of a service state report (nothing when the notice carries none).
  void onFailureNotice(const std::string& name, std::optional<int32_t> serviceState);
  std::vector<std::shared_ptr<void>> failureWatch_;
  uint64_t transferSerial_ = 0;  // counts the transfers shown; a notice waits for its own
  bool announcedFailure_ = false;
  int alertsUp_ = 0;  // kept alerts whose hook has not returned (an alert's loop may open another)
};

class VLBackupPagePresenter : public VLTransferPagePresenter {
 public:
  struct Hooks : VLTransferPageHooks {
    std::function<uint64_t(const std::string&)> freeSpace;  // bytes free on the folder's volume
  };

  VLBackupPagePresenter(std::shared_ptr<VLBackupEngineApi> engine, VLMainPoster poster, Hooks hooks);
  ~VLBackupPagePresenter();

  std::vector<VLBackupTile>& tiles() { return tiles_; }
  // One load: the phone's module list and its media, read off the main thread; the tiles fill
  // on the main thread. A failed module list shows its alert.
  void load();
  // Fills the module tiles (0-5, 10-12) from the phone's list.
  void loadModules(const VLPhoneBackupModules& list);
  // Fills one media tile (6-9): one item per offered group, named by the folder of its first
  // file and counting its files.
  void loadMedia(uint64_t category, const std::vector<VLBackupMediaGroup>& groups);

  void setTileSelected(uint64_t category, bool selected);
  // The narrowed choice of the item-selection sheet.
  void applySelection(uint64_t category, const VLItemSelection& selection);
  void selectAll(bool selected);
  int selectAllState() const;  // 0 none, 1 all, 2 some

  // The remembered backup folder ("bookmarkDataKey" in the user defaults).
  std::string folder() const;
  bool setFolder(const std::string& folder);
  uint64_t freeBytes() const { return freeBytes_; }
  void refreshFreeSpace();

  uint64_t selectedCount() const;
  uint64_t selectedSize() const;
  // The bytes chosen and the free bytes of the backup folder's volume, each behind its caption.
  QString summary() const;
  // "" when Start may go ahead, else the key of the reason.
  QString startBlocker() const;
  // The computer's space warning ("" when the chosen bytes fit, or nothing is chosen).
  QString spaceWarning() const;

  // Starts the backup with the typed password (empty: none) and its hint. The free space is
  // measured again. False when the page refused (the reason went to the alert hook).
  bool start(platform::SecretBytes password, std::string passwordTip = {});
  // The user skips the keychain step: a backup of the keychain alone is cancelled and its screen
  // goes; otherwise the rest goes on without the keychain's row.
  void skipKeychain();

  void onItem(const VLBackupReportItem& item, int status) override;
  void onMediaItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) override;
  void onFinished(const VLBackupStatistics& stats) override;
  void onError(const VLBackupError& error) override;
  void onKeyChainState(int state) override;

 private:
  // The run's media tiles and whether it backs up modules before them: the media part's start is
  // logged with its first report.
  size_t mediaTiles_ = 0;
  bool modulesFirst_ = false;
  bool mediaStartLogged_ = false;
  void cancelEngine() override;
  std::optional<VLTransferPresenter::FailedApp> appOf(const std::string& module) const override;
  void endWithFailure(const VLBackupAlert& alert);
  std::function<uint64_t(const std::string&)> freeSpace_;
  // The phone's backup service could not bind: logged, and the loading overlay goes (no alert).
  std::shared_ptr<void> bindFailWatch_;
  std::vector<VLBackupTile> tiles_;
  // The files of each media group item, by category and group id.
  std::map<uint64_t, std::map<std::string, std::vector<VLBackupMediaFile>>> mediaFiles_;
  uint64_t freeBytes_ = 0;
};

// ---- Restore page ----------------------------------------------------------------------------

// The system modules the phone says it can restore: logged and kept (VLBackupSupportItems).
void VLNoteRestorableModules(const std::vector<std::string>& modules);

// The modules of a record by name (contacts "contact", system modules, app packages), with
// whether each is a HAP app, as its description lists them. An app also has its name, its
// package's size and the size of its data in the record (0: the record holds none); a system
// module its file's size.
struct VLRecordModule {
  std::string name;
  bool hap = false;
  std::string label = {};
  uint64_t size = 0;
  uint64_t dataSize = 0;
  int64_t moduleType = {};  // a system module's type number
  uint64_t count = {};      // a system module's records
  uint64_t category = {};   // its kind as the record describes it: 0 contacts, 11 apps (whatever their
                            // names), a system module its own category
};
std::vector<VLRecordModule> VLRecordModules(const std::string& recordFolder);
// The same of a listed record, from the description the listing read and checked (a record listed
// by its "backupinfo.ini"), never from another read of the file; a record listed otherwise (by
// its JSON description, or set by hand) from its folder's "backupinfo.ini".
std::vector<VLRecordModule> VLRecordModules(const VLBackRecord& record);

class VLRestorePagePresenter : public VLTransferPagePresenter {
 public:
  using Hooks = VLTransferPageHooks;
  VLRestorePagePresenter(std::shared_ptr<VLBackupEngineApi> engine, VLMainPoster poster, Hooks hooks);
  ~VLRestorePagePresenter();

  // Lists the records below the backup folder, newest first. They are read off the main thread
  // (the page is loading meanwhile); a list set since the reading began wins over it. A new list
  // picks its first record with every category chosen when that record can be restored;
  // otherwise a record picked before stays picked.
  void reload(const std::string& root);
  const std::vector<VLBackRecordPtr>& records() const { return records_; }
  // Sets the list as a reading of the folder does.
  void setRecords(std::vector<VLBackRecordPtr> records);
  // The picked record (-1: none).
  int current() const { return current_; }
  // Picks a record with every category it can restore chosen.
  void select(int index);
  // No record is picked any more (the user clicked the picked one again).
  void unselect();
  VLBackRecordPtr currentRecord() const;
  // The record can be picked for a restore: anything but a keychain alone made on another phone.
  bool canRestore(int index) const;

  // The categories of a listed record (category, what of it this phone can restore) in the order
  // the record lists them, its media last. A category the phone can restore none of is listed
  // with 0 (the record's system modules, its HAP apps): it shows, but cannot be chosen. Without
  // an index: the picked record.
  std::vector<std::pair<uint64_t, uint64_t>> categories() const { return categoriesOf(current_); }
  std::vector<std::pair<uint64_t, uint64_t>> categoriesOf(int index) const;
  bool categoryChosen(uint64_t category) const { return chosen_.count(category) > 0; }
  // The tiles of the picked record's categories, and of every record while none is picked, can be
  // ticked; the others are read-only. With no record picked a tick picks the tile's record with
  // that category alone; a record left with no chosen category is no longer picked.
  bool tilesLive(int index) const { return current_ < 0 || index == current_; }
  void setCategoryChosen(int index, uint64_t category, bool chosen);
  void setCategoryChosen(uint64_t category, bool chosen) { setCategoryChosen(current_, category, chosen); }
  // A record's categories are shown again (its detail opened): the picked record has every
  // category chosen again unless its choice came from its tiles.
  void recordShown(int index);
  bool needsPassword() const;
  // Whether the phone restores HAP apps (asked off the main thread as the page shows). Without
  // it the record's HAP apps are left out of the counts and the restore, and an apps category
  // made only of them cannot be ticked. The same job asks which system modules the phone can
  // restore (phoneRestoresModule); the records' categories follow each answer.
  void checkHapSupport();
  void setPhoneAcceptsHap(bool accepts);
  bool phoneAcceptsHap() const { return acceptsHap_; }
  bool categoryChoosable(uint64_t category) const { return categoryChoosable(current_, category); }
  bool categoryChoosable(int index, uint64_t category) const;
  // The record holds items of the category but the phone can take none of them (HAP apps on a
  // phone without HAP support, system modules it cannot restore; also apps when it lists none):
  // the tile shows them, uncounted as chosen, with a box that cannot be ticked.
  bool categoryUnrestorable(int index, uint64_t category) const;
  bool appsAllHapUnrestorable() const { return categoryUnrestorable(current_, 11); }
  // A category's count as the record holds it, HAP apps and modules the phone cannot restore
  // included (0 when it has none).
  uint64_t recordCount(uint64_t category) const { return recordCount(current_, category); }
  uint64_t recordCount(int index, uint64_t category) const;
  // Whether the item-selection sheet can narrow a category of a record (its apps, its media files).
  bool categoryNarrowable(uint64_t category) const { return categoryNarrowable(current_, category); }
  bool categoryNarrowable(int index, uint64_t category) const;
  // The items of such a category: one per app package or per media file of the record, ticked as
  // chosen (none under a record that is not picked). A restore row of pictures or videos names
  // its file in the record (only when the record has no password) so the sheet shows its picture.
  std::vector<VLSelectableItem> categoryItems(uint64_t category) const { return categoryItems(current_, category); }
  std::vector<VLSelectableItem> categoryItems(int index, uint64_t category) const;
  // The sheet's choice: some items narrow the category, all of them restore it whole, none
  // leaves it out. For apps it also keeps which chosen apps go back without their data. A choice
  // under a record not picked while none is picks that record; none left chosen drops the pick.
  void applySelection(uint64_t category, const VLItemSelection& selection) {
    applySelection(current_, category, selection);
  }
  void applySelection(int index, uint64_t category, const VLItemSelection& selection);
  // Chosen apps of the record restored without their data.
  const std::set<std::string>& appsWithoutData() const { return appsWithoutData_; }
  // Whether the phone can restore a system module: the list the phone gave its last restore
  // (every module while the phone has given none).
  static bool phoneRestoresModule(const std::string& module);
  // What a chosen category counts for (its narrowed items, else its whole count).
  uint64_t chosenCount(uint64_t category) const;

  // Removes the record folders (by their exact paths) and their rows; when some cannot be
  // removed, their rows stay and the result alert tells how many went and how many failed. The
  // page is loading until the folders are gone, and a second delete meanwhile does nothing.
  void deleteRecords(const std::vector<std::string>& paths);
  bool deletingRecords() const { return deleting_; }

  // The record was made on another phone: its keychain cannot go back to this one (the keychain
  // category shows the tip and cannot be chosen).
  bool keychainFromAnotherPhone() const { return keychainFromAnotherPhone(current_); }
  bool keychainFromAnotherPhone(int index) const;

  bool start(platform::SecretBytes password);
  void onError(const VLBackupError& error) override;
  void onRestorableModules() override { phoneAbilitiesChanged(); }
  void onItem(const VLBackupReportItem& item, int status) override;
  void onMediaItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed) override;
  void onFinished(const VLBackupStatistics& stats) override;

 private:
  void transferClosed() override;
  // A pictures, audio or video row's counts go to the log as its reports move it.
  void logMediaRow(uint64_t category);
  // What a record holds beside its overview: its modules as its description lists them and its
  // media files by category. Read once per listed record.
  struct RecordContents {
    std::vector<VLRecordModule> modules;
    std::map<int, uint64_t> media;
  };
  void cancelEngine() override;
  std::optional<VLTransferPresenter::FailedApp> appOf(const std::string& module) const override;
  // fetched: a new reading of the folder (its first record is picked when it can be restored);
  // otherwise the rows left after a delete (the picked record stays, else the first is picked).
  void applyRecords(std::vector<VLBackRecordPtr> records, bool fetched,
                    std::map<std::string, RecordContents> contents = {});
  VLBackRecordPtr recordAt(int index) const;
  static RecordContents readContents(const VLBackRecord& record);
  const RecordContents& contentsOf(const VLBackRecordPtr& record) const;
  const std::vector<VLRecordModule>& modulesOf(const VLBackRecordPtr& record) const {
    return contentsOf(record).modules;
  }
  // Each category of a record: all it holds, and what this phone can restore of it.
  struct CategoryCount {
    uint64_t category, total, restorable;
  };
  static std::vector<CategoryCount> countsFor(const VLBackRecord& record, const RecordContents& contents,
                                              bool acceptsHap);
  std::vector<CategoryCount> countsOf(int index) const;
  // The phone's answers came: the picked record's choice follows what it can now restore.
  void phoneAbilitiesChanged();
  // Ends the pick (no record chosen).
  void dropPick();
  std::vector<VLBackRecordPtr> records_;
  mutable std::map<std::string, RecordContents> contents_;  // by record folder
  uint64_t listGeneration_ = 0;  // each new list (read or set) counts one up
  int current_ = -1;
  std::set<uint64_t> chosen_;
  // The picked record's choice came from its tiles (a tick or a sheet), not from picking it.
  bool choiceFromTiles_ = false;
  // Categories narrowed in the item-selection sheet: the chosen item ids.
  std::map<uint64_t, std::set<std::string>> narrowed_;
  // Apps whose data the user left out in the sheet (every other chosen app goes with its data).
  std::set<std::string> appsWithoutData_;
  bool acceptsHap_ = false;
  bool deleting_ = false;
};

// The contacts accounts a record holds (type, name, contacts, bytes), as its description lists them.
struct VLRecordAccount {
  std::string type;
  std::string name;
  uint64_t count = 0;
  uint64_t size = 0;
};
std::vector<VLRecordAccount> VLRecordAccounts(const std::string& recordFolder);
// The same of a listed record, from the description the listing read (see VLRecordModules).
std::vector<VLRecordAccount> VLRecordAccounts(const VLBackRecord& record);

// The files of one media category (6-9) of a record grouped by the folder that holds them (its
// path below the category's folder), in path order.
struct VLRecordMediaGroup {
  std::string key;   // the folder below the category's folder ("" for files right in it)
  std::string name;  // the folder's own name
  std::vector<VLRecordMediaFile> files;
};
std::vector<VLRecordMediaGroup> VLRecordMediaGroups(const std::string& recordFolder, uint64_t category);

// The backup folder the user chose (remembered in the user defaults), else the default one.
std::string VLBackupFolder();
// Remembers an existing folder; false (and nothing kept) otherwise.
bool VLSetBackupFolder(const std::string& folder);

// Free bytes on the volume holding the path (its nearest existing parent); 0 when unknown.
uint64_t VLFreeSpaceOf(const std::string& path);
// Where the backup page reads the free space when its hooks give no reader (VLFreeSpaceOf unless
// replaced, as tests do).
std::function<uint64_t(const std::string&)>& VLFreeSpaceReader();
