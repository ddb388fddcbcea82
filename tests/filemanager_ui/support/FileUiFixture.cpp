/*
 * Sets up a file page test with real Qt alerts and a menu bar, and drives the page by spinning the
 * event loop until a condition holds. SetUp must run before makePage, and makePage before the
 * helpers that read the page's current controller. Those helpers read its model afresh on each
 * call, so they follow a change of view. Alerts run nested modal loops, so answers and the
 * watchdog come from callbacks inside those loops.
 */
#include "FileUiFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <map>
#include <fstream>

#include "app/VLButtons.h"
#include "app/VLMainMenuManager.h"
#include "app/platform_qt/modal_session.h"
#include "filemanager_ui/VLFileBaseViewController.h"

namespace fmuitest {
namespace fs = std::filesystem;

void FileUiE2e::SetUp() {
  FileManagerE2e::SetUp();
  if (HasFatalFailure()) return;
  // The Qt screens in place of the script (the recording sheets stay reachable through the
  // fixture's sheet list only for the controller's own tests).
  VLInstallFileManagerScreens();
  VLInstallClipboardPasteboard();
  menuBar = std::make_unique<QMenuBar>();
  menuBar->addMenu("App")->addAction("About");
  QMenu* file = menuBar->addMenu("File");
  for (int i = 0; i < 8; ++i) file->addAction(QString("File %1").arg(i));
  QMenu* edit = menuBar->addMenu("Edit");
  for (int i = 0; i < 3; ++i) edit->addAction(QString("Edit %1").arg(i));
  // Both menus start with their items disabled, so one found enabled later was switched on after
  // this point.
  for (auto* m : {file, edit})
    for (auto* a : m->actions()) a->setEnabled(false);
  VLMainMenuManager::setMainMenu(menuBar.get());
  alertWatch = std::make_unique<QTimer>();
  alertWatch->setInterval(500);
  // The lambda outlives SetUp, so it shares ownership of the map that carries each alert's start
  // time from tick to tick.
  auto upSince = std::make_shared<std::map<QWidget*, QElapsedTimer>>();
  QObject::connect(alertWatch.get(), &QTimer::timeout, [upSince] {
    // Rebuilt on each tick: an alert that closed or hid drops out, and its clock starts anew if it
    // shows again.
    std::map<QWidget*, QElapsedTimer> seen;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* a = qobject_cast<VLButtonAlertWindowController*>(w);
      if (!a || !a->isVisible()) continue;
      auto it = upSince->find(a);
      QElapsedTimer t;
      if (it != upSince->end()) t = it->second;
      else t.start();
      // With a tick each 500 ms, an alert is failed roughly 15 to 16 seconds after it appears.
      if (t.elapsed() > 15000) {
        ADD_FAILURE() << "an alert nobody answered: " << (a->messageTextField() ? a->messageTextField()->text().toStdString() : "");
        a->windowShouldClose();
        // Ends the modal loop as well, so the test code waiting inside it gets control back.
        platform::ModalSession::shared().stopModalForWindow(a);
        continue;
      }
      seen[a] = t;
    }
    *upSince = std::move(seen);
  });
  alertWatch->start();
}

void FileUiE2e::TearDown() {
  // The watchdog goes first, so it cannot report an alert while the rest is taken down.
  alertWatch.reset();
  uitest::cancelPending();
  platform::ModalSession::shared().stopAll();
  page.reset();
  // The manager was given a plain pointer, so it must let go before the menu bar is destroyed.
  VLMainMenuManager::setMainMenu(nullptr);
  menuBar.reset();
  FileManagerE2e::TearDown();
}

void FileUiE2e::makePage(bool olderGrid) {
  // The test's folder exists before the first listing, which would otherwise find the root empty.
  fs::create_directories(ph(""));
  page = std::make_unique<VLFileManageViewController>(olderGrid);
  page->setIsListModel(false);  // the tests start in the grid, whatever the last test chose
  page->resize(1100, 700);
  page->show();
  page->setIsShowing(true);
  auto* c = page->currentController();
  // The root's listing; if it is overtaken or lost, entering "T" below asks again.
  uitest::spinUntil([&] { return !c->fileList().empty() && !c->isLoadingShown(); });
  auto& ds = VLFileDataSource::shareInstance();
  // A listing may be overtaken by a later one on a busy machine: ask again until it lands.
  bool there = false;
  // Up to four tries, each needing both the path to be "T" and the loading sign gone; the first
  // success ends the loop.
  for (int attempt = 0; attempt < 4 && !there; ++attempt) {
    c->enterFolder(phoneDir("T"));
    there = uitest::spinUntil([&] { return ds.curPathWithType(0) == phoneDir("T") && !c->isLoadingShown(); });
  }
  // A failure here returns only from makePage; the calling test runs on unless it checks for it.
  ASSERT_TRUE(there);
}

bool FileUiE2e::waitListed(size_t count) {
  // The comma expression after || runs only on a timeout: it records the state reached, then
  // yields false. A count of 0 can pass at once.
  return uitest::spinUntil(
      [&] {
        auto* c = page->currentController();
        return c->fileList().size() == count && c->model()->rowCount() == static_cast<int>(count) &&
               !c->isLoadingShown();
      }) ||
         (ADD_FAILURE() << "listed " << page->currentController()->fileList().size() << " rows "
                        << page->currentController()->model()->rowCount() << " loading "
                        << page->currentController()->isLoadingShown() << " path "
                        << page->currentController()->fileManagerLogic()->currentPath() << " "
                        << ::testing::PrintToString(names()),
          false);
}

std::vector<std::string> FileUiE2e::names() {
  std::vector<std::string> out;
  auto* m = page->currentController()->model();
  for (int i = 0; i < m->rowCount(); ++i)
    if (auto f = m->fileAt(i)) out.push_back(f->file_name);
  return out;
}

// Gives the first match, or -1 when the name is absent. The position equals the model row only
// while every row has a file, as names() skips the others.
int FileUiE2e::rowOf(const std::string& name) {
  const auto n = names();
  for (size_t i = 0; i < n.size(); ++i)
    if (n[i] == name) return static_cast<int>(i);
  return -1;
}

std::shared_ptr<bool> FileUiE2e::answerNextAlert(const QString& buttonTitle) {
  // The title is captured by value because the search runs after this function has returned.
  auto find = [buttonTitle]() -> QPushButton* {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* alert = qobject_cast<VLButtonAlertWindowController*>(w);
      if (!alert || !alert->isVisible()) continue;
      for (auto* b : alert->findChildren<QPushButton*>())
        if (b->isVisible() && b->text() == buttonTitle) return b;
    }
    return nullptr;
  };
  auto answered = std::make_shared<bool>(false);
  uitest::onceWhen([find] { return find() != nullptr; }, [find, answered] {
    // Searched again rather than kept from the condition, so no button pointer is held between the
    // two calls.
    if (auto* b = find()) b->click();
    *answered = true;
  });
  return answered;
}

void FileUiE2e::phoneWrite(const std::string& rel, const std::string& data) {
  const auto p = ph(rel);
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the data is flushed before the
  // function returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace fmuitest
