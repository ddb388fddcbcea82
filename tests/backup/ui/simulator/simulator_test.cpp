// The backup and restore pages with the real engine against the simulated phone: a backup with
// a password from the backup page, then its restore from the restore page after a wrong
// password, followed on the transfer screens to their end.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include "backup/records/VLBackFileManager.h"
#include "backup/ui/VLBackupScreens.h"
#include "support/EngineFixture.h"
#include "support/backup_ui_support.h"

namespace fs = std::filesystem;

namespace {

class PagesOnTheSimulator : public enginetest::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    bkui::resetDefaults();
    saved_ = VLBackupUiHooks::shared();
    fs::create_directories(root());
    ASSERT_TRUE(VLSetBackupFolder(root().string()));
    const std::string serial = phone.serial();
    VLBackFileManager::sharedManager().setPhoneProvider(
        [serial] { return std::optional<VLBackupPhone>(VLBackupPhone{serial, "Tavik X1", "X1"}); });
    auto& h = VLBackupUiHooks::shared();
    h.phoneModules = [] {
      std::vector<VLPhoneModule> list;
      for (const char* m : {"contact", "sms", "calllog", "Memo", "soundrecorder", "com.example.notes", "com.tencent.mm"})
        list.push_back({m, QString(), 1000});
      return list;
    };
    h.runModal = [this](QDialog* d) {
      d->show();
      modal(d);
      d->hide();
      return d->result();
    };
    h.alert = [this](QWidget*, const QString& text, const std::vector<QString>&) {
      alerts.push_back(text);
      return 0;
    };
  }
  void TearDown() override {
    VLBackupUiHooks::shared() = saved_;
    VLBackFileManager::sharedManager().setPhoneProvider(nullptr);
    bkui::resetDefaults();
    EngineFixture::TearDown();
  }
  std::function<void(QDialog*)> modal;
  std::vector<QString> alerts;

 private:
  VLBackupUiHooks saved_;
};

TEST_F(PagesOnTheSimulator, BackUpWithAPasswordThenRestoreIt) {
  VLBackupAndRestoreController tab(VLRealBackupEngine());
  tab.show();
  auto* backup = tab.backupPage();
  modal = [](QDialog* d) {
    auto* p = dynamic_cast<VLBackupSetPwdViewController*>(d);
    ASSERT_NE(p, nullptr);
    p->passwordField()->setText("Secret123pw");
    p->confirmField()->setText("Secret123pw");
    p->confirmButton()->click();
  };
  backup->startButton()->click();
  ASSERT_NE(backup->transportView(), nullptr);
  ASSERT_TRUE(bkui::spinUntil([&] { return !backup->presenter().busy(); }, std::chrono::seconds(120)));
  auto* transfer = backup->presenter().transfer();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->header(), VLTransferPresenter::Done) << (alerts.empty() ? "" : alerts.back().toStdString());
  for (const auto& r : transfer->rows()) {
    SCOPED_TRACE(r.category);
    EXPECT_EQ(r.moduleState, 3u);
    EXPECT_EQ(r.failureCount, 0u);
  }
  EXPECT_EQ(backup->transportView()->percentLabel()->text(), "100%");
  const auto recordsMade = records();
  ASSERT_EQ(recordsMade.size(), 1u);
  EXPECT_EQ(recordsMade[0].filename().string().rfind("Tavik X1_", 0), 0u);
  backup->transportView()->bottomButton()->click();
  ASSERT_TRUE(bkui::spinUntil([&] { return backup->transportView() == nullptr; }));

  wipePhoneStores();
  tab.tabButton(1)->click();
  auto* restore = tab.restorePage();
  ASSERT_EQ(restore->recordList()->count(), 1);
  ASSERT_TRUE(restore->presenter().needsPassword());
  for (const char* typed : {"wrong-one", "Secret123pw"}) {
    modal = [typed](QDialog* d) {
      auto* p = dynamic_cast<VLInputPwdViewController*>(d);
      ASSERT_NE(p, nullptr);
      p->passwordField()->setText(typed);
      p->confirmButton()->click();
      if (p->result() != QDialog::Accepted) p->reject();
    };
    restore->restoreButton()->click();
  }
  ASSERT_NE(restore->transportView(), nullptr);
  ASSERT_TRUE(bkui::spinUntil([&] { return !restore->presenter().busy(); }, std::chrono::seconds(120)));
  EXPECT_EQ(restore->presenter().transfer()->header(), VLTransferPresenter::Done)
      << (alerts.empty() ? "" : alerts.back().toStdString());
  EXPECT_FALSE(phoneStores().empty());  // the wiped phone has its stores back
}

}  // namespace
