#pragma once
// The fixture of the page tests: the pages' modal loops, alerts, folder choice and delete
// question answered by the test's script, and a backup folder of the test's own.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "backup/records/VLBackFileManager.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/backup_ui_support.h"

namespace bkui {

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bkui::resetDefaults();
    saved_ = VLBackupUiHooks::shared();
    auto& h = VLBackupUiHooks::shared();
    h.runModal = [this](QDialog* d) {
      d->show();
      modal(d);
      const int r = d->result();
      d->hide();
      return r;
    };
    h.alert = [this](QWidget*, const QString& text, const std::vector<QString>& buttons) {
      alerts.push_back(text);
      alertButtons.push_back(buttons);
      return alertAnswer;
    };
    h.chooseFolder = [this](QWidget*, const QString&) { return chosenFolder; };
    h.confirmDelete = [this](QWidget*) {
      alerts.push_back("confirmDelete");
      return alertAnswer == 0;
    };
    namespace fs = std::filesystem;
    folder = fs::path((bkui::homeRoot() + "/backups").toStdString()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder);
    VLSetBackupFolder(folder.string());
  }
  void TearDown() override {
    VLBackupUiHooks::shared() = saved_;
    bkui::resetDefaults();
  }
  // The modal dialog's script: what the user does in each dialog shown.
  std::function<void(QDialog*)> modal = [](QDialog* d) { d->reject(); };
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::vector<QString> alerts;
  std::vector<std::vector<QString>> alertButtons;
  int alertAnswer = 0;
  QString chosenFolder;
  std::filesystem::path folder;
  // The hooks as the application has them (real modal loops and alerts).
  VLBackupUiHooks saved_;
};

// The page has its tiles: the phone's lists were read.
inline bool loaded(VLBackupPage& page) {
  page.show();  // the phone's lists are read as the page first shows
  return bkui::spinUntil([&] { return !page.presenter().loading(); });
}

// Types a new password into the password dialog and confirms.
inline std::function<void(QDialog*)> setPassword(QString pwd, QString confirm, QString* error = nullptr) {
  return [=](QDialog* d) {
    auto* dlg = dynamic_cast<VLBackupSetPwdViewController*>(d);
    ASSERT_NE(dlg, nullptr);
    dlg->passwordField()->setText(pwd);
    dlg->confirmField()->setText(confirm);
    dlg->confirmButton()->click();
    if (error) *error = dlg->promptLabel()->isVisibleTo(dlg) ? dlg->promptLabel()->text() : QString();
    if (dlg->result() != QDialog::Accepted) dlg->reject();
  };
}

}  // namespace bkui
