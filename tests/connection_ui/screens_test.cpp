// The pieces of the connection screens on their own: the verify-code field and the proof
// routines, the device panel's texts, the system-property answer, the navigation rows, the
// authorization sheet, and the guide window with its scenes.
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <cmath>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "app/VLLocalized.h"
#include "app/VLTextFields.h"
#include "connection_ui/VLAuthCodeConnectWindowController.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLMainViewController.h"
#include "connection_ui/VLConnectionUi.h"
#include "connection_ui/VLNoButtonAlertWindowController.h"
#include "connection_ui/VLUsbAuthorizationWindowController.h"
#include "connection_ui/guide/VLGuideAnimationView.h"
#include "connection_ui/guide/VLVDBGuideWindowController.h"
#include "protocol/security/SecPrimitives.h"
#include "protocol/security/VerifyCode.h"
#include "app/support/fake_measurer.h"
#include "support/ui_test_support.h"

using namespace std::chrono_literals;

namespace {

// Each test starts with a new fake backend installed as the shared one. Tests set its record,
// phone and results, and read back what the screens sent to it. Pending work is cancelled in
// TearDown, before the next test's SetUp puts another backend in place.
class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<uitest::FakeBackend>();
    VLConnectionBackend::setShared(backend);
  }
  void TearDown() override { uitest::cancelPending(); }
  std::shared_ptr<uitest::FakeBackend> backend;
};

// One text put into the code field: what must remain of it, and the Connect button's state before
// and after. The state before matters because some inputs leave the button as it was.
struct InputCase {
  const char* typed;
  const char* kept;
  bool enabledBefore;
  bool enabledAfter;
};

TEST_F(ScreensTest, TheCodeFieldKeepsDigitsOnlyAndEnablesConnectAtEight) {
  auto* w = VLAuthCodeConnectWindowController::shareInstance();
  // Worked through, "12ab34" loses its last character until only digits are left: 12ab3, 12ab,
  // 12a, 12. "1234a" needs one cut, and the button stays enabled although only four digits remain.
  const InputCase cases[] = {
      {"1234567", "1234567", false, false},
      {"12345678", "12345678", false, true},
      {"123456789", "12345678", false, true},   // pasted nine digits
      {"1234a", "1234", true, true},            // a letter after digits: state unchanged
      {"12ab34", "12", false, false},           // removed from the end until all digits
  };
  for (const auto& c : cases) {
    // The window is a shared instance, so the button still has the state of the previous case. It
    // is set again before the text changes, as the text handler may leave it alone.
    w->startConnectBtnDisable();
    w->startConnectBtn()->setEnabled(c.enabledBefore);
    w->inputTextField()->setText(c.typed);
    EXPECT_EQ(w->inputTextField()->text().toStdString(), c.kept) << c.typed;
    EXPECT_EQ(w->startConnectBtn()->isEnabled(), c.enabledAfter) << c.typed;
  }
}

TEST_F(ScreensTest, ReturnRunsTheProofWithEightDigitsEvenWithTheButtonDisabled) {
  auto* w = VLAuthCodeConnectWindowController::shareInstance();
  int started = 0;
  // The callback stands for the start of the connection. Counting its calls tells a proof that
  // went out from a Return key that was ignored.
  w->setBlockStartConnecting([&] { ++started; });
  w->inputTextField()->setText("1234567");
  w->textFieldPressKeyBoardEnter();
  EXPECT_EQ(started, 0);
  w->inputTextField()->setText("12345678");
  // Return does not go through the button: with eight digits in the field it starts the proof even
  // after the button has been disabled by hand.
  w->startConnectBtn()->setEnabled(false);
  w->textFieldPressKeyBoardEnter();
  EXPECT_EQ(started, 1);
  // The stored proof is the one the phone checks, and the field is emptied.
  EXPECT_TRUE(verifycode::checkProof("12345678", backend->salt, backend->proof, "4321"));
  // A code that differs only in its last digit must fail against the same salt and proof, so the
  // check above cannot pass for just any code.
  EXPECT_FALSE(verifycode::checkProof("12345679", backend->salt, backend->proof, "4321"));
  EXPECT_TRUE(w->inputTextField()->text().isEmpty());
  // The shared window outlives this test, and the callback refers to the local counter, so it has
  // to be removed before the counter goes out of scope.
  w->setBlockStartConnecting({});
}

// Without the secure random source no proof goes out: the step fails with its own error,
// not the wrong-code line, and the code stays in the field for another try.
TEST_F(ScreensTest, AFailingRandomSourceSendsNoProofAndSaysSo) {
  auto* w = VLAuthCodeConnectWindowController::shareInstance();
  int started = 0;
  w->setBlockStartConnecting([&] { ++started; });
  // The replaced source reports failure and writes nothing. It is put back right after the one
  // call under test, before any check, so the second try below draws from the normal source again.
  secprim::setRandomSourceForTesting([](uint8_t*, int) { return false; });
  w->inputTextField()->setText("12345678");
  w->startConnect();
  secprim::setRandomSourceForTesting({});
  EXPECT_EQ(started, 0);
  // The backend is new for this test, so an empty salt and proof mean that nothing was sent, not
  // even a part of the pair.
  EXPECT_TRUE(backend->salt.empty());
  EXPECT_TRUE(backend->proof.empty());
  EXPECT_FALSE(w->errorTip()->isHidden());
  EXPECT_EQ(w->errorTip()->text(), VLText("IDS_CONNECTION_VERIFY_CODE_NO_RANDOM"));
  EXPECT_EQ(w->inputTextField()->text().toStdString(), "12345678");
  // With the source back the same code goes out.
  w->startConnect();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(w->errorTip()->isHidden());
  EXPECT_TRUE(verifycode::checkProof("12345678", backend->salt, backend->proof, backend->verifyCodeConstant()));
  w->setBlockStartConnecting({});
}

TEST_F(ScreensTest, ProofRoutinesReadHexPairsAndPadTheRandomNumber) {
  EXPECT_EQ(VLEncryptionTools::ten("ff"), 255);
  EXPECT_EQ(VLEncryptionTools::ten("FF"), 255);
  // The results with spaces agree with a space being read like a lower-case hex letter, 32 - 87 =
  // -55. Two spaces give -55 * 16 - 55 = -935, whose low byte is 0x59; " 5" gives -880 + 5 = -875,
  // low byte 0x95.
  EXPECT_EQ(VLEncryptionTools::ten("  "), 0x59);
  EXPECT_EQ(VLEncryptionTools::ten(" 5"), 0x95);
  // Only whole pairs are read: "0a" gives one byte and the single "1" left at the end is dropped.
  EXPECT_EQ(VLEncryptionTools::bytesStr("0a1"), std::vector<uint8_t>{0x0a});
  // n = 5: seven spaces and "5", bytes 59 59 59 95, HMAC-SHA256 with an empty key.
  const uint8_t bytes[] = {0x59, 0x59, 0x59, 0x95};
  unsigned char digest[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "", 0, bytes, sizeof bytes, digest, &len);
  // 64 hex digits and the closing zero. Each snprintf writes two digits and a zero, and the next
  // round overwrites that zero.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // Only the first 32 hex characters are compared, which is the first 16 bytes of the 32-byte
  // digest. The instance's own number is not known here, so the line below can check only the
  // length.
  EXPECT_EQ(VLEncryptionTools::security16NumberFrom(5), std::string(hex, 32));
  EXPECT_EQ(VLEncryptionTools::encryPtion().security16Number().size(), 32u);
}

// The model line is appended as it was read, with its line end. If it is empty or only a line end,
// the login name stands alone, without a trailing space.
TEST_F(ScreensTest, ComputerNameIsLoginThenModelLine) {
  EXPECT_EQ(VLAuthCodeConnectWindowController::pcNameFrom("ada", "ThinkPad X1\n"), "ada ThinkPad X1\n");
  EXPECT_EQ(VLAuthCodeConnectWindowController::pcNameFrom("ada", ""), "ada");
  EXPECT_EQ(VLAuthCodeConnectWindowController::pcNameFrom("ada", "\n"), "ada");
}

TEST_F(ScreensTest, ARefusedCodeShowsTheErrorLineAndEmptiesTheField) {
  auto* w = VLAuthCodeConnectWindowController::shareInstance();
  // The failure flag lives in the shared window, so it is cleared first; otherwise a value left by
  // an earlier test could satisfy the check below.
  w->setVerifyCodeCheckFailure(false);
  w->inputTextField()->setText("12345678");
  w->showUSBConnectView(true);
  EXPECT_FALSE(w->errorTip()->isHidden());
  EXPECT_TRUE(w->inputTextField()->text().isEmpty());
  EXPECT_TRUE(w->verifyCodeCheckFailure());
  w->errorTip()->hide();
  // With false the call is no refusal: the error line hidden just before must stay hidden.
  w->showUSBConnectView(false);
  EXPECT_TRUE(w->errorTip()->isHidden());
  w->setVerifyCodeCheckFailure(false);
}

// The wrong-code line wraps under the field and the window has room for all of it.
TEST_F(ScreensTest, TheWrongCodeLineWrapsAndFitsTheWindow) {
  auto* w = VLAuthCodeConnectWindowController::shareInstance();
  w->show();
  w->showUSBConnectView(true);
  QLabel* tip = w->errorTip();
  // Laid out once the line stands inside the window at its wrapped height.
  EXPECT_TRUE(uitest::spinUntil([&] {
    return tip->isVisible() && tip->height() >= tip->heightForWidth(tip->width()) && w->rect().contains(tip->geometry());
  }));
  ASSERT_TRUE(tip->isVisible());
  EXPECT_TRUE(tip->wordWrap());
  // Shows that the case is a real one: the text on a single line would be wider than the label, so
  // without wrapping part of it would be lost.
  EXPECT_GT(tip->fontMetrics().horizontalAdvance(tip->text()), tip->width()) << "one line would be cut";
  EXPECT_GE(tip->height(), tip->heightForWidth(tip->width()));
  EXPECT_TRUE(w->rect().contains(tip->geometry()));
  // The extra lines need height, and they must not take it from the Connect button by lying over
  // it.
  EXPECT_FALSE(tip->geometry().intersects(w->startConnectBtn()->geometry()));
  // The window is shared, so the error line, the window's visibility and the failure flag are all
  // put back for the tests that follow.
  tip->hide();
  w->hide();
  w->setVerifyCodeCheckFailure(false);
}

TEST_F(ScreensTest, StorageTextShowsUsedThenTotal) {
  double used = 0, max = 0;
  // Used is the first value less the second: 119.21 - 82.00 = 37.21. The text rounds to one
  // decimal, giving 37.2G/119.2G, while the numbers handed back keep both decimals.
  EXPECT_EQ(VLMainViewController::storageText("119.21", "82.00", &used, &max).toStdString(), "37.2G/119.2G");
  EXPECT_NEAR(used, 37.21, 1e-9);
  EXPECT_NEAR(max, 119.21, 1e-9);
  // Empty strings count as zero, and a caller that wants only the text may pass null for both
  // numbers.
  EXPECT_EQ(VLMainViewController::storageText("", "", nullptr, nullptr).toStdString(), "0.0G/0.0G");
}

TEST_F(ScreensTest, SystemVersionLineFollowsTheOsVersionAndBuild) {
  // A version without an underscore is shown as it is, whatever the build says. With an
  // underscore, an empty build gives VOSK and the version's own number.
  EXPECT_EQ(VLMainViewController::systemVersionLine("7.1", "x", false).toStdString(), "System version: 7.1");
  EXPECT_EQ(VLMainViewController::systemVersionLine("NebraOS_7.1", "", false).toStdString(),
            "System version: VOSK 7.1");
  // With a build the number comes from the build, not the version: "N_1" with "build_7.1" gives
  // 7.1, not 1. The flag then chooses between NebraOS and NebraUI.
  EXPECT_EQ(VLMainViewController::systemVersionLine("N_1", "build_7.1", true).toStdString(),
            "System version: NebraOS 7.1");
  EXPECT_EQ(VLMainViewController::systemVersionLine("N_1", "build_7.1", false).toStdString(),
            "System version: NebraUI 7.1");
}

// The answer is a list read by position: manufacturer, brand, model, marketing name. A shorter
// list is accepted, and each value that is absent leaves its field with what it held before.
TEST_F(ScreensTest, AShortSystemPropertyAnswerIsReadSafely) {
  auto record = VLDevice::create();
  auto session = VLDevice::create();
  record->setModelName("old model");
  record->setMarketing_name("old name");
  // Two values for four keys: the missing ones leave their fields alone.
  VLMainViewController::applySystemProperties({"TAVIK", "TAVIK-BRAND"}, record, session);
  EXPECT_EQ(record->manufacturer(), "TAVIK");
  EXPECT_EQ(session->product_brand(), "TAVIK-BRAND");
  EXPECT_EQ(record->modelName(), "old model");
  EXPECT_EQ(record->marketing_name(), "old name");
  // An empty answer changes nothing, and the session record may be null.
  VLMainViewController::applySystemProperties({}, record, nullptr);
  EXPECT_EQ(record->manufacturer(), "TAVIK");
  // An empty marketing name falls back to the model.
  VLMainViewController::applySystemProperties({"TAVIK", "B", "TVK-X1", ""}, record, session);
  EXPECT_EQ(record->marketing_name(), "TVK-X1");
  EXPECT_EQ(session->marketing_name(), "TVK-X1");
  VLMainViewController::applySystemProperties({"TAVIK", "B", "TVK-X1"}, record, session);
  EXPECT_EQ(record->marketing_name(), "TVK-X1");
}

TEST_F(ScreensTest, OnlyTheMakersPhoneGetsTheBackupRowAndAnSdCardShowsItsBar) {
  struct Case {
    const char* manufacturer;
    size_t rows;
  };
  // The manufacturer is compared with regard to case: "TAVIK" gives four rows, while "tavik" gives
  // three, like any other maker.
  for (const Case c : {Case{"TAVIK", 4}, Case{"tavik", 3}, Case{"Other", 3}}) {
    backend->record->setManufacturer(c.manufacturer);
    // The page takes its rows and the card size from the record while it is being built, so the
    // record must be filled in before the page is made. 0.01 is enough to show the bar; 0.00 hides
    // it.
    backend->record->setEx_max_emmc("0.01");
    VLMainViewController page;
    EXPECT_EQ(page.navigationList().size(), c.rows) << c.manufacturer;
    EXPECT_TRUE(page.sdCardInfoView()->isVisibleTo(&page));
  }
  backend->record->setEx_max_emmc("0.00");
  VLMainViewController page;
  EXPECT_FALSE(page.sdCardInfoView()->isVisibleTo(&page));
  // Row 0 is selected 0.2 s after loading, not at once; a cleared selection comes back.
  EXPECT_TRUE(page.tableView()->selectedItems().isEmpty());
  ASSERT_TRUE(uitest::spinUntil([&] { return !page.tableView()->selectedItems().isEmpty(); }));
  // The record still holds "Other" from the last round of the loop, so this page has three rows
  // and index 2 is the last of them, the file manager.
  page.selectTableViewRowIndex(2);
  EXPECT_TRUE(page.fileManageViewController()->isShowing());
  EXPECT_FALSE(page.pictureViewController()->isShowing());
  // Clearing the selection must not leave the page without a current row: the row is selected
  // again before the call returns, and the type stays at 2.
  page.tableView()->clearSelection();
  EXPECT_EQ(page.typeSelected(), 2);
  EXPECT_EQ(page.tableView()->selectedItems().size(), 1);
}

// Counts the requests to close, so that a sheet that asks twice can be told from one that asks
// once.
class RecordingDelegate : public VLUsbAuthorizationWindowControllerDelegate {
 public:
  void closeUsbAuthorizationWindow() override { ++closes; }
  int closes = 0;
};

TEST_F(ScreensTest, TheAuthorizationSheetClosesOnceWhenThePhoneIsNoLongerUnauthorised) {
  RecordingDelegate delegate;
  auto phone = uitest::makePhone("TVK0001", DEVICE_STATUS_UNAUTHORIZED);
  backend->current = phone;
  VLUsbAuthorizationWindowController sheet(false, &delegate);
  EXPECT_GE(sheet.width(), 480);
  EXPECT_NE(sheet.keyTextField()->text().indexOf(VLUsbAuthorizationWindowController::kExampleFingerprint), -1);
  // The heartbeat is called by hand instead of waiting for its timer. While the phone is still
  // unauthorised it must neither close the sheet nor enable the confirm button.
  sheet.authHeartBeat();
  EXPECT_EQ(delegate.closes, 0);
  EXPECT_FALSE(sheet.confirmAlready()->isEnabled());
  phone->setDeviceStatus(DEVICE_STATUS_OFFLINE);  // any status but 3 closes it
  sheet.authHeartBeat();
  EXPECT_EQ(delegate.closes, 1);
  // The timer is gone once the sheet has asked to be closed, so no later beat can ask a second
  // time.
  EXPECT_EQ(sheet.authTimer(), nullptr);
  sheet.notExistButtonClick();
  EXPECT_EQ(backend->popAuthCalls.load(), 1);
  // The first argument chooses the kind of sheet. The sheet made with false shows the example
  // fingerprint; this one, made with true, must not contain it.
  VLUsbAuthorizationWindowController vdb(true, nullptr);
  EXPECT_EQ(vdb.keyTextField()->text().indexOf(VLUsbAuthorizationWindowController::kExampleFingerprint), -1);
  // The second argument decides where the fingerprint goes: true keeps it on the line of the
  // label, false starts a new line before it.
  EXPECT_EQ(VLUsbAuthorizationWindowController::keyLineText("key:%1", true).toStdString(),
            std::string("key:") + VLUsbAuthorizationWindowController::kExampleFingerprint);
  EXPECT_EQ(VLUsbAuthorizationWindowController::keyLineText("key:%1", false).toStdString(),
            std::string("key:\n") + VLUsbAuthorizationWindowController::kExampleFingerprint);
}

TEST_F(ScreensTest, TheAuthorizationTextsAreLeftAlignedUnlessTheLanguageReadsRightToLeft) {
  struct Case {
    const char* language;
    Qt::Alignment horizontal;
  };
  for (const Case& c : {Case{"", Qt::AlignLeft}, Case{"de", Qt::AlignLeft}, Case{"ar", Qt::AlignHCenter}}) {
    // The sheet sets its alignment while it is built, so the language has to be chosen first. The
    // mask leaves out the vertical part of the alignment.
    VLSetInterfaceLanguage(c.language);
    VLUsbAuthorizationWindowController sheet(false, nullptr);
    EXPECT_EQ(sheet.authorizationTextField()->alignment() & Qt::AlignHorizontal_Mask, c.horizontal) << c.language;
    EXPECT_EQ(sheet.agreeTextField()->alignment() & Qt::AlignHorizontal_Mask, c.horizontal) << c.language;
  }
  VLSetInterfaceLanguage("");
}

// Keeps every reported status in order, so a test can tell no report, one report and a repeated
// report apart.
class InstallRecorder : public VLNoButtonAlertWindowControllerDelegate {
 public:
  void installFinishWithResultStatus(uint64_t status) override { reported.push_back(status); }
  std::vector<uint64_t> reported;
};

// Finds a sheet's button by its localized title, so the tests press what the user would read. Null
// means that no button has that title, and callers must check it before clicking.
QAbstractButton* buttonTitled(QMessageBox* box, const QString& title) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == title) return b;
  return nullptr;
}

TEST_F(ScreensTest, AnInstallRefusedOnThePhoneAsksAgainAndOkInstallsOnceMore) {
  // The fake backend answers the first install with 4, the refusal, and the second with 0. Only
  // the 0 may reach the delegate, so the expected list of reports has one entry.
  backend->installResults = {4, 0};
  InstallRecorder recorder;
  VLNoButtonAlertWindowController window;
  window.delegate = &recorder;
  window.message = VLText("IDS_CONNECTION_INSTALLING");
  // Loading the window starts the install, so the delegate and the message must be set before this
  // call.
  window.ensureLoaded();
  ASSERT_TRUE(uitest::spinUntil([&] { return window.currentAlert() != nullptr; }));
  QMessageBox* sheet = window.currentAlert();
  EXPECT_EQ(sheet->informativeText(), VLText("IDS_APP_INSTALL_MESSAGEBOX_CONTENT"));
  EXPECT_TRUE(recorder.reported.empty()) << "a refusal is not reported";
  // Asking again while the sheet is open must keep the same sheet. A second one would leave two
  // sets of buttons, each able to start an install.
  window.showAlertNeedConfirm();
  EXPECT_EQ(window.currentAlert(), sheet) << "one sheet at a time";
  QAbstractButton* ok = buttonTitled(sheet, VLText("IDS_COMMON_OK"));
  ASSERT_NE(ok, nullptr);
  ok->click();
  ASSERT_TRUE(uitest::spinUntil([&] { return !recorder.reported.empty(); }));
  EXPECT_EQ(recorder.reported, std::vector<uint64_t>{0});
  // Two installs reached the backend, the refused one and the one started by OK, so the question
  // led to exactly one more try.
  EXPECT_EQ(backend->installs.size(), 2u);
  EXPECT_EQ(window.messageTextField()->text(), VLText("IDS_APP_INSTALL_FINISH"));
  EXPECT_EQ(window.currentAlert(), nullptr);
}

TEST_F(ScreensTest, CancellingTheRefusedInstallSheetEndsTheApplicationWithoutAReport) {
  int terminations = 0;
  // The handler takes the place of ending the application, which would otherwise take the test
  // process with it. It refers to a local counter, so it is removed at the end of the test.
  VLSetTerminateHandlerForTesting([&] { ++terminations; });
  backend->installResults = {4};
  InstallRecorder recorder;
  VLNoButtonAlertWindowController window;
  window.delegate = &recorder;
  window.ensureLoaded();
  ASSERT_TRUE(uitest::spinUntil([&] { return window.currentAlert() != nullptr; }));
  QAbstractButton* cancel = buttonTitled(window.currentAlert(), VLText("IDS_COMMON_CANCEL_MAC"));
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(recorder.reported.empty());
  EXPECT_EQ(backend->installs.size(), 1u);
  VLSetTerminateHandlerForTesting({});
}

TEST_F(ScreensTest, TheErrorAndDisconnectedPagesDrawTheirButtonsWithTheSharedImages) {
  NSConnectionErrorViewController error;
  VLStateButton* retry = error.retryConnectButton();
  EXPECT_EQ(retry->text(), VLText("IDS_RECONNECT"));
  EXPECT_TRUE(retry->active());
  EXPECT_EQ(retry->titleColor(), QColor(Qt::white));
  EXPECT_FALSE(retry->imgDisabled.isNull());
  EXPECT_EQ(retry->alternateImage(), retry->imgSelected);

  // Every character 7 points wide: the title's width is known here without the button's help.
  const apptest::ScopedMeasurer measurer(std::make_shared<apptest::FakeMeasurer>(7));
  VLDisConnectedViewController disconnected;
  auto* button = qobject_cast<VLImageButton*>(disconnected.reConnectionButton());
  ASSERT_NE(button, nullptr);
  // As wide as the title plus 20 points on each side, its face made for that width.
  EXPECT_EQ(button->text(), VLText("IDS_CONNECT_MOBILE_MAC"));
  // With 7 points a character, a title of ten characters would give 10 * 7 + 2 * 20 = 110. The
  // face image must have the same width, or it would be stretched or cut.
  EXPECT_EQ(button->width(), static_cast<int>(button->text().size()) * 7 + 2 * 20);
  EXPECT_EQ(button->image().width(), button->width());
  EXPECT_EQ(button->image().height(), 36);
}

TEST_F(ScreensTest, GuideWindowMovesBetweenStepsAndGuides) {
  VLVDBGuideWindowController guide;
  guide.show();
  EXPECT_FALSE(guide.isADBGuide());
  EXPECT_EQ(guide.vdbIndex(), 0);
  EXPECT_TRUE(guide.frontButton()->isHidden());
  EXPECT_TRUE(guide.backButton()->isHidden());
  guide.nextButtonClick();
  EXPECT_EQ(guide.vdbIndex(), 1);
  // Activating the layout places the buttons at once, without running the event loop. The place of
  // Next is kept here because Next is hidden by the time Done is compared with it.
  guide.layout()->activate();
  const QRect nextPlace = guide.nextButton()->geometry();
  EXPECT_EQ(guide.actionType(), VLVDBGuideWindowController::kActionForward);
  EXPECT_FALSE(guide.stepGuideViewController()->linkTextView()->isHidden());
  // The link of step 2 leads to the ADB guide, whose first step has the back button.
  guide.adbLinkDidClick();
  EXPECT_TRUE(guide.isADBGuide());
  EXPECT_EQ(guide.adbIndex(), 0);
  EXPECT_FALSE(guide.backButton()->isHidden());
  guide.selectedGuideStep(3);
  EXPECT_EQ(guide.adbIndex(), 3);
  EXPECT_TRUE(guide.nextButton()->isHidden());
  // Index 3 is the last step and has no scene: the view holds no animation and shows the still
  // picture instead.
  EXPECT_EQ(guide.stepGuideViewController()->animationViewController(), nullptr);
  EXPECT_FALSE(guide.stepGuideViewController()->guideImageView()->isHidden());
  guide.setAdbIndex(4);  // out of range: nothing changes
  EXPECT_EQ(guide.adbIndex(), 3);
  // Back returns to the VDB step left, and the ADB guide reopens where it was.
  guide.setAdbIndex(0);
  guide.backButtonClick();
  EXPECT_FALSE(guide.isADBGuide());
  EXPECT_EQ(guide.vdbIndex(), 1);
  guide.guideUserOpenUSBSwitch();
  EXPECT_EQ(guide.adbIndex(), 0);
  EXPECT_EQ(guide.guideSegment()->selectedIndex(), 0);
  EXPECT_TRUE(guide.doneButton()->isHidden());
  // The last step of either guide ends with Done, which closes the window.
  guide.selectedGuideStep(3);
  EXPECT_FALSE(guide.doneButton()->isHidden());
  guide.layout()->activate();
  // Only the right edges are compared, since the two captions may need buttons of different
  // widths.
  EXPECT_EQ(guide.doneButton()->geometry().right(), nextPlace.right()) << "Done takes the place of Next";
  guide.backButtonClick();
  guide.setVdbIndex(3);
  EXPECT_FALSE(guide.doneButton()->isHidden());
  EXPECT_TRUE(guide.nextButton()->isHidden());
  guide.doneButton()->click();
  EXPECT_FALSE(guide.isVisible());
}

// Escape closes the guide on any step of either guide, as the close box does, and the guide
// keeps its place for the next showing.
TEST_F(ScreensTest, EscapeClosesTheGuideOnEveryStep) {
  // One window serves all eight rounds, so every round also shows that a guide closed by Escape
  // can be shown again.
  VLVDBGuideWindowController guide;
  for (bool adb : {false, true}) {
    for (long long step = 0; step < 4; ++step) {
      SCOPED_TRACE(testing::Message() << (adb ? "ADB" : "VDB") << " step " << step + 1);
      guide.show();
      if (adb) {
        guide.adbLinkDidClick();
        guide.setAdbIndex(step);
      } else {
        // Brings the window to the VDB guide before the step is chosen, as the back button does
        // from the ADB guide.
        guide.backButtonClick();
        guide.setVdbIndex(step);
      }
      ASSERT_TRUE(guide.isVisible());
      // Sent where the keyboard focus may be: a control of the step page.
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      // A key event that the button does not accept goes on to its parent widgets, which is how
      // Escape can reach the window from a control inside the page.
      QApplication::sendEvent(guide.stepGuideViewController()->refreshButton(), &escape);
      EXPECT_FALSE(guide.isVisible());
      EXPECT_EQ(guide.isADBGuide(), adb);
      EXPECT_EQ(adb ? guide.adbIndex() : guide.vdbIndex(), step);
    }
  }
}

// The last step's install picture stands on the same grey panel as the scenes of the other
// steps.
TEST_F(ScreensTest, TheInstallPictureStandsOnTheScenesPanel) {
  VLVDBGuideWindowController guide;
  guide.show();
  // Draws the stage into an image and reads a pixel just inside its corner, which stands for the
  // panel's colour. The layout is activated first, so that the stage has its size for the current
  // step.
  auto panelCorner = [&] {
    guide.layout()->activate();
    auto* stage = guide.stepGuideViewController()->findChild<QWidget*>("animationView");
    return stage->grab().toImage().pixelColor(2, 2);
  };
  const QColor scene = panelCorner();
  EXPECT_EQ(scene, VLArt::guidePanelColour());
  guide.setVdbIndex(3);
  EXPECT_EQ(panelCorner(), scene);
}

// Counts the finish calls of a scene, so a missing call and a doubled one both show up in the
// tests.
class FinishCounter : public VLGuideAnimationViewProtocol {
 public:
  void guideAnimationDidFinish() override { ++finished; }
  int finished = 0;
};

TEST_F(ScreensTest, EverySceneRunsItsTimelineAndStoppingCancelsWhatIsPending) {
  for (const char* name : {"VLGuideAnimationFileTransport", "VLGuideAnimationViewVDBOpen",
                           "VLGuideAnimationViewOpenVDBAlert", "VLGuideAnimationViewDeviceInfo",
                           "VLGuideAnimationViewDeveloperOpen", "VLGuideAnimationViewDeveloperAlert"}) {
    // The caller owns the scene that create() returns. An unknown name gives null, so a misspelt
    // scene name stops the test here.
    std::unique_ptr<VLGuideAnimationView> scene(VLGuideAnimationView::create(name));
    ASSERT_NE(scene, nullptr) << name;
    FinishCounter counter;
    scene->delegate = &counter;
    scene->resize(260, 420);
    scene->startAnimation();
    EXPECT_TRUE(scene->isRunning());
    // The touch point must be there before the scene is stopped, otherwise its removal below would
    // prove nothing.
    ASSERT_TRUE(uitest::spinUntil([&] { return scene->pulseView() != nullptr; })) << name;
    // Stopping tells the delegate once, removes the touch point and cancels every step.
    scene->stopAnimation();
    EXPECT_EQ(counter.finished, 1) << name;
    EXPECT_EQ(scene->pulseView(), nullptr);
    EXPECT_FALSE(scene->isRunning());
    EXPECT_EQ(scene->pageIndex(), 0);
    // Waits long enough for a step left pending to show itself, either as a new touch point or as
    // a second finish call.
    uitest::spinFor(1200ms);
    EXPECT_EQ(counter.finished, 1) << name;
    EXPECT_EQ(scene->pulseView(), nullptr) << name;
  }
  EXPECT_EQ(VLGuideAnimationView::create("NoSuchScene"), nullptr);
}

TEST_F(ScreensTest, TheVdbSearchSceneFindsTheVdbEntryAndTapsIt) {
  std::unique_ptr<VLGuideAnimationView> scene(VLGuideAnimationView::create("VLGuideAnimationViewVDBOpen"));
  ASSERT_NE(scene, nullptr);
  FinishCounter counter;
  scene->delegate = &counter;
  scene->resize(260, 420);
  const QString settings = VLText("IDS_SETTING_LABEL_PHONE_MAC");
  const QString vdb = VLText("IDS_VDB_ALLOWED_TITLE_PHONE_MAC");
  const QString about = VLText("IDS_ABOUT_SETTING_PHONE_MAC");
  const QString developer = VLText("IDS_DEVELOPMENT_SETTINGS_PHONE_MAC");
  // An empty title would let the row comparisons below match a missing row, so the text has to
  // exist before the scene is played.
  ASSERT_FALSE(vdb.isEmpty());

  scene->startAnimation();
  EXPECT_EQ(scene->rowTextAt(scene->tapTarget()), settings);
  // advanceTo moves the scene along its timeline without waiting in real time, so the state can be
  // checked just before and exactly at a step.
  scene->advanceTo(2.5);
  EXPECT_EQ(scene->pageTitle(), settings);
  EXPECT_EQ(scene->searchPicture(), kGuideSearchPicture);
  EXPECT_EQ(scene->visibleRows(), (std::vector<QString>{about, developer}));
  scene->advanceTo(4.4);
  EXPECT_EQ(scene->searchPicture(), kGuideSearchPicture) << "the field is tapped at 4.5, not before";
  EXPECT_TRUE(scene->titleShown());

  // The tapped field: the title fades, the list gives way to the keyboard, the point goes.
  scene->advanceTo(4.5);
  EXPECT_EQ(scene->searchPicture(), kGuideSearchPictureAfterClick);
  EXPECT_FALSE(scene->titleShown());
  EXPECT_TRUE(scene->visibleRows().empty());
  EXPECT_EQ(scene->pulseView(), nullptr);
  // The typed text is complete at 6.9, but the results come only at 7.0, so the picture must still
  // be the one with the keyboard.
  scene->advanceTo(6.9);
  EXPECT_EQ(scene->searchText(), "VDB");
  EXPECT_EQ(scene->searchPicture(), kGuideSearchPictureAfterClick);

  // The results list the VDB entry, and the tap at 8.0 lands on it.
  scene->advanceTo(7.0);
  EXPECT_EQ(scene->searchPicture(), kGuideSearchPictureResults);
  EXPECT_EQ(scene->visibleRows(), std::vector<QString>{vdb});
  scene->advanceTo(8.0);
  // The target alone is not enough: a touch point must be on screen at 8.0 and lie on the VDB row,
  // not on the About row of the list before the search.
  ASSERT_NE(scene->pulseView(), nullptr);
  EXPECT_EQ(scene->rowTextAt(scene->tapTarget()), vdb);
  EXPECT_NE(scene->rowTextAt(scene->tapTarget()), about);

  scene->advanceTo(10.0);
  EXPECT_EQ(scene->pageIndex(), 2);
  EXPECT_EQ(scene->pageTitle(), vdb);
  EXPECT_TRUE(scene->titleShown());
  EXPECT_EQ(counter.finished, 0);

  // The run ends at 12.0 back on the first page, with an empty search and the plain picture.
  scene->advanceTo(12.0);
  EXPECT_EQ(counter.finished, 1);
  EXPECT_FALSE(scene->isRunning());
  EXPECT_EQ(scene->pageIndex(), 0);
  // The run ends on page 0, so the search page is opened by hand to see that its text, picture and
  // rows were reset. Otherwise a replay would start with the old results.
  scene->showPage(1, VLGuideTransition::None);
  EXPECT_EQ(scene->searchText(), "");
  EXPECT_EQ(scene->searchPicture(), kGuideSearchPicture);
  EXPECT_EQ(scene->visibleRows(), (std::vector<QString>{about, developer}));
}

TEST_F(ScreensTest, TheReplayButtonIsDisabledWhileASceneRuns) {
  VLGuideModel model{"Step 1", "text", "", "VLGuideAnimationViewOpenVDBAlert"};
  VLStepGuideViewController step(model, nullptr);
  step.startAnimationButtonClick();
  EXPECT_FALSE(step.refreshButton()->isEnabled());
  // Stopping the scene is what gives the button back: the step page hears of the end and enables
  // it again, so the user can replay.
  step.animationViewController()->stopAnimation();
  EXPECT_TRUE(step.refreshButton()->isEnabled());
  VLGuideModel last{"Step 4", "text", "", ""};
  VLStepGuideViewController install(last, nullptr);
  // A model with an empty scene name has nothing to play. The call must return without making a
  // scene.
  install.startAnimationButtonClick();
  EXPECT_EQ(install.animationViewController(), nullptr);
}

// The last step has no scene: its install picture carries the "Install" label on the phone's
// button, and its replay button stays, with nothing to play.
TEST_F(ScreensTest, TheLastStepShowsTheInstallLabelAndKeepsItsReplayButton) {
  VLGuideModel last{"Step 4", "text", "", ""};
  VLStepGuideViewController install(last, nullptr);
  // isVisible() is true only when the parents are shown as well, so the page has to be on screen
  // for the checks below.
  install.show();
  QLabel* label = install.installSubmit();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Install");
  EXPECT_EQ(label->text(), VLText("IDS_COMMON_INSTALL_MAC"));
  EXPECT_TRUE(label->isVisible());
  // The label must lie wholly inside the picture, or part of it would be cut off.
  EXPECT_TRUE(install.guideImageView()->rect().contains(label->geometry()));
  EXPECT_TRUE(install.refreshButton()->isVisible());
  install.refreshButton()->click();
  EXPECT_EQ(install.animationViewController(), nullptr);
  EXPECT_TRUE(install.refreshButton()->isEnabled());

  VLGuideModel first{"Step 1", "text", "", "VLGuideAnimationFileTransport"};
  VLStepGuideViewController scene(first, nullptr);
  // A step that has a scene gets no install label at all, so callers must expect null here.
  EXPECT_EQ(scene.installSubmit(), nullptr);
}

// Page changes: a fade, or a push (the new page moves in from the right) or a reveal (the old
// page moves away to the right), each over 0.5 s, as each scene's timeline names them.
TEST_F(ScreensTest, ScenesChangePagesWithTheirTransitions) {
  // One page change: the scene, the second at which it is due, the page it leads to and the
  // transition named for it.
  struct Case {
    const char* scene;
    double at;
    int page;
    VLGuideTransition transition;
  };
  const Case cases[] = {
      {"VLGuideAnimationFileTransport", 2.5, 1, VLGuideTransition::Fade},
      {"VLGuideAnimationViewVDBOpen", 2.0, 1, VLGuideTransition::Fade},
      {"VLGuideAnimationViewVDBOpen", 10.0, 2, VLGuideTransition::Push},
      {"VLGuideAnimationViewDeviceInfo", 2.0, 1, VLGuideTransition::Fade},
      {"VLGuideAnimationViewDeviceInfo", 6.5, 2, VLGuideTransition::Push},
      {"VLGuideAnimationViewDeveloperOpen", 2.0, 1, VLGuideTransition::Reveal},
      {"VLGuideAnimationViewDeveloperOpen", 7.0, 2, VLGuideTransition::Push},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " at " + std::to_string(c.at));
    std::unique_ptr<VLGuideAnimationView> scene(VLGuideAnimationView::create(c.scene));
    ASSERT_NE(scene, nullptr);
    scene->resize(260, 420);
    scene->show();
    scene->startAnimation();
    // A hundredth of a second earlier the page must not have changed, which fixes the time of the
    // step from both sides.
    scene->advanceTo(c.at - 0.01);
    EXPECT_NE(scene->pageIndex(), c.page);
    scene->advanceTo(c.at);
    EXPECT_EQ(scene->pageIndex(), c.page);
    EXPECT_EQ(scene->lastTransition(), c.transition);
    if (c.transition != VLGuideTransition::Fade) {
      // advanceTo starts the transition but does not move it on. Its progress is 0 here and
      // reaches 1 only while events are processed.
      EXPECT_EQ(scene->transitionProgress(), 0.0) << "the page moves in, it does not snap";
      ASSERT_TRUE(uitest::spinUntil([&] { return scene->transitionProgress() == 1.0; }));
    }
    scene->stopAnimation();
    // Stopping also forgets the last transition, so the next run does not begin with the push or
    // reveal of this one.
    EXPECT_EQ(scene->lastTransition(), VLGuideTransition::None);
  }

  // Where the pages lie on a 100-point screen as the transition goes on.
  struct Offsets {
    VLGuideTransition transition;
    double progress, oldPage, newPage;
  };
  // On 100 points a push at 0.25 puts the new page at 100 * (1 - 0.25) = 75 and leaves the old one
  // at 0. A reveal at 0.25 moves the old page to 25 while the new one lies still at 0.
  for (const auto& o : {Offsets{VLGuideTransition::Push, 0, 0, 100}, Offsets{VLGuideTransition::Push, 0.25, 0, 75},
                        Offsets{VLGuideTransition::Push, 1, 0, 0}, Offsets{VLGuideTransition::Reveal, 0, 0, 0},
                        Offsets{VLGuideTransition::Reveal, 0.25, 25, 0}, Offsets{VLGuideTransition::Reveal, 1, 100, 0}}) {
    SCOPED_TRACE(o.progress);
    const VLGuidePageOffsets at = VLGuidePageOffsetsAt(o.transition, o.progress, 100);
    EXPECT_DOUBLE_EQ(at.oldPage, o.oldPage);
    EXPECT_DOUBLE_EQ(at.newPage, o.newPage);
  }
}

// The phone's confirmation alert rises 40 points into view over 1.0 s, half visible at 0.9 s,
// over a shade that is in within 0.2 s; a switch turns on by fading in over 1.0 s.
TEST_F(ScreensTest, TheAlertRisesAndTheSwitchFadesIn) {
  // The expected look of the alert at one moment: the shade's strength, the points still to rise
  // and the alert's opacity.
  struct Look {
    double at, shade, rise, opacity;
  };
  // The rise eases in and out: at 0.2 s the part covered is 2 * 0.2 * 0.2 = 0.08, so 36.8 points
  // remain; at 0.5 s half is covered, and at 0.9 s 0.8 points remain. The opacity grows evenly to
  // 0.5 at 0.9 s, so at 0.2 s it is about 0.11, and it is full at 1.0 s.
  for (const auto& l : {Look{0, 0, 40, 0}, Look{0.2, 1, 40 * (1 - 0.08), 0.5 * 0.2 / 0.9}, Look{0.5, 1, 20, 0.5 * 0.5 / 0.9},
                        Look{0.9, 1, 40 * 0.02, 0.5}, Look{1.0, 1, 0, 1}, Look{3.0, 1, 0, 1}}) {
    SCOPED_TRACE(l.at);
    const VLGuideAlertLook look = VLGuideAlertLookAt(l.at);
    EXPECT_NEAR(look.shade, l.shade, 1e-9);
    EXPECT_NEAR(look.rise, l.rise, 1e-9);
    EXPECT_NEAR(look.opacity, l.opacity, 1e-9);
  }
  EXPECT_DOUBLE_EQ(VLGuideSwitchOpacityAt(0), 0);
  // At half the time an even fade would stand at exactly 0.5; easing out must already be past it.
  EXPECT_GT(VLGuideSwitchOpacityAt(0.5), 0.5);  // easing out
  EXPECT_DOUBLE_EQ(VLGuideSwitchOpacityAt(1.0), 1);

  for (const char* name : {"VLGuideAnimationViewOpenVDBAlert", "VLGuideAnimationViewDeveloperAlert"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<VLGuideAnimationView> scene(VLGuideAnimationView::create(name));
    ASSERT_NE(scene, nullptr);
    scene->resize(260, 420);
    scene->show();
    scene->startAnimation();
    // The two scenes share the checks but not the times: the switch turns on at 2.0 or 3.0 and the
    // alert comes at 4.0 or 4.5.
    const bool vdb = std::string(name) == "VLGuideAnimationViewOpenVDBAlert";
    scene->advanceTo(vdb ? 2.0 : 3.0);
    EXPECT_EQ(scene->switchElapsed(), 0.0) << "the switch fades in, it does not snap";
    // The fade is timed apart from the timeline: it stands at 0 after advanceTo and grows only
    // while events are processed, so the test has to wait for it.
    ASSERT_TRUE(uitest::spinUntil([&] { return scene->switchElapsed() >= 1.0; }));
    scene->advanceTo(vdb ? 4.0 : 4.5);
    ASSERT_TRUE(scene->alertShown());
    EXPECT_EQ(scene->alertElapsed(), 0.0) << "the alert rises, it does not snap";
    ASSERT_TRUE(uitest::spinUntil([&] { return scene->alertElapsed() >= 1.0; }));
    // Stopping takes the alert away and sets both clocks back to 0, so a replay fades and rises
    // from the start again.
    scene->stopAnimation();
    EXPECT_FALSE(scene->alertShown());
    EXPECT_EQ(scene->alertElapsed(), 0.0);
    EXPECT_EQ(scene->switchElapsed(), 0.0);
  }
}

}  // namespace

