/*
 * Builds a developer window whose buttons open the program's windows, pages and alerts one by one
 * and post test notifications with made-up data. The constructor lays out the button sections from
 * small tables, and each click runs a lambda that usually ends in one of the show or post helpers
 * below. Pages appear in a main window that this class owns, created on first use. Much of the
 * work goes through function hooks in appServices(), which are tested before they are called, so a
 * button whose hook is unset has little or no effect. Guarded pointers keep track of windows and
 * pages that can be deleted elsewhere.
 */
#include "app/MainStubWindowController.h"

#include "app/AppServices.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/BundleEx.h"
#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/VLFirstLoginWindowController.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "app/VLPrivacy.h"
#include "app/platform_qt/modal_session.h"

// Picks the button titles for an alert option; a title that is not set here keeps its default.
// Option 12 with the check box gives all three titles, while option 17 without it gives just the
// OK title on the right.
VLStubAlertTitles VLStubAlertTitlesForOption(int option, bool checkBox) {
  VLStubAlertTitles t;
  switch (option) {
    case 5:
      t.leftButtonTitle = VLLocalizedText("IDS_COMMON_CANCEL");
      t.rightButtonTitle = VLLocalizedText("IDS_COMMON_DELETE");
      break;
    case 8:
    case 12:
      t.leftButtonTitle = VLLocalizedText("IDS_REPAIR_STOP");
      t.rightButtonTitle = VLLocalizedText("IDS_PICTURE_REPLACE");
      t.otherButtonTitle = VLLocalizedText("IDS_COMMON_KEEP_MAC");
      t.isShowCheckBox = checkBox;
      break;
    // For these options the check box turns a plain notice into a choice: with it there are Cancel
    // and Ignore buttons, without it a single OK.
    case 7:
    case 11:
    case 17:
      if (checkBox) {
        t.leftButtonTitle = VLLocalizedText("IDS_COMMON_CANCEL");
        t.rightButtonTitle = VLLocalizedText("IDS_COMMON_IGNORE_MAC");
        t.isShowCheckBox = true;
      } else {
        t.rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
      }
      break;
    case 23:
      t.rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
      break;
    // An unlisted option is not an error: the caller gets the default titles and has to cope with
    // them.
    default:
      break;
  }
  return t;
}

// Pairs the title shown in the pop-up with its language code. The table is searched both ways, by
// code when the window is built and by title when the user picks, so titles and codes must both
// stay unique. The order of the rows is the order in the pop-up, and "English (US)" must remain
// because it is the fallback selection.
const std::vector<std::pair<QString, QString>>& MainStubWindowController::languageTable() {
  static const std::vector<std::pair<QString, QString>> table = {
      {"Arabic", "ar-DZ"}, {"Azerbaijan", "az"}, {"Basque", "eu-ES"}, {"Bosnian", "bs"}, {"Bulgarian", "bg"},
      {"Catalan", "ca"}, {"Chinese-HK", "zh-Hans-HK"}, {"Chinese-TW", "zh-Hant-TW"}, {"Croatian", "hr-HR"},
      {"Czech", "cs-CZ"}, {"Danish", "da"}, {"Dutch", "nl"}, {"English (UK)", "en-GB"}, {"English (US)", "en-US"},
      {"Estonian", "et"}, {"Persian", "fa"}, {"Finnish", "fi-FI"}, {"French (EU)", "fr"}, {"Galician", "gl-ES"},
      {"Georgian", "ka-GE"}, {"German", "de"}, {"Greek", "el"}, {"Hebrew", "he-IL"}, {"Hindi", "hi"},
      {"Hungarian", "hu-HU"}, {"Indonesian", "id-ID"}, {"Italian", "it"}, {"Japanese", "ja-JP"}, {"Khmer", "km-KH"},
      {"Korean", "ko"}, {"Latvian", "lv"}, {"Lithuanian", "lt"}, {"Macedonian", "mk"}, {"Malay", "ms"},
      {"Norwegian", "nb"}, {"Polish", "pl-PL"}, {"Portuguese (EU)", "pt-PT"}, {"Portuguese-BR", "pt-BR"},
      {"Romanian", "ro"}, {"Russian", "ru"}, {"Serbian", "sr"}, {"Simplified Chinese", "zh-Hans-CN"},
      {"Sinhalese", "si-LK"}, {"Slovak", "sk-SK"}, {"Slovenian", "sl"}, {"Spanish (EU)", "es"},
      {"Spanish (LA)(US)", "es-US"}, {"Swedish", "sv"}, {"Thai", "th-TH"}, {"Turkish", "tr"}, {"Ukrainian", "uk"},
      {"Urdu", "ur"}, {"Uzbekistan", "uz-UZ"}, {"Vietnamese", "vi"}, {"Tibetan", "bo-CN"}, {"Burmese", "my"},
      {"Belarusian", "be"}, {"Bengali", "bn"}, {"Filipino", "fil"}, {"Javanese (Latin)", "jv"}, {"Kazakh", "kk-KZ"},
      {"Lao", "lo-LA"}, {"Nepali", "ne"}};
  return table;
}

// The payload for the confirm test. The action goes in as long long, like the other whole numbers
// posted from here, so keep the cast if the parameter's type changes.
VLNotify::UserInfo MainStubWindowController::testConfirmDict(int action, bool plural) {
  return {{"action", static_cast<long long>(action)}, {"title", std::string("AAA.png")}, {"plural", plural}};
}

void MainStubWindowController::postTestNotification(const char* name, VLNotify::UserInfo info) {
  VLNotify::post(name, {}, std::move(info));
}

// Adds one button and moves the caller's cell counter on. The action string serves both as the
// object name and as the key for button(), so it must be unique: a second button with the same
// action would replace the first in the map.
QPushButton* MainStubWindowController::addButton(QGridLayout* grid, int& cell, const QString& action,
                                                const QString& title, std::function<void()> run) {
  auto* b = new QPushButton(title, this);
  b->setObjectName(action);
  // The wrapper drops the checked flag that clicked carries and keeps its own copy of run, which
  // therefore must not be empty.
  connect(b, &QPushButton::clicked, this, [run]() { run(); });
  // Three buttons to a row: cell 4 goes to row 1, column 1. The layout also makes the section's
  // box the button's parent.
  grid->addWidget(b, cell / 3, cell % 3);
  ++cell;
  buttons_[action] = b;
  return b;
}

// Gives null for an unknown action.
QPushButton* MainStubWindowController::button(const QString& action) const {
  auto it = buttons_.find(action);
  return it == buttons_.end() ? nullptr : it->second;
}

namespace {
// Each section has a grid of its own, so the caller has to set its cell counter back to 0 after
// calling this.
QGridLayout* section(QVBoxLayout* layout, const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  auto* grid = new QGridLayout(box);
  layout->addWidget(box);
  return grid;
}
}  // namespace

// Qt::Window makes this a window of its own even when it is given a parent. The lambdas set up
// here run only on a click, so they may use members that are created further down, such as
// ldevname_.
MainStubWindowController::MainStubWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("MainStubWindowController");
  setWindowTitle("Developer");
  currentDir_ = "/storage/emulated/0";
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  auto* layout = new QVBoxLayout(body);

  auto* top = new QHBoxLayout();
  popUp_ = new QComboBox(this);
  for (const auto& [title, code] : languageTable()) popUp_->addItem(title);
  const std::string stored = AppSettings::preference("myLanguage");
  // Without a stored language the pop-up shows English (US).
  QString selectTitle = "English (US)";
  for (const auto& [title, code] : languageTable())
    if (code.toStdString() == stored) selectTitle = title;
  // This relies on the titles having been added above: on a pop-up that is not editable,
  // setCurrentText() changes nothing when no item matches.
  popUp_->setCurrentText(selectTitle);
  // activated is sent only for a choice made by the user, so restoring the stored language above
  // does not write it back.
  connect(popUp_, &QComboBox::activated, this, &MainStubWindowController::changeLanguageDidChanged);
  stepper_ = new QSpinBox(this);
  stepper_->setRange(0, 10000);
  // The spin box also starts at 0, so the label agrees with it before the first change.
  dataCount_ = new QLabel("0", this);
  connect(stepper_, &QSpinBox::valueChanged, this, &MainStubWindowController::stepperDidChanged);
  top->addWidget(new QLabel("Language", this));
  top->addWidget(popUp_, 1);
  top->addWidget(new QLabel("Items", this));
  top->addWidget(stepper_);
  top->addWidget(dataCount_);
  layout->addLayout(top);

  // Windows.
  QGridLayout* grid = section(layout, "Windows", body);
  int cell = 0;
  addButton(grid, cell, "VLFirstLoginWindowControllerButtonClick", "First-run window", [this] {
    // The pointer turns null by itself when the window has been deleted elsewhere, and deleting
    // null does nothing, so the first click and repeated clicks need no test.
    delete firstLogin_.data();
    firstLogin_ = new VLFirstLoginWindowController();
    firstLogin_->show();
    firstLogin_->raise();
  });
  addButton(grid, cell, "VLProtocolWindowControllerButtonClick", "Licence window", [this] {
    delete protocol_.data();
    protocol_ = new VLProtocolWindowController();
    protocol_->show();
  });
  addButton(grid, cell, "privacyWindowControllerButtonClick", "Privacy window", [this] {
    // Ends a running modal session first, so that the old privacy window is not deleted while it
    // is the modal one.
    platform::ModalSession::shared().stopModal();
    delete privacy_.data();
    auto* privacy = new VLPrivacyWindowController();
    // Stored before runModal(), so the window can already be found through the member while the
    // session runs.
    privacy_ = privacy;
    platform::ModalSession::shared().runModal(privacy);
  });
  addButton(grid, cell, "VLUsbGuideWindowControllerButtonClick", "Guide window", [] {
    if (appServices().showGuideWindow) appServices().showGuideWindow();
  });
  addButton(grid, cell, "VLUsbAuthorizationWindowControllerButtonClick", "USB authorization window", [this] {
    // Tested before the delete: without a maker the click leaves the present window alone.
    if (!appServices().makeUsbAuthorizationWindow) return;
    delete usbAuthorization_.data();
    usbAuthorization_ = appServices().makeUsbAuthorizationWindow();
    if (!usbAuthorization_) return;
    usbAuthorization_->show();
    usbAuthorization_->raise();
    usbAuthorization_->activateWindow();
  });
  addButton(grid, cell, "corvaneUpdatingButtonClick", "Check for update", [] {
    if (AppDelegate* app = AppDelegate::instance()) app->updateButtonClick();
  });
  addButton(grid, cell, "uni_devicename", "Device name", [this] {
    // Without the hook the label is cleared instead of keeping an old value.
    ldevname_->setText(appServices().currentDeviceSerial
                           ? QString::fromStdString(appServices().currentDeviceSerial())
                           : QString());
  });

  // Connection pages and the states of the connecting page.
  grid = section(layout, "Connection pages", body);
  cell = 0;
  addButton(grid, cell, "VLUsbConnectViewControllerButtonClick", "USB connect page", [this] { showUsbConnectPage(); });
  addButton(grid, cell, "VLConnectingViewControllerButtonClick", "Connecting page", [this] {
    // Brings the main window up with the connect page first, so something is on screen even if the
    // connecting page cannot be made.
    showUsbConnectPage();
    if (!connecting_ && appServices().makeConnectingPage) connecting_ = appServices().makeConnectingPage();
    if (connecting_) ownMainWindow()->showViewController(connecting_);
  });
  addButton(grid, cell, "ShowErrorButtonClick", "Connection failed page", [this] {
    showUsbConnectPage();
    if (!errorPage_ && appServices().makeConnectionErrorPage) errorPage_ = appServices().makeConnectionErrorPage();
    if (errorPage_) ownMainWindow()->showViewController(errorPage_);
  });
  struct State {
    const char* action;
    const char* title;
    int code;
  };
  // The code in each row is handed on unchanged through showConnectingState().
  for (const State& st : {State{"AlertInstallButtonClick", "Install alert", -1013},
                          State{"AlertInstallingButtonClick", "Installing", 1001},
                          State{"AlertUpdateButtonClick", "Update alert", -1012},
                          State{"AlertUpdatingButtonClick", "Updating", 1002},
                          State{"AlertCancelButtonClick", "Install refused", -1014},
                          State{"AlertDoneButtonClick", "Install done", 1003},
                          State{"AlertFailureButtonClick", "Install failed", 1004},
                          State{"corvaneInstallSuccessButtonClick", "Install success", 5050},
                          State{"AlertSpaceFailureButtonClick", "No space", -1024}}) {
    // The lambda needs its own copy, because the list that st refers to ends with this loop.
    const int code = st.code;
    addButton(grid, cell, st.action, st.title, [this, code] { showConnectingState(code); });
  }

  // The main page and guides.
  grid = section(layout, "Main page and guides", body);
  cell = 0;
  addButton(grid, cell, "showPictureButtonClick", "Pictures", [this] { showHomeView(); });
  addButton(grid, cell, "showVideoButtonClick", "Videos", [this] { showMainPageRow(1); });
  addButton(grid, cell, "showFileManagerButtonClicked", "Files", [this] { showMainPageRow(2); });
  addButton(grid, cell, "noPictureButtonClick", "No pictures", [this] {
    showHomeView();
    // mainPage_ is tested after showHomeView(), which creates the page if there is none; it stays
    // null when no page can be made.
    if (mainPage_ && appServices().mediaTaskFinished) appServices().mediaTaskFinished(mainPage_, 0, 1);
  });
  addButton(grid, cell, "noVideoButtonClick", "No videos", [this] {
    showMainPageRow(1);
    QPointer<MainStubWindowController> self(this);
    // The report follows half a second after the switch to row 1. The page is tested again when
    // the timer fires, because it may have been deleted in the meantime.
    QTimer::singleShot(500, this, [self] {
      if (self && self->mainPage_ && appServices().mediaTaskFinished)
        appServices().mediaTaskFinished(self->mainPage_, 1, 1);
    });
  });
  // The action names count from 4 while the index counts from 0. Index 2, for example, gives
  // "guide6ButtonClick", the title "ADB guide, step 3" and createGuideWindow(2).
  int guide = 4;
  for (int index = 0; index < 4; ++index, ++guide) {
    addButton(grid, cell, QString("guide%1ButtonClick").arg(guide), QString("ADB guide, step %1").arg(index + 1),
              [this, index] { createGuideWindow(index); });
  }

  // Alerts.
  grid = section(layout, "Alerts", body);
  cell = 0;
  struct AlertButton {
    const char* action;
    const char* title;
    const char* key;
  };
  // These seven alerts differ only in their text. They all use option 17 without the check box, so
  // they show a single OK button.
  for (const AlertButton& a :
       {AlertButton{"nameAlreadyExistButtonClicked", "Name exists", "IDS_FILEMANAGER_NAME_EXISTENCE_CHANGEANOTHER_MAC"},
        AlertButton{"copyPathNoExistButtonClicked", "Copy failed", "IDS_FILEMANAGER_COPYFAIL_MAC"},
        AlertButton{"filePathNoExistButtonClicked", "Path missing", "IDS_FILEMANAGER_PATH_NOT_EXISTENCE_MAC"},
        AlertButton{"pastePathNoExistButtonClicked", "Paste failed", "IDS_FILEMANAGER_PASTEFAIL_MAC"},
        AlertButton{"NoOperationButtonClicked", "No permission", "IDS_FILEMANAGER_NOJURISDICTION_MAC"},
        AlertButton{"unknowErrorButtonClicked", "Unknown error", "IDS_FILEMANAGER_FAILERROR_MAC"},
        AlertButton{"itemsButtonClicked", "Too many items", "IDS_COMMON_IMPORT_MAX_TIPS_MAC"}}) {
    const char* key = a.key;
    // The key is translated at the click, not when the button is made, so a language chosen in
    // between can take effect.
    addButton(grid, cell, a.action, a.title, [this, key] { showAlertWindowWithButton(17, VLLocalizedText(key), false); });
  }
  addButton(grid, cell, "replaceAlertButtonClicked", "Replace alert",
            [this] { showAlertWindowWithButton(12, "AAA.png", true); });
  addButton(grid, cell, "noNetWorkButtonClick", "No network", [this] {
    // Replaces, and so destroys, the previous alert. Unlike showAlertWindowWithButton() it neither
    // starts a modal session nor sets this window as the delegate.
    buttonAlert_ = std::make_unique<VLButtonAlertWindowController>();
    buttonAlert_->message = VLLocalizedText("IDS_CONNECTION_NOT_CONNECT_NETWORK_TRY_AGAIN_MAC");
    buttonAlert_->rightButtonTitle = VLLocalizedText("IDS_COMMON_OK");
    buttonAlert_->centreOnScreen();
  });
  addButton(grid, cell, "calculationButtonClicked", "Calculation", [this] { calculationButtonClicked(); });

  // Test notifications, each over the main page.
  grid = section(layout, "Test notifications", body);
  cell = 0;
  struct NoteButton {
    const char* action;
    const char* title;
    const char* name;
  };
  for (const NoteButton& n : {NoteButton{"importButtonClick", "Import panel", "AUTOMATIC_TEST_IMPORT_OPENPANEL_NOTIFICATION"},
                              NoteButton{"exportButtonClick", "Export panel", "AUTOMATIC_TEST_EXPORT_OPENPANEL_NOTIFICATION"},
                              NoteButton{"openButtonClick", "Open", "AUTOMATIC_TEST_OPEN_NOTIFICATION"},
                              NoteButton{"deleteConfirmButtonClick", "Delete confirm",
                                         "AUTOMATIC_TEST_DELETE_CONFIRM_NOTIFICATION"}}) {
    const char* name = n.name;
    addButton(grid, cell, n.action, n.title, [this, name] {
      // Comes before the post, so that the main page has been created and shown when the
      // notification goes out.
      showHomeView();
      postTestNotification(name);
    });
  }
  // The import buttons' tags give the media path type (tag / 100): 1 for pictures, 5 for
  // videos.
  struct ImportButton {
    const char* action;
    const char* title;
    bool multi;
    int tag;
  };
  for (const ImportButton& b : {ImportButton{"importSingleButtonClick", "Import a picture", false, 100},
                                ImportButton{"importMultiButtonClick", "Import pictures", true, 100},
                                ImportButton{"importSingleVideoButtonClick", "Import a video", false, 500},
                                ImportButton{"importMultiVideoButtonClick", "Import videos", true, 500}}) {
    const bool multi = b.multi;
    const int tag = b.tag;
    QPushButton* button = addButton(grid, cell, b.action, b.title, [this, multi, tag] { importAction(multi, tag); });
    // The property only makes the tag readable from outside. The click uses the copy held by the
    // lambda, so changing the property does not change what is imported.
    button->setProperty("tag", tag);
  }
  struct MediaButton {
    const char* action;
    const char* title;
    const char* name;
    bool multi;
  };
  for (const MediaButton& m :
       {MediaButton{"exportSingleButtonClick", "Export one", "AUTOMATIC_TEST_EXPORT_ACTION_NOTIFICATION", false},
        MediaButton{"exportMultiButtonClick", "Export many", "AUTOMATIC_TEST_EXPORT_ACTION_NOTIFICATION", true},
        MediaButton{"deleteSingleButtonClick", "Delete one", "AUTOMATIC_TEST_DELETE_ACTION_NOTIFICATION", false},
        MediaButton{"deleteMultiButtonClick", "Delete many", "AUTOMATIC_TEST_DELETE_ACTION_NOTIFICATION", true}}) {
    const char* name = m.name;
    const bool multi = m.multi;
    addButton(grid, cell, m.action, m.title, [this, name, multi] {
      showHomeView();
      // The media value is built at the click, so "many" follows the number in the spin box at
      // that moment.
      postTestNotification(name, {{"medias", multi ? testMediaDatas() : testMediaData()}});
    });
  }
  struct ConfirmButton {
    const char* action;
    const char* title;
    int code;
    bool plural;
  };
  // Each row gives the action code and the plural flag for testConfirmDict(). "Export same (n)",
  // for example, posts action 4 with plural true.
  for (const ConfirmButton& c : {ConfirmButton{"importSingleSameButtonClick", "Import same (1)", 2, false},
                                 ConfirmButton{"importMultiSameButtonClick", "Import same (n)", 2, true},
                                 ConfirmButton{"exportSingleSameButtonClick", "Export same (1)", 4, false},
                                 ConfirmButton{"exportMultiSameButtonClick", "Export same (n)", 4, true},
                                 ConfirmButton{"deleteErrorButtonClick", "Delete error", 6, false},
                                 ConfirmButton{"importErrorButtonClick", "Import error", 3, true},
                                 ConfirmButton{"exportErrorButtonClick", "Export error", 5, false},
                                 ConfirmButton{"unableImportSingleButtonClick", "Unable import (1)", 1, false},
                                 ConfirmButton{"unableImportMultiButtonClick", "Unable import (n)", 1, true}}) {
    const int code = c.code;
    const bool plural = c.plural;
    addButton(grid, cell, c.action, c.title, [this, code, plural] {
      showHomeView();
      postTestNotification("AUTOMATIC_TEST_HANDLER_CONFIRM_NOTIFICATION", testConfirmDict(code, plural));
    });
  }
  struct ErrorButton {
    const char* action;
    const char* title;
  };
  // The codes come from the order of the rows: phone storage 1, computer storage 2, missing folder
  // 3, SD card 4. A row put in between would shift the codes after it, so add new ones at the end.
  long long errorCode = 1;
  for (const ErrorButton& e : {ErrorButton{"phoneStorageErrorButtonClick", "Phone storage error"},
                               ErrorButton{"computerStorageErrorButtonClick", "Computer storage error"},
                               ErrorButton{"folderNoExistButtonClick", "Folder missing"},
                               ErrorButton{"sdCardErrorButtonClick", "SD card error"}}) {
    // Copied for each button, since errorCode is a local that keeps counting and is gone once the
    // constructor returns.
    const long long c = errorCode++;
    addButton(grid, cell, e.action, e.title, [this, c] {
      showHomeView();
      postTestNotification("AUTOMATIC_TEST_HANDLER_ERROR_NOTIFICATION", {{"code", c}});
    });
  }
  ldevname_ = new QLabel(this);
  ldevname_->setObjectName("ldevname");
  layout->addWidget(ldevname_);
  resize(720, 820);

  // The window's own pages are made with it (a page that is replaced in the window goes, and
  // is made again when next needed).
  AppServices& services = appServices();
  if (services.makeConnectingPage) connecting_ = services.makeConnectingPage();
  if (services.makeMainPage) mainPage_ = services.makeMainPage();
  if (services.makeConnectionErrorPage) errorPage_ = services.makeConnectionErrorPage();
}

MainStubWindowController::~MainStubWindowController() {
  // Pages not shown in the window belong to no one else.
  for (QPointer<VLViewController>* page : {&connecting_, &mainPage_, &errorPage_})
    if (*page && !page->data()->parent()) delete page->data();
  // The first-run, licence and privacy windows are created without a parent, so this object has to
  // delete them.
  delete firstLogin_.data();
  delete protocol_.data();
  delete privacy_.data();
  delete vdbGuide_.data();
  delete usbAuthorization_.data();
}

// Never gives null. The window stays owned by this object, so callers must not delete it.
VLMainWindowController* MainStubWindowController::ownMainWindow() {
  if (!mainWindow_) mainWindow_ = std::make_unique<VLMainWindowController>();
  return mainWindow_.get();
}

// Also the first step of the connecting and error page buttons, which then put their own page in
// place of this one.
void MainStubWindowController::showUsbConnectPage() {
  VLMainWindowController* window = ownMainWindow();
  window->showUsbConnectView();
  window->show();
  window->raise();
  window->activateWindow();
}

// Rows are 0 for pictures, 1 for videos and 2 for files. The window comes to the front even if no
// main page can be made; in that case its content stays as it was.
void MainStubWindowController::showMainPageRow(int row) {
  VLMainWindowController* window = ownMainWindow();
  window->show();
  window->raise();
  window->activateWindow();
  if (!mainPage_ && appServices().makeMainPage) mainPage_ = appServices().makeMainPage();
  if (!mainPage_) return;
  window->showViewController(mainPage_);
  // The row is selected after the page has been put in the window, and without the hook the page
  // keeps the row it has.
  if (appServices().selectMainPageRow) appServices().selectMainPageRow(mainPage_, row);
}

void MainStubWindowController::showHomeView() { showMainPageRow(0); }

// Sends a status code to the connecting page, creating the page if needed. This method does not
// put the page in a window; the "Connecting page" button does that.
void MainStubWindowController::showConnectingState(int code) {
  if (!connecting_ && appServices().makeConnectingPage) connecting_ = appServices().makeConnectingPage();
  if (connecting_ && appServices().showConnectingStatus) appServices().showConnectingStatus(connecting_, code);
}

// adbIndex runs from 0 to 3 for the buttons above. The maker is tested before the old guide is
// deleted, and it may give null, in which case no guide is left open.
void MainStubWindowController::createGuideWindow(int adbIndex) {
  if (!appServices().makeAdbGuideWindow) return;
  delete vdbGuide_.data();
  vdbGuide_ = appServices().makeAdbGuideWindow(adbIndex);
  if (!vdbGuide_) return;
  vdbGuide_->show();
  vdbGuide_->raise();
  vdbGuide_->activateWindow();
}

void MainStubWindowController::importAction(bool multi, int tag) {
  // Whole-number division: tag 100 gives type 1 and tag 500 gives type 5.
  const long long pathType = tag / 100;
  showHomeView();
  // Types 5 and 6 belong to the videos row, so the page moves on from pictures before the import
  // is posted. The buttons above only produce 1 and 5.
  if (pathType == 5 || pathType == 6) showMainPageRow(1);
  // A single import has exactly one entry. A multiple import has as many as the spin box says: 3
  // gives three "XXX" entries, and 0 gives an empty list that is still posted.
  std::vector<std::string> list(multi ? static_cast<size_t>(stepper_->value()) : 1, "XXX");
  postTestNotification("AUTOMATIC_TEST_IMPORT_ACTION_NOTIFICATION", {{"list", list}, {"mediaPathType", pathType}});
}

// Asks for one item. Without the hook the value is empty, and the notification is posted all the
// same.
VLNotify::Value MainStubWindowController::testMediaData() const {
  return appServices().makeTestMedias ? appServices().makeTestMedias(1, true) : VLNotify::Value();
}

// The count comes straight from the spin box and can be 0. The flag is false here and true for the
// single item.
VLNotify::Value MainStubWindowController::testMediaDatas() const {
  return appServices().makeTestMedias ? appServices().makeTestMedias(stepper_->value(), false) : VLNotify::Value();
}

void MainStubWindowController::changeLanguageDidChanged() {
  const QString title = popUp_->currentText();
  for (const auto& [t, code] : languageTable()) {
    // Finds the code for the chosen title. A title that is not in the table changes neither the
    // language nor the preference.
    if (t != title) continue;
    BundleEx::setNewLanguage(code.toStdString());
    // setNewLanguage() gets the code at once, while the stored value is what the constructor reads
    // to preselect the language next time.
    AppSettings::setPreference("myLanguage", code.toStdString());
    return;
  }
}

void MainStubWindowController::stepperDidChanged() { dataCount_->setText(QString::number(stepper_->value())); }

// Fills in a new alert from the option's titles and runs it as modal. The earlier alert is
// destroyed when the new one takes its place, so no pointer to it may be kept.
void MainStubWindowController::showAlertWindowWithButton(int option, const QString& message, bool checkBox) {
  const VLStubAlertTitles t = VLStubAlertTitlesForOption(option, checkBox);
  buttonAlert_ = std::make_unique<VLButtonAlertWindowController>();
  buttonAlert_->message = message;
  buttonAlert_->leftButtonTitle = t.leftButtonTitle;
  buttonAlert_->rightButtonTitle = t.rightButtonTitle;
  buttonAlert_->otherButtonTitle = t.otherButtonTitle;
  buttonAlert_->isShowCheckBox = t.isShowCheckBox;
  buttonAlert_->option = option;
  // Sends the alert's button calls back to this object, which also owns the alert; without it
  // rightButtonClicked() would not end the modal session.
  buttonAlert_->delegate = this;
  buttonAlert_->centreOnScreen();
  platform::ModalSession::shared().runModal(buttonAlert_.get());
}

void MainStubWindowController::calculationButtonClicked() {
  if (appServices().runCalculationProgressAlert) appServices().runCalculationProgressAlert();
}

// Treats every option alike and ignores both arguments. The alert is closed but not destroyed,
// since this call comes from the alert itself; buttonAlert_ keeps it until the next alert replaces
// it or this window goes.
void MainStubWindowController::rightButtonClicked(int, bool) {
  if (buttonAlert_) buttonAlert_->close();
  platform::ModalSession::shared().stopModal();
}
