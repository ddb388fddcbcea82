#pragma once
// The application delegate: the start-up and shut-down sequences, the main menu's titles and
// its About, Check for update and Contact us items, the forwarding of page, sheet and modal
// presentation to the main window, the quit interception while a transfer runs, the progress
// alert of the store version check, the backup folder's bookmark and the preview host.

#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>

#include "app/AppNotifications.h"
#include "app/AppVersion.h"
#include "app/VLFirstLoginWindowController.h"

class QSocketNotifier;
class VLMainWindowController;
class VLViewController;
class VLFirstLoginWindowController;
class VLSliderAlertWindowController;
class VLButtonAlertWindowController;
class VLPreviewHost;

// A dictionary that several threads reach through the shared delegate holder. Its users lock
// `mutex` while they use `values`.
struct VLSharedDictionary {
  std::mutex mutex;
  std::map<std::string, std::any> values;
};

// The open-files limit calls, replaceable in tests.
struct VLResourceLimits {
  std::function<int(rlimit*)> get = [](rlimit* l) { return getrlimit(RLIMIT_NOFILE, l); };
  std::function<int(const rlimit*)> set = [](const rlimit* l) { return setrlimit(RLIMIT_NOFILE, l); };
};

class QUrl;
class AppDelegate : public QObject,
                    public VLSliderAlertWindowControllerDelegate,
                    public VLButtonAlertWindowControllerDelegate {
  Q_OBJECT
 public:
  AppDelegate();
  ~AppDelegate() override;

  // The one application delegate (null before it is created and after it is gone).
  static AppDelegate* instance();

  // --- Start-up and shut-down --------------------------------------------------------------
  // The start-up sequence; the main window is created by a block queued on the main queue,
  // after this returns.
  void applicationDidFinishLaunching();
  // False (after posting "AppTerminateNotifyKey") while a transfer runs.
  bool applicationShouldTerminate();
  // The shut-down sequence. Runs once.
  void applicationWillTerminate();
  // Kills the bridge servers this process started; only the first call does anything.
  static void stopBridgeServersOnce();
  // Tests that shut many delegates down in one process: the next call stops the servers again.
  static void allowBridgeServersStopAgainForTesting();
  // Asks to quit: refused while a transfer runs; otherwise runs the shut-down sequence and
  // leaves the event loop. Answers whether the application is quitting.
  bool terminate();
  // Routes SIGTERM and SIGINT to terminate() through the event loop.
  void installTerminationSignalHandlers();
  // Whether terminate() leaves the application's event loop (tests that run many delegates
  // in one process turn it off: a left loop cannot be entered again).
  static void setQuitsEventLoop(bool quits);
  bool hasTerminated() const { return terminated_; }

  // Called with the name of each start-up step as it runs (tests follow the order).
  void setStepObserver(std::function<void(const std::string&)> observer) { stepObserver_ = std::move(observer); }
  void setResourceLimits(VLResourceLimits limits) { limits_ = std::move(limits); }

  // --- Presentation -------------------------------------------------------------------------
  VLMainWindowController* mainWindowController() const { return mainWindowController_; }
  void presentViewController(VLViewController* page);
  void persentAsSheetViewController(QWidget* window);
  int persentAsModalViewController(QWidget* window);
  void disMissSheet(QWidget* window);
  void disMissModal(QWidget* window);
  void removeUpdateButton();

  bool interceptAppTerminate() const { return interceptAppTerminate_; }
  void setInterceptAppTerminate(bool value) { interceptAppTerminate_ = value; }

  VLSharedDictionary& logMessage();
  VLSharedDictionary& currentSockets();

  QMenuBar* mainMenu() const { return menuBar_; }
  VLFirstLoginWindowController* firstLoginWindowController() const { return firstLoginWindowController_; }
  void setFirstLoginWindowController(VLFirstLoginWindowController* controller);
  VLSliderAlertWindowController* sliderAlertWindowController() const { return sliderAlertWindowController_; }
  const std::optional<std::string>& bookmark() const { return bookmark_; }

  // --- Menu actions ------------------------------------------------------------------------
  void aboutButtonClick();
  void contactButtonClick();
  // Opens a mailto address; tests put a stand-in here. Returns whether a mail program took it.
  static std::function<bool(const QUrl&)>& mailOpener();
  void updateButtonClick();
  // Progress-alert callback: the version check was cancelled or closed.
  void cancelButtonClicekd() override;

  // --- Button-alert answers (for an alert held in buttonAlertWindowController) -------------
  void setButtonAlertWindowController(VLButtonAlertWindowController* alert) { buttonAlertWindowController_ = alert; }
  void windowCloseButtonClicked(int option) override;
  void leftButtonClicked(int option, bool checkBox) override;
  void rightButtonClicked(int option, bool checkBox) override;

  // --- Notifications -----------------------------------------------------------------------
  void receivedPullOutNotification();

  // --- Preview host ------------------------------------------------------------------------
  VLPreviewHost& previewHost();
  int previewAction() const;
  void setPreviewAction(int action);

  // Timer of the log flush (tests look at it).
  QTimer* logTimer() const { return logTimer_; }
  // Flushes the log on a new serial queue labelled "outputQueue".
  void outputLog();

  // Reads "protocol_not_agreement": yes when missing or empty, else its boolean value.
  bool readIsFirstLoginFromPreferenceInfo() const;
  // The path of "preferences.plist" in the user's Documents folder.
  std::string getFileName() const;

  // Clears, from the clipboard, only what this application put there.
  static void clearOwnPasteboardContents();
  // Puts text on the clipboard marked as this application's.
  static void setPasteboardText(const QString& text);

 private:
  void step(const char* name);
  void raiseOpenFilesLimit();
  void buildMainMenu();
  void setMenuTitles();
  void resolveBookmark();
  void createMainWindow();
  void openStorePage();

  std::function<void(const std::string&)> stepObserver_;
  VLResourceLimits limits_;
  bool interceptAppTerminate_ = false;
  bool terminated_ = false;
  std::mutex dictionaryLock_;
  std::unique_ptr<VLSharedDictionary> logMessage_;
  std::unique_ptr<VLSharedDictionary> currentSockets_;
  QPointer<QMenuBar> menuBar_;
  std::map<std::string, QAction*> menuOutlets_;
  VLMainWindowController* mainWindowController_ = nullptr;
  QPointer<VLFirstLoginWindowController> firstLoginWindowController_;
  QPointer<VLSliderAlertWindowController> sliderAlertWindowController_;
  QPointer<VLButtonAlertWindowController> buttonAlertWindowController_;
  void closeButtonAlertAndStopModal();
  void makeMainWindowKeyUnlessAbout();
  QTimer* logTimer_ = nullptr;
  std::optional<std::string> bookmark_;
  VLNotify::Token pullOutObserver_;
  std::unique_ptr<VLPreviewHost> previewHost_;
  QSocketNotifier* signalNotifier_ = nullptr;
};
