// The file manager page on the offscreen platform against the simulated phone: navigation,
// sorting, selection, rename, new folder, delete, import, export, search, storage and view
// switches, drops, the progress sheet and the older grid's arrow keys, and the main menu's
// enabled items.

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QMenu>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QScrollBar>
#include <QStringListModel>
#include <QToolButton>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "app/AppNotifications.h"
#include "app/AppServices.h"
#include "app/MainStubWindowController.h"
#include "app/VLButtons.h"
#include "app/VLLocalized.h"
#include "app/VLMainMenuManager.h"
#include "app/platform_qt/modal_session.h"
#include "app/VLPreviewHost.h"
#include "common/scroll_bar_look.h"
#include "filemanager_ui/VLFileManagerUiInstall.h"
#include "sim/BridgeServer.h"
#include "filemanager_ui/VLDragAndDrogView.h"
#include "filemanager_ui/VLDragOutData.h"
#include "filemanager_ui/VLFileImportPicker.h"
#include "filemanager_ui/VLFilePreviewBridge.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "filemanager_ui/VLFileViews.h"
#include "filemanager_ui/VLPathBar.h"
#include "platform/notification_center.h"
#include "protocol/ProtocolNotifications.h"
#include "support/FileUiFixture.h"

using namespace fmuitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void click(QAbstractItemView* view, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  const QRect r = view->visualRect(view->model()->index(row, 0));
  const QPointF pos = r.center();
  QMouseEvent press(QEvent::MouseButtonPress, pos, view->viewport()->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, mods);
  QApplication::sendEvent(view->viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, pos, view->viewport()->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                      mods);
  QApplication::sendEvent(view->viewport(), &release);
}

void key(QWidget* w, int k, Qt::KeyboardModifiers mods = Qt::NoModifier, quint32 scan = 0) {
  QKeyEvent press(QEvent::KeyPress, k, mods, scan, 0, 0);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, mods, scan, 0, 0);
  QApplication::sendEvent(w, &release);
}

std::vector<int> selected(VLFileBaseViewController* c) {
  std::vector<int> rows;
  for (const auto& i : c->itemView()->selectionModel()->selectedIndexes()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

TEST_F(FileUiE2e, OpenAFolderThenBackAndForward) {
  phoneWrite("Docs/a.txt");
  phoneWrite("Docs/b.txt");
  phoneWrite("top.txt");
  makePage();
  ASSERT_TRUE(waitListed(2));
  auto* c = page->currentController();
  c->openFile(c->model()->fileAt(rowOf("Docs")));
  ASSERT_TRUE(waitListed(2));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(page->pathItems(), (QStringList{VLFMText("IDS_HOME_INTERNALSTORAGE"), "T", "Docs"}));
  EXPECT_TRUE(page->backButton()->isEnabled());
  page->backButton()->click();
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("top.txt") >= 0 && !c->isLoadingShown(); }));
  EXPECT_TRUE(page->goButton()->isEnabled());
  page->goButton()->click();
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("a.txt") >= 0 && !c->isLoadingShown(); }));
  // The path bar's items go to their folders.
  page->pathControlDidClick(1);
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("top.txt") >= 0; }));
}

TEST_F(FileUiE2e, EachHeaderSortsByItsKeyAndASecondClickReverses) {
  phoneWrite("b.txt", std::string(300, 'x'));
  phoneWrite("a.pdf", std::string(10, 'x'));
  phoneWrite("c.apk", std::string(2000, 'x'));
  fs::last_write_time(ph(("b.txt")), fs::file_time_type::clock::now() - 48h);
  fs::last_write_time(ph(("a.pdf")), fs::file_time_type::clock::now() - 24h);
  makePage();
  page->setIsListModel(true);
  ASSERT_TRUE(waitListed(3));
  auto* list = page->fileListViewController();
  struct Case {
    int column;
    std::vector<std::string> first, second;
    int code;
  };
  const Case cases[] = {
      {VLFileListModel::kName, {"a.pdf", "b.txt", "c.apk"}, {"c.apk", "b.txt", "a.pdf"}, 1},
      {VLFileListModel::kTime, {"b.txt", "a.pdf", "c.apk"}, {"c.apk", "a.pdf", "b.txt"}, 2},
      {VLFileListModel::kKind, {"c.apk", "a.pdf", "b.txt"}, {"b.txt", "a.pdf", "c.apk"}, 3},
      {VLFileListModel::kSize, {"a.pdf", "b.txt", "c.apk"}, {"c.apk", "b.txt", "a.pdf"}, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.column);
    auto& ds = VLFileDataSource::shareInstance();
    // Start from the descending state, so that the first click sorts ascending.
    ds.isNameSortAscending = ds.isTimeSortAscending = ds.isTypeSortAscending = ds.isSizeSortAscending = false;
    list->headerClicked(k.column);
    ASSERT_TRUE(uitest::spinUntil([&] { return names() == k.first; })) << ::testing::PrintToString(names());
    EXPECT_EQ(ds.sortDescriptor, k.code);
    EXPECT_EQ(list->tableView()->horizontalHeader()->sortIndicatorSection(), k.column);
    list->headerClicked(k.column);
    ASSERT_TRUE(uitest::spinUntil([&] { return names() == k.second; })) << ::testing::PrintToString(names());
  }
  // The size column speaks the app's size text: whole bytes, then one decimal and the unit.
  auto* model = list->model();
  std::map<std::string, QString> sizes;
  for (int row = 0; row < model->rowCount(); ++row)
    sizes[model->fileAt(row)->file_name] = model->data(model->index(row, VLFileListModel::kSize), Qt::DisplayRole).toString();
  EXPECT_EQ(sizes, (std::map<std::string, QString>{{"a.pdf", "10 bytes"}, {"b.txt", "300 bytes"}, {"c.apk", "2.0 KB"}}));
}

TEST_F(FileUiE2e, ShiftRangesFollowTheAnchorAndCtrlToggles) {
  for (char c = 'a'; c <= 'f'; ++c) phoneWrite(std::string(1, c) + ".txt");
  makePage();
  ASSERT_TRUE(waitListed(6));
  auto* grid = page->gridViewController();
  auto* view = grid->itemView();
  // Click A, plain click B, Shift-click E: the range runs from A, the anchor.
  click(view, 0);
  click(view, 1);
  click(view, 4, Qt::ShiftModifier);
  EXPECT_EQ(selected(grid), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(VLFileDataSource::shareInstance().selectedCount(), 5);
  // The left Shift released: the next click is the new anchor.
  key(view, Qt::Key_Shift, Qt::NoModifier, 50);
  click(view, 5);
  click(view, 3, Qt::ShiftModifier);
  EXPECT_EQ(selected(grid), (std::vector<int>{3, 4, 5}));
  // Ctrl adds one entry, no range.
  click(view, 0, Qt::ControlModifier);
  EXPECT_EQ(selected(grid).size(), 4u);
  // The list: Ctrl-clicks add and remove single rows.
  page->setIsListModel(true);
  auto* list = page->fileListViewController();
  click(list->itemView(), 0);
  click(list->itemView(), 2, Qt::ControlModifier);
  click(list->itemView(), 4, Qt::ControlModifier);
  EXPECT_EQ(selected(list), (std::vector<int>{0, 2, 4}));
  click(list->itemView(), 2, Qt::ControlModifier);
  EXPECT_EQ(selected(list), (std::vector<int>{0, 4}));
  click(list->itemView(), 1, Qt::ShiftModifier);
  EXPECT_EQ(VLFileDataSource::shareInstance().selectedCount(), static_cast<int64_t>(selected(list).size()));
}

TEST(FileViewNameCheck, RefusesTheEightForbiddenCharactersOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"a:b", false}, {"a|b", false}, {"a/b", false}, {"a\\b", false}, {"a*b", false},
      {"a?b", false}, {"a<b", false}, {"a>b", false}, {"say \"hi\"", true}, {"   ", true}, {"plain.txt", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(VLFileBaseViewController::checkoutRenameString(name), ok) << name;
}

TEST(FileViewNameCheck, TheEditShowsTheBaseNameAndTheExtensionComesBack) {
  VLFile file;
  file.file_name = "report.pdf";
  EXPECT_EQ(VLRenameEditText(file), "report");
  EXPECT_EQ(VLRenameFullName(file, "summary"), "summary.pdf");
  EXPECT_EQ(VLRenameFullName(file, "summary.txt"), "summary.txt.pdf");
  VLFile folder;
  folder.file_name = "archive.tar";
  folder.directory = true;
  EXPECT_EQ(VLRenameEditText(folder), "archive.tar");
  EXPECT_EQ(VLRenameFullName(folder, "backup"), "backup");
  EXPECT_EQ(VLKeywordSpan("xABcab", "ab"), (std::pair<int, int>{1, 2}));
  EXPECT_EQ(VLKeywordSpan("xABcab", "zz"), (std::pair<int, int>{-1, 0}));
}

// A deep folder's path must not widen the window: the bar asks for no width of its own and
// folds from the front (the folders after the root, then the root), keeping the folder shown
// in view, its name elided only when nothing else is left to fold.
TEST(FilePathBar, FoldsFromTheFrontInsteadOfWideningTheWindow) {
  QStringList names{"Internal storage"};
  for (int i = 0; i < 12; ++i) names << QString("A rather long folder name %1").arg(i);
  {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* inLayout = new VLPathBar(&window);
    layout->addWidget(inLayout, 1);
    inLayout->setItems(names, nullptr);
    EXPECT_LT(window.minimumSizeHint().width(), 100);
  }
  VLPathBar barWidget;
  auto* bar = &barWidget;
  bar->show();
  int clicked = -1;
  bar->setItems(names, [&](int i) { clicked = i; });

  const int last = static_cast<int>(names.size()) - 1;
  struct Case {
    int width;
    bool middleFolded, rootFolded;
    int elided;  // -1: depends on the font
  };
  for (const Case c : {Case{4000, false, false, 0}, Case{600, true, false, 0}, Case{300, true, true, -1},
                       Case{90, true, true, 1}, Case{4000, false, false, 0}}) {
    SCOPED_TRACE(c.width);
    bar->resize(c.width, 40);
    QApplication::processEvents();
    const int middle = bar->hiddenCount() - (bar->isRootFolded() ? 1 : 0);
    EXPECT_EQ(middle > 0, c.middleFolded);
    EXPECT_EQ(bar->isRootFolded(), c.rootFolded);
    if (c.elided >= 0) {
      EXPECT_EQ(bar->isLastElided(), c.elided == 1);
    }
    EXPECT_EQ(bar->isItemShown(0), !c.rootFolded);
    EXPECT_TRUE(bar->isItemShown(last));
    for (int i = 1; i < last; ++i) EXPECT_EQ(bar->isItemShown(i), i > middle) << i;
    EXPECT_LE(bar->sizeHint().width(), c.width);
  }
  // The buttons still go to their own folder after folding.
  auto buttons = bar->findChildren<QToolButton*>();
  buttons.removeAll(bar->moreButton());
  ASSERT_EQ(buttons.size(), names.size());
  buttons.back()->click();
  EXPECT_EQ(clicked, static_cast<int>(names.size()) - 1);
  // The folded folders stay one click away: the "…" opens a menu of them, root first.
  bar->resize(300, 40);
  QApplication::processEvents();
  ASSERT_TRUE(bar->moreButton()->isVisible());
  ASSERT_GT(bar->hiddenCount(), 1);
  emit bar->foldedMenu()->aboutToShow();
  const auto entries = bar->foldedMenu()->actions();
  ASSERT_EQ(entries.size(), bar->hiddenCount());
  EXPECT_EQ(entries.front()->text(), names.front());
  EXPECT_EQ(entries.back()->text(), names[bar->hiddenCount() - 1]);
  entries.front()->trigger();
  EXPECT_EQ(clicked, 0);
  entries.back()->trigger();
  EXPECT_EQ(clicked, bar->hiddenCount() - 1);
}

// The grid places tiles from their index alone: hits, keys and rubber bands must agree with
// where the tiles are drawn, at the top and far down a large folder.
TEST(FileTileGrid, PlacesHitsSelectsAndMovesByIndexAlone) {
  QStringList names;
  for (int i = 0; i < 10001; ++i) names << QString::number(i);
  QStringListModel model(names);
  VLFileTileGridView view;
  view.setModel(&model);
  view.setSelectionMode(QAbstractItemView::ExtendedSelection);
  view.setSpacing(6);
  view.setTileSize(QSize(100, 100));
  view.setCellSize(QSize(110, 110));
  view.resize(6 + 4 * 110 + 50, 400);  // four columns and some room to spare
  view.show();
  view.doItemsLayout();
  ASSERT_EQ(view.columnCount(), 4);
  // 2501 grid rows, the last with one tile: the scroll range reaches the last row exactly.
  EXPECT_EQ(view.verticalScrollBar()->maximum(), 2 * 6 + 2501 * 110 - view.viewport()->height());

  for (int row : {0, 3, 4, 5003, 10000}) {
    SCOPED_TRACE(row);
    const QModelIndex i = model.index(row, 0);
    view.scrollTo(i);
    const QRect r = view.visualRect(i);
    EXPECT_TRUE(view.viewport()->rect().contains(r));
    EXPECT_EQ(r.size(), QSize(100, 100));
    EXPECT_EQ(view.indexAt(r.center()), i);
    EXPECT_FALSE(view.indexAt(r.bottomRight() + QPoint(3, 3)).isValid());  // the gap between tiles
  }
  // Past the last tile of the last row and past the last column: nothing.
  const QRect last = view.visualRect(model.index(10000, 0));
  EXPECT_FALSE(view.indexAt(last.center() + QPoint(110, 0)).isValid());
  EXPECT_FALSE(view.indexAt(QPoint(6 + 4 * 110 + 20, last.center().y())).isValid());

  // A rubber band from the middle of tile 5001 to the middle of tile 5006 meets columns 1-2
  // of two rows.
  view.scrollTo(model.index(5001, 0), QAbstractItemView::PositionAtTop);
  const QPoint from = view.visualRect(model.index(5001, 0)).center();
  const QPoint to = view.visualRect(model.index(5006, 0)).center();
  QMouseEvent press(QEvent::MouseButtonPress, from, view.viewport()->mapToGlobal(from), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view.viewport(), &press);
  QMouseEvent move(QEvent::MouseMove, to, view.viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view.viewport(), &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, view.viewport()->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(view.viewport(), &release);
  std::vector<int> rows;
  for (const auto& i : view.selectionModel()->selectedIndexes()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<int>{5001, 5002, 5005, 5006}));

  // Keys: Right and Left step one, Down and Up one row; Down from a column the last row lacks
  // stays put, End goes to the last tile.
  struct Move { int from; int key; int to; };
  for (const Move m : {Move{5001, Qt::Key_Right, 5002}, Move{5001, Qt::Key_Left, 5000}, Move{5001, Qt::Key_Down, 5005},
                       Move{5001, Qt::Key_Up, 4997}, Move{9997, Qt::Key_Down, 9997}, Move{9996, Qt::Key_Down, 10000},
                       Move{0, Qt::Key_End, 10000}}) {
    SCOPED_TRACE(::testing::Message() << m.from << " key " << m.key);
    view.setCurrentIndex(model.index(m.from, 0));
    QKeyEvent k(QEvent::KeyPress, m.key, Qt::NoModifier);
    QApplication::sendEvent(&view, &k);
    EXPECT_EQ(view.currentIndex().row(), m.to);
    EXPECT_TRUE(view.viewport()->rect().intersects(view.visualRect(view.currentIndex())));
  }
}

TEST_F(FileUiE2e, RenameInPlaceKeepsTheExtension) {
  phoneWrite("report.pdf");
  makePage();
  ASSERT_TRUE(waitListed(1));
  auto* grid = page->gridViewController();
  click(grid->itemView(), 0);
  key(grid->itemView(), Qt::Key_Return);
  QLineEdit* editor = nullptr;
  for (auto* e : grid->itemView()->findChildren<QLineEdit*>())
    if (e->isVisible()) editor = e;
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "report");
  editor->setText("summary");
  editor->setModified(true);
  key(editor, Qt::Key_Return);
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(ph("summary.pdf")) && rowOf("summary.pdf") >= 0; }));
}

// Renames in place through the view's editor: selects the row, opens the editor with Return,
// types the name and commits it with Return.
void renameInPlace(VLFileBaseViewController* c, int row, const QString& typed) {
  click(c->itemView(), row);
  key(c->itemView(), Qt::Key_Return);
  QLineEdit* editor = nullptr;
  for (auto* e : c->itemView()->findChildren<QLineEdit*>())
    if (e->isVisible()) editor = e;
  ASSERT_NE(editor, nullptr);
  editor->setText(typed);
  editor->setModified(true);
  key(editor, Qt::Key_Return);
}

// The text of the alert on screen (empty when none shows).
QString shownAlertMessage() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* a = qobject_cast<VLButtonAlertWindowController*>(w); a && a->isVisible() && a->messageTextField())
      return a->messageTextField()->text();
  return {};
}

TEST_F(FileUiE2e, RenameRefusalsExplainAndLeaveTheFileAlone) {
  phoneWrite("a.txt", "first");
  phoneWrite("b.txt", "second");
  fs::create_directories(ph("Docs"));
  makePage();
  ASSERT_TRUE(waitListed(3));
  struct Case {
    bool list;
    const char* entry;
    const char* typed;
    const char* messageKey;
  };
  const Case cases[] = {
      {false, "b.txt", "a", "IDS_FILEMANAGER_NAME_EXISTENCE_CHANGEANOTHER_MAC"},  // a.txt is there already
      {true, "b.txt", "a", "IDS_FILEMANAGER_NAME_EXISTENCE_CHANGEANOTHER_MAC"},
      {false, "b.txt", "b:c", "IDS_FILEMANAGE_INPUT_SPECIAL_CHARATER"},           // the grid refuses the character
      {false, "b.txt", "b?", "IDS_FILEMANAGE_INPUT_SPECIAL_CHARATER"},
      // Names the phone must not get say why, not "unknown error".
      {true, "b.txt", "../evil", "IDS_FILEMANAGE_NAME_HAS_SLASH"},
      {true, "Docs", "a/b", "IDS_FILEMANAGE_NAME_HAS_SLASH"},
      {true, "Docs", "..", "IDS_FILEMANAGE_NAME_RESERVED"},
      // A file's extension comes back after the typed name: ".." must not become a hidden
      // "...txt", nor "." a hidden "..txt"; a leading "." would hide the entry on the phone.
      {true, "b.txt", "..", "IDS_FILEMANAGE_NAME_RESERVED"},
      {false, "b.txt", ".", "IDS_FILEMANAGE_NAME_RESERVED"},
      {true, "b.txt", ".secret", "IDS_FILEMANAGE_NAME_HIDDEN"},
      {false, "Docs", ".git", "IDS_FILEMANAGE_NAME_HIDDEN"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.list ? "list " : "grid ") << k.entry << " " << k.typed);
    page->setIsListModel(k.list);
    ASSERT_TRUE(waitListed(3));
    // One step reads the alert's text and answers it, so that no answer waits past its case.
    auto seen = std::make_shared<QString>();
    uitest::onceWhen([] { return !shownAlertMessage().isEmpty(); }, [seen] {
      *seen = shownAlertMessage();
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* a = qobject_cast<VLButtonAlertWindowController*>(w); a && a->isVisible()) a->anotherButton()->click();
    });
    renameInPlace(page->currentController(), rowOf(k.entry), k.typed);
    ASSERT_TRUE(uitest::spinUntil([&] { return !seen->isEmpty(); }))
        << ::testing::PrintToString(names()) << " modal " << platform::ModalSession::shared().depth() << " editors "
        << page->currentController()->itemView()->findChildren<QLineEdit*>().size() << " b " << fs::exists(ph("b.txt"));
    // The alert's loop has ended: the page answers again and no alert is left on screen.
    ASSERT_TRUE(uitest::spinUntil([&] { return shownAlertMessage().isEmpty() && !platform::ModalSession::shared().isRunning(); }));
    EXPECT_EQ(*seen, VLFMText(k.messageKey));
    EXPECT_EQ(readAll(ph("a.txt")), "first");
    EXPECT_EQ(readAll(ph("b.txt")), "second");
    EXPECT_TRUE(fs::is_directory(ph("Docs")));
    EXPECT_FALSE(fs::exists(ph("evil.txt")) || fs::exists(host(phoneDir("evil.txt"))));
    EXPECT_EQ(std::distance(fs::directory_iterator(ph("")), fs::directory_iterator()), 3);  // nothing renamed
    EXPECT_GE(rowOf(k.entry), 0);
  }
}

TEST_F(FileUiE2e, NewFolderIsSelectedAndEditedThenDeleteAsksFirst) {
  phoneWrite("keep.txt");
  makePage();
  page->setIsListModel(true);
  ASSERT_TRUE(waitListed(1));
  // The phone reports the new folder before it answers the request that made it: the list
  // shows one row of it all the same.
  std::atomic<int> reports{0};
  auto watch = platform::NotificationCenter::defaultCenter().addObserver(
      kFILE_CHANGE_NOTIFICATION, [&](const platform::Notification&) { ++reports; });
  setServiceFaults([](auto& f) { f.answerDelayMs = 500; });
  page->createButton()->click();
  const std::string folder = VLFMText("IDS_FILEMANAGER_MAKDIR_FOLDER_MAC").toStdString();
  ASSERT_TRUE(uitest::spinUntil([&] { return VLFileDataSource::shareInstance().selectedCount() == 1; }));
  setServiceFaults([](auto& f) { f.answerDelayMs = 0; });
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(fs::is_directory(ph((folder))));
  // The new folder's name is open for editing, on its one row.
  ASSERT_TRUE(uitest::spinUntil([&] { return page->fileListViewController()->itemView()->findChild<QLineEdit*>(); }));
  const auto shown = names();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), folder), 1) << ::testing::PrintToString(shown);
  EXPECT_EQ(page->currentController()->fileList().size(), 2u);
  key(page->fileListViewController()->itemView()->findChild<QLineEdit*>(), Qt::Key_Escape);
  click(page->currentController()->itemView(), rowOf(folder));

  // Delete: Cancel deletes nothing, Delete deletes the selection.
  auto cancelled = answerNextAlert(VLFMText("IDS_COMMON_CANCEL"));
  page->deleteButtonClick();
  ASSERT_TRUE(uitest::spinUntil([&] { return *cancelled; }));
  // Cancel starts no task: nothing to wait for.
  EXPECT_FALSE(page->currentController()->isLoadingShown());
  EXPECT_TRUE(fs::exists(ph((folder))));
  answerNextAlert(VLFMText("IDS_COMMON_DELETE"));
  page->deleteButtonClick();
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf(folder) < 0; }));
  EXPECT_FALSE(fs::exists(ph((folder))));
  EXPECT_TRUE(uitest::spinUntil([&] { return !page->deleteButton()->isEnabled(); }));
  EXPECT_EQ(VLFileDataSource::shareInstance().selectedCount(), 0);
}

TEST_F(FileUiE2e, ImportAsksOnAConflictAndExportCopiesTheSelection) {
  writeLocal("in/song.mp3", "new");
  writeLocal("in/other.txt", "other");
  makePage();
  ASSERT_TRUE(waitListed(0));
  auto* c = page->currentController();
  // Each answer to "song.mp3 already exists", and the phone's files after it (none: absent).
  struct Case {
    const char* button;
    std::map<std::string, std::optional<std::string>> after;
  };
  const Case cases[] = {
      {"IDS_REPAIR_STOP", {{"song.mp3", "old"}, {"song(1).mp3", std::nullopt}, {"other.txt", std::nullopt}}},
      {"IDS_PICTURE_REPLACE", {{"song.mp3", "new"}, {"song(1).mp3", std::nullopt}, {"other.txt", "other"}}},
      {"IDS_COMMON_KEEP_MAC", {{"song.mp3", "old"}, {"song(1).mp3", "new"}, {"other.txt", "other"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.button);
    for (const char* n : {"song.mp3", "song(1).mp3", "other.txt"}) fs::remove(ph(n));
    phoneWrite("song.mp3", "old");
    auto answered = answerNextAlert(VLFMText(k.button));
    c->importFile({local("in/song.mp3").string(), local("in/other.txt").string()});
    const auto task = c->fileManagerLogic()->addFileTask;
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(uitest::spinUntil([&] {
      return *answered && task->isFinished() && !c->fileManagerLogic()->addFileTask && !VLQtProgressSheet::current();
    })) << "answered " << *answered << ", finished " << task->isFinished() << ", held "
             << (c->fileManagerLogic()->addFileTask != nullptr) << ", progress sheet " << (VLQtProgressSheet::current() != nullptr);
    for (const auto& [name, bytes] : k.after) {
      SCOPED_TRACE(name);
      ASSERT_EQ(fs::exists(ph(name)), bytes.has_value());
      if (bytes) {
        EXPECT_EQ(readAll(ph(name)), *bytes);
      }
    }
  }
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("other.txt") >= 0; }));

  // Export the selected file into a computer folder.
  click(c->itemView(), rowOf("other.txt"));
  fs::create_directories(local("out"));
  c->doExportTask(local("out").string() + "/");
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(local("out/other.txt")); }));
  EXPECT_EQ(readAll(local("out/other.txt")), "other");
}

TEST_F(FileUiE2e, SearchHitsArriveInBatchesAndTheListGrowsWithThem) {
  for (int i = 0; i < 40; ++i) phoneWrite("d" + std::to_string(i % 4) + "/hit" + std::to_string(i) + ".txt");
  phoneWrite("miss.txt");
  makePage();
  page->setIsListModel(true);
  ASSERT_TRUE(waitListed(5));
  page->searchField()->setText("hit");
  page->searchEditingEnded();
  ASSERT_TRUE(uitest::spinUntil([&] { return page->currentController()->model()->rowCount() == 40; }));
  EXPECT_FALSE(page->createButton()->isEnabled());
  EXPECT_FALSE(page->importButton()->isEnabled());
  // Over the hits the path bar is empty; selecting one hit shows its folder.
  EXPECT_TRUE(page->pathItems().isEmpty()) << page->pathItems().join('/').toStdString();
  click(page->currentController()->itemView(), 0);
  EXPECT_EQ(page->pathItems().size(), 3);
  // Spaces only leave the search like the back button.
  page->searchField()->setText("   ");
  page->searchEditingEnded();
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("miss.txt") >= 0; }));
}

// Search hits take the view's sort order, whatever order the phone finds them in: the hits of
// two folders interleave in the order asked for, which no walk of the folders gives.
TEST_F(FileUiE2e, SearchHitsFollowTheSortOrder) {
  phoneWrite("a/hit1.txt", std::string(40, 'x'));
  phoneWrite("b/hit2.txt", std::string(30, 'x'));
  phoneWrite("a/hit3.txt", std::string(20, 'x'));
  phoneWrite("b/hit4.txt", std::string(10, 'x'));
  setServiceFaults([](auto& f) { f.searchBatchSize = 1; });  // the hits come one by one
  makePage();
  ASSERT_TRUE(waitListed(2));
  struct Case {
    bool list;
    std::function<void(VLFileBaseViewController*)> sort;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {true, [](VLFileBaseViewController* c) { c->nameSortAction(false); }, {"hit4.txt", "hit3.txt", "hit2.txt", "hit1.txt"}},
      {false, [](VLFileBaseViewController* c) { c->sizeSortAction(false); }, {"hit1.txt", "hit2.txt", "hit3.txt", "hit4.txt"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.list ? "list" : "grid");
    page->setIsListModel(k.list);
    auto* c = page->currentController();
    k.sort(c);
    page->searchField()->setText("hit");
    page->searchEditingEnded();
    ASSERT_TRUE(uitest::spinUntil(
        [&] { return c->model()->rowCount() == 4 && !c->isLoadingShown() && !page->gridViewController()->searchRefreshPending(); }));
    EXPECT_EQ(names(), k.hits);
    page->searchField()->setText("");
    page->searchEditingEnded();
    ASSERT_TRUE(waitListed(2));
  }
}

// The list and the grid draw their scroll bar's thumb darker than its track, as every view of
// the app does.
TEST_F(FileUiE2e, TheScrollBarThumbIsDarkerThanItsTrack) {
  for (int i = 0; i < 80; ++i) phoneWrite("f" + std::to_string(100 + i) + ".txt");
  makePage();
  for (bool list : {false, true}) {
    SCOPED_TRACE(list ? "list" : "grid");
    page->setIsListModel(list);
    ASSERT_TRUE(waitListed(80));
    auto* bar = page->currentController()->itemView()->verticalScrollBar();
    ASSERT_TRUE(uitest::spinUntil([&] { return testcommon::scrollBarShowsItsTrack(bar); }));
    const auto [thumb, track] = testcommon::scrollBarColours(bar);
    EXPECT_LT(thumb.lightness() + 30, track.lightness()) << thumb.name().toStdString() << " on " << track.name().toStdString();
  }
}

// The field names the folder a search looks in; the search starts when the field loses the
// focus; a search without hits says so; clearing the field returns to the folder with its
// tools.
TEST_F(FileUiE2e, SearchLooksInTheFolderItNamesAndClearingReturnsToIt) {
  phoneWrite("Docs/sub/hit-one.txt");
  phoneWrite("Docs/plain.txt");
  phoneWrite("Other/hit-two.txt");
  makePage();
  page->setIsListModel(true);
  ASSERT_TRUE(waitListed(2));
  auto* c = page->currentController();
  auto* field = page->searchField();
  c->openFile(c->model()->fileAt(rowOf("Docs")));
  ASSERT_TRUE(waitListed(2));
  EXPECT_EQ(field->placeholderText(), VLFMText("IDS_FILE_SEARCH_MAC"));  // the storage's, in any folder
  // It promises what the search does: a look in the folder shown, not in the whole storage.
  EXPECT_TRUE(field->placeholderText().contains("this folder")) << field->placeholderText().toStdString();
  auto endEditing = [&](const QString& text) {
    field->setText(text);
    field->setModified(true);
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(field, &out);
  };
  // Focus out starts the search, in the folder shown only.
  endEditing("hit");
  ASSERT_TRUE(uitest::spinUntil([&] { return names() == std::vector<std::string>{"hit-one.txt"} && !c->isLoadingShown(); }))
      << ::testing::PrintToString(names());
  EXPECT_FALSE(page->createButton()->isEnabled());
  // No hits: the view says so.
  endEditing("nowhere");
  auto* noData = static_cast<QLabel*>(page->fileListViewController()->noDataView());
  ASSERT_TRUE(uitest::spinUntil([&] { return noData->isVisible() && !c->isLoadingShown(); }));
  EXPECT_EQ(c->model()->rowCount(), 0) << ::testing::PrintToString(names()) << c->fileList().size() << " "
                                       << VLFileDataSource::shareInstance().currActionRecord()->keyword.value_or("-");
  EXPECT_EQ(noData->text(), VLFMFormat(VLFMText("IDS_FILEMANAGER_NO_SEARCH_RESULT_MAC"), {"nowhere"}));
  // The field's clear button: back to the folder, its tools on and its own empty text.
  auto* clear = field->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction"));
  ASSERT_NE(clear, nullptr);
  QToolButton* clearButton = nullptr;
  for (auto* b : field->findChildren<QToolButton*>())
    if (b->defaultAction() == clear) clearButton = b;
  ASSERT_NE(clearButton, nullptr);
  clearButton->click();
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("plain.txt") >= 0 && !c->isLoadingShown(); }))
      << ::testing::PrintToString(names()) << " enabled " << clear->isEnabled() << " text '" << field->text().toStdString()
      << "' action " << VLFileDataSource::shareInstance().currActionRecord()->action << " path "
      << c->fileManagerLogic()->currentPath() << " loading " << c->isLoadingShown();
  EXPECT_EQ(c->fileManagerLogic()->currentPath(), phoneDir("T/Docs"));
  EXPECT_TRUE(page->createButton()->isEnabled());
  EXPECT_TRUE(page->importButton()->isEnabled());
  EXPECT_FALSE(noData->isVisible());
  EXPECT_EQ(page->pathItems().back(), "Docs");
  // Emptied by hand in a folder (no search shown): the field's end of editing stays put.
  endEditing("");
  EXPECT_EQ(c->fileManagerLogic()->currentPath(), phoneDir("T/Docs"));
  EXPECT_FALSE(c->isLoadingShown());
}

TEST_F(FileUiE2e, StorageAndViewSwitches) {
  phoneWrite("x.txt");
  makePage();
  ASSERT_TRUE(waitListed(1));
  EXPECT_FALSE(page->isListModel());
  page->listTypeButton()->click();
  EXPECT_TRUE(page->isListModel());
  EXPECT_EQ(page->currentController(), page->fileListViewController());
  EXPECT_TRUE(page->fileListViewController()->isVisible());
  // The SD card of a phone without one: its own state, new folder and import off.
  page->buttonClicked(1);
  EXPECT_EQ(page->storageType(), 1);
  EXPECT_TRUE(page->fileListViewController()->noSDView()->isVisible());
  EXPECT_FALSE(page->createButton()->isEnabled());
  EXPECT_EQ(page->searchField()->placeholderText(), VLFMText("IDS_SDCRAD_SEARCH_MAC"));
  page->buttonClicked(1);  // the same segment again: nothing
  page->buttonClicked(0);
  EXPECT_TRUE(page->createButton()->isEnabled());
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("T") >= 0; }));
  page->iconTypeButton()->click();
  EXPECT_EQ(page->currentController(), page->gridViewController());
  // Every new page starts in grid mode, whichever view the last one showed.
  for (const bool list : {true, false}) {
    SCOPED_TRACE(list ? "list before" : "grid before");
    page->setIsListModel(list);
    page.reset();
    VLFileManageViewController next(false);
    EXPECT_FALSE(next.isListModel());
    EXPECT_EQ(next.currentController(), next.gridViewController());
    makePage();
  }
}

TEST_F(FileUiE2e, FilesDroppedOnAFolderRowGoIntoThatFolder) {
  fs::create_directories(ph(("Music")));
  phoneWrite("note.txt");
  writeLocal("drop/a.mp3", "aa");
  makePage();
  page->setIsListModel(true);
  ASSERT_TRUE(waitListed(2));
  auto* list = page->fileListViewController();
  const int row = rowOf("Music");
  // The table has laid out its rows.
  ASSERT_TRUE(uitest::spinUntil([&] {
    return list->itemView()->viewport()->rect().contains(list->itemView()->visualRect(list->model()->index(row, 0)));
  }));
  const QPoint onRow = list->itemView()->visualRect(list->model()->index(row, 0)).center();
  list->helper()->dropPaths({QString::fromStdString(local("drop/a.mp3").string())}, onRow);
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(ph(("Music/a.mp3"))); }));
  // A drop on a file row goes to the page's import into the current folder.
  const QPoint onFile = list->itemView()->visualRect(list->model()->index(rowOf("note.txt"), 0)).center();
  list->helper()->dropPaths({QString::fromStdString(local("drop/a.mp3").string())}, onFile);
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(ph(("a.mp3"))); }));
}

// A file drag over a folder entry marks that folder, where the drop lands, and not the whole
// view; over a file or the empty area the whole view is marked (the current folder).
TEST_F(FileUiE2e, AFileDragMarksTheFolderItWillLandIn) {
  fs::create_directories(ph("Music"));
  phoneWrite("note.txt");
  writeLocal("drop/a.mp3", "aa");
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(local("drop/a.mp3").string()))});
  struct ViewCase {
    const char* what;
    bool older, list;
  };
  for (const ViewCase v : {ViewCase{"list", false, true}, ViewCase{"grid", false, false}, ViewCase{"older grid", true, false}}) {
    SCOPED_TRACE(v.what);
    makePage(v.older);
    page->setIsListModel(v.list);
    ASSERT_TRUE(waitListed(2));
    VLFileBaseViewController* c = page->currentController();
    VLFileItemViewHelper* helper =
        v.list ? page->fileListViewController()->helper() : page->gridViewController()->helper();
    QAbstractItemView* view = c->itemView();
    auto rectOf = [&](const char* name) { return view->visualRect(c->model()->index(rowOf(name), 0)); };
    ASSERT_TRUE(uitest::spinUntil([&] { return view->viewport()->rect().contains(rectOf("Music")); }));
    auto send = [&](QEvent::Type type, const QPoint& at) {
      if (type == QEvent::DragEnter) {
        QDragEnterEvent e(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &e);
      } else {
        QDragMoveEvent e(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &e);
      }
    };
    const QPoint onFolder = rectOf("Music").center();
    const QPoint onFile = rectOf("note.txt").center();
    send(QEvent::DragEnter, onFolder);
    send(QEvent::DragMove, onFolder);
    EXPECT_TRUE(helper->folderMark()->isVisible());
    EXPECT_TRUE(helper->folderMark()->geometry().contains(rectOf("Music")));
    EXPECT_FALSE(helper->folderMark()->geometry().contains(onFile));
    EXPECT_FALSE(helper->dragAndDropView->highlight());
    send(QEvent::DragMove, onFile);
    EXPECT_FALSE(helper->folderMark()->isVisible());
    EXPECT_TRUE(helper->dragAndDropView->highlight());
    send(QEvent::DragMove, onFolder);
    EXPECT_TRUE(helper->folderMark()->isVisible());
    QDragLeaveEvent leave;
    QApplication::sendEvent(view->viewport(), &leave);
    EXPECT_FALSE(helper->folderMark()->isVisible());
    EXPECT_FALSE(helper->dragAndDropView->highlight());
  }
}

TEST_F(FileUiE2e, TheProgressSheetShowsTheOperationAndItsCancelStopsIt) {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    writeLocal("many/f" + std::to_string(i) + ".bin", std::string(64 << 10, 'b'));
    paths.push_back(local("many/f" + std::to_string(i) + ".bin").string());
  }
  makePage();
  ASSERT_TRUE(waitListed(0));
  int option = 0;
  QString text;
  uitest::onceWhen([] { return VLQtProgressSheet::current() && VLQtProgressSheet::current()->isVisible(); },
                   [&] {
                     auto* sheet = VLQtProgressSheet::current();
                     option = sheet->option;
                     text = sheet->messageTextField()->text();
                     sheet->cancelButton()->click();
                   });
  page->currentController()->importFile(paths);
  const auto task = page->currentController()->fileManagerLogic()->addFileTask;
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(uitest::spinUntil([&] { return option != 0 && !VLQtProgressSheet::current(); }));
  EXPECT_EQ(option, 1);
  EXPECT_TRUE(text.contains(VLFMText("IDS_HOME_INTERNALSTORAGE"))) << text.toStdString();
  // The cancelled import has ended short of its last file.
  ASSERT_TRUE(uitest::spinUntil([&] { return task->isFinished(); }));
  EXPECT_FALSE(fs::exists(ph(("f199.bin"))));
}

// The export's sheet names the folder chosen (given with its closing "/", as the panel
// gives it). A one-file export names the file; a longer one first counts the files of the
// whole task, then those still to do, never more than before. The phone sends nothing until
// the first text was read, so the sheet cannot have moved on before the test looks.
TEST_F(FileUiE2e, TheExportSheetNamesTheFolderAndCountsTheWholeTask) {
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) phoneWrite(n, std::string(512 << 10, 'e'));
  makePage();
  ASSERT_TRUE(waitListed(3));
  auto* c = page->currentController();
  struct Release {
    std::string serial;
    ~Release() { sim::releasePulls(serial); }
  } release{phone.serial()};
  struct Case {
    std::vector<std::string> chosen;
    std::string folder;
    std::vector<QString> firstParts;  // in the first text shown
  };
  const Case cases[] = {
      {{"a.bin"}, "one", {"a.bin", "one"}},
      {{"a.bin", "b.bin", "c.bin"}, "three", {"3", "three"}},
  };
  // The number of items a text counts (0 when it counts none).
  auto counted = [](const QString& text) {
    static const QRegularExpression number("\\d+");
    const auto m = number.match(text);
    return m.hasMatch() ? m.captured().toInt() : 0;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.folder);
    std::vector<int> rows;
    for (const auto& n : k.chosen) rows.push_back(rowOf(n));
    c->itemView()->selectionModel()->clearSelection();
    for (int r : rows)
      c->itemView()->selectionModel()->select(c->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    fs::create_directories(local(k.folder));
    sim::holdPulls(phone.serial(), phoneDir("T") + "/", 0);
    // Every text the sheet shows while it is up, in order, read each time the timer fires.
    auto texts = std::make_shared<std::vector<QString>>();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [texts] {
      auto* sheet = VLQtProgressSheet::current();
      if (!sheet || !sheet->isVisible()) return;
      const QString text = sheet->messageTextField()->text();
      if (!text.isEmpty() && (texts->empty() || texts->back() != text)) texts->push_back(text);
    });
    watch.start(5);
    c->doExportTask(local(k.folder).string() + "/");
    ASSERT_TRUE(uitest::spinUntil([&] { return !texts->empty(); })) << "no sheet showed a text";
    sim::releasePulls(phone.serial());
    ASSERT_TRUE(uitest::spinUntil([&] {
      return std::all_of(k.chosen.begin(), k.chosen.end(), [&](const std::string& n) { return fs::exists(local(k.folder + "/" + n)); }) &&
             !VLQtProgressSheet::current();
    }));
    const QString all = QStringList(texts->begin(), texts->end()).join(" | ");
    for (const auto& part : k.firstParts) EXPECT_TRUE(texts->front().contains(part)) << all.toStdString();
    if (k.chosen.size() == 1) {
      EXPECT_EQ(texts->size(), 1u) << all.toStdString();
    }
    int before = static_cast<int>(k.chosen.size());
    for (const auto& text : *texts) {
      EXPECT_TRUE(text.contains(QString::fromStdString(k.folder))) << all.toStdString();
      EXPECT_FALSE(text.contains("\"\"")) << all.toStdString();
      if (k.chosen.size() == 1) continue;
      const int n = counted(text);
      EXPECT_GE(n, 1) << all.toStdString();
      EXPECT_LE(n, before) << "the count went up: " << all.toStdString();
      before = n;
    }
  }
}

TEST_F(FileUiE2e, OlderGridArrowKeysMoveWithinRowsAndColumns) {
  for (int i = 0; i < 7; ++i) phoneWrite("f" + std::to_string(i) + ".txt");
  makePage(true);
  page->resize(4 * 160 + 60, 600);
  ASSERT_TRUE(waitListed(7));
  auto* grid = page->gridViewController();
  ASSERT_TRUE(grid->isOlder());
  // Laid out at the new width: the columns the tiles show are the grid's.
  ASSERT_TRUE(uitest::spinUntil([&] {
    return grid->columnCountForCollectionView() >= 2 && grid->columnCountForCollectionView() == grid->gridView()->columnCount();
  }));
  const int cols = grid->columnCountForCollectionView();
  struct Case {
    int from, key, to;
  };
  const Case cases[] = {
      {0, Qt::Key_Left, 0},                 // first tile of a row: no move
      {0, Qt::Key_Right, 1},
      {cols - 1, Qt::Key_Right, cols - 1},  // last of a row: no wrap
      {0, Qt::Key_Down, cols},
      {cols, Qt::Key_Up, 0},
      {0, Qt::Key_Up, 0},                   // top row
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.from << " key " << k.key);
    click(grid->itemView(), k.from);
    key(grid->itemView(), k.key);
    EXPECT_EQ(selected(grid), (std::vector<int>{k.to}));
    EXPECT_EQ(VLFileDataSource::shareInstance().selectedCount(), 1);
  }
}

TEST_F(FileUiE2e, MainMenuItemsFollowTheSelectionAndThePage) {
  phoneWrite("a.txt");
  phoneWrite("b.txt");
  makePage();
  ASSERT_TRUE(waitListed(2));
  auto* view = page->currentController()->itemView();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::map<unsigned, bool> bound;
  };
  const std::vector<Step> steps = {
      {"shown, nothing selected", [] {}, {{10, true}, {12, true}, {13, false}, {15, false}, {17, false}, {20, false}}},
      {"one selected", [&] { click(view, 0); }, {{13, true}, {15, true}, {17, true}, {20, true}}},
      {"two selected", [&] { click(view, 1, Qt::ControlModifier); }, {{13, true}, {15, false}, {17, true}, {20, true}}},
      {"copied", [&] { VLMainMenuManager::triggerOperation(20); }, {{22, true}}},
      {"cleared", [&] { view->selectionModel()->clearSelection(); }, {{13, false}, {15, false}, {17, false}, {20, false}}},
      {"hidden", [&] { page->setIsShowing(false); }, {{10, false}, {12, false}, {13, false}, {15, false}, {17, false}}},
      {"shown again", [&] { page->setIsShowing(true); }, {{10, true}, {12, true}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    for (const auto& [code, bound] : s.bound) EXPECT_EQ(VLMainMenuManager::isBound(code), bound) << "code " << code;
  }
}

TEST_F(FileUiE2e, SpaceShowsThePreviewAndItFollowsTheSelection) {
  phoneWrite("a.txt", "first file");
  phoneWrite("b.txt", "second file");
  VLPreviewHost host;
  VLInstallFilePreviewHost([&host] { return &host; });
  struct Uninstall {
    ~Uninstall() { VLInstallFilePreviewHost([] { return static_cast<VLPreviewHost*>(nullptr); }); }
  } uninstall;  // before the host goes, also when an assertion ends the test early
  auto shows = [&](const char* name) {
    return host.isShowingPreviewPanel() && host.previewItem() && host.previewItem()->endsWith(name);
  };
  // An arrow pressed in the panel moves the selection in the view; the panel follows, in the
  // list, the grid and the older grid (whose arrows are worked out from the tile places).
  struct ViewCase {
    const char* what;
    bool older, list;
    int arrow;
  };
  for (const ViewCase v : {ViewCase{"older grid", true, false, Qt::Key_Right}, ViewCase{"grid", false, false, Qt::Key_Right},
                           ViewCase{"list", false, true, Qt::Key_Down}}) {
    SCOPED_TRACE(v.what);
    makePage(v.older);
    page->setIsListModel(v.list);
    ASSERT_TRUE(waitListed(2));
    auto* view = page->currentController()->itemView();
    view->setFocus();
    click(view, rowOf("a.txt"));
    key(view, Qt::Key_Space);
    ASSERT_TRUE(uitest::spinUntil([&] { return shows("a.txt"); }));
    EXPECT_EQ(host.previewPanel()->shownKind(), "text");
    ASSERT_TRUE(uitest::spinUntil([] { return !QApplication::activeModalWidget(); }));
    key(host.previewPanel(), v.arrow);
    ASSERT_TRUE(uitest::spinUntil([&] { return shows("b.txt"); }));
    if (v.list) break;  // the list goes on below
    host.hiddenPreviewPanel();
    ASSERT_TRUE(uitest::spinUntil([&] { return !host.isShowingPreviewPanel(); }));
  }
  auto* view = page->currentController()->itemView();
  // Closed by the user, the panel shows nothing until Space asks again.
  host.previewPanel()->close();
  ASSERT_TRUE(uitest::spinUntil([&] { return host.previewAction() == 1; }));
  view->selectionModel()->select(view->model()->index(rowOf("a.txt"), 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_FALSE(host.isShowingPreviewPanel());
  // The download's progress sheet holds keys back while it is up.
  ASSERT_TRUE(uitest::spinUntil([] { return !QApplication::activeModalWidget(); }));
  key(view, Qt::Key_Space);
  ASSERT_TRUE(uitest::spinUntil([&] { return shows("a.txt"); }));
  host.hiddenPreviewPanel();
}

TEST(DeveloperWindow, TheCalculationButtonRunsTheProgressAlertUntilItsCancel) {
  auto saved = appServices().runCalculationProgressAlert;
  appServices().runCalculationProgressAlert = VLRunCalculationProgressAlert;
  MainStubWindowController stub;
  QPushButton* button = nullptr;
  for (auto* b : stub.findChildren<QPushButton*>())
    if (b->text() == "Calculation") button = b;
  ASSERT_NE(button, nullptr);
  QString message;
  bool modal = false;
  uitest::onceWhen(
      [] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (qobject_cast<VLFileProgressAlertWindowController*>(w) && w->isVisible()) return true;
        return false;
      },
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* a = qobject_cast<VLFileProgressAlertWindowController*>(w); a && a->isVisible()) {
            message = a->messageTextField()->text();
            modal = platform::ModalSession::shared().isRunningModal(a);
            a->cancelButton()->click();
          }
      });
  button->click();  // returns once the alert's loop has ended
  EXPECT_EQ(message, VLLocalizedText("IDS_FILEMANAGER_CALCULATION_MAC"));
  EXPECT_TRUE(modal);
  EXPECT_FALSE(platform::ModalSession::shared().isRunning());
  appServices().runCalculationProgressAlert = saved;
}

// A file that no program of the computer opens: the user is told so and may export it
// instead; the export panel opens for it.
TEST_F(FileUiE2e, AFileNoProgramOpensOffersItsExport) {
  phoneWrite("data.xyz", "raw");
  opener->opens = false;
  auto services = VLFileManagerLogic::services();
  services.opener = opener;
  VLFileManagerLogic::setServices(services);
  makePage();
  page->setIsListModel(true);
  ASSERT_TRUE(waitListed(1));
  auto* c = page->currentController();
  auto seen = std::make_shared<QString>();
  uitest::onceWhen([] { return !shownAlertMessage().isEmpty(); }, [seen] {
    *seen = shownAlertMessage();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* a = qobject_cast<VLButtonAlertWindowController*>(w); a && a->isVisible()) a->anotherButton()->click();
  });
  click(c->itemView(), 0);
  c->openFile(c->model()->fileAt(0));
  ASSERT_TRUE(uitest::spinUntil([&] { return !seen->isEmpty(); }));
  EXPECT_EQ(*seen, VLFMText("IDS_FILEMANAGER_NO_PROGRAM_TO_OPEN"));
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_EQ(readAll(opener->opened().front()), "raw");
  // "Export": the export panel, for the file (the selection).
  ASSERT_TRUE(uitest::spinUntil([&] { return c->exportPanel() && c->exportPanel()->isVisible(); }));
  EXPECT_EQ(VLFileDataSource::shareInstance().selectedFileItems().size(), 1u);
  c->exportPanel()->reject();
}

TEST_F(FileUiE2e, TheImportPanelTakesFilesAndFoldersTogether) {
  writeLocal("pick/one.txt", "one");
  writeLocal("pick/Album/x.jpg", "jpeg");
  writeLocal("pick/left.txt", "not chosen");
  makePage();
  ASSERT_TRUE(waitListed(0));
  auto* c = page->currentController();
  c->importFileAction();
  auto* picker = qobject_cast<VLFileImportPicker*>(c->importPanel());
  ASSERT_NE(picker, nullptr);
  picker->setDirectory(QString::fromStdString(local("pick").string()));
  QAbstractItemView* view = picker->shownView();
  ASSERT_TRUE(uitest::spinUntil([&] { return view->model()->rowCount(view->rootIndex()) == 3; }));
  // Ctrl-style selection of a folder and a file, then the accept button.
  for (int r = 0; r < 3; ++r) {
    const QModelIndex i = view->model()->index(r, 0, view->rootIndex());
    if (i.data().toString() != "left.txt")
      view->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // The accept button keeps its title and takes a folder with a file.
  QPushButton* accept = picker->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open);
  ASSERT_TRUE(uitest::spinUntil([&] { return accept->isEnabled() && accept->text() == VLFMText("IDS_COMMON_IMPORT"); }))
      << accept->text().toStdString() << " " << accept->isEnabled();
  accept->click();
  EXPECT_EQ(picker->result(), QDialog::Accepted);
  EXPECT_EQ(picker->chosenPaths().size(), 2);
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(ph("Album/x.jpg")) && fs::exists(ph("one.txt")); }));
  EXPECT_EQ(readAll(ph("Album/x.jpg")), "jpeg");
  EXPECT_FALSE(fs::exists(ph("left.txt")));
}

TEST_F(FileUiE2e, ADragOutHandsOverFilesOnlyOnceTheyAreThereInFull) {
  const std::string body(3 << 20, 'd');
  phoneWrite("video.mp4", body);
  makePage();
  ASSERT_TRUE(waitListed(1));
  click(page->currentController()->itemView(), 0);
  // The wait is long here, so a busy machine does not turn this small export into a late one.
  struct Wait {
    int before = std::exchange(VLDragOutData::addressWaitMs(), 60000);
    ~Wait() { VLDragOutData::addressWaitMs() = before; }
  } wait;
  std::unique_ptr<QMimeData> mime(VLFileDragOut::makePromisedFiles({QString::fromStdString(phoneDir("T/video.mp4"))}));
  EXPECT_TRUE(mime->hasFormat(kVLPhonePathsMime));
  // The desktop asks for the addresses when the drop lands: the answer comes with the file.
  const QList<QUrl> urls = mime->urls();
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(readAll(urls.front().toLocalFile().toStdString()), body);
  EXPECT_EQ(mime->urls(), urls);  // asked again: the same folder, no second export
  fs::remove_all(fs::path(urls.front().toLocalFile().toStdString()).parent_path());
}

TEST(DirectSave, TakesOnlyAFolderOfThisComputerAndAnswersByOutcome) {
  const QString root = QDir::tempPath() + "/tavik-ds-" + QString::number(QCoreApplication::applicationPid());
  QDir().mkpath(root + "/dest");
  QFile(root + "/afile").open(QIODevice::WriteOnly);
  using R = VLDirectSaveExchange::Refusal;
  const QString host = QSysInfo::machineHostName();
  const struct {
    QByteArray address;
    R refusal;
    char answer;  // with an export that succeeds
  } cases[] = {
      {"file://" + root.toUtf8() + "/dest/video.mp4", R::kNone, 'S'},
      {"file://localhost" + root.toUtf8() + "/dest/video.mp4\r\n", R::kNone, 'S'},
      {"file://" + host.toUtf8() + root.toUtf8() + "/dest/video.mp4" + QByteArray(1, '\0'), R::kNone, 'S'},
      {"file://" + root.toUtf8() + "/dest/na%20me.mp4", R::kNone, 'S'},
      {"file://elsewhere.example" + root.toUtf8() + "/dest/video.mp4", R::kOtherHost, 'F'},
      {"smb://server/share/video.mp4", R::kNotFileAddress, 'F'},
      {"video.mp4", R::kNotFileAddress, 'F'},  // the target left our proposal in place
      {"", R::kNotFileAddress, 'F'},
      {"file:video.mp4", R::kNotAbsolute, 'E'},
      {"file://" + root.toUtf8() + "/dest/../../etc/passwd", R::kDotSegment, 'E'},
      {"file://" + root.toUtf8() + "/dest/%2E%2E/x", R::kDotSegment, 'E'},
      {"file://" + root.toUtf8() + "/dest/./x", R::kDotSegment, 'E'},
      {"file://" + root.toUtf8() + "/missing/video.mp4", R::kNoFolder, 'E'},
      {"file://" + root.toUtf8() + "/afile/video.mp4", R::kNoFolder, 'E'},
  };
  for (const auto& c : cases) {
    QString folder;
    EXPECT_EQ(VLDirectSaveExchange::folderOfAddress(c.address, &folder), c.refusal) << c.address.toStdString();
    if (c.refusal == R::kNone) {
      EXPECT_EQ(folder, root + "/dest") << c.address.toStdString();
    }
    // The exchange reads the property once, removes it and saves only into a taken folder.
    int reads = 0, removes = 0, exports = 0;
    VLDirectSaveExchange exchange({[&] { ++reads; return c.address; }, [&] { ++removes; }},
                                  [&](const QString& f) { ++exports; return f == root + "/dest"; });
    EXPECT_EQ(exchange.answer(), c.answer) << c.address.toStdString();
    EXPECT_EQ(exchange.answer(), c.answer);
    EXPECT_EQ(std::make_tuple(reads, removes, exports), std::make_tuple(1, 1, c.answer == 'S' ? 1 : 0))
        << c.address.toStdString();
    EXPECT_EQ(exchange.folder(), c.answer == 'S' ? root + "/dest" : QString());
  }
  // An export that fails or does not end is an error, not a success.
  VLDirectSaveExchange failing({[&] { return cases[0].address; }, [] {}}, [](const QString&) { return false; });
  EXPECT_EQ(failing.answer(), 'E');
  // The proposal is the first entry's own name, never a path.
  EXPECT_EQ(VLDirectSaveExchange::proposedName({"/sdcard/T/video.mp4", "/sdcard/T/b.txt"}), "video.mp4");
  EXPECT_EQ(VLDirectSaveExchange::proposedName({"/sdcard/T/.."}), "");
  EXPECT_EQ(VLDirectSaveExchange::proposedName({}), "");
  QDir(root).removeRecursively();
}

TEST_F(FileUiE2e, ADirectSaveDropExportsIntoTheNamedFolderAndReportsIt) {
  const std::string body(3 << 20, 'v');
  phoneWrite("video.mp4", body);
  phoneWrite("note.txt", "note");
  makePage();
  ASSERT_TRUE(waitListed(2));
  auto* view = page->currentController()->itemView();
  click(view, rowOf("video.mp4"));
  click(view, rowOf("note.txt"), Qt::ControlModifier);
  fs::create_directories(local("dest"));
  fs::create_directories(local("outside"));
  std::vector<std::string> reported;
  auto token = VLNotify::observe(VLNotify::kDragDropExport, [&](const VLNotify::Note& n) {
    if (const auto* url = n.userInfo.at("url").get<std::string>()) reported.push_back(*url);
  });
  const QStringList paths = {QString::fromStdString(phoneDir("T/video.mp4")), QString::fromStdString(phoneDir("T/note.txt"))};
  const struct {
    std::string address;
    char answer;
  } drops[] = {
      // A hostile address that climbs out of the folder: refused, nothing written anywhere.
      {"file://" + local("dest").string() + "/../outside/video.mp4", 'E'},
      // A remote folder: the target is asked to take the plain data instead.
      {"file://elsewhere.example" + local("dest").string() + "/video.mp4", 'F'},
      {"file://localhost" + local("dest").string() + "/video.mp4", 'S'},
  };
  for (const auto& d : drops) {
    QByteArray property = QByteArray::fromStdString(d.address);
    std::unique_ptr<QMimeData> mime(VLFileDragOut::makePromisedFiles(
        paths, VLDirectSaveExchange::Window{[&] { return property; }, [&] { property.clear(); }}));
    EXPECT_TRUE(mime->formats().contains(kVLDirectSaveMime));
    EXPECT_TRUE(mime->formats().contains("text/uri-list"));
    EXPECT_EQ(mime->data(kVLDirectSaveMime), QByteArray(1, d.answer)) << d.address;
    EXPECT_TRUE(property.isEmpty()) << "the property is removed after the answer";
  }
  // Only the accepted drop was reported, with its folder; the export, started after the answer,
  // puts both files there in full.
  ASSERT_EQ(reported.size(), 1u);
  ASSERT_TRUE(uitest::spinUntil([&] {
    return fs::exists(local("dest/video.mp4")) && fs::exists(local("dest/note.txt")) && !VLQtProgressSheet::current();
  }));
  EXPECT_EQ(fs::path(reported[0]), local("dest"));
  EXPECT_EQ(readAll(local("dest/video.mp4")), body);
  EXPECT_EQ(readAll(local("dest/note.txt")), "note");
  EXPECT_TRUE(fs::is_empty(local("outside")));
}
