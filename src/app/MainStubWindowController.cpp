#include "app/MainStubWindowController.h"

#include "app/AppServices.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Utils/BundleEx.h"
#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/VLFirstLoginWindowController.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "app/VLPrivacy.h"
#include "app/platform_qt/modal_session.h"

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
    default:
      break;
  }
  return t;
}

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

VLNotify::UserInfo MainStubWindowController::testConfirmDict(int action, bool plural) {
  return {{"action", static_cast<long long>(action)}, {"title", std::string("AAA.png")}, {"plural", plural}};
}

void MainStubWindowController::postTestNotification(const char* name, VLNotify::UserInfo info) {
  VLNotify::post(name, {}, std::move(info));
}

void MainStubWindowController::addButton(QGridLayout* grid, int& cell, const QString& title,
                                         std::function<void()> action) {
  auto* b = new QPushButton(title, this);
  connect(b, &QPushButton::clicked, this, [action]() { action(); });
  grid->addWidget(b, cell / 3, cell % 3);
  ++cell;
}

MainStubWindowController::MainStubWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("MainStubWindowController");
  setWindowTitle("Developer");
  currentDir_ = "/storage/emulated/0";
  auto* layout = new QVBoxLayout(this);

  auto* top = new QHBoxLayout();
  popUp_ = new QComboBox(this);
  for (const auto& [title, code] : languageTable()) popUp_->addItem(title);
  const std::string stored = AppSettings::preference("myLanguage");
  // Without a stored language the pop-up shows English (US).
  QString selectTitle = "English (US)";
  for (const auto& [title, code] : languageTable())
    if (code.toStdString() == stored) selectTitle = title;
  popUp_->setCurrentText(selectTitle);
  connect(popUp_, &QComboBox::activated, this, &MainStubWindowController::changeLanguageDidChanged);
  stepper_ = new QSpinBox(this);
  stepper_->setRange(0, 10000);
  dataCount_ = new QLabel("0", this);
  connect(stepper_, &QSpinBox::valueChanged, this, &MainStubWindowController::stepperDidChanged);
  top->addWidget(new QLabel("Language", this));
  top->addWidget(popUp_, 1);
  top->addWidget(new QLabel("Items", this));
  top->addWidget(stepper_);
  top->addWidget(dataCount_);
  layout->addLayout(top);

  auto* grid = new QGridLayout();
  int cell = 0;
  addButton(grid, cell, "First-run window", [this] {
    firstLogin_ = new VLFirstLoginWindowController();
    firstLogin_->show();
    firstLogin_->raise();
  });
  addButton(grid, cell, "Licence window", [this] {
    protocol_ = new VLProtocolWindowController();
    protocol_->show();
  });
  addButton(grid, cell, "Privacy window", [this] {
    platform::ModalSession::shared().stopModal();
    auto* privacy = new VLPrivacyWindowController();
    privacy_ = privacy;
    platform::ModalSession::shared().runModal(privacy);
  });
  addButton(grid, cell, "USB connect page", [this] {
    if (!mainWindow_) mainWindow_ = std::make_unique<VLMainWindowController>();
    mainWindow_->showUsbConnectView();
    mainWindow_->show();
  });
  addButton(grid, cell, "Guide window", [] {
    if (appServices().showGuideWindow) appServices().showGuideWindow();
  });
  addButton(grid, cell, "Check for update", [] {
    if (AppDelegate* app = AppDelegate::instance()) app->updateButtonClick();
  });
  struct AlertButton {
    const char* title;
    int option;
    const char* key;
  };
  for (const AlertButton& a : {AlertButton{"Name exists", 17, "IDS_FILEMANAGER_NAME_EXISTENCE_CHANGEANOTHER_MAC"},
                               AlertButton{"Copy failed", 17, "IDS_FILEMANAGER_COPYFAIL_MAC"},
                               AlertButton{"Path missing", 17, "IDS_FILEMANAGER_PATH_NOT_EXISTENCE_MAC"},
                               AlertButton{"Paste failed", 17, "IDS_FILEMANAGER_PASTEFAIL_MAC"},
                               AlertButton{"No permission", 17, "IDS_FILEMANAGER_NOJURISDICTION_MAC"},
                               AlertButton{"Unknown error", 17, "IDS_FILEMANAGER_FAILERROR_MAC"},
                               AlertButton{"Too many items", 17, "IDS_COMMON_IMPORT_MAX_TIPS_MAC"}}) {
    const int option = a.option;
    const char* key = a.key;
    addButton(grid, cell, a.title, [this, option, key] { showAlertWindowWithButton(option, VLLocalizedText(key), false); });
  }
  addButton(grid, cell, "Replace alert", [this] { showAlertWindowWithButton(12, "AAA.png", true); });
  addButton(grid, cell, "Calculation", [this] { calculationButtonClicked(); });
  struct NoteButton {
    const char* title;
    const char* name;
  };
  for (const NoteButton& n : {NoteButton{"Import panel", "AUTOMATIC_TEST_IMPORT_OPENPANEL_NOTIFICATION"},
                              NoteButton{"Export panel", "AUTOMATIC_TEST_EXPORT_OPENPANEL_NOTIFICATION"},
                              NoteButton{"Open", "AUTOMATIC_TEST_OPEN_NOTIFICATION"},
                              NoteButton{"Delete confirm", "AUTOMATIC_TEST_DELETE_CONFIRM_NOTIFICATION"}}) {
    const char* name = n.name;
    addButton(grid, cell, n.title, [this, name] { postTestNotification(name); });
  }
  struct ConfirmButton {
    const char* title;
    int action;
    bool plural;
  };
  for (const ConfirmButton& c : {ConfirmButton{"Import same (1)", 2, false}, ConfirmButton{"Import same (n)", 2, true},
                                 ConfirmButton{"Export same (1)", 4, false}, ConfirmButton{"Export same (n)", 4, true},
                                 ConfirmButton{"Delete error", 6, false}, ConfirmButton{"Import error", 3, true},
                                 ConfirmButton{"Export error", 5, false}, ConfirmButton{"Unable import (1)", 1, false},
                                 ConfirmButton{"Unable import (n)", 1, true}}) {
    const int action = c.action;
    const bool plural = c.plural;
    addButton(grid, cell, c.title, [this, action, plural] {
      postTestNotification("AUTOMATIC_TEST_HANDLER_CONFIRM_NOTIFICATION", testConfirmDict(action, plural));
    });
  }
  int code = 1;
  for (const char* title : {"Phone storage error", "Computer storage error", "Folder missing", "SD card error"}) {
    const long long c = code++;
    addButton(grid, cell, title, [this, c] {
      postTestNotification("AUTOMATIC_TEST_HANDLER_ERROR_NOTIFICATION", {{"code", c}});
    });
  }
  layout->addLayout(grid);
  ldevname_ = new QLabel(this);
  layout->addWidget(ldevname_);
}

MainStubWindowController::~MainStubWindowController() {
  delete firstLogin_.data();
  delete protocol_.data();
  delete privacy_.data();
}

void MainStubWindowController::changeLanguageDidChanged() {
  const QString title = popUp_->currentText();
  for (const auto& [t, code] : languageTable()) {
    if (t != title) continue;
    BundleEx::setNewLanguage(code.toStdString());
    AppSettings::setPreference("myLanguage", code.toStdString());
    return;
  }
}

void MainStubWindowController::stepperDidChanged() { dataCount_->setText(QString::number(stepper_->value())); }

void MainStubWindowController::showAlertWindowWithButton(int option, const QString& message, bool checkBox) {
  const VLStubAlertTitles t = VLStubAlertTitlesForOption(option, checkBox);
  buttonAlert_ = std::make_unique<VLButtonAlertWindowController>();
  buttonAlert_->message = message;
  buttonAlert_->leftButtonTitle = t.leftButtonTitle;
  buttonAlert_->rightButtonTitle = t.rightButtonTitle;
  buttonAlert_->otherButtonTitle = t.otherButtonTitle;
  buttonAlert_->isShowCheckBox = t.isShowCheckBox;
  buttonAlert_->option = option;
  buttonAlert_->delegate = this;
  buttonAlert_->centreOnScreen();
  platform::ModalSession::shared().runModal(buttonAlert_.get());
}

void MainStubWindowController::calculationButtonClicked() {
  if (appServices().runCalculationProgressAlert) appServices().runCalculationProgressAlert();
}

void MainStubWindowController::rightButtonClicked(int, bool) {
  if (buttonAlert_) buttonAlert_->close();
  platform::ModalSession::shared().stopModal();
}
