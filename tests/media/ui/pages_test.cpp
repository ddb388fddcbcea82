// The pictures and videos pages on the offscreen platform against the simulated phone: tabs
// and counts, selection with Shift ranges and select-all, collapsing a month, opening an album
// folder, a question answered through its alert, the delete confirmation, and the progress
// window's cancel. With TAVIK_MEDIA_SHOTS set to a folder, the pages are saved there as PNG.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QMimeData>
#include <QUrl>
#include <QMenuBar>
#include <QKeyEvent>
#include <QLineEdit>
#include <QDialogButtonBox>
#include <QMouseEvent>
#include <QTest>
#include <QWindow>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "Utils/VLOperationManager.h"
#include "app/AppNotifications.h"
#include "app/VLDragAndDropViews.h"
#include "app/VLBaseViews.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/VLMessageAlerts.h"
#include "app/VLAlerts.h"
#include "app/VLSegmentedControl.h"
#include "backup/engine/VLBackupManager.h"
#include "filemanager/logic/VLFileManagerLogic.h"
#include "app/VLMainMenuManager.h"
#include "app/platform_qt/main_queue_pump.h"
#include "common/log_count.h"
#include "common/qt_spin.h"
#include "common/scroll_bar_look.h"
#include "filemanager_ui/VLFileBaseViewController.h"
#include "filemanager_ui/VLFileManageViewController.h"
#include "media/VLAddMediaTask.h"
#include "media/support/MediaSession.h"
#include "media/ui/MediaUiEnvironment.h"
#include "filemanager_ui/VLDragOutData.h"
#include "media/ui/VLMediaDragOut.h"
#include "media/ui/VLMediaPreview.h"
#include "media/ui/VLMediaViewController.h"
#include "platform/standard_folders.h"
#include "sim/service/PhoneService.h"

namespace fs = std::filesystem;
using namespace mediatest;

namespace {

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new MediaUiEnvironment());

constexpr const char* kCamera = "/storage/emulated/0/DCIM/Camera";

bool spinUi(const std::function<bool()>& f) {
  return testcommon::spinUntil(f);
}

// A click as a widget gets it; a double click's second press comes as the double-click event.
void click(QWidget* w, QPoint pos, Qt::KeyboardModifiers mods = Qt::NoModifier, bool twice = false) {
  QMouseEvent press(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, mods);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton, mods);
  QApplication::sendEvent(w, &release);
  if (twice) {
    QMouseEvent dbl(QEvent::MouseButtonDblClick, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, mods);
    QApplication::sendEvent(w, &dbl);
    QMouseEvent again(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton, mods);
    QApplication::sendEvent(w, &again);
  }
}

// A double click as the window system gives it (two presses and releases in quick succession
// at one place), delivered to whatever widget of the window lies under the point.
void doubleClick(QWidget* w, QPoint pos) {
  QWindow* window = w->window()->windowHandle();
  ASSERT_NE(window, nullptr);
  QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, window->mapFromGlobal(w->mapToGlobal(pos)));
}

// The computer's programs as the file manager's opener reaches them: records each file handed
// over and answers whether a program took it.
class TestOpener : public VLFileOpener {
 public:
  void openFile(const std::string& localPath, std::function<void(bool)> done) override {
    opened.push_back(QString::fromStdString(localPath));
    if (done) done(opens);
  }
  std::vector<QString> opened;
  bool opens = true;
};

// A tile's centre in the grid's viewport.
QPoint tileCentre(VLMediaGridView* grid, size_t section, size_t item) {
  return grid->tileRect(section, item).center() - QPoint(0, grid->verticalScrollBar()->value());
}

void shot(QWidget* w, const char* name, VLMediaGridView* grid = nullptr) {
  const char* dir = std::getenv("TAVIK_MEDIA_SHOTS");
  if (!dir) return;
  // Painting starts the thumbnails' decoding; wait for it before the picture is kept.
  for (int i = 0; i < 40; ++i) {
    w->grab();
    testcommon::spinFor(std::chrono::milliseconds(50));
    if (!grid || grid->decodesInFlight() == 0) break;
  }
  w->grab().save(QString("%1/%2.png").arg(dir, name));
}

// Calls back with every widget shown while it lives.
class ShowWatch : public QObject {
 public:
  explicit ShowWatch(std::function<void(QWidget*)> seen) : seen_(std::move(seen)) { qApp->installEventFilter(this); }
  ~ShowWatch() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) seen_(static_cast<QWidget*>(watched));
    return false;
  }

 private:
  std::function<void(QWidget*)> seen_;
};

class MediaPages : public MediaSession {
 protected:
  void SetUp() override {
    MediaSession::SetUp();
    if (HasFatalFailure()) return;
    const int64_t jan = 1674216000, feb = 1675944000;
    for (int i = 0; i < 3; ++i) phonePicture(std::string(kCamera) + "/jan" + std::to_string(i) + ".jpg", jan + i, i + 1);
    for (int i = 0; i < 2; ++i) phonePicture(std::string(kCamera) + "/feb" + std::to_string(i) + ".jpg", feb + i, i + 10);
    phonePicture("/storage/emulated/0/Pictures/Screenshots/s.jpg", feb, 20);
    phonePicture("/storage/emulated/0/Pictures/Trip/t1.jpg", feb, 21);
    phonePicture("/storage/emulated/0/Pictures/Trip/t2.jpg", feb + 5, 22);
    phonePicture("/storage/emulated/0/Pictures/Party/p1.jpg", jan, 23);
  }
  void TearDown() override {
    delete page;
    page = nullptr;
    VLFileManagerLogic::setServices(savedServices);
    MediaSession::TearDown();
  }
  // Files are opened by the stand-in.
  std::shared_ptr<TestOpener> installOpener() {
    auto opener = std::make_shared<TestOpener>();
    auto services = VLFileManagerLogic::services();
    services.opener = opener;
    VLFileManagerLogic::setServices(services);
    return opener;
  }
  VLFileLogicServices savedServices = VLFileManagerLogic::services();
  void open(int type) {
    page = new VLMediaViewController(type);
    page->resize(1100, 760);
    page->show();
    page->setIsShowing(true);
    page->setCurrentMediaType(type);
  }
  // The pictures page on its album tab, once the phone's lists are in: the grid of the album tiles.
  VLMediaGridView* openAlbumTab() {
    open(1);
    auto* tabs = page->segmentedControl();
    if (!spinUi([&] { return tabs->names()[3] == "Other Albums (3)" && page->currentTask() == nullptr; })) return nullptr;
    tabs->setSelectedIndex(3);
    auto* albums = page->currentGridController();
    return albums && albums->isOtherAlbum() ? albums : nullptr;
  }
  VLMediaViewController* page = nullptr;
};

TEST_F(MediaPages, TabsCountsSelectionCollapseAndAlbumFolders) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; })) << tabs->names()[0].toStdString();
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));
  EXPECT_TRUE(page->refreshButton()->isEnabled());
  EXPECT_EQ(page->findChild<VLLoadingView*>(), nullptr);
  EXPECT_EQ(tabs->names()[1], "Screenshots (1)");
  EXPECT_EQ(tabs->names()[2], "Wallpapers (0)");
  EXPECT_EQ(tabs->names()[3], "Other Albums (3)");
  EXPECT_TRUE(VLMainMenuManager::isBound(12));

  auto* grid = page->currentGridController();
  ASSERT_EQ(grid->dataList().size(), 2u);
  EXPECT_EQ(grid->dataList()[0]->sectionTitle, "2023/02 (2) ");
  EXPECT_EQ(grid->dataList()[1]->sectionTitle, "2023/01 (3) ");
  ASSERT_TRUE(spinUi([&] { return grid->dataList()[0]->medias.front()->thumbLoad() > 0; }));
  shot(page, "pictures_by_month", grid);
  page->hiddenLoadingView();  // hiding when none is up changes nothing
  // A refresh covers the page with the loading overlay until the list is in; the refresh
  // button waits for it, and a second show changes nothing.
  page->refreshButton()->click();
  auto* overlay = page->loadingViewController();
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(page->refreshButton()->isEnabled());
  page->showLoadingView();
  EXPECT_EQ(page->loadingViewController(), overlay);
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));
  EXPECT_TRUE(page->refreshButton()->isEnabled());
  ASSERT_TRUE(spinUi([&] { return page->findChild<VLLoadingView*>() == nullptr; }));

  // A click selects one; Shift extends from it across the month boundary.
  click(grid->viewport(), tileCentre(grid, 0, 0));
  EXPECT_EQ(page->selectedCount(), 1);
  EXPECT_TRUE(VLMainMenuManager::isBound(13));
  EXPECT_TRUE(VLMainMenuManager::isBound(15));
  click(grid->viewport(), tileCentre(grid, 1, 1), Qt::ShiftModifier);
  EXPECT_EQ(page->selectedCount(), 4);
  EXPECT_FALSE(VLMainMenuManager::isBound(15));
  page->allSelectedButton()->click();
  EXPECT_EQ(page->selectedCount(), 5);
  page->allSelectedButton()->click();
  EXPECT_EQ(page->selectedCount(), 0);
  EXPECT_FALSE(VLMainMenuManager::isBound(13));

  // Arrow keys move a single selection along the rows and into the next month.
  click(grid->viewport(), tileCentre(grid, 0, 1));
  grid->handleDirectionKey(Qt::Key_Left);
  EXPECT_TRUE(grid->dataList()[0]->medias[0]->selected());
  grid->handleDirectionKey(Qt::Key_Down);  // February has one row: down goes into January
  ASSERT_EQ(grid->selectedItems().size(), 1u);
  EXPECT_EQ(grid->selectedItems().front(), grid->dataList()[1]->medias[0]);
  grid->handleDirectionKey(Qt::Key_Right);
  EXPECT_EQ(grid->selectedItems().front(), grid->dataList()[1]->medias[1]);
  grid->handleDirectionKey(Qt::Key_Up);  // back to the same column of February's last row
  EXPECT_EQ(grid->selectedItems().front(), grid->dataList()[0]->medias[1]);
  grid->deSelectAllItems();

  // Collapsing the February section leaves its header and moves January up.
  const int before = grid->tileRect(1, 0).top();
  click(grid->viewport(), grid->headerCollapseRect(0).center());
  EXPECT_TRUE(grid->dataList()[0]->collapsed);
  EXPECT_LT(grid->tileRect(1, 0).top(), before);
  // The section's box selects the month.
  click(grid->viewport(), grid->headerCheckRect(1).center() - QPoint(0, grid->verticalScrollBar()->value()));
  EXPECT_EQ(page->selectedCount(), 3);

  // Other albums: folder tiles, newest first; a double click opens one.
  tabs->setSelectedIndex(3);
  auto* albums = page->currentGridController();
  ASSERT_TRUE(albums->isOtherAlbum());
  ASSERT_EQ(albums->dataList().size(), 2u);
  EXPECT_EQ(albums->dataList()[0]->sectionTitle, "Trip");
  spinUi([&] { return albums->dataList()[0]->medias.front()->thumbLoad() > 0; });
  shot(page, "pictures_by_folder", albums);
  click(albums->viewport(), tileCentre(albums, 0, 0), Qt::NoModifier, true);
  auto* detail = page->currentGridController();
  ASSERT_NE(detail, albums);
  EXPECT_EQ(detail->gridTap(), 31);
  EXPECT_TRUE(page->backButton()->isVisible());
  ASSERT_EQ(detail->dataList().size(), 1u);
  EXPECT_EQ(detail->dataList()[0]->medias.size(), 2u);
  EXPECT_EQ(detail->dataList()[0]->sectionTitle, "2023/02 (2)");
  page->backButton()->click();
  EXPECT_EQ(page->currentGridController(), albums);
}

TEST_F(MediaPages, VideosPageShowsItsTwoTabs) {
  writePhoneFile(std::string(kCamera) + "/clip.mp4", std::string(2000, 'v'));
  writePhoneFile("/storage/emulated/0/Movies/film.mp4", std::string(3000, 'w'));
  open(2);
  auto* tabs = page->segmentedControl();
  ASSERT_EQ(tabs->buttonCount(), 2);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (1)"; })) << tabs->names()[0].toStdString();
  EXPECT_EQ(tabs->names()[1], "Other Videos (1)");
  auto* grid = page->currentGridController();
  spinUi([&] { return !grid->dataList().empty() && grid->dataList()[0]->medias.front()->thumbLoad() > 0; });
  shot(page, "videos", grid);
}

TEST_F(MediaPages, QuestionsDeleteConfirmationAndProgressCancel) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));

  // A duplicate name: the alert with Keep, Stop and Replace; Keep keeps both.
  const std::string dup = localFile("jan0.jpg", "NEW");
  page->importMedias({dup});
  ASSERT_TRUE(spinUi([&] { return page->buttonAlert() != nullptr; }));
  EXPECT_FALSE(page->buttonAlert()->isShowCheckBox);
  page->anotherButtonClicked(12, false);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (6)"; })) << tabs->names()[0].toStdString();
  EXPECT_EQ(readPhoneFile(std::string(kCamera) + "/jan0(1).jpg"), "NEW");
  ASSERT_TRUE(spinUi([&] { return page->progressWindow() == nullptr && page->currentTask() == nullptr; }));

  // Delete: nothing happens until the confirmation is answered.
  auto* grid = page->currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  page->deleteSelected();
  ASSERT_TRUE(page->buttonAlert());
  page->leftButtonClicked(5, false);  // cancel
  EXPECT_EQ(tabs->names()[0], "Camera (6)");
  page->deleteSelected();
  page->rightButtonClicked(5, false);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; })) << tabs->names()[0].toStdString();

  // A long import shows the progress window; its cancel button ends the import. The phone takes
  // no more of the big file after 48 MiB until the push is given up, so the cancel always comes
  // while the file is being copied, however busy the machine.
  sim::Faults stall;
  stall.syncPushStallAfterBytes = int64_t{48} << 20;
  phone.root().setFaults(phone.serial(), stall);
  const std::string big = localFile("big.jpg", std::string(64u << 20, 'x'));
  page->importMedias({localFile("small.jpg", "S"), big});
  ASSERT_TRUE(spinUi([&] { return page->progressWindow() && page->progressWindow()->progressValue() > 55; }));
  shot(page->progressWindow(), "progress_window");
  page->progressWindow()->cancelButton()->click();
  EXPECT_EQ(page->progressWindow(), nullptr);  // Cancel closes the window at once, as its close box does
  // Until the cancelled import has reported, no other starts (its report would close its window).
  page->importMedias({localFile("later.jpg", "L")});
  EXPECT_EQ(page->progressWindow(), nullptr);
  ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr; }));
  EXPECT_FALSE(fs::exists(phone.host(std::string(kCamera) + "/later.jpg")));
  EXPECT_FALSE(fs::exists(phone.host(std::string(kCamera) + "/big.jpg")));
}

TEST_F(MediaPages, QuestionsAreReleasedOnTeardownAndAFailedOpenLeavesThePageReady) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();

  // Opening a media whose file is gone: an alert, no progress window, drops still accepted.
  auto gone = grid->dataList()[0]->medias.front();
  fs::remove(phone.host(gone->orignPath));
  page->openMedia(gone);
  ASSERT_TRUE(spinUi([&] { return page->buttonAlert() != nullptr; }));
  EXPECT_EQ(page->progressWindow(), nullptr);
  EXPECT_TRUE(page->acceptDrops());
  page->rightButtonClicked(23, false);

  // A question left open when the page goes away stops its import.
  page->importMedias({localFile("jan1.jpg", "NEW")});
  ASSERT_TRUE(spinUi([&] { return page->buttonAlert() != nullptr; }));
  QPointer<VLButtonAlertWindowController> alert = page->buttonAlert();
  QPointer<VLProgressAlertWindowController> progress = page->progressWindow();
  ASSERT_TRUE(progress);
  delete page;
  page = nullptr;
  // Its alert and progress window went with it: no button of theirs can reach the page.
  ASSERT_TRUE(spinUi([&] { return alert.isNull() && progress.isNull(); }));
  ASSERT_TRUE(spinUi([&] { return VLOperationManager::manager()->serialQueue().operationCount() == 0; }));
  EXPECT_FALSE(fs::exists(phone.host(std::string(kCamera) + "/jan1(1).jpg")));
}

TEST_F(MediaPages, CopiedMediaArePastedOnThePhone) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  const std::string name = grid->selectedItems().front()->fileName();
  page->copySelectedItem();
  ASSERT_EQ(VLMediaViewController::pastedPhonePaths().size(), 1u);
  EXPECT_TRUE(VLMainMenuManager::isBound(22));
  tabs->setSelectedIndex(1);
  page->pasteFromOutSide();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[1] == "Screenshots (2)"; })) << tabs->names()[1].toStdString();
  EXPECT_EQ(readPhoneFile("/storage/emulated/0/Pictures/Screenshots/" + name),
            readPhoneFile(std::string(kCamera) + "/" + name));
  EXPECT_EQ(tabs->names()[0], "Camera (5)");
}

// Right-clicking a tile selects it and offers Open, Export, Copy and Delete as the selection
// allows; the background offers Paste only while copied media are on the clipboard.
TEST_F(MediaPages, ContextMenusFollowTheSelectionAndPasteCopiedMedia) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  auto enabled = [](QMenu* menu) {
    std::vector<bool> out;
    for (auto* a : menu->actions())
      if (!a->isSeparator()) out.push_back(a->isEnabled());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> selectedBefore;  // (section, item) clicked first
    int64_t selectedAfter;
    std::vector<bool> entries;  // Open, Export, Copy, Delete
  };
  const Case cases[] = {
      {"nothing selected: the tile becomes the selection", {}, 1, {true, true, true, true}},
      {"the tile already selected", {{0, 0}}, 1, {true, true, true, true}},
      {"another tile selected too", {{1, 1}}, 2, {false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grid->deSelectAllItems();
    for (const auto& [sec, item] : c.selectedBefore) click(grid->viewport(), tileCentre(grid, sec, item));
    std::unique_ptr<QMenu> menu(grid->contextMenuAt(tileCentre(grid, 0, 0)));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(page->selectedCount(), c.selectedAfter);
    EXPECT_EQ(enabled(menu.get()), c.entries);
  }

  QGuiApplication::clipboard()->clear();
  EXPECT_EQ(grid->contextMenuAt(QPoint(2, 2)), nullptr);  // nothing to paste: no menu
  grid->deSelectAllItems();
  std::unique_ptr<QMenu> tileMenu(grid->contextMenuAt(tileCentre(grid, 0, 0)));
  const std::string name = grid->selectedItems().front()->fileName();
  tileMenu->actions()[4]->trigger();  // Copy
  ASSERT_EQ(VLMediaViewController::pastedPhonePaths().size(), 1u);
  tabs->setSelectedIndex(1);
  auto* shots = page->currentGridController();
  std::unique_ptr<QMenu> background(shots->contextMenuAt(QPoint(2, 2)));
  ASSERT_NE(background, nullptr);
  ASSERT_EQ(background->actions().size(), 1);
  background->actions()[0]->trigger();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[1] == "Screenshots (2)"; })) << tabs->names()[1].toStdString();
  EXPECT_EQ(readPhoneFile("/storage/emulated/0/Pictures/Screenshots/" + name),
            readPhoneFile(std::string(kCamera) + "/" + name));
}

// Pressing on the background and dragging selects the tiles the band touches, clears those it
// leaves, and ends with the button.
TEST_F(MediaPages, RubberBandSelectsTheTilesItTouches) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  auto* vp = grid->viewport();
  click(vp, tileCentre(grid, 1, 2));  // an earlier selection goes with the press
  ASSERT_EQ(page->selectedCount(), 1);
  const QPoint start(5, tileCentre(grid, 0, 0).y());  // the margin left of the first row
  QMouseEvent press(QEvent::MouseButtonPress, start, vp->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(vp, &press);
  EXPECT_EQ(page->selectedCount(), 0);
  struct Step {
    QPoint to;
    int64_t selected;
  };
  for (const Step& st : {Step{tileCentre(grid, 0, 1), 2}, Step{tileCentre(grid, 0, 0), 1}, Step{start, 0},
                         Step{tileCentre(grid, 0, 1), 2}}) {
    QMouseEvent move(QEvent::MouseMove, st.to, vp->mapToGlobal(st.to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(vp, &move);
    EXPECT_EQ(page->selectedCount(), st.selected);
  }
  QMouseEvent release(QEvent::MouseButtonRelease, tileCentre(grid, 0, 1), vp->mapToGlobal(tileCentre(grid, 0, 1)),
                      Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(vp, &release);
  const QPoint after = tileCentre(grid, 1, 2);
  QMouseEvent move(QEvent::MouseMove, after, vp->mapToGlobal(after), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(vp, &move);
  EXPECT_EQ(page->selectedCount(), 2);  // the band ended with the button
}

// A key event as the window system hands it to the page's window (not to a widget).
void sendKey(QWidget* page, QEvent::Type type, int key, Qt::KeyboardModifiers mods = {}, quint32 nativeKey = 0) {
  QKeyEvent ev(type, key, mods, 0, nativeKey, 0);
  QApplication::sendEvent(page->window()->windowHandle(), &ev);
}
void tapKey(QWidget* page, int key, Qt::KeyboardModifiers mods = {}) {
  sendKey(page, QEvent::KeyPress, key, mods);
  sendKey(page, QEvent::KeyRelease, key, mods);
}

TEST_F(MediaPages, KeysReachTheGridWhereverTheFocusIsWhileThePageShows) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  const auto& feb = grid->dataList()[0]->medias;
  const auto& jan = grid->dataList()[1]->medias;
  grid->clearFocus();  // the grid does not have the keyboard
  auto only = [&] {
    const auto sel = grid->selectedItems();
    return sel.size() == 1 ? sel.front() : nullptr;
  };
  click(grid->viewport(), tileCentre(grid, 1, 0));
  ASSERT_EQ(only(), jan[0]);
  // Each arrow moves once (on its release), across the months for Up.
  struct Step {
    int key;
    VLMedia::Ptr want;
  };
  for (const Step& st : {Step{Qt::Key_Right, jan[1]}, Step{Qt::Key_Right, jan[2]}, Step{Qt::Key_Left, jan[1]},
                         Step{Qt::Key_Up, feb[1]}, Step{Qt::Key_Down, jan[1]}}) {
    tapKey(page, st.key);
    EXPECT_EQ(only(), st.want) << st.key;
  }

  // Shift anchors: the right Shift key's release keeps them, the left one's clears them.
  click(grid->viewport(), tileCentre(grid, 0, 0), Qt::ShiftModifier);
  click(grid->viewport(), tileCentre(grid, 1, 1), Qt::ShiftModifier);
  ASSERT_TRUE(grid->hasShiftAnchors());
  sendKey(page, QEvent::KeyRelease, Qt::Key_Shift, {}, 0xffe2);
  EXPECT_TRUE(grid->hasShiftAnchors());
  sendKey(page, QEvent::KeyRelease, Qt::Key_Shift, {}, 0xffe1);
  EXPECT_FALSE(grid->hasShiftAnchors());

  // Ctrl+A while the page is hidden does nothing (its monitors are gone); shown, it selects all.
  click(grid->viewport(), tileCentre(grid, 1, 0));
  grid->clearFocus();  // the keys reach the page's window, not the grid's own handling
  page->setIsShowing(false);
  EXPECT_FALSE(page->hasEventMonitors());
  tapKey(page, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(grid->selectedItems().size(), 1u);
  page->setIsShowing(true);
  page->addEventMonitor();  // installing twice adds none: one key still moves once (below)
  tapKey(page, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(grid->selectedItems().size(), 5u);
  EXPECT_TRUE(page->allSelectedButton()->isChecked());
  EXPECT_EQ(page->selectedCount(), 5);
  grid->deSelectAllItems();
  click(grid->viewport(), tileCentre(grid, 1, 0));
  tapKey(page, Qt::Key_Right);
  EXPECT_EQ(only(), jan[1]);
}

TEST_F(MediaPages, SpaceTogglesThePreviewAndTheArrowsMoveIt) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->loadingViewController() == nullptr; }));
  auto* grid = page->currentGridController();
  auto selectedCopy = [&]() -> std::string {  // the one selected media's computer copy
    const auto sel = grid->selectedItems();
    return sel.size() == 1 && sel.front()->m_pcOrignPath() ? *sel.front()->m_pcOrignPath() : std::string();
  };
  tapKey(page, Qt::Key_Space);  // nothing selected: nothing happens
  click(grid->viewport(), tileCentre(grid, 1, 0));
  tapKey(page, Qt::Key_Space);  // fetched to the computer first, then shown
  ASSERT_TRUE(spinUi([&] { return mediapreview::isShowing(); }));
  const std::string first = selectedCopy();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(mediapreview::path().toStdString(), first);
  EXPECT_EQ(page->progressWindow(), nullptr);  // small files need no progress window
  // The next photo has no copy yet: it is fetched and the preview switches to it.
  sendKey(page, QEvent::KeyRelease, Qt::Key_Right);
  ASSERT_TRUE(spinUi([&] { return !selectedCopy().empty() && mediapreview::path().toStdString() == selectedCopy(); }))
      << mediapreview::path().toStdString() << " selected " << grid->selectedItems().size() << " copy "
      << selectedCopy();
  EXPECT_NE(selectedCopy(), first);
  EXPECT_TRUE(mediapreview::isShowing());
  // Back to the first: its copy is there, the preview switches at once.
  sendKey(page, QEvent::KeyRelease, Qt::Key_Left);
  EXPECT_EQ(mediapreview::path().toStdString(), first);
  tapKey(page, Qt::Key_Space);
  EXPECT_FALSE(mediapreview::isShowing());
  // With a copy already there, space shows it without a fetch.
  tapKey(page, Qt::Key_Space);
  ASSERT_TRUE(spinUi([&] { return mediapreview::isShowing(); }));
  EXPECT_EQ(page->currentTask(), nullptr);
  mediapreview::hide();
}

TEST(MediaDragOut, StartsOnlyPastItsThreshold) {
  struct Case {
    QPointF down, to;
    bool starts;
  };
  const Case cases[] = {
      {{100, 100}, {116, 100}, false},     // 16 is not more than 16; about 11.7 farther from the origin
      {{100, 100}, {117, 100}, true},
      {{100, 100}, {100, 83}, true},
      {{1000, 1000}, {1015, 1015}, true},  // neither axis past 16, but about 21.2 farther out
      {{1000, 1000}, {985, 985}, true},    // nearer by as much counts too
      {{300, 400}, {316, 388}, false},     // along the circle around the origin
      {{300, 400}, {300, 400}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLMediaGridView::dragOutShouldStart(c.down, c.to), c.starts)
        << c.down.x() << "," << c.down.y() << " -> " << c.to.x() << "," << c.to.y();
  }
}

void move(QWidget* w, QPoint pos) {
  QMouseEvent ev(QEvent::MouseMove, pos, w->mapToGlobal(pos), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(w, &ev);
}
void press(QWidget* w, QPoint pos) {
  QMouseEvent ev(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(w, &ev);
}
void release(QWidget* w, QPoint pos) {
  QMouseEvent ev(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(w, &ev);
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Drags the selection from a tile with a press and moves past the threshold.
void dragFrom(QWidget* vp, QPoint from) {
  press(vp, from);
  move(vp, from + QPoint(40, 0));
  move(vp, from + QPoint(70, 0));
  release(vp, from + QPoint(70, 0));
}

TEST_F(MediaPages, DraggingTilesOutExportsThemIntoTheDropFolder) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  auto* vp = grid->viewport();
  // The stand-in for the desktop: it asks for the addresses as a drop does, and checks that the
  // page does not take its own tiles back as files to import.
  // The wait is long here, so a busy machine does not turn these small exports into late ones.
  struct Wait {
    int before = std::exchange(VLDragOutData::addressWaitMs(), 60000);
    ~Wait() { VLDragOutData::addressWaitMs() = before; }
  } wait;
  std::vector<QList<QUrl>> drags;
  std::vector<QSize> pictures;
  std::vector<QPoint> hotSpots;
  std::vector<std::string> posted;
  auto token = VLNotify::observe(VLNotify::kDragDropExport, [&](const VLNotify::Note& n) {
    auto it = n.userInfo.find("url");
    const auto* url = it == n.userInfo.end() ? nullptr : it->second.get<std::string>();
    posted.push_back(url ? *url : "(none)");
  });
  VLMediaViewController::dragRunner() = [&](QDrag* drag) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, drag->mimeData(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page, &enter);
    EXPECT_FALSE(enter.isAccepted());
    pictures.push_back(drag->pixmap().size());
    hotSpots.push_back(drag->hotSpot());
    drags.push_back(drag->mimeData()->urls());
    return Qt::CopyAction;
  };
  // A press and release on a selected tile is still a click: it clears the tile.
  click(vp, tileCentre(grid, 1, 0));
  click(vp, tileCentre(grid, 1, 0));
  EXPECT_EQ(page->selectedCount(), 0);
  EXPECT_TRUE(drags.empty());

  click(vp, tileCentre(grid, 1, 0));
  click(vp, tileCentre(grid, 1, 2));
  const QPoint from = tileCentre(grid, 1, 2);
  press(vp, from);
  move(vp, from + QPoint(40, 0));  // the first move only records where the drag began
  EXPECT_TRUE(drags.empty());
  move(vp, from + QPoint(50, 0));  // 10 further: not yet
  EXPECT_TRUE(drags.empty());
  move(vp, from + QPoint(70, 0));
  ASSERT_EQ(drags.size(), 1u);
  move(vp, from + QPoint(140, 0));  // one drag per press
  release(vp, from + QPoint(140, 0));
  EXPECT_EQ(drags.size(), 1u);
  // The drop posted its folder once (no trailing slash), and the page exported the two selected
  // photos into it, whole, before their addresses were handed over.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].back(), '/');
  const auto& jan = grid->dataList()[1]->medias;
  ASSERT_EQ(drags[0].size(), 2);
  std::set<std::string> names;
  for (const auto& url : drags[0]) {
    const fs::path local = url.toLocalFile().toStdString();
    EXPECT_EQ(local.parent_path(), fs::path(posted[0]));
    names.insert(local.filename().string());
  }
  for (size_t i : {0u, 2u}) {
    const auto& media = jan[i];
    const std::string name = fs::path(media->orignPath).filename().string();
    EXPECT_TRUE(names.count(name)) << name;
    EXPECT_EQ(fileBytes(fs::path(posted[0]) / name), readPhoneFile(media->orignPath)) << name;
  }
  // The drop has its files once the export's task has written them; the page learns that the
  // export ended when its notice comes, and takes no drag before (as it takes no drag during
  // any task of its own).
  const auto idle = [&] { return spinUi([&] { return page->progressWindow() == nullptr && page->currentTask() == nullptr; }); };
  ASSERT_TRUE(idle());
  EXPECT_EQ(page->selectedCount(), 0);  // as after any export into a folder

  // A drag may start from a photo that was not chosen: its press chooses it, and the drop
  // gets that photo. The drag shows the tile's picture, square and tile-sized, held where the
  // pointer took it.
  const auto feb1 = grid->dataList()[0]->medias[1];
  ASSERT_FALSE(feb1->selected());
  ASSERT_TRUE(spinUi([&] {
    vp->grab();
    return feb1->thumbData() != nullptr;
  }));
  dragFrom(vp, tileCentre(grid, 0, 1));
  ASSERT_EQ(drags.size(), 2u);
  EXPECT_EQ(pictures[1], QSize(VLMediaGridView::kTile, VLMediaGridView::kTile));
  EXPECT_EQ(hotSpots[1], tileCentre(grid, 0, 1) + QPoint(70, 0) - grid->tileRect(0, 1).topLeft());
  ASSERT_EQ(posted.size(), 2u);
  ASSERT_EQ(drags[1].size(), 1);
  const fs::path feb1Copy = drags[1][0].toLocalFile().toStdString();
  EXPECT_EQ(feb1Copy.filename().string(), feb1->fileName());
  EXPECT_EQ(fileBytes(feb1Copy), readPhoneFile(feb1->orignPath));
  ASSERT_TRUE(idle());

  // From the album tab the export keeps the album folders: the drop gets the folder, whole.
  tabs->setSelectedIndex(3);
  auto* albums = page->currentGridController();
  ASSERT_TRUE(albums->isOtherAlbum());
  ASSERT_EQ(albums->dataList()[0]->sectionTitle, "Trip");
  click(albums->viewport(), tileCentre(albums, 0, 0));
  ASSERT_EQ(page->selectedCount(), 1);
  dragFrom(albums->viewport(), tileCentre(albums, 0, 0));
  ASSERT_EQ(drags.size(), 3u);
  ASSERT_EQ(posted.size(), 3u);
  ASSERT_EQ(drags[2].size(), 1);
  const fs::path trip = drags[2][0].toLocalFile().toStdString();
  EXPECT_EQ(trip, fs::path(posted[2]) / "Trip");
  for (const char* name : {"t1.jpg", "t2.jpg"})
    EXPECT_EQ(fileBytes(trip / name), readPhoneFile(std::string("/storage/emulated/0/Pictures/Trip/") + name)) << name;
  VLMediaViewController::dragRunner() = [](QDrag* drag) { return drag->exec(Qt::CopyAction); };
}

TEST_F(MediaPages, RubberBandScrollsAtTheEdgeAndTheHeaderBlursWhenScrolled) {
  open(1);
  page->resize(1100, 420);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  auto* vp = grid->viewport();
  auto* bar = grid->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the grid must scroll for this test";
  EXPECT_FALSE(page->headerView()->isBlurring());

  const QPoint start(5, tileCentre(grid, 0, 0).y());
  press(vp, start);
  move(vp, QPoint(start.x() + 400, vp->height() + 30));  // below the view: the grid scrolls on
  ASSERT_TRUE(spinUi([&] { return bar->value() == bar->maximum(); }));
  // Everything from the first row to the end is in the band, also what scrolled out of view.
  EXPECT_EQ(page->selectedCount(), 5);
  EXPECT_TRUE(page->headerView()->isBlurring());
  // Back into the view's middle: the scrolling stops and the band shrinks to what it spans.
  EXPECT_TRUE(grid->isBandScrolling());
  const QPoint mid(start.x() + 400, grid->tileRect(0, 1).center().y() - bar->value());
  move(vp, mid);
  EXPECT_EQ(page->selectedCount(), 2);
  EXPECT_FALSE(grid->isBandScrolling());
  release(vp, mid);

  grid->scrollToContentY(0);
  EXPECT_FALSE(page->headerView()->isBlurring());
}

// Whether `needle`'s opaque pixels appear unchanged somewhere in `haystack`.
bool containsImage(const QImage& haystack, const QImage& needle) {
  const QImage hay = haystack.convertToFormat(QImage::Format_ARGB32);
  const QImage pin = needle.convertToFormat(QImage::Format_ARGB32);
  std::vector<QPoint> opaque;
  for (int y = 0; y < pin.height(); ++y)
    for (int x = 0; x < pin.width(); ++x)
      if (qAlpha(pin.pixel(x, y)) == 255) opaque.emplace_back(x, y);
  if (opaque.empty()) return false;
  for (int y = 0; y + pin.height() <= hay.height(); ++y) {
    for (int x = 0; x + pin.width() <= hay.width(); ++x) {
      const bool all = std::all_of(opaque.begin(), opaque.end(), [&](const QPoint& p) {
        return (hay.pixel(x + p.x(), y + p.y()) & 0xffffff) == (pin.pixel(p.x(), p.y()) & 0xffffff);
      });
      if (all) return true;
    }
  }
  return false;
}

// The grid's own drawing: a line between months in the separator views' colour, the white
// veil over a chosen photo, and the tab's picture over the empty grid's words.
TEST_F(MediaPages, TheGridDrawsSeparatorsTheChosenVeilAndTheEmptyPicture) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  auto* vp = grid->viewport();
  ASSERT_TRUE(spinUi([&] {
    vp->grab();
    return grid->dataList()[1]->medias[0]->thumbLoad() > 0 && grid->decodesInFlight() == 0;
  }));
  vp->grab();
  testcommon::spinFor(std::chrono::milliseconds(100));
  const QImage plain = vp->grab().toImage();
  ASSERT_EQ(plain.size(), vp->size());

  const QRect header = grid->headerRect(1);
  const QColor ground = plain.pixelColor(header.center().x(), header.top() + 3);
  const QColor line = plain.pixelColor(header.center().x(), header.top());
  const QColor drawn = VLLineView::lineColor();
  for (auto [got, under] : {std::pair{line.red(), ground.red()}, {line.green(), ground.green()}, {line.blue(), ground.blue()}})
    EXPECT_NEAR(got, under * (1 - drawn.alphaF()), 1.0);
  EXPECT_EQ(plain.pixelColor(header.left() + 5, header.top()), ground);  // the margins stay clear

  const QPoint at = grid->tileRect(1, 0).bottomLeft() + QPoint(12, -12);
  const QColor before = plain.pixelColor(at);
  click(vp, tileCentre(grid, 1, 0));
  const QColor veiled = vp->grab().toImage().pixelColor(at);
  for (auto [got, under] : {std::pair{veiled.red(), before.red()}, {veiled.green(), before.green()}, {veiled.blue(), before.blue()}})
    EXPECT_NEAR(got, under * 0.6 + 255 * 0.4, 2.0);

  tabs->setSelectedIndex(2);  // no wallpapers on this phone
  auto* empty = page->currentGridController();
  ASSERT_TRUE(empty->noDataShown());
  const QImage shown = empty->viewport()->grab().toImage();
  EXPECT_TRUE(containsImage(shown, VLImageNamed("icon_photo_nodata")));
  EXPECT_FALSE(containsImage(shown, VLImageNamed("icon_video_nodata")));
  shot(page, "photos-empty-tab");
}

TEST_F(MediaPages, TheEmptyTextWaitsWhileTheLoadingOverlayIsUp) {
  open(2);  // no videos on this phone
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr && tabs->names()[0].contains("(0)"); }));
  auto* grid = page->currentGridController();
  EXPECT_TRUE(grid->noDataShown());
  const QImage shown = grid->viewport()->grab().toImage();
  EXPECT_TRUE(containsImage(shown, VLImageNamed("icon_video_nodata")));
  EXPECT_FALSE(containsImage(shown, VLImageNamed("icon_photo_nodata")));
  page->refreshButton()->click();  // the overlay is up until the list is in
  ASSERT_NE(page->loadingViewController(), nullptr);
  EXPECT_FALSE(grid->noDataShown());
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));
  EXPECT_TRUE(grid->noDataShown());
}


// Files of the computer for drag events.
QMimeData* filesMime(const std::vector<std::string>& paths) {
  auto* m = new QMimeData();
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
  m->setUrls(urls);
  return m;
}
bool dragEnter(QWidget* w, QPoint pos, const QMimeData* mime) {
  QDragEnterEvent ev(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
  return ev.isAccepted();
}
void dragMove(QWidget* w, QPoint pos, const QMimeData* mime) {
  QDragMoveEvent ev(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}
void dragLeave(QWidget* w) {
  QDragLeaveEvent ev;
  QApplication::sendEvent(w, &ev);
}
bool drop(QWidget* w, QPoint pos, const QMimeData* mime) {
  QDropEvent ev(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
  return ev.isAccepted();
}

// After an import and after a delete the page asks the phone for its device information again,
// so the main page's storage bar shows the new free space.
TEST_F(MediaPages, ImportAndDeleteRefreshThePhonesStorageFigures) {
  auto faults = sim::service::faults(phone.serial());
  faults.storageQuota = int64_t{1} << 30;  // free space follows the files on the phone
  sim::service::setFaults(phone.serial(), faults);
  const auto services = VLFileManagerLogic::services();
  std::vector<std::string> freeGiB;  // what reached the device records, in order
  auto withSink = services;
  withSink.deviceInfoSink = [&](const DeviceInfoDict& info) {
    auto it = info.find("storageUsed");
    freeGiB.push_back(it == info.end() ? "?" : it->second);
  };
  VLFileManagerLogic::setServices(withSink);
  int updates = 0;
  auto token = VLNotify::observe("DEVICE_INFO_UPDATE_NOTIFICATION", [&](const VLNotify::Note&) { ++updates; });
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  ASSERT_EQ(updates, 0);

  page->importMedias({localFile("big.jpg", std::string(24u << 20, 'b'))});
  ASSERT_TRUE(spinUi([&] { return updates == 1; }));
  EXPECT_EQ(freeGiB, (std::vector<std::string>{"0.98"}));
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (6)" && page->currentTask() == nullptr; }));

  auto* grid = page->currentGridController();
  VLMedia::Ptr big;
  for (const auto& root : grid->dataList())
    for (const auto& m : root->medias)
      if (m->fileName() == "big.jpg") big = m;
  ASSERT_NE(big, nullptr);
  big->setSelected(true);
  page->gridItemsDidSelected(grid);
  page->deleteSelected();
  page->rightButtonClicked(5, false);
  ASSERT_TRUE(spinUi([&] { return updates == 2; }));
  EXPECT_EQ(freeGiB, (std::vector<std::string>{"0.98", "1.00"}));
  EXPECT_EQ(tabs->names()[0], "Camera (5)");
  VLFileManagerLogic::setServices(services);
}

// The import and export panels belong to the page: the phone's removal closes them without an
// import or export, and a page that goes away takes its open panel with it.
TEST_F(MediaPages, UnplugClosesThePanelsAndNothingOutlivesThePage) {
  std::vector<QPointer<QFileDialog>> panels;
  VLMediaViewController::filePanelShown() = [&](QFileDialog* panel) { panels.emplace_back(panel); };
  open(1);
  page->move(200, 150);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  page->importButton()->click();
  ASSERT_EQ(panels.size(), 1u);
  ASSERT_TRUE(panels[0] && panels[0]->isVisible());
  EXPECT_EQ(panels[0]->labelText(QFileDialog::Accept), "Import");
  EXPECT_FALSE(page->hasEventMonitors());  // the keys belong to the panel while it is open
  shot(page->window(), "import_panel");
  VLNotify::post(kCURRENT_DEVICE_PULLOUT_NOTIFICATION);
  ASSERT_TRUE(spinUi([&] { return panels[0].isNull(); }));
  EXPECT_EQ(page->importPanel(), nullptr);
  EXPECT_EQ(page->currentTask(), nullptr);
  EXPECT_EQ(page->progressWindow(), nullptr);

  auto* grid = page->currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  page->exportButton()->click();
  ASSERT_EQ(panels.size(), 2u);
  ASSERT_TRUE(panels[1]);
  EXPECT_EQ(panels[1]->labelText(QFileDialog::Accept), "Export");
  // The page goes (the main page releases it) while its panel is open: the panel goes with it
  // and nothing of the page runs afterwards.
  delete page;
  page = nullptr;
  EXPECT_TRUE(panels[1].isNull());
  // What the page had left on the event loop runs now, after the page: a mark queued behind it
  // comes back once all of it has run (and touched nothing of the page, or the run aborts).
  bool drained = false;
  QMetaObject::invokeMethod(qApp, [&] { drained = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(spinUi([&] { return drained; }));
  VLMediaViewController::filePanelShown() = nullptr;
}

// More than 2500 files are imported only when the first lies in the user's picture, movie,
// download or music folder; otherwise the limit alert shows and nothing starts.
TEST_F(MediaPages, TooManyFilesFromElsewhereAreRefusedWithTheLimitAlert) {
  QTemporaryDir home(MediaUiEnvironment::tempRoot() + "/home-XXXXXX");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().toUtf8().constData(), 1);
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  const std::string pictures = home.path().toStdString() + "/Pictures", desktop = home.path().toStdString() + "/Desktop";
  struct Case {
    const char* name;
    size_t count;
    std::string firstFolder;
    bool refused;
  };
  for (const Case& c : {Case{"2501 from the desktop", 2501, desktop, true},
                        Case{"2501, the first in Pictures", 2501, pictures, false},
                        Case{"2500 from anywhere", 2500, desktop, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths{c.firstFolder + "/first.jpg"};
    for (size_t i = 1; i < c.count; ++i) paths.push_back(desktop + "/p" + std::to_string(i) + ".jpg");
    page->importMedias(paths);
    if (c.refused) {
      ASSERT_NE(page->buttonAlert(), nullptr);
      EXPECT_EQ(page->buttonAlert()->message, "Too many items are selected. Import fewer items at a time.");
      EXPECT_EQ(page->currentTask(), nullptr);
      EXPECT_EQ(page->progressWindow(), nullptr);
      page->rightButtonClicked(23, false);
    } else {
      EXPECT_NE(page->currentTask(), nullptr);
      page->progressCancle();
      page->closePanel();  // also answers a question the import may have asked
      ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr && page->progressWindow() == nullptr; }));
    }
  }
  setenv("HOME", oldHome.c_str(), 1);
}

// The delete confirmation says the media go for good, once, and opens centred over the window.
TEST_F(MediaPages, TheDeleteConfirmationWarnsAndOpensOverTheWindow) {
  open(1);
  page->move(300, 200);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)"; }));
  auto* grid = page->currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  page->deleteSelected();
  auto* alert = page->buttonAlert();
  ASSERT_NE(alert, nullptr);
  // The notice and the question together say once that a delete cannot be undone.
  EXPECT_EQ(alert->message.toStdString(),
            "Deleted items are removed from the phone. Delete the selected items? This cannot be undone.");
  EXPECT_FALSE(alert->message.startsWith("IDS_"));
  const QPoint off = alert->frameGeometry().center() - page->frameGeometry().center();
  EXPECT_LE(off.manhattanLength(), 4) << off.x() << "," << off.y();
  shot(alert, "delete_confirmation");
  page->leftButtonClicked(5, false);
}

// Files dragged from the computer: the grid is framed while they hover; resting on an album
// tile opens the album and resting on a tab selects it; a drop imports, except while the
// loading overlay is up.
TEST_F(MediaPages, FilesDraggedOverTheGridAlbumsAndTabs) {
  // The hover waits as the page runs them: a tab after 1 s, an album tile after 2 s.
  ASSERT_EQ(VLDragAndDrogButton::hoverDelayMs, 1000);
  ASSERT_EQ(VLDragAndDrogItemView::hoverDelayMs, 2000);
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->loadingViewController() == nullptr; }));
  auto* grid = page->currentGridController();
  std::unique_ptr<QMimeData> files(filesMime({localFile("dropped.jpg", "D")}));
  const QPoint inside(40, 40);
  ASSERT_TRUE(dragEnter(grid->viewport(), inside, files.get()));
  EXPECT_TRUE(grid->dragHighlighted());
  shot(page, "drag_over_grid");
  dragLeave(grid->viewport());
  EXPECT_FALSE(grid->dragHighlighted());

  // While the loading overlay is up the drag is refused and a drop imports nothing.
  page->showLoadingView();
  EXPECT_FALSE(dragEnter(grid->viewport(), inside, files.get()));
  EXPECT_FALSE(grid->dragHighlighted());
  EXPECT_FALSE(drop(grid->viewport(), inside, files.get()));
  EXPECT_FALSE(dragEnter(page, QPoint(5, 5), files.get()));
  VLNotify::post(VLNotify::kDragDropImport, {}, {{"urls", std::vector<std::string>{localFile("posted.jpg", "P")}}});
  EXPECT_EQ(page->progressWindow(), nullptr);
  page->hiddenLoadingView();
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));

  // Resting on a tab selects it once its wait is over, not at once.
  ASSERT_TRUE(dragEnter(tabs->buttonAtPosition(3), QPoint(5, 5), files.get()));
  EXPECT_EQ(page->selectedSegment(), 0);
  ASSERT_TRUE(spinUi([&] { return page->selectedSegment() == 3; }));
  auto* albums = page->currentGridController();
  ASSERT_TRUE(albums->isOtherAlbum());
  ASSERT_EQ(albums->dataList()[0]->sectionTitle, "Trip");
  // Resting on an album tile arms its 2 s wait; leaving or dropping ends it with nothing
  // opened and nothing imported.
  const QPoint trip = tileCentre(albums, 0, 0);
  ASSERT_TRUE(dragEnter(albums->viewport(), trip, files.get()));
  EXPECT_EQ(albums->albumHoverPendingMs(), 2000);
  shot(page, "drag_over_album");
  dragMove(albums->viewport(), trip + QPoint(3, 3), files.get());
  EXPECT_EQ(albums->albumHoverPendingMs(), 2000);
  dragLeave(albums->viewport());
  EXPECT_EQ(albums->albumHoverPendingMs(), 0);
  ASSERT_TRUE(dragEnter(albums->viewport(), trip, files.get()));
  drop(albums->viewport(), trip, files.get());
  EXPECT_EQ(albums->albumHoverPendingMs(), 0);
  EXPECT_EQ(page->currentTask(), nullptr);
  EXPECT_EQ(page->progressWindow(), nullptr);
  EXPECT_FALSE(albums->dragHighlighted());
  EXPECT_EQ(page->currentGridController(), albums);
  // A drag that stays opens the album when its wait is over.
  ASSERT_TRUE(dragEnter(albums->viewport(), trip, files.get()));
  ASSERT_EQ(albums->albumHoverPendingMs(), 2000);
  EXPECT_EQ(page->currentGridController(), albums);
  ASSERT_TRUE(spinUi([&] { return page->currentGridController()->gridTap() == 31; }));
  auto* detail = page->currentGridController();
  EXPECT_EQ(detail->folderFullPath, "/storage/emulated/0/Pictures/Trip");
  // A drop on the open album imports into it.
  ASSERT_TRUE(dragEnter(detail->viewport(), inside, files.get()));
  EXPECT_TRUE(drop(detail->viewport(), inside, files.get()));
  ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr && page->progressWindow() == nullptr; }));
  EXPECT_EQ(readPhoneFile("/storage/emulated/0/Pictures/Trip/dropped.jpg"), "D");
}

// The page keeps the records it has after an import and adds the phone's reports to them.
TEST_F(MediaPages, AnImportAddsThePhonesReportsWithoutReloadingTheList) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  const auto before = VLMediaManager::sharedManager()->getCameraPictures();
  page->importMedias({localFile("n1.jpg", "1"), localFile("n2.jpg", "2")});
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (7)" && page->currentTask() == nullptr; }));
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));
  const auto after = VLMediaManager::sharedManager()->getCameraPictures();
  for (const auto& m : before)
    EXPECT_NE(std::find(after.begin(), after.end(), m), after.end()) << m->fileName() << " was loaded again";
}

// Opening a media fetches it first; only a media above 10 MiB shows the progress window.
TEST_F(MediaPages, OpeningShowsProgressOnlyAboveTenMebibytes) {
  writePhoneFile(std::string(kCamera) + "/ten.jpg", std::string(10u << 20, 't'));
  writePhoneFile(std::string(kCamera) + "/more.jpg", std::string((10u << 20) + 1, 'm'));
  auto opener = installOpener();
  auto& opened = opener->opened;
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (7)" && page->currentTask() == nullptr; }));
  for (const auto& [name, progress] : {std::pair<std::string, bool>{"ten.jpg", false}, {"more.jpg", true}}) {
    SCOPED_TRACE(name);
    VLMedia::Ptr media;
    for (const auto& m : VLMediaManager::sharedManager()->getCameraPictures())
      if (m->fileName() == name) media = m;
    ASSERT_NE(media, nullptr);
    page->openMedia(media);
    EXPECT_EQ(page->progressWindow() != nullptr, progress);
    ASSERT_TRUE(spinUi([&] { return !opened.empty(); }));
    EXPECT_EQ(fs::path(opened.back().toStdString()).filename().string(), name);
    EXPECT_EQ(page->progressWindow(), nullptr);
    opened.clear();
  }
}

// On the album tab Open opens the one chosen folder; coming back to the tab shows the folder
// tiles again, never the folder left open.
TEST_F(MediaPages, AlbumFoldersOpenFromTheMenuAndTheTabReturnsToTheTiles) {
  auto* albums = openAlbumTab();
  ASSERT_NE(albums, nullptr) << "the album tab never showed its three albums";
  auto* tabs = page->segmentedControl();
  click(albums->viewport(), tileCentre(albums, 0, 0));
  ASSERT_EQ(page->selectedCount(), 1);
  ASSERT_TRUE(VLMainMenuManager::isBound(15));
  const int tabsWidth = tabs->width();
  ASSERT_TRUE(VLMainMenuManager::triggerOperation(15));
  ASSERT_EQ(page->currentGridController()->gridTap(), 31);
  EXPECT_EQ(page->currentGridController()->folderFullPath, "/storage/emulated/0/Pictures/Trip");
  // Inside the album its name shows on the way back, in a row of its own: the tabs keep their
  // width.
  ASSERT_TRUE(spinUi([&] { return page->backButton()->isVisible(); }));
  EXPECT_TRUE(page->backButton()->text().endsWith("Trip")) << page->backButton()->text().toStdString();
  EXPECT_GE(page->backButton()->geometry().top(), tabs->geometry().bottom());
  EXPECT_EQ(tabs->width(), tabsWidth);
  tabs->setSelectedIndex(0);
  tabs->setSelectedIndex(3);
  EXPECT_EQ(page->currentGridController(), albums);
  EXPECT_FALSE(page->backButton()->isVisible());
}

// Drawing: the month title is the section's collapse toggle (the bottom bar alone says
// "Collapse All"), the first month starts at the top, and a video's play length sits on its
// own band, not on the picture's film edge.
TEST_F(MediaPages, MonthHeadersAndVideoTiles) {
  writePhoneFile(std::string(kCamera) + "/clip.mp4", std::string(4000, 'v'));
  open(2);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (1)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  EXPECT_LT(grid->tileRect(0, 0).top(), 60);  // no empty band above the first month
  const QRect title = grid->headerCheckRect(0).translated(40, 0);
  click(grid->viewport(), title.center());
  EXPECT_TRUE(grid->dataList()[0]->collapsed);
  click(grid->viewport(), title.center());
  EXPECT_FALSE(grid->dataList()[0]->collapsed);

  const auto clip = grid->dataList()[0]->medias.front();
  ASSERT_TRUE(spinUi([&] {
    grid->viewport()->grab();
    return clip->thumbLoad() > 0 && grid->decodesInFlight() == 0;
  }));
  grid->viewport()->grab();
  testcommon::spinFor(std::chrono::milliseconds(100));
  const QImage img = grid->viewport()->grab().toImage();
  shot(page, "video_tile", grid);
  // The film's perforations are pale blue-grey (200, 200, 205); none shows in the tile's foot.
  const QRect tile = grid->tileRect(0, 0).adjusted(2, 2, -2, -2);
  int holes = 0, lit = 0;
  for (int y = tile.bottom() - 23; y <= tile.bottom(); ++y) {
    for (int x = tile.left(); x <= tile.right(); ++x) {
      const QColor c = img.pixelColor(x * img.width() / grid->viewport()->width(), y * img.height() / grid->viewport()->height());
      holes += c.red() > 150 && c.blue() - c.red() >= 3;
    }
  }
  for (int y = tile.top() + 20; y < tile.bottom() - 30; ++y)
    for (int x = tile.left(); x <= tile.right(); ++x) lit += img.pixelColor(x, y).red() > 150;
  EXPECT_GT(lit, 0) << "the thumbnail was not drawn";
  EXPECT_EQ(holes, 0);
}

}  // namespace


namespace {

// The bottom bar's selection label: the count (of albums on the album tab) and the size of
// the media selected, 1024 bytes to the kilobyte; hidden while nothing is selected.
TEST_F(MediaPages, TheSelectionLabelShowsCountAndSize) {
  writePhoneFile(std::string(kCamera) + "/big.jpg", std::string(1u << 20, 'b'));
  writePhoneFile(std::string(kCamera) + "/half.jpg", std::string(1u << 19, 'h'));
  writePhoneFile("/storage/emulated/0/Pictures/Heavy/h1.jpg", std::string(1u << 20, '1'));
  writePhoneFile("/storage/emulated/0/Pictures/Heavy/h2.jpg", std::string(1u << 20, '2'));
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (7)" && page->currentTask() == nullptr; }));
  auto* label = page->selectedNumberLabel();
  EXPECT_FALSE(label->isVisible());
  auto* grid = page->currentGridController();
  for (const auto& root : grid->dataList())
    for (const auto& m : root->medias) m->setSelected(m->fileName() == "big.jpg" || m->fileName() == "half.jpg");
  page->gridItemsDidSelected(grid);
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->plainText().toStdString(), "2 selected (1.5 MB)");
  EXPECT_TRUE(label->text().contains(">2</span>")) << label->text().toStdString();  // the count stands out
  shot(page, "selection_label", grid);
  page->allSelectedButton()->click();  // off again: nothing selected
  page->allSelectedButton()->click();
  EXPECT_FALSE(label->isVisible());

  // On the album tab the count is of albums, the size of all their media.
  tabs->setSelectedIndex(3);
  auto* albums = page->currentGridController();
  ASSERT_TRUE(albums->isOtherAlbum());
  for (const auto& album : albums->dataList()) album->setSelected(album->sectionTitle == "Heavy");
  page->gridItemsDidSelected(albums);
  EXPECT_EQ(page->selectedCount(), 1);
  EXPECT_EQ(label->plainText().toStdString(), "1 selected (2.0 MB)");
  shot(page, "album_tiles_chosen", albums);
}

// One file imported names the tab's album in the progress window; one photo deleted is named.
TEST_F(MediaPages, OneFileImportedOrDeletedIsNamedWithItsAlbum) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  const std::pair<int, const char*> cases[] = {{0, "Camera"}, {1, "Screenshots"}, {2, "Wallpapers"}, {3, "Other Albums"}};
  for (const auto& [tab, album] : cases) {
    SCOPED_TRACE(album);
    tabs->setSelectedIndex(tab);
    const std::string name = "one" + std::to_string(tab) + ".jpg";
    page->importMedias({localFile(name, "1")});
    ASSERT_NE(page->progressWindow(), nullptr);
    EXPECT_EQ(page->progressWindow()->messageText().toStdString(), "Copying \"" + name + "\" to \"" + album + "\"");
    ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr && page->progressWindow() == nullptr; }));
    ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr; }));
  }
  tabs->setSelectedIndex(0);
  auto* grid = page->currentGridController();
  const auto first = grid->dataList()[0]->medias[0];
  first->setSelected(true);
  page->gridItemsDidSelected(grid);
  page->doDeletePictureTask();
  ASSERT_NE(page->progressWindow(), nullptr);
  EXPECT_EQ(page->progressWindow()->messageText().toStdString(), "Deleting \"" + first->fileName() + "\"");
  ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr && page->progressWindow() == nullptr; }));
}

// The import and export panels open in the desktop's pictures (videos) folder with nothing
// typed in, or in the home folder when that folder is missing.
TEST_F(MediaPages, FilePanelsOpenInTheDesktopsMediaFolder) {
  QTemporaryDir home(MediaUiEnvironment::tempRoot() + "/home-XXXXXX");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string oldConfigValue = oldConfig ? oldConfig : "";
  setenv("HOME", home.path().toUtf8().constData(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
  writePhoneFile(std::string(kCamera) + "/clip.mp4", std::string(2000, 'v'));
  std::vector<QPointer<QFileDialog>> panels;
  VLMediaViewController::filePanelShown() = [&](QFileDialog* panel) { panels.emplace_back(panel); };
  struct Case {
    int type;
    const char* folder;  // the desktop's folder for the page's media, "" when it is missing
  };
  for (const Case& c : {Case{1, "Fotos"}, Case{1, ""}, Case{2, "Filme"}, Case{2, ""}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.folder);
    QDir(home.path()).removeRecursively();
    QDir(home.path()).mkpath(".config");
    {
      std::ofstream dirs((home.path() + "/.config/user-dirs.dirs").toStdString());
      dirs << "XDG_PICTURES_DIR=\"$HOME/Fotos\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    }
    if (*c.folder) QDir(home.path()).mkpath(c.folder);
    const QString expected = *c.folder ? home.path() + "/" + c.folder : home.path();
    delete page;
    open(c.type);
    ASSERT_TRUE(spinUi([&] { return !page->currentGridController()->dataList().empty() && page->currentTask() == nullptr; }));
    panels.clear();
    page->importButton()->click();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]->directory().absolutePath(), QDir(expected).absolutePath());
    // The filter is named by what it lets through, and the panel makes no folders.
    ASSERT_FALSE(panels[0]->nameFilters().isEmpty());
    EXPECT_TRUE(panels[0]->nameFilters().front().startsWith(c.type == 1 ? "Photos (*.jpg *.JPG" : "Videos (*.ndv"))
        << panels[0]->nameFilters().front().toStdString();
    auto* newFolder = panels[0]->findChild<QWidget*>("newFolderButton");
    ASSERT_NE(newFolder, nullptr);
    EXPECT_FALSE(newFolder->isVisibleTo(panels[0]));
    EXPECT_TRUE(panels[0]->testOption(QFileDialog::ReadOnly));
    shot(panels[0], c.type == 1 ? "import_panel_photos" : "import_panel_videos");
    auto* name = panels[0]->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "");
    panels[0]->reject();
    ASSERT_TRUE(spinUi([&] { return page->importPanel() == nullptr; }));

    auto* grid = page->currentGridController();
    grid->dataList()[0]->medias[0]->setSelected(true);
    page->gridItemsDidSelected(grid);
    page->exportButton()->click();
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panels[1]->directory().absolutePath(), QDir(expected).absolutePath());
    name = panels[1]->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "");
    // The folder shown can be chosen as it is.
    auto* buttons = panels[1]->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    bool acceptEnabled = false;
    for (auto* b : buttons->buttons())
      if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole) acceptEnabled = b->isEnabled();
    EXPECT_TRUE(acceptEnabled);
    panels[1]->reject();
    ASSERT_TRUE(spinUi([&] { return page->exportPanel() == nullptr; }));
  }
  VLMediaViewController::filePanelShown() = nullptr;
  setenv("HOME", oldHome.c_str(), 1);
  if (oldConfig) {
    setenv("XDG_CONFIG_HOME", oldConfigValue.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// A restore run that ends (here one whose record cannot be read) may have changed the phone's
// media: the page shown loads its lists again, a hidden page when it is next shown.
TEST_F(MediaPages, TheListsReloadWhenARestoreEnds) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto restoreEnds = [&] {
    VLRestorePlan plan;
    plan.recordPath = scratch() + "/no-such-record";
    plan.serial = phone.serial();
    ASSERT_TRUE(VLBackupManager::manager().startRestore(plan, std::make_shared<VLRestoreDelegate>()));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  };
  phonePicture(std::string(kCamera) + "/restored1.jpg", 1676000000, 40);
  restoreEnds();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (6)"; })) << tabs->names()[0].toStdString();
  ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr; }));

  page->setIsShowing(false);
  phonePicture(std::string(kCamera) + "/restored2.jpg", 1676000001, 41);
  restoreEnds();
  page->setIsShowing(true);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (7)"; })) << tabs->names()[0].toStdString();
}

// The collapse-all toggle shows the state of the tab in front: on ("Expand All") while all
// its months are collapsed, off ("Collapse All") otherwise, and off and disabled, like the
// select-all toggle, on a tab without months.
TEST_F(MediaPages, TheCollapseToggleFollowsTheSectionsOfTheTabShown) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* toggle = page->allCollapsedButton();
  auto expectToggle = [&](bool on, bool enabled) {
    EXPECT_EQ(toggle->isChecked(), on);
    EXPECT_EQ(toggle->isEnabled(), enabled);
    EXPECT_EQ(toggle->text(), VLLocalizedText(on ? "IDS_PICTURE_VIEWALL" : "IDS_PICTURE_HIDEALL"));
  };
  auto allCollapsed = [&] {
    for (const auto& r : page->currentGridController()->dataList())
      if (!r->collapsed) return false;
    return true;
  };
  expectToggle(false, true);
  toggle->click();
  EXPECT_TRUE(allCollapsed());
  expectToggle(true, true);

  // Screenshots, whose month is open: the toggle is off again, and its first click collapses.
  tabs->setSelectedIndex(1);
  ASSERT_FALSE(page->currentGridController()->dataList().empty());
  expectToggle(false, true);
  toggle->click();
  EXPECT_TRUE(allCollapsed());
  expectToggle(true, true);

  // Wallpapers: no months at all.
  tabs->setSelectedIndex(2);
  ASSERT_TRUE(page->currentGridController()->dataList().empty());
  expectToggle(false, false);
  EXPECT_FALSE(page->allSelectedButton()->isChecked());
  EXPECT_FALSE(page->allSelectedButton()->isEnabled());

  // Back on the camera tab; opening one month from its header turns the toggle off, and
  // collapsing it again turns it on.
  tabs->setSelectedIndex(0);
  auto* grid = page->currentGridController();
  expectToggle(true, true);
  click(grid->viewport(), grid->headerCollapseRect(1).center() - QPoint(0, grid->verticalScrollBar()->value()));
  ASSERT_FALSE(grid->dataList()[1]->collapsed);
  expectToggle(false, true);
  click(grid->viewport(), grid->headerCollapseRect(1).center() - QPoint(0, grid->verticalScrollBar()->value()));
  expectToggle(true, true);
}

// Up and Left start from the last media of the run of selected media on the first selected
// media's row; Down and Right from the last selected media.
TEST_F(MediaPages, ArrowKeysStartFromTheirReferenceMedia) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  ASSERT_EQ(grid->dataList().size(), 2u);  // February (2), January (3), one row each
  ASSERT_EQ(grid->tileRect(1, 0).top(), grid->tileRect(1, 2).top());
  using Tile = std::pair<size_t, size_t>;
  struct Case {
    const char* name;
    std::vector<Tile> selected;
    int key;
    Tile target;
  };
  const Case cases[] = {
      {"three on one row, Left", {{1, 0}, {1, 1}, {1, 2}}, Qt::Key_Left, {1, 1}},
      {"three on one row, Up: past the shorter row above, to its last", {{1, 0}, {1, 1}, {1, 2}}, Qt::Key_Up, {0, 1}},
      {"three on one row, Right: nothing right of the last", {{1, 0}, {1, 1}}, Qt::Key_Right, {1, 2}},
      {"two rows, Left from the first row's last", {{0, 0}, {0, 1}, {1, 0}}, Qt::Key_Left, {0, 0}},
      {"two rows, Right from the last of all", {{0, 0}, {0, 1}, {1, 0}}, Qt::Key_Right, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grid->deSelectAllItems();
    for (const auto& [sec, item] : c.selected) grid->dataList()[sec]->medias[item]->setSelected(true);
    grid->handleDirectionKey(c.key);
    const auto selected = grid->selectedItems();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected.front(), grid->dataList()[c.target.first]->medias[c.target.second]);
  }
}

// A double click on an album tile opens the album with nothing chosen: the album its first
// press chose is unchosen by the second release. Going back fills the album tiles anew with
// nothing chosen, also after everything in the album was chosen.
TEST_F(MediaPages, ADoubleClickedAlbumOpensWithNothingChosenAndBackChoosesNothing) {
  auto* albums = openAlbumTab();
  ASSERT_NE(albums, nullptr) << "the album tab never showed its three albums";
  const auto trip = albums->dataList()[0];
  ASSERT_EQ(trip->sectionTitle, "Trip");
  doubleClick(albums->viewport(), tileCentre(albums, 0, 0));
  auto* detail = page->currentGridController();
  ASSERT_EQ(detail->gridTap(), 31);
  ASSERT_EQ(detail->dataList().size(), 1u);
  EXPECT_EQ(detail->dataList()[0]->medias.size(), 2u);
  EXPECT_TRUE(detail->selectedItems().empty());
  EXPECT_EQ(page->selectedCount(), 0);
  EXPECT_FALSE(page->exportButton()->isEnabled());
  EXPECT_FALSE(page->deleteButton()->isEnabled());
  EXPECT_FALSE(page->allSelectedButton()->isChecked());
  EXPECT_FALSE(VLMainMenuManager::isBound(13));
  EXPECT_FALSE(VLMainMenuManager::isBound(17));
  spinUi([&] { return detail->dataList()[0]->medias.front()->thumbLoad() > 0; });
  shot(page, "photos-album-dblclick", detail);

  page->allSelectedButton()->click();
  ASSERT_EQ(page->selectedCount(), 2);
  page->backButton()->click();
  ASSERT_EQ(page->currentGridController(), albums);
  ASSERT_FALSE(albums->dataList().empty());
  EXPECT_NE(albums->dataList()[0].get(), trip.get());  // filled anew
  EXPECT_TRUE(albums->selectedItems().empty());
  EXPECT_EQ(page->selectedCount(), 0);
  EXPECT_FALSE(page->exportButton()->isEnabled());
}

// An album folder chosen as a whole opens with its months chosen; one chosen only in part
// opens with nothing chosen.
TEST_F(MediaPages, OpeningAnAlbumKeepsAWholeChoice) {
  auto* albums = openAlbumTab();
  ASSERT_NE(albums, nullptr) << "the album tab never showed its three albums";
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole folder" : "part of it");
    auto trip = albums->dataList()[0];
    ASSERT_EQ(trip->medias.size(), 2u);
    albums->deSelectAllItems();
    if (whole) {
      trip->setSelected(true);
    } else {
      trip->medias[1]->setSelected(true);
    }
    page->doubleClickedFolder(albums, trip);
    auto* detail = page->currentGridController();
    ASSERT_EQ(detail->gridTap(), 31);
    ASSERT_EQ(detail->dataList().size(), 1u);
    EXPECT_EQ(detail->dataList()[0]->selected(), whole);
    EXPECT_EQ(page->selectedCount(), whole ? 2 : 0);
    EXPECT_EQ(page->allSelectedButton()->isChecked(), whole);
    page->backButton()->click();
    ASSERT_EQ(page->currentGridController(), albums);
  }
}

// A double click opens the media. Its first press chooses an unchosen media and its second
// release leaves it unchosen again; a media chosen before is unchosen by the first click and
// chosen again by the second, and stays so.
TEST_F(MediaPages, ADoubleClickOpensTheMediaAndTheClicksSetItsChoice) {
  auto opener = installOpener();
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  for (bool chosenBefore : {false, true}) {
    SCOPED_TRACE(chosenBefore ? "chosen before" : "not chosen before");
    const auto media = grid->dataList()[1]->medias[0];
    grid->deSelectAllItems();
    if (chosenBefore) click(grid->viewport(), tileCentre(grid, 1, 0));
    opener->opened.clear();
    doubleClick(grid->viewport(), tileCentre(grid, 1, 0));
    ASSERT_TRUE(spinUi([&] { return !opener->opened.empty() && page->currentTask() == nullptr; }));
    EXPECT_EQ(fs::path(opener->opened.back().toStdString()).filename().string(), media->fileName());
    EXPECT_EQ(media->selected(), chosenBefore);
    EXPECT_EQ(page->selectedCount(), chosenBefore ? 1 : 0);
    EXPECT_EQ(page->exportButton()->isEnabled(), chosenBefore);
  }
}

// A media that no program of the computer opens: the page says so and offers Export, which
// opens the export panel for that media alone.
TEST_F(MediaPages, AMediaNoProgramOpensOffersItsExport) {
  auto opener = installOpener();
  opener->opens = false;
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  QFileDialog* panel = nullptr;
  VLMediaViewController::filePanelShown() = [&](QFileDialog* p) { panel = p; };
  for (bool exportChosen : {false, true}) {
    SCOPED_TRACE(exportChosen ? "Export" : "Cancel");
    grid->deSelectAllItems();
    click(grid->viewport(), tileCentre(grid, 0, 1));  // another media chosen beforehand
    const auto media = grid->dataList()[1]->medias[2];
    QString asked;
    VLSetConfirmAlertHookForTesting([&](VLButtonAlertWindowController* alert) {
      asked = alert->message;
      (exportChosen ? alert->anotherButton() : alert->button())->click();
    });
    opener->opened.clear();
    doubleClick(grid->viewport(), tileCentre(grid, 1, 2));
    ASSERT_TRUE(spinUi([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, VLLocalizedText("IDS_FILEMANAGER_NO_PROGRAM_TO_OPEN"));
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(fs::path(opener->opened.front().toStdString()).filename().string(), media->fileName());
    EXPECT_EQ(panel != nullptr, exportChosen);
    if (exportChosen) {
      ASSERT_EQ(grid->selectedItems().size(), 1u);
      EXPECT_EQ(grid->selectedItems().front(), media);
      EXPECT_EQ(page->exportPanel(), panel);
      panel->reject();
    }
  }
  VLSetConfirmAlertHookForTesting(nullptr);
  VLMediaViewController::filePanelShown() = nullptr;
}

// Pasting: on the wallpaper tab the copy goes to the phone's wallpaper folder, with the
// loading overlay up until it starts; texts that are not phone paths are computer files and
// are imported; the grid's background offers Paste only for media of the page's own kind.
TEST_F(MediaPages, PasteGoesToTheTabsFolderOrImportsComputerFiles) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  const std::string name = grid->selectedItems().front()->fileName();
  page->copySelectedItem();
  fs::create_directories(phone.host("/storage/emulated/0/wallpaper"));  // the phone's wallpaper folder
  tabs->setSelectedIndex(2);
  page->pasteFromOutSide();
  EXPECT_NE(page->loadingViewController(), nullptr);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[2] == "Wallpapers (1)"; })) << tabs->names()[2].toStdString();
  EXPECT_EQ(readPhoneFile("/storage/emulated/0/wallpaper/" + name), readPhoneFile(std::string(kCamera) + "/" + name));
  ASSERT_TRUE(spinUi([&] { return page->loadingViewController() == nullptr && page->currentTask() == nullptr; }));

  auto clipboardOf = [](const std::vector<std::string>& texts) {
    QStringList lines;
    for (const auto& t : texts) lines << QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(t), "/"));
    auto* data = new QMimeData();
    data->setData("corvane.med-url", lines.join('\n').toUtf8());
    QGuiApplication::clipboard()->setMimeData(data);
  };
  // A computer file (its name with a blank) is imported into the tab shown.
  // The loading overlay covers the page until the import starts: it is gone when the import's
  // progress window shows.
  tabs->setSelectedIndex(0);
  const std::string local = localFile("from the computer.jpg", "LOCAL");
  clipboardOf({local});
  std::optional<bool> overlayAtProgress;
  ShowWatch watch([&](QWidget* w) {
    if (qobject_cast<VLProgressAlertWindowController*>(w) && !overlayAtProgress)
      overlayAtProgress = page->loadingViewController() != nullptr;
  });
  page->pasteFromOutSide();
  EXPECT_NE(page->loadingViewController(), nullptr);
  EXPECT_EQ(page->currentTask(), nullptr);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (6)"; })) << tabs->names()[0].toStdString();
  ASSERT_TRUE(overlayAtProgress.has_value());
  EXPECT_FALSE(*overlayAtProgress);
  EXPECT_EQ(readPhoneFile(std::string(kCamera) + "/from the computer.jpg"), "LOCAL");
  ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr && page->progressWindow() == nullptr; }));

  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool offered;
  };
  const Case cases[] = {
      {"photos", {std::string(kCamera) + "/a.jpg", std::string(kCamera) + "/b.HEIC"}, true},
      {"a video", {std::string(kCamera) + "/clip.mp4"}, false},
      {"a photo and a video", {std::string(kCamera) + "/a.png", std::string(kCamera) + "/clip.mp4"}, false},
      {"no extension", {std::string(kCamera) + "/jpg"}, false},
  };
  grid = page->currentGridController();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboardOf(c.texts);
    std::unique_ptr<QMenu> menu(grid->contextMenuAt(QPoint(2, 2)));
    EXPECT_EQ(menu != nullptr, c.offered);
  }
  QGuiApplication::clipboard()->clear();
}

// The phone's files below a folder, by phone path (hidden folders, where the phone keeps its
// thumbnails, left out).
std::set<std::string> phoneFilesBelow(const svctest::PhoneFixture& phone, const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  const fs::path root = phone.host(folder);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().front() == '.') {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out.insert(folder + "/" + fs::relative(it->path(), root, ec).generic_string());
  }
  return out;
}

// Files: Ctrl+C, Photos, Files again, Ctrl+V. The photos page runs nothing of the file page's
// copy (its Edit > Paste is off and nothing reaches the phone); back on the file page Edit >
// Paste is on again and pastes the file into the folder shown.
TEST_F(MediaPages, AFilePageCopyIsPastedOnTheFilePageOnly) {
  const std::string root = "/storage/emulated/0";
  writePhoneFile(root + "/note.txt", "note");
  writePhoneFile(root + "/Docs/plan.txt", "plan");
  auto& ds = VLFileDataSource::shareInstance();
  ds.initData();
  ds.setRootPathSource([root] { return std::make_pair(root, std::string()); });
  VLInstallClipboardPasteboard();
  auto files = std::make_unique<VLFileManageViewController>();
  files->resize(1100, 700);
  files->show();
  files->setIsShowing(true);
  auto* c = files->currentController();
  auto rowOf = [&](const std::string& name) {
    for (int i = 0; i < c->model()->rowCount(); ++i)
      if (auto f = c->model()->fileAt(i); f && f->file_name == name) return i;
    return -1;
  };
  ASSERT_TRUE(spinUi([&] { return rowOf("note.txt") >= 0 && !c->isLoadingShown(); }));
  c->itemView()->selectionModel()->select(c->model()->index(rowOf("note.txt"), 0), QItemSelectionModel::ClearAndSelect);
  ASSERT_TRUE(VLMainMenuManager::triggerOperation(20));  // Edit > Copy
  c->enterFolder(root + "/Docs");
  ASSERT_TRUE(spinUi([&] { return rowOf("plan.txt") >= 0 && !c->isLoadingShown(); }));
  ASSERT_TRUE(VLMainMenuManager::isBound(22));
  std::set<std::string> expected = phoneFilesBelow(phone, root);

  files->setIsShowing(false);
  files->hide();
  open(1);
  ASSERT_TRUE(spinUi([&] { return page->segmentedControl()->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  EXPECT_FALSE(VLMainMenuManager::isBound(22));
  EXPECT_FALSE(VLMainMenuManager::triggerOperation(22));
  EXPECT_FALSE(page->canPasteMedia());
  EXPECT_TRUE(VLMediaViewController::pastedTexts().empty());
  EXPECT_EQ(page->currentTask(), nullptr);

  page->setIsShowing(false);
  page->hide();
  files->show();
  files->setIsShowing(true);
  ASSERT_TRUE(VLMainMenuManager::isBound(22)) << "Edit > Paste is off on the file page shown again";
  ASSERT_TRUE(VLMainMenuManager::triggerOperation(22));
  // The paste's copy is the only one on the phone's queue: once it has ended, anything the
  // photos page had started would have ended before it.
  ASSERT_TRUE(spinUi([&] { return rowOf("note.txt") >= 0 && !c->isLoadingShown(); }));
  EXPECT_EQ(readPhoneFile(root + "/Docs/note.txt"), "note");
  expected.insert(root + "/Docs/note.txt");
  EXPECT_EQ(phoneFilesBelow(phone, root), expected);

  files.reset();
  ds.initData();
  ds.setRootPathSource(nullptr);
  QGuiApplication::clipboard()->clear();
}

// A copy that fails asks whether to go on, and the failure is logged as an error of the screens.
TEST_F(MediaPages, AFailedExportAsksAndLogsTheFailure) {
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && page->currentTask() == nullptr; }));
  auto* grid = page->currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  const auto gone = grid->selectedItems().front();
  fs::remove(phone.host(gone->orignPath));
  const QString message = QString("\"%1\" could not be exported.").arg(QString::fromStdString(gone->fileName()));
  const size_t before = testcommon::logCount(VLLogUI, "[ERROR]");
  const size_t logged = testcommon::logCount(VLLogUI, message.toStdString());
  page->exportSelectedTo(scratch() + "/out/");
  ASSERT_TRUE(spinUi([&] { return page->buttonAlert() != nullptr; }));
  EXPECT_EQ(page->buttonAlert()->message, message);
  EXPECT_EQ(testcommon::logCount(VLLogUI, message.toStdString()), logged + 1);
  EXPECT_EQ(testcommon::logCount(VLLogUI, "[ERROR]"), before + 1);
  page->rightButtonClicked(11, false);
  ASSERT_TRUE(spinUi([&] { return page->currentTask() == nullptr; }));
}

// What the main page does when a row of its list is chosen: the page left hides its overlay and
// is no longer shown, the page chosen is shown.
void turnTo(VLMediaViewController& shown, VLMediaViewController& left) {
  left.hiddenLoadingView();
  left.setIsShowing(false);
  shown.setIsShowing(true);
  shown.setCurrentMediaType(shown.currentMediaType());
  left.hide();
  shown.resize(1100, 760);
  shown.show();
}

// The phone keeps every answer back until the hold is lifted.
void holdAnswers(const std::string& serial, bool hold) {
  auto faults = sim::service::faults(serial);
  faults.holdAnswers = hold;
  sim::service::setFaults(serial, faults);
}

// The photos page is the first after connecting; a user who turns to the videos while its list
// is still loading and comes back finds the photos, not an empty page under its overlay.
TEST_F(MediaPages, APageLeftDuringItsListLoadShowsTheListWhenShownAgain) {
  VLMediaViewController photos(1), videos(2);
  // The phone holds its answers: the photos' list load cannot end, and the videos' load waits
  // behind it in the catalogue's queue.
  holdAnswers(phone.serial(), true);
  turnTo(photos, videos);
  ASSERT_TRUE(spinUi([&] { return photos.currentTask() != nullptr && sim::service::heldAnswers(phone.serial()) >= 1; }));
  turnTo(videos, photos);
  ASSERT_TRUE(spinUi([&] { return videos.currentTask() != nullptr; }));
  const auto photosLoad = photos.currentTask();
  const auto videosLoad = videos.currentTask();
  holdAnswers(phone.serial(), false);
  ASSERT_TRUE(spinUi([&] { return photosLoad->isFinished() && videosLoad->isFinished() && videos.currentTask() == nullptr; }));
  EXPECT_EQ(photos.segmentedControl()->names()[0].toStdString(), "Camera (0)");  // its load's end went to the page shown
  EXPECT_EQ(photos.currentTask(), photosLoad);

  turnTo(photos, videos);
  auto* tabs = photos.segmentedControl();
  EXPECT_EQ(tabs->names()[0].toStdString(), "Camera (5)");
  EXPECT_EQ(tabs->names()[3].toStdString(), "Other Albums (3)");
  EXPECT_EQ(photos.currentGridController()->dataList().size(), 2u);
  EXPECT_EQ(photos.currentTask(), nullptr);
  EXPECT_TRUE(photos.canAcceptFileDrop());
  ASSERT_TRUE(spinUi([&] { return photos.loadingViewController() == nullptr; }));
  photos.setIsShowing(false);
}

// Connected, the user turns to the videos for the first time and back to the photos before the
// videos' list is due (0.2 s), then deletes a photo: the catalogue answers the page shown last,
// so the delete ends on the photos page, which is ready again. The videos page, hidden, asks
// for nothing until it is shown.
TEST_F(MediaPages, ADeleteAfterAQuickTurnToTheVideosAndBackEndsOnThePhotosPage) {
  VLMediaViewController photos(1), videos(2);
  turnTo(photos, videos);
  auto* tabs = photos.segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (5)" && photos.currentTask() == nullptr; }));
  auto* grid = photos.currentGridController();
  click(grid->viewport(), tileCentre(grid, 0, 0));
  ASSERT_EQ(grid->selectedItems().size(), 1u);
  const auto chosen = grid->selectedItems().front();

  // No event is handled between the two turns: they come well within the videos' 0.2 s.
  holdAnswers(phone.serial(), true);
  turnTo(videos, photos);
  turnTo(photos, videos);
  photos.doDeletePictureTask();
  ASSERT_NE(photos.progressWindow(), nullptr);
  ASSERT_TRUE(spinUi([&] { return sim::service::heldAnswers(phone.serial()) >= 1; }));
  // Past the moment the videos' first list was due (a timer due after theirs).
  bool due = false;
  QTimer::singleShot(400, [&] { due = true; });
  ASSERT_TRUE(spinUi([&] { return due; }));
  EXPECT_EQ(videos.currentTask(), nullptr);
  holdAnswers(phone.serial(), false);

  ASSERT_TRUE(spinUi([&] { return photos.currentTask() == nullptr && photos.progressWindow() == nullptr; }))
      << "the delete's end went elsewhere";
  EXPECT_FALSE(fs::exists(phone.host(chosen->orignPath)));
  EXPECT_EQ(tabs->names()[0].toStdString(), "Camera (4)");
  for (const auto& m : photos.currentGridController()->selectedItems()) EXPECT_NE(m, chosen);
  size_t listed = 0;
  for (const auto& root : photos.currentGridController()->dataList())
    for (const auto& m : root->medias) listed += m == chosen ? 100 : 1;
  EXPECT_EQ(listed, 4u);
  EXPECT_TRUE(photos.canAcceptFileDrop());
  EXPECT_EQ(VLMediaManager::sharedManager()->mediaType(), 1);

  // Shown, the videos page loads its list at once.
  turnTo(videos, photos);
  EXPECT_NE(videos.currentTask(), nullptr);
  ASSERT_TRUE(spinUi([&] { return videos.currentTask() == nullptr && videos.loadingViewController() == nullptr; }));
  EXPECT_EQ(videos.segmentedControl()->names()[0].toStdString(), "Camera (0)");
  videos.setIsShowing(false);
}

// The catalogue still holds what the phone connected before had; a page made for the next
// connection shows none of it (no tiles, no counts) under its overlay until its own list is in.
TEST_F(MediaPages, APageShowsNothingOfThePhoneConnectedBefore) {
  ASSERT_TRUE(load(1));
  ASSERT_EQ(VLMediaManager::sharedManager()->cameraPictureCount(), 5u);
  std::error_code ec;
  fs::remove_all(phone.host("/storage/emulated/0/DCIM"), ec);
  fs::remove_all(phone.host("/storage/emulated/0/Pictures"), ec);
  phonePicture(std::string(kCamera) + "/next.jpg", 1675944000, 30);

  holdAnswers(phone.serial(), true);
  open(1);
  auto* tabs = page->segmentedControl();
  auto showsNothing = [&] {
    EXPECT_NE(page->loadingViewController(), nullptr);
    EXPECT_TRUE(page->currentGridController()->dataList().empty());
    EXPECT_EQ(tabs->names()[0].toStdString(), "Camera (0)");
    EXPECT_EQ(tabs->names()[3].toStdString(), "Other Albums (0)");
    EXPECT_FALSE(page->allSelectedButton()->isEnabled());
    EXPECT_TRUE(page->currentMediaList().empty());
  };
  showsNothing();
  ASSERT_TRUE(spinUi([&] { return sim::service::heldAnswers(phone.serial()) >= 1; }));
  // A tab chosen meanwhile shows nothing either.
  tabs->setSelectedIndex(3);
  showsNothing();
  tabs->setSelectedIndex(0);
  holdAnswers(phone.serial(), false);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (1)" && page->currentTask() == nullptr; }));
  EXPECT_EQ(tabs->names()[3].toStdString(), "Other Albums (0)");
  ASSERT_EQ(page->currentGridController()->dataList().size(), 1u);
  EXPECT_EQ(page->currentGridController()->dataList()[0]->medias.front()->fileName(), "next.jpg");
}

// The window keeps the width the user gave it while the album counts grow: a title that no
// longer fits its tab is cut, the page asks for no more room.
TEST_F(MediaPages, GrowingCountsNeverWidenTheWindow) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* photos = new VLMediaViewController(1, &window);
  column->addWidget(photos);
  window.show();
  photos->setIsShowing(true);
  photos->setCurrentMediaType(1);
  auto* tabs = photos->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[3] == "Other Albums (3)" && photos->currentTask() == nullptr; }));
  // The narrowest the window may be.
  window.resize(window.minimumSizeHint().width(), 700);
  ASSERT_TRUE(spinUi([&] { return window.width() == window.minimumSizeHint().width(); }));
  const int width = window.width();
  const int least = window.minimumSizeHint().width();

  auto catalogue = VLMediaManager::sharedManager();
  for (int i = 0; i < 20000; ++i) {
    auto m = std::make_shared<VLMedia>();
    m->mId = std::to_string(900000 + i);
    m->mediaType = 1;
    m->orignPath = "/storage/emulated/0/Pictures/Many/m" + std::to_string(i) + ".jpg";
    catalogue->addSingleMediaRecord(m);
  }
  catalogue->sendMessageUpdateUI(kMediaReportAdded, nullptr);
  ASSERT_TRUE(spinUi([&] { return tabs->names()[3] == "Other Albums (20003)"; }));
  // The tab shows the new name once it is laid out again.
  ASSERT_TRUE(spinUi([&] {
    auto* tab = tabs->buttonAtPosition(3);
    return tab && tab->shownText().endsWith("(20003)");
  }));
  auto* albumTab = tabs->buttonAtPosition(3);
  ASSERT_NE(albumTab, nullptr);
  // The title is wider than its tab: the tab cuts its name rather than grow, the count stays.
  EXPECT_GT(albumTab->fontMetrics().horizontalAdvance(tabs->names()[3]) + 20, albumTab->width());
  const QString shown = albumTab->shownText();
  EXPECT_TRUE(shown.startsWith("O") && shown.endsWith("\u2026 (20003)")) << shown.toStdString();
  EXPECT_LE(albumTab->fontMetrics().horizontalAdvance(shown) + 20, albumTab->width());
  EXPECT_EQ(window.minimumSizeHint().width(), least);
  EXPECT_EQ(window.width(), width);
  EXPECT_LE(tabs->geometry().right(), photos->width());
  shot(&window, "tabs_with_long_counts");
  photos->setIsShowing(false);
}

// Each album tile shows its album's first photo. The phone makes missing thumbnails when asked:
// the album grid asks for its covers, also behind a first album of more than 24 photos.
TEST_F(MediaPages, EveryAlbumCoverIsAskedForBehindALargeFirstAlbum) {
  for (const char* album : {"Aaa", "Bbb"})
    for (int i = 0; i < 26; ++i)
      phonePicture(std::string("/storage/emulated/0/Pictures/") + album + "/photo_with_a_rather_long_name_" +
                       std::to_string(i) + ".jpg",
                   1675944000 + i, 40 + i);
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[3] == "Other Albums (55)" && page->currentTask() == nullptr; }))
      << tabs->names()[3].toStdString();
  tabs->setSelectedIndex(3);
  auto* albums = page->currentGridController();
  ASSERT_TRUE(albums && albums->isOtherAlbum());
  ASSERT_EQ(albums->dataList().size(), 4u);
  auto coverPath = [&](size_t i) {
    const auto path = albums->dataList()[i]->medias.front()->thumbPath();
    return path ? *path : std::string();
  };
  for (size_t i = 0; i < albums->dataList().size(); ++i) {
    EXPECT_TRUE(spinUi([&] { return !coverPath(i).empty(); })) << albums->dataList()[i]->sectionTitle;
  }
}

// The grid's scroll bar: its thumb is darker than its track, so at the top of the list the part
// that moves is the one that looks like it.
TEST_F(MediaPages, TheScrollBarThumbIsDarkerThanItsTrack) {
  for (int i = 0; i < 30; ++i) phonePicture(std::string(kCamera) + "/mar" + std::to_string(i) + ".jpg", 1677628800 + i, 60 + i);
  open(1);
  auto* tabs = page->segmentedControl();
  ASSERT_TRUE(spinUi([&] { return tabs->names()[0] == "Camera (35)" && page->currentTask() == nullptr; }));
  auto* bar = page->currentGridController()->verticalScrollBar();
  ASSERT_TRUE(spinUi([&] { return testcommon::scrollBarShowsItsTrack(bar); }));
  const auto [thumb, track] = testcommon::scrollBarColours(bar);
  shot(bar, "grid_scroll_bar");
  EXPECT_LT(thumb.lightness() + 30, track.lightness()) << thumb.name().toStdString() << " on " << track.name().toStdString();
}

}  // namespace

