/*
 * Runs the application from start-up to quit: it builds the menu bar, performs the start-up steps
 * in a fixed order, opens the main window from the main queue and answers menu items and alert
 * buttons. Quitting from the menu, a signal or an alert goes through terminate(), which may be
 * refused, then does the shut-down work once and ends the event loop. Windows shown modally share
 * one ModalSession, so closing an alert and stopping its loop go together. Process-wide state (the
 * current instance, the signal socket pair, the flag for the bridge servers) lives in file-level
 * variables.
 */
#include "app/AppDelegate.h"

#include <QApplication>
#include <atomic>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QSocketNotifier>
#include <QUrl>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Utils/VLDelegate.h"
#include "Utils/VLLog.h"
#include "Utils/VLUserFileManager.h"
#include "app/AppServices.h"
#include "app/AppSettings.h"
#include "app/AppVersion.h"
#include "app/VLFirstLoginWindowController.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/VLMainWindowController.h"
#include "app/VLMessageAlerts.h"
#include "app/VLPreviewHost.h"
#include "app/platform_qt/modal_session.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"

namespace {

AppDelegate* g_instance = nullptr;
// When false, terminate() does all the shut-down work but leaves the event loop running.
bool g_quitsEventLoop = true;
// Set by the first stop of the bridge servers: the process stops them once.
std::atomic<bool> g_bridgeServersStopped{false};
// The signal handler writes to [1] and the notifier on the event loop reads from [0]; -1 means
// that no handlers are installed yet.
int g_signalPipe[2] = {-1, -1};

// Marks clipboard contents set by this application, so that a later run can recognise what an
// earlier one left behind.
constexpr const char* kOwnerMime = "application/x-tavikdesk-owner";

// A signal can arrive in the middle of any call, even an allocation, so the handler does nothing
// but write(), which is allowed there. The signal number fits in one byte (SIGTERM is 15); logging
// and quitting happen later on the event loop.
void onTerminationSignal(int sig) {
  const char c = static_cast<char>(sig);
  if (g_signalPipe[1] >= 0) {
    ssize_t n = ::write(g_signalPipe[1], &c, 1);
    (void)n;
  }
}

}  // namespace

AppDelegate::AppDelegate() {
  g_instance = this;
  // terminate() sets this flag on the shared session, so a new delegate in the same process has to
  // clear it.
  platform::ModalSession::shared().setQuitting(false);
  buildMainMenu();
}

AppDelegate::~AppDelegate() {
  // The comparisons matter when a newer delegate has already registered itself: its registration
  // must not be cleared by the older one going away.
  if (g_instance == this) g_instance = nullptr;
  if (VLDelegate::share().appDelegate() == this) VLDelegate::share().setAppDelegate(nullptr);
  delete mainWindowController_;
  // A bar that has a parent is left to that parent to delete; one that no window took over is
  // deleted here.
  if (menuBar_ && !menuBar_->parent()) delete menuBar_;
}

AppDelegate* AppDelegate::instance() { return g_instance; }

// Tells the observer, if there is one, which start-up step comes next; the call stands before the
// work it names.
void AppDelegate::step(const char* name) {
  if (stepObserver_) stepObserver_(name);
}

// --- Start-up ---------------------------------------------------------------------------------

void AppDelegate::raiseOpenFilesLimit() {
  rlimit limit{};
  if (limits_.get(&limit) != 0) return;
  // Only the soft limit is changed, the hard one goes back as it was read. If the hard limit is
  // lower, say 4096, the request is refused, -1 is logged and start-up goes on.
  limit.rlim_cur = 10240;
  const int result = limits_.set(&limit) == 0 ? 0 : -1;
  VLLOG_INFO(VLLogCommon, "RLIMIT_NOFILE: %d", result);
}

void AppDelegate::buildMainMenu() {
  menuBar_ = new QMenuBar();
  menuBar_->setNativeMenuBar(false);
  // Items start without a text and disabled, and are stored under their outlet name.
  // setMenuTitles() finds them by that name later, so a name changed here must change in its table
  // too.
  auto add = [this](QMenu* menu, const char* outlet) {
    QAction* a = menu->addAction(QString());
    a->setEnabled(false);
    menuOutlets_[outlet] = a;
    return a;
  };
  auto sep = [](QMenu* menu) { menu->addSeparator(); };

  QMenu* appMenu = menuBar_->addMenu(VLLocalizedText("IDS_ABOUT_DEVURIZARUZIZODIRERI"));
  add(appMenu, "aboutMenuItem");
  QAction* check = add(appMenu, "checkUpdateMenuItem");
  check->setText(VLLocalizedText("IDS_CONNECTION_CHECKUPDATES"));
  add(appMenu, "contackUsMenuItem");
  sep(appMenu);
  QAction* quit = add(appMenu, "quitAppMenuItem");
  quit->setShortcut(QKeySequence::Quit);
  quit->setEnabled(true);
  connect(quit, &QAction::triggered, this, [this]() { terminate(); });

  QMenu* fileMenu = menuBar_->addMenu(QString());
  // A submenu's title is the text of its menu action, so storing that action lets setMenuTitles()
  // treat menus and items alike.
  menuOutlets_["fileMenuItem"] = fileMenu->menuAction();
  add(fileMenu, "createMenuItem");
  sep(fileMenu);
  add(fileMenu, "improtMenuItem");
  add(fileMenu, "exportMenuItem");
  sep(fileMenu);
  add(fileMenu, "openMenuItem");
  sep(fileMenu);
  add(fileMenu, "deleteMenuItem")->setShortcut(QKeySequence::Delete);

  QMenu* editMenu = menuBar_->addMenu(QString());
  menuOutlets_["editMenu"] = editMenu->menuAction();
  add(editMenu, "makeCopyMenuItem")->setShortcut(QKeySequence::Copy);
  sep(editMenu);
  add(editMenu, "pasteMenuItem")->setShortcut(QKeySequence::Paste);
  add(editMenu, "selectAllMenuItem")->setShortcut(QKeySequence::SelectAll);

  QMenu* windowMenu = menuBar_->addMenu(QString());
  menuOutlets_["windowMenuItem"] = windowMenu->menuAction();
  QAction* minimize = add(windowMenu, "minimizeMenuItem");
  minimize->setEnabled(true);
  connect(minimize, &QAction::triggered, this, [this]() {
    if (mainWindowController_) mainWindowController_->showMinimized();
  });
  QAction* zoom = add(windowMenu, "zoomMenuItem");
  zoom->setEnabled(true);
  connect(zoom, &QAction::triggered, this, [this]() {
    if (!mainWindowController_ || !mainWindowController_->isZoomEnabled()) return;
    if (mainWindowController_->isMaximized())
      mainWindowController_->showNormal();
    else
      mainWindowController_->showMaximized();
  });
  // The File and Window menus are reachable under two outlet names each; both names lead to the
  // same action.
  menuOutlets_["fileMenu"] = fileMenu->menuAction();
  menuOutlets_["windowMenu"] = windowMenu->menuAction();

  VLMainMenuManager::setMainMenu(menuBar_);
  // The layout connects Check for update to its action.
  VLMainMenuManager::bindMenuItemWithSelector([this]() { updateButtonClick(); }, this, 1);
}

void AppDelegate::setMenuTitles() {
  static const std::pair<const char*, const char*> kTitles[] = {
      {"editMenu", "IDS_COMMON_EDITOR"},
      {"createMenuItem", "IDS_FILEMANAGER_MAKDIR_FOLDER_MAC"},
      {"makeCopyMenuItem", "IDS_FILEMANAGER_COPY_MAC"},
      {"pasteMenuItem", "IDS_FILEMANAGER_PASTE_ITEMS_MAC"},
      {"improtMenuItem", "IDS_COMMON_IMPORT"},
      {"exportMenuItem", "IDS_COMMON_EXPORT"},
      {"deleteMenuItem", "IDS_COMMON_DELETE"},
      {"fileMenuItem", "IDS_COMMON_FILE_MAC"},
      {"openMenuItem", "IDS_COMMON_OPEN"},
      {"windowMenuItem", "IDS_COMMON_WINDOW_MAC"},
      {"minimizeMenuItem", "IDS_COMMON_MINIMIZE"},
      {"zoomMenuItem", "IDS_COMMON_ZOOM_MAC"},
      {"fileMenu", "IDS_COMMON_FILE_MAC"},
      {"windowMenu", "IDS_COMMON_WINDOW_MAC"},
      {"aboutMenuItem", "IDS_COMMON_ABOUT_MAC"},
      {"quitAppMenuItem", "IDS_COMMON_EXIT_MAC"},
      {"contackUsMenuItem", "IDS_ABOUT_CONTACTUS"},
      {"selectAllMenuItem", "IDS_COMMON_SELECTALL"},
  };
  for (const auto& [outlet, key] : kTitles) {
    // An outlet name that isn't in the map is passed over silently, so a misspelt one shows up
    // only as an item without a text.
    auto it = menuOutlets_.find(outlet);
    if (it != menuOutlets_.end() && it->second) it->second->setText(VLLocalizedText(key));
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  step("rlimit");
  raiseOpenFilesLimit();

  step("delegateHolder");
  // Registered early, so that the steps after it can already reach the delegate through
  // VLDelegate.
  VLDelegate::share().setAppDelegate(this);
  if (appServices().createDelegateHolder) appServices().createDelegateHolder();

  step("menuTitles");
  setMenuTitles();

  step("menuBindings");
  // Operation 0 is the about window and 2 the contact mail. Operation 1, the update check, is
  // bound in buildMainMenu() and is the one removeUpdateButton() unbinds.
  VLMainMenuManager::bindMenuItemWithSelector([this]() { aboutButtonClick(); }, this, 0);
  VLMainMenuManager::bindMenuItemWithSelector([this]() { contactButtonClick(); }, this, 2);

  step("crashHandlers");
  if (appServices().installCrashHandlers) appServices().installCrashHandlers();

  step("logTimer");
  logTimer_ = new QTimer(this);
  logTimer_->setInterval(5000);
  connect(logTimer_, &QTimer::timeout, this, &AppDelegate::outputLog);
  logTimer_->start();
  outputLog();  // the first flush is queued before any window exists

  step("clearDataCache");
  if (appServices().clearDataCache) appServices().clearDataCache();

  step("clearPasteboard");
  clearOwnPasteboardContents();

  step("observePullOut");
  pullOutObserver_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION,
                                       [this](const VLNotify::Note&) { receivedPullOutNotification(); });

  step("observeWindowClose");
  // Every window's closing stops the running modal loop: the modal session watches them.
  (void)platform::ModalSession::shared();

  step("deviceAuthInit");
  if (appServices().deviceAuthInit) appServices().deviceAuthInit();
  // The window is created from a queued block, outside this start-up sequence. The delegate may be
  // gone by the time the block runs, and the guarded pointer then reads as null.
  QPointer<AppDelegate> self(this);
  platform::mainQueue()->async([self]() {
    if (self) self->createMainWindow();
  });

  step("bookmark");
  resolveBookmark();
}

void AppDelegate::createMainWindow() {
  // A second call leaves the existing window as it is.
  if (mainWindowController_) return;
  step("mainWindow");
  mainWindowController_ = new VLMainWindowController();
  if (menuBar_) mainWindowController_->setMenuBar(menuBar_);
  mainWindowController_->showUsbConnectView();
  mainWindowController_->show();
  mainWindowController_->raise();
  mainWindowController_->activateWindow();
}

void AppDelegate::resolveBookmark() {
  // The bookmark is a plain folder path, stored as data or, failing that, as a string. Only an
  // absolute path to an existing folder is taken: "/home/docs" can pass, "docs" can't. A folder
  // without read or search permission is logged but still kept.
  auto data = platform::UserDefaults::standardUserDefaults().dataForKey("bookmarkDataKey");
  if (!data) {
    if (auto text = platform::UserDefaults::standardUserDefaults().stringForKey("bookmarkDataKey"))
      data = std::vector<uint8_t>(text->begin(), text->end());
  }
  const std::string path = data ? std::string(data->begin(), data->end()) : std::string();
  const QFileInfo info(QString::fromStdString(path));
  if (!path.empty() && info.isAbsolute() && info.isDir()) {
    if (!info.isReadable() || !info.isExecutable())
      VLLOG_DEBUG(VLLogCommon, "bookmark access fialed");
    bookmark_ = path;
    return;
  }
  const char* error = path.empty() ? "no bookmark data" : "the folder does not exist";
  VLLOG_DEBUG(VLLogCommon, "resolve bookmark error: %s datalength:%lu isStale:%d", error,
              static_cast<unsigned long>(data ? data->size() : 0), 0);
}

void AppDelegate::outputLog() {
  // The log is written on a queue, so a timer tick doesn't wait for the file.
  // applicationWillTerminate() calls the writer directly instead, to have the last messages
  // written before it goes on.
  auto queue = platform::createSerialQueue("outputQueue");
  queue->async([]() { VLLog::outputLogToFile(); });
}

// --- Pasteboard -------------------------------------------------------------------------------

void AppDelegate::clearOwnPasteboardContents() {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return;
  for (QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
    if (mode == QClipboard::Selection && !cb->supportsSelection()) continue;
    const QMimeData* data = cb->mimeData(mode);
    // Contents count as ours if this process owns them or if they carry the marker from another
    // run. Anything copied in other applications stays.
    const bool ours = (mode == QClipboard::Clipboard ? cb->ownsClipboard() : cb->ownsSelection()) ||
                      (data && data->hasFormat(kOwnerMime));
    if (ours) cb->clear(mode);
  }
}

void AppDelegate::setPasteboardText(const QString& text) {
  auto* data = new QMimeData();
  data->setText(text);
  data->setData(kOwnerMime, QByteArray::number(QCoreApplication::applicationPid()));
  // The clipboard takes ownership of the data object, so it must not be deleted here.
  QGuiApplication::clipboard()->setMimeData(data);
}

// --- Shut-down --------------------------------------------------------------------------------

bool AppDelegate::applicationShouldTerminate() {
  // With interception on, the quit is refused and only announced. Whoever listens has to turn
  // interception off and call terminate() again for the application to end.
  if (interceptAppTerminate_) {
    VLNotify::post(VLNotify::kAppTerminateNotifyKey, this);
    return false;
  }
  return true;
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  // Set before the work starts: the steps below can run queued main-thread blocks, and a quit
  // requested from one of them must find the shut-down already under way.
  terminated_ = true;
  if (appServices().clearDataCache) appServices().clearDataCache();
  // The timer stops before the last write, so no further periodic flush is started after it.
  if (logTimer_) logTimer_->stop();
  VLLog::outputLogToFile();
  if (appServices().stopConnectionManager) appServices().stopConnectionManager();
  stopBridgeServersOnce();
  bookmark_.reset();
}

void AppDelegate::stopBridgeServersOnce() {
  // However the process ends (the normal shut-down, a signal, the toolkit calling exit() on a
  // lost display), the bridge servers it started are stopped once.
  if (g_bridgeServersStopped.exchange(true)) return;
  // exchange() hands the old value to each caller, so just one of them sees false and gets here,
  // even if two threads arrive together.
  if (appServices().killBridgeServers) appServices().killBridgeServers();
}

bool AppDelegate::terminate() {
  // A repeated quit reports success without running the steps or ending the loop a second time.
  if (terminated_) return true;
  if (!applicationShouldTerminate()) return false;
  // Before the shut-down steps: they run work queued for the main thread (a timer's cancel
  // waits for its block), and a window that work opens must not start a loop that holds the
  // quit up.
  platform::ModalSession::shared().setQuitting(true);
  applicationWillTerminate();
  // Nested modal loops have to return before control can get back to the main loop. exit(0) only
  // asks that loop to end, so terminate() still returns to its caller.
  platform::ModalSession::shared().stopAll();
  if (g_quitsEventLoop && QCoreApplication::instance()) QCoreApplication::exit(0);
  return true;
}

void AppDelegate::allowBridgeServersStopAgainForTesting() { g_bridgeServersStopped = false; }

void AppDelegate::setQuitsEventLoop(bool quits) { g_quitsEventLoop = quits; }

void AppDelegate::installTerminationSignalHandlers() {
  if (signalNotifier_) return;
  // If the socket pair can't be made, the function returns before any handler is set, and the
  // signals keep the action they had.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  signalNotifier_ = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
  connect(signalNotifier_, &QSocketNotifier::activated, this, [this]() {
    char c = 0;
    // One byte is read per activation. If several signals came in, the socket stays readable and
    // the notifier fires again.
    if (::read(g_signalPipe[0], &c, 1) != 1) return;
    VLLOG_INFO(VLLogCommon, "termination signal %d received", static_cast<int>(c));
    terminate();
  });
  // The handlers come last, when both ends of the pair and the notifier are ready for the first
  // signal.
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  // System calls that a signal interrupts are resumed where possible instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // the terminal or the session that started the app went away
}

// --- Presentation -----------------------------------------------------------------------------

void AppDelegate::presentViewController(VLViewController* page) {
  if (mainWindowController_) mainWindowController_->showViewController(page);
}

void AppDelegate::persentAsSheetViewController(QWidget* window) {
  if (mainWindowController_) mainWindowController_->showSheetWindowController(window);
}

int AppDelegate::persentAsModalViewController(QWidget* window) {
  if (mainWindowController_) return mainWindowController_->showModalWindowController(window);
  // Before the main window exists, the window runs directly on the shared modal session.
  return platform::ModalSession::shared().runModal(window);
}

void AppDelegate::disMissSheet(QWidget* window) {
  if (mainWindowController_) mainWindowController_->disMissSheetWindowController(window);
}

// The argument is ignored: what ends is the session's current modal loop, whichever window it
// belongs to.
void AppDelegate::disMissModal(QWidget*) { platform::ModalSession::shared().stopModal(); }

void AppDelegate::removeUpdateButton() { VLMainMenuManager::unbindMenuItemByOperation(1); }

VLSharedDictionary& AppDelegate::logMessage() {
  // The lock covers only the creation on first use, so two threads can't make two dictionaries; it
  // is released before the caller uses the reference.
  std::lock_guard<std::mutex> lock(dictionaryLock_);
  if (!logMessage_) logMessage_ = std::make_unique<VLSharedDictionary>();
  return *logMessage_;
}

VLSharedDictionary& AppDelegate::currentSockets() {
  std::lock_guard<std::mutex> lock(dictionaryLock_);
  if (!currentSockets_) currentSockets_ = std::make_unique<VLSharedDictionary>();
  return *currentSockets_;
}

void AppDelegate::setFirstLoginWindowController(VLFirstLoginWindowController* controller) {
  firstLoginWindowController_ = controller;
}

// --- Menu actions -----------------------------------------------------------------------------

void AppDelegate::aboutButtonClick() {
  // deleteLater() waits for the event loop, so the old window may still be handling an event when
  // it is replaced. As delete-on-close is off for the new one, closing it doesn't free it.
  if (firstLoginWindowController_) firstLoginWindowController_->deleteLater();
  auto* about = new VLFirstLoginWindowController();
  about->setAttribute(Qt::WA_DeleteOnClose, false);
  firstLoginWindowController_ = about;
  about->centreOnScreen();
  about->show();
  about->raise();
  about->activateWindow();
}

// Returns a reference to the one stored function, so assigning to it replaces how
// contactButtonClick() opens the mail address.
std::function<bool(const QUrl&)>& AppDelegate::mailOpener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

void AppDelegate::contactButtonClick() {
  const std::string address = AppSettings::supportMailAddress();
  QString url = QString("mailto:%1?Subject=%2")
                    .arg(QString::fromStdString(address), VLLocalizedText("IDS_ABOUT_CONTACT_SUBJECT"));
  // Blanks in the translated subject are escaped by hand: "My question" becomes "My%20question".
  url.replace(" ", "%20");
  if (!mailOpener()(QUrl(url, QUrl::TolerantMode))) {
    // Nothing visible happened: the address in an alert the user can copy it from.
    VLLOG_ERROR(VLLogUI, "no mail application could be started");
    VLShowCopyableAlert(VLLocalizedText("IDS_CONTACT_NO_MAIL_APP"), QString::fromStdString(address));
  }
}

void AppDelegate::updateButtonClick() {
  if (sliderAlertWindowController_) sliderAlertWindowController_->deleteLater();
  auto* alert = new VLSliderAlertWindowController();
  sliderAlertWindowController_ = alert;
  alert->setDelegate(this);
  alert->setMessage(VLLocalizedText("IDS_CONNECTION_CHECKUPDATES"));
  alert->setOption(2);
  alert->centreOnScreen();
  alert->show();
  alert->raise();
}

void AppDelegate::cancelButtonClicekd() {
  if (sliderAlertWindowController_) {
    // Closed first and detached afterwards, so the alert still has its delegate while it closes
    // but can't call back later.
    sliderAlertWindowController_->close();
    sliderAlertWindowController_->setDelegate(nullptr);
  }
  platform::ModalSession::shared().stopModal();
  // The main window comes to the front only if there is no first-login window that it would cover.
  if (!firstLoginWindowController_ && mainWindowController_) {
    mainWindowController_->raise();
    mainWindowController_->activateWindow();
  }
}

void AppDelegate::openStorePage() {
  const std::string page = AppSettings::storePageAddress();
  if (page.empty()) {
    VLLOG_INFO(VLLogUI, "no store page is set");
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(page)));
}

void AppDelegate::receivedPullOutNotification() {
  if (sliderAlertWindowController_) sliderAlertWindowController_->close();
  // Unlike the cancel button, which stops the current modal loop, this ends all of them, as
  // dialogs may be nested when the notification arrives.
  platform::ModalSession::shared().stopAll();
  if (sliderAlertWindowController_) sliderAlertWindowController_->setDelegate(nullptr);
}

// --- Preview host -----------------------------------------------------------------------------

VLPreviewHost& AppDelegate::previewHost() {
  if (!previewHost_) previewHost_ = std::make_unique<VLPreviewHost>();
  return *previewHost_;
}

// Reading doesn't create the host: the action is 0 until previewHost() or setPreviewAction() has
// made one.
int AppDelegate::previewAction() const { return previewHost_ ? previewHost_->previewAction() : 0; }

void AppDelegate::setPreviewAction(int action) { const_cast<AppDelegate*>(this)->previewHost().setPreviewAction(action); }

bool AppDelegate::readIsFirstLoginFromPreferenceInfo() const {
  const std::string value = AppSettings::preference("protocol_not_agreement");
  // No stored value counts as a first login, as on a fresh installation. A stored "0" gives false,
  // and so does "TRUE", because the comparison is case-sensitive.
  if (value.empty()) return true;
  return value == "1" || value == "YES" || value == "true";
}

std::string AppDelegate::getFileName() const { return VLUserFileManager::sharedManager().filePath(); }

// --- Button-alert answers ---------------------------------------------------------------------

void AppDelegate::closeButtonAlertAndStopModal() {
  if (buttonAlertWindowController_) buttonAlertWindowController_->close();
  platform::ModalSession::shared().stopModal();
}

void AppDelegate::makeMainWindowKeyUnlessAbout() {
  if (firstLoginWindowController_ || !mainWindowController_) return;
  mainWindowController_->raise();
  mainWindowController_->activateWindow();
}

void AppDelegate::windowCloseButtonClicked(int option) {
  closeButtonAlertAndStopModal();
  // Option 18 marks an alert whose dismissal quits the application. If the quit is intercepted,
  // the alert is already closed and the main window isn't raised.
  if (option == 18) {
    terminate();
    return;
  }
  makeMainWindowKeyUnlessAbout();
}

void AppDelegate::leftButtonClicked(int option, bool) {
  if (option == 19) {
    closeButtonAlertAndStopModal();
    makeMainWindowKeyUnlessAbout();
  } else if (option == 18) {
    terminate();
  }
}

void AppDelegate::rightButtonClicked(int option, bool) {
  // Options 20 and 21 only close the alert. Every other option opens the store page first, and 18
  // then quits, so the page is requested before the shut-down begins.
  if (option == 20 || option == 21) {
    closeButtonAlertAndStopModal();
    makeMainWindowKeyUnlessAbout();
    return;
  }
  openStorePage();
  closeButtonAlertAndStopModal();
  if (option == 18) terminate();
}
