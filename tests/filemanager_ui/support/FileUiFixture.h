#pragma once
// The file manager page on the offscreen platform against the simulated phone: the file
// manager tests' fixture with the Qt alerts, progress sheet and clipboard in place of its
// script, a main menu with the file and edit items, and helpers that answer alerts from
// inside their modal loops.

#include <QMenuBar>
#include <memory>

#include "filemanager_ui/VLFileManageViewController.h"
#include "filemanager_ui/VLFileProgressAlertWindowController.h"
#include "support/FileManagerFixture.h"
#include "support/ui_test_support.h"

namespace fmuitest {

class FileUiE2e : public fmtest::FileManagerE2e {
 public:
  void SetUp() override;
  void TearDown() override;

  // Makes the page (grid or older grid by the flag), shown, and opens the test's folder "T".
  void makePage(bool olderGrid = false);
  // Waits until the view in front lists `count` entries and no task is running.
  bool waitListed(size_t count);
  // Names of the view in front, in row order.
  std::vector<std::string> names();
  int rowOf(const std::string& name);
  // Answers the next alert that shows with the button of that title.
  // Clicks the button of that title on the next alert that shows it; the flag turns true then.
  std::shared_ptr<bool> answerNextAlert(const QString& buttonTitle);
  // Writes a phone file into the test's folder "T" below the storage root.
  void phoneWrite(const std::string& rel, const std::string& data = "x");
  // The computer path that stands for a phone path inside "T": resolved from "T" itself, so a
  // test may look at an entry the phone is removing or renaming at that moment.
  std::filesystem::path ph(const std::string& rel) { return host(phoneDir("T")) / rel; }

  std::unique_ptr<QMenuBar> menuBar;
  std::unique_ptr<VLFileManageViewController> page;
  // Fails the test and closes an alert nobody answers (a test waiting inside the alert's
  // modal loop would otherwise wait for ever).
  std::unique_ptr<QTimer> alertWatch;
};

}  // namespace fmuitest
