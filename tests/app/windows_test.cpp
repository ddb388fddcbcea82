// The preview host (toggle after 0.2 s, change, hide, closed by the user, keys forwarded),
// the first-run and About window with its licence window, and the privacy window.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "app/VLFirstLoginWindowController.h"
#include "app/VLLocalized.h"
#include "app/VLMainWindowController.h"
#include "app/VLPreviewHost.h"
#include "app/VLPrivacy.h"
#include "app/platform_qt/modal_session.h"
#include "support/qt_test_environment.h"

namespace {

// Drives the preview panel, the agreement, licence and privacy windows, the alerts and the
// language menu through their public methods and checks what they show and store. Steps that
// finish later are awaited with spinUntil, which lets pending events run. Tests of modal windows
// queue their click with a zero timer before the blocking call, so that it fires inside the
// window's own loop. Modal sessions and preferences are shared by the whole process, which is why
// tests check that the modal depth is back at 0 and set the preferences they depend on.
QString makeImage(QTemporaryDir& dir, const char* name, QColor colour) {
  QImage img(64, 48, QImage::Format_RGB32);
  img.fill(colour);
  const QString path = dir.filePath(name);
  img.save(path);
  return path;
}

TEST(PreviewHost, TogglesAfterADelayChangesAndEndsControlWhenClosed) {
  QTemporaryDir dir;
  const QString a = makeImage(dir, "a.png", Qt::red);
  const QString b = makeImage(dir, "b.png", Qt::blue);
  const QString text = dir.filePath("notes.txt");
  {
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
  }
  VLPreviewHost host;
  // Stands in for the page that drives the preview: it counts key presses and then hands each
  // event on to QObject.
  struct KeySink : QObject {
    int keys = 0;
    bool event(QEvent* e) override {
      if (e->type() == QEvent::KeyPress) ++keys;
      return QObject::event(e);
    }
  } page;
  host.setPreviewPanelDelegate(&page);
  // 1 means the panel has given up control, so the test starts from 0 to be able to see that
  // change later.
  host.setPreviewAction(0);

  QElapsedTimer sinceToggle;
  // Started before the toggle, so the measured time includes the whole delay and cannot come out
  // shorter than it.
  sinceToggle.start();
  host.togglePreviewPanelAtPath(a);
  EXPECT_FALSE(host.isShowingPreviewPanel());
  ASSERT_TRUE(apptest::spinUntil([&] { return host.isShowingPreviewPanel(); }));
  EXPECT_GE(sinceToggle.elapsed(), 200) << "shown before 0.2 s";
  ASSERT_NE(host.previewPanel(), nullptr);
  EXPECT_EQ(host.previewPanel()->shownKind().toStdString(), "image");

  // The panel stays open while its content changes from image to text; the view is picked again
  // for the new path.
  host.previewPanelChangeImage(text);
  EXPECT_EQ(host.previewPanel()->shownKind().toStdString(), "text");
  EXPECT_EQ(host.previewItem(), std::optional<QString>(text));

  // Keys pressed in the panel go to the page that drives the preview.
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  // sendEvent delivers before it returns, so the count can be checked without spinning.
  QApplication::sendEvent(host.previewPanel(), &right);
  EXPECT_EQ(page.keys, 1);

  // A toggle while shown hides it; the new path stays until the panel gives up control.
  host.togglePreviewPanelAtPath(b);
  EXPECT_FALSE(host.isShowingPreviewPanel());
  EXPECT_EQ(host.previewPath(), std::optional<QString>(b));
  // Hiding takes effect at once, but giving up control comes later through the event loop and
  // clears both path and item.
  ASSERT_TRUE(apptest::spinUntil([&] { return host.previewAction() == 1; }));
  EXPECT_FALSE(host.previewPath().has_value());
  EXPECT_FALSE(host.previewItem().has_value());

  // Shown again, then closed by the user: previewAction reads 1 until a page sets it back.
  host.setPreviewAction(0);
  host.togglePreviewPanelAtPath(b);
  ASSERT_TRUE(apptest::spinUntil([&] { return host.isShowingPreviewPanel(); }));
  host.previewPanel()->close();
  EXPECT_EQ(host.previewAction(), 1);
  EXPECT_FALSE(host.isShowingPreviewPanel());
}

TEST(PreviewHost, AFileWithoutABetterViewShowsItsIconAndNoPathShowsNothing) {
  QTemporaryDir dir;
  const QString bin = dir.filePath("movie.bin");
  {
    QFile f(bin);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(100, '\0'));
  }
  VLPreviewPanel panel;
  // The same panel is loaded twice, so the second call also shows that a missing path clears the
  // icon left by the first.
  panel.reloadData(bin);
  EXPECT_EQ(panel.shownKind().toStdString(), "icon");
  panel.reloadData(std::nullopt);
  EXPECT_EQ(panel.shownKind().toStdString(), "none");
}

TEST(FirstLogin, TheCheckboxEnablesStartWhichRecordsTheAgreementAndShowsTheMainWindow) {
  AppDelegate app;
  app.aboutButtonClick();
  VLFirstLoginWindowController* about = app.firstLoginWindowController();
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->isVisible());
  EXPECT_FALSE(about->stratButton()->isEnabled());
  EXPECT_TRUE(about->versionTextField()->text().contains(AppVersion::shortVersionString()));
  // About again replaces the window controller.
  app.aboutButtonClick();
  EXPECT_NE(app.firstLoginWindowController(), about);
  // The earlier pointer belongs to the replaced controller, so it must be fetched again before
  // use.
  about = app.firstLoginWindowController();

  // Each click flips the checkbox and Start follows it: on, off, then on again, so that Start can
  // be clicked below.
  about->agreeButton()->click();
  EXPECT_TRUE(about->stratButton()->isEnabled());
  EXPECT_EQ(about->stratButton()->titleColor(), QColor(Qt::white));
  about->agreeButton()->click();
  EXPECT_FALSE(about->stratButton()->isEnabled());
  about->agreeButton()->click();

  AppSettings::setPreference("protocol_not_agreement", "");
  EXPECT_TRUE(app.readIsFirstLoginFromPreferenceInfo());
  // Start stores "0", which makes the first-login check return false, and the delegate drops the
  // controller. The about pointer must not be used after this click.
  about->stratButton()->click();
  EXPECT_EQ(AppSettings::preference("protocol_not_agreement"), "0");
  EXPECT_FALSE(app.readIsFirstLoginFromPreferenceInfo());
  EXPECT_EQ(app.firstLoginWindowController(), nullptr);
}

// Three steps nest here. The outer timer fires in the loop of the other window; it queues the
// inner timer and then clicks the link, which blocks in the licence window's loop; the inner timer
// fires there, copies what it needs and closes the window. Queued after the click, the inner timer
// would not exist while the licence window waits to be closed.
TEST(FirstLogin, TheLicenceLinkEndsTheRunningLoopAndRunsTheLicenceWindowWithItsText) {
  AppDelegate app;
  VLFirstLoginWindowController about;
  QWidget other;
  bool licenceShown = false;
  QString licenceText;
  QSize licenceSize;
  QTimer::singleShot(0, [&] {
    // Inside the other window's loop: the link stops it and runs the licence window's own.
    QTimer::singleShot(0, [&] {
      // The licence window is created by the link handler, so the test reaches it through the
      // modal session; the cast gives null if another window is on top.
      auto* w = qobject_cast<VLProtocolWindowController*>(platform::ModalSession::shared().currentModalWindow());
      licenceShown = w != nullptr;
      if (w) {
        // Text and size are copied now because the checks run after both loops have ended, when
        // the window may be gone.
        licenceText = w->licenceText();
        licenceSize = w->size();
        w->closeWindowCliked();
      }
    });
    about.protocolTextView()->clickLinkWithValue(VLLocalizedText("IDS_ABOUT_ENDUSERLICENSEAGREEMENT"));
  });
  platform::ModalSession::shared().runModal(&other);
  EXPECT_TRUE(licenceShown);
  EXPECT_TRUE(licenceText.startsWith("\nTAVIK DESK END USER LICENSE AGREEMENT"));
  // Big enough to read; a paragraph is one line of the file, wrapped by the window only.
  EXPECT_GE(licenceSize.width(), 560);
  EXPECT_GE(licenceSize.height(), 440);
  EXPECT_TRUE(licenceText.contains("By clicking \"Start\" you agree"));
  // Both the stopped loop and the licence loop must have left the session, or later modal tests
  // would start nested.
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
  other.hide();
}

TEST(PrivacyWindow, ShowsTheResolvedDocumentAndItsButtonEndsTheLoop) {
  // Counts the calls, so that a second notice for one close would fail the test as well as a
  // missing one.
  struct Opener : VLCloseWindowDelegate {
    int told = 0;
    void closeWindowCliked() override { ++told; }
  } opener;
  VLPrivacyWindowController window;
  window.delegate = &opener;
  // Holds as long as the language in use resolves to the en_us document.
  EXPECT_TRUE(window.documentPath().endsWith("tavik_privacy_policy_en_us.icon_html"));
  EXPECT_TRUE(window.shownHtml().contains("Privacy Policy"));
  EXPECT_EQ(window.windowTitle(), VLLocalizedText("IDS_COMMON_TAVIK_PRIVACY_POLICY_MAC"));
  // Queued before runModal because that call does not return until the window's loop ends.
  QTimer::singleShot(0, [&] { window.closeWindowCliked(); });
  platform::ModalSession::shared().runModal(&window);
  EXPECT_EQ(opener.told, 1);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace

namespace {

// Every window renders; the pictures are left in the build folder for people to look at (beside
// the test program when the build folder is not named).
TEST(WindowPictures, EachWindowRendersToAPicture) {
  const QString out = QString::fromLocal8Bit(qgetenv("TAVIK_TEST_BINARY_DIR"));
  // qgetenv gives an empty value for an unset variable, which selects the program's own folder.
  const QString folder = (out.isEmpty() ? QCoreApplication::applicationDirPath() : out) + "/app_window_pictures";
  QDir().mkpath(folder);
  AppDelegate app;
  // Shows the window, lets events run for 30 ms so that layout and painting can happen, then grabs
  // and hides it. The checks are EXPECT, so one bad picture does not stop the rest, and the name
  // in the message tells which window failed.
  auto save = [&](QWidget* w, const char* name) {
    w->show();
    apptest::spinFor(std::chrono::milliseconds(30));
    const QPixmap picture = w->grab();
    EXPECT_FALSE(picture.isNull()) << name;
    EXPECT_TRUE(picture.save(folder + "/" + name + ".png")) << name;
    w->hide();
  };
  VLMainWindowController main;
  main.showUsbConnectView();
  save(&main, "main_window");
  VLFirstLoginWindowController about;
  // Ticks the agreement so that the picture shows Start enabled.
  about.agreeButton()->click();
  save(&about, "about");
  VLButtonAlertWindowController alert;
  // Message, three titles and checkbox are all set before the window is shown, so the picture
  // covers the fullest layout.
  alert.message = "A file named \"IMG_0042.jpg\" already exists in this folder. Replace it?";
  alert.leftButtonTitle = "Stop";
  alert.rightButtonTitle = "Replace";
  alert.otherButtonTitle = "Keep Both";
  alert.isShowCheckBox = true;
  alert.centreOnScreen();
  save(&alert, "button_alert");
  VLSliderAlertWindowController check;
  check.setMessage(VLLocalizedText("IDS_CONNECTION_CHECKUPDATES"));
  check.setOption(1);
  check.centreOnScreen();
  save(&check, "version_check");
  VLPrivacyWindowController privacy;
  save(&privacy, "privacy");
  VLProtocolWindowController licence;
  save(&licence, "licence");
}

}  // namespace

#include "app/MainStubWindowController.h"
#include "Utils/BundleEx.h"

namespace {

// The titles depend on the option number and on the flag: option 17 gives a lone OK button with
// false but Ignore with true. Option 99 stands for a number without titles and gives an empty
// right title.
TEST(DeveloperWindow, AlertTitlesByOptionAndTheOkAlertClosesOnItsButton) {
  EXPECT_EQ(VLStubAlertTitlesForOption(5, true).rightButtonTitle, VLLocalizedText("IDS_COMMON_DELETE"));
  EXPECT_FALSE(VLStubAlertTitlesForOption(5, true).isShowCheckBox);
  EXPECT_TRUE(VLStubAlertTitlesForOption(12, true).isShowCheckBox);
  EXPECT_EQ(VLStubAlertTitlesForOption(8, false).otherButtonTitle, VLLocalizedText("IDS_COMMON_KEEP_MAC"));
  const auto ok = VLStubAlertTitlesForOption(17, false);
  EXPECT_TRUE(ok.leftButtonTitle.isEmpty());
  EXPECT_EQ(ok.rightButtonTitle, VLLocalizedText("IDS_COMMON_OK"));
  EXPECT_EQ(VLStubAlertTitlesForOption(17, true).rightButtonTitle, VLLocalizedText("IDS_COMMON_IGNORE_MAC"));
  EXPECT_TRUE(VLStubAlertTitlesForOption(99, true).rightButtonTitle.isEmpty());

  MainStubWindowController stub;
  // showAlertWindowWithButton blocks until the alert is closed, so the click has to be queued
  // first. The alert is looked up when the timer fires, by which time it is running.
  QTimer::singleShot(0, [&] { stub.buttonAlertWindowController()->anotherButton()->click(); });
  stub.showAlertWindowWithButton(17, "name exists", false);
  EXPECT_FALSE(stub.buttonAlertWindowController()->isVisible());
  EXPECT_EQ(platform::ModalSession::shared().depth(), 0);
}

TEST(DeveloperWindow, TheLanguageTableMapsTitlesToCodesAndTheChoiceIsStored) {
  const auto& table = MainStubWindowController::languageTable();
  // A fatal check, because the next line indexes the table. Adding or removing a language means
  // changing this count, and entry 6 if the order moves.
  ASSERT_EQ(table.size(), 63u);
  EXPECT_EQ(table[6], std::make_pair(QString("Chinese-HK"), QString("zh-Hans-HK")));
  // Stored before the window is built, since its constructor selects the menu entry for the stored
  // code: pt-BR becomes "Portuguese-BR".
  AppSettings::setPreference("myLanguage", "pt-BR");
  MainStubWindowController stub;
  EXPECT_EQ(stub.popUpButton()->currentText().toStdString(), "Portuguese-BR");
  stub.popUpButton()->setCurrentText("Chinese-HK");
  // The handler is called directly after the selection; it looks up the chosen title and stores
  // its code, not the title.
  stub.changeLanguageDidChanged();
  EXPECT_EQ(AppSettings::preference("myLanguage"), "zh-Hans-HK");
  // The language override and the preference outlive this window, so both are reset for the tests
  // that follow.
  BundleEx::setNewLanguage(std::nullopt);
  AppSettings::setPreference("myLanguage", "");
  stub.stepper()->setValue(7);
  EXPECT_EQ(stub.dataCountLabel()->text().toStdString(), "7");
}

}  // namespace

#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace {

TEST(PreviewHost, APdfShowsItsFirstPage) {
#ifndef TAVIK_HAVE_POPPLER
  // Skipping leaves the test function here and reports the test as skipped, not as passed.
  GTEST_SKIP() << "built without Poppler: a PDF shows its icon";
#else
  QTemporaryDir dir;
  const QString pdf = dir.filePath("doc.pdf");
  {
    QPdfWriter writer(pdf);
    writer.setPageSize(QPageSize(QPageSize::A6));
    // Declared after the writer, so it is destroyed first; the PDF is complete once both are gone,
    // which is why the block ends before the panel reads the file.
    QPainter p(&writer);
    p.drawText(100, 100, "first page");
    writer.newPage();
    p.drawText(100, 100, "second page");
  }
  VLPreviewPanel panel;
  panel.reloadData(pdf);
  EXPECT_EQ(panel.shownKind().toStdString(), "pdf");
  // A damaged PDF falls back to the icon.
  QFile f(pdf);
  // WriteOnly empties the file first, so none of the valid pages remain behind the header.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("%PDF-1.4 not really");
  // f stays in scope, so it is closed by hand to get the buffered bytes onto the disk before the
  // panel reads them.
  f.close();
  // The path is the same as before, so the panel must read the file again and not keep the page it
  // already shows.
  panel.reloadData(pdf);
  EXPECT_EQ(panel.shownKind().toStdString(), "icon");
#endif
}

}  // namespace
