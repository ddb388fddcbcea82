// The file views' right-click menus on the offscreen platform against the simulated phone:
// the entry a right-click acts on (list with its header shown, and grid), the entries each
// menu holds for the selection, and that each entry runs its operation.

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include "app/VLAlerts.h"
#include "app/VLButtons.h"
#include "app/platform_qt/modal_session.h"
#include "filemanager/model/VLFileDataSource.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "filemanager_ui/VLFileViews.h"
#include "support/FileUiFixture.h"

using namespace fmuitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What a right-click showed: the entries' texts in order (separators left out), the enabled
// ones, the sort submenu's entries and its checked one; and the entries themselves, to run
// one after the menu has closed.
struct Shown {
  bool opened = false;
  QStringList items, enabled, sortItems;
  QString checkedSort;
  std::map<QString, QPointer<QAction>> actions;
};

// Reads the menu the moment it shows (an application event filter), then closes it.
class MenuCatcher : public QObject {
 public:
  Shown shown;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* menu = qobject_cast<QMenu*>(watched);
    if (event->type() != QEvent::Show || !menu || shown.opened || menu->parent() == nullptr) return false;
    shown.opened = true;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      shown.items << a->text();
      if (a->isEnabled()) shown.enabled << a->text();
      shown.actions[a->text()] = a;
      if (!a->menu()) continue;
      for (QAction* s : a->menu()->actions()) {
        shown.sortItems << s->text();
        if (s->isChecked()) shown.checkedSort = s->text();
        shown.actions[s->text()] = s;
      }
    }
    QTimer::singleShot(0, menu, &QMenu::close);
    return false;
  }
};

Shown rightClick(QAbstractItemView* view, QPoint at) {
  MenuCatcher catcher;
  qApp->installEventFilter(&catcher);
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
  QApplication::sendEvent(view->viewport(), &event);  // returns once the menu has closed
  qApp->removeEventFilter(&catcher);
  EXPECT_TRUE(catcher.shown.opened) << "no menu opened";
  return catcher.shown;
}

VLButtonAlertWindowController* shownAlert() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* a = qobject_cast<VLButtonAlertWindowController*>(w); a && a->isVisible()) return a;
  return nullptr;
}

QPoint centreOf(QAbstractItemView* view, int row) { return view->visualRect(view->model()->index(row, 0)).center(); }

void leftClick(QAbstractItemView* view, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  const QPointF pos = centreOf(view, row);
  QMouseEvent press(QEvent::MouseButtonPress, pos, view->viewport()->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, mods);
  QApplication::sendEvent(view->viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, pos, view->viewport()->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                      mods);
  QApplication::sendEvent(view->viewport(), &release);
}

std::vector<int> selectedRows(QAbstractItemView* view) {
  std::vector<int> rows;
  for (const auto& i : view->selectionModel()->selectedIndexes()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

QStringList texts(std::initializer_list<const char*> keys) {
  QStringList out;
  for (const char* k : keys) out << VLFMText(k);
  return out;
}

const QStringList& itemEntries() {
  static const QStringList e = texts({"IDS_COMMON_OPEN", "IDS_CONTACTS_RENAME", "IDS_COMMON_EXPORT", "IDS_SMS_COPY",
                                      "IDS_COMMON_DELETE"});
  return e;
}

class FileMenus : public FileUiE2e {
 protected:
  // Three folders and two files in "T", list or grid in front, laid out.
  void makeFolder(bool list) {
    for (const char* d : {"Movies", "Music", "Pictures"}) fs::create_directories(ph(d));
    phoneWrite("a.txt", "aaa");
    phoneWrite("b.txt", "bbb");
    makePage();
    page->setIsListModel(list);
    ASSERT_TRUE(waitListed(5));
    // Laid out, and no listing left to land (its end clears the selection).
    ASSERT_TRUE(uitest::spinUntil([&] {
      return view()->viewport()->height() > 300 && !page->fileListViewController()->fileManagerLogic()->excutingPath() &&
             !page->gridViewController()->fileManagerLogic()->excutingPath();
    }));
  }
  QAbstractItemView* view() { return page->currentController()->itemView(); }
  // A point of the view's background under the last entry.
  QPoint underTheLast() {
    const QRect last = view()->visualRect(view()->model()->index(view()->model()->rowCount() - 1, 0));
    const QPoint p(last.left() + 4, last.bottom() + 40);
    EXPECT_TRUE(view()->viewport()->rect().contains(p));
    return p;
  }
};

}  // namespace

// A task's progress sheet goes a moment after its task ends; a question that the next task asks
// meanwhile stays up until it is answered, whatever happens to the sheet under it.
TEST(FileAlerts, AQuestionOutlivesTheProgressSheetTakenAwayUnderIt) {
  VLQtProgressSheet sheet;
  VLProgressSheetInfo info;
  info.kind = 1;
  info.count = 2;
  sheet.show(info);
  ASSERT_NE(VLQtProgressSheet::current(), nullptr);
  VLAlertRequest question = VLFileManagerLogic::alertFor(12, "song.mp3 already exists", false);
  bool stillUp = false;
  // Both run inside the question's loop: first the sheet goes, then the user answers.
  QTimer::singleShot(0, [&] {
    sheet.dismiss();
    QTimer::singleShot(0, [&] {
      auto* alert = shownAlert();
      stillUp = alert != nullptr;
      if (!alert) return;
      for (auto* b : alert->findChildren<QPushButton*>())
        if (b->isVisible() && b->text() == QString::fromStdString(question.rightTitle)) b->click();
    });
  });
  VLQtFileDialogs dialogs;
  const VLAlertAnswer answer = dialogs.runAlert(question);
  EXPECT_TRUE(stillUp);
  EXPECT_EQ(answer.button, VLAlertButton::Right);
}

TEST_F(FileMenus, ARightClickActsOnTheEntryUnderThePointer) {
  for (const bool list : {true, false}) {
    SCOPED_TRACE(list ? "list" : "grid");
    makeFolder(list);
    if (list) {
      auto* header = page->fileListViewController()->tableView()->horizontalHeader();
      ASSERT_TRUE(header->isVisible());
      ASSERT_GT(header->height(), 0);
    }
    const int n = view()->model()->rowCount();
    for (const int row : {0, n / 2, n - 1}) {
      SCOPED_TRACE(row);
      view()->selectionModel()->clearSelection();
      const Shown shown = rightClick(view(), centreOf(view(), row));
      EXPECT_EQ(selectedRows(view()), std::vector<int>{row});
      EXPECT_EQ(shown.items, itemEntries());
      ASSERT_EQ(VLFileDataSource::shareInstance().selectedFileItems().size(), 1u);
      EXPECT_EQ(VLFileDataSource::shareInstance().selectedFileItems().front()->file_name, names()[static_cast<size_t>(row)]);
    }
    // Under the last entry: the background's menu, and the selection is left alone.
    view()->selectionModel()->clearSelection();
    const Shown background = rightClick(view(), underTheLast());
    EXPECT_EQ(background.items, texts({"IDS_FILEMANAGER_MAKDIR_FOLDER_MAC", "IDS_FILEMANAGER_ORDERBY_MAC"}));
    EXPECT_TRUE(selectedRows(view()).empty());
    page.reset();
  }
}

TEST_F(FileMenus, DeleteFromTheMenuDeletesTheEntryClicked) {
  makeFolder(true);
  const int music = rowOf("Music");
  ASSERT_GT(music, 0);
  const Shown shown = rightClick(view(), centreOf(view(), music));
  ASSERT_TRUE(shown.actions.at(VLFMText("IDS_COMMON_DELETE")));
  // The question is the one for the selected entries, also for a single one.
  auto asked = std::make_shared<QString>();
  uitest::onceWhen([] { return shownAlert() != nullptr; }, [asked] {
    auto* a = shownAlert();
    *asked = a->messageTextField() ? a->messageTextField()->text() : QString();
    for (auto* b : a->findChildren<QPushButton*>())
      if (b->isVisible() && b->text() == VLFMText("IDS_COMMON_DELETE")) b->click();
  });
  shown.actions.at(VLFMText("IDS_COMMON_DELETE"))->trigger();
  ASSERT_TRUE(uitest::spinUntil([&] { return !asked->isEmpty() && rowOf("Music") < 0; }));
  EXPECT_EQ(*asked, VLFMText("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"));
  EXPECT_FALSE(fs::exists(ph("Music")));
  for (const char* kept : {"Movies", "Pictures", "a.txt", "b.txt"}) EXPECT_TRUE(fs::exists(ph(kept))) << kept;
}

TEST_F(FileMenus, EachMenuHoldsTheEntriesOfItsSelection) {
  const QStringList sorts = texts({"IDS_APP_NAME", "IDS_FILEMANAGER_KIND_MAC", "IDS_FILEMANAGER_CHANGETIME_MAC", "IDS_APP_SIZE"});
  for (const bool list : {true, false}) {
    SCOPED_TRACE(list ? "list" : "grid");
    makeFolder(list);
    auto* v = view();
    const int a = rowOf("a.txt"), b = rowOf("b.txt"), movies = rowOf("Movies");
    struct Case {
      const char* what;
      std::function<void()> before;
      std::function<QPoint()> at;
      QStringList items, enabled;
      std::vector<int> selectedAfter;
    };
    const QStringList background = texts({"IDS_FILEMANAGER_MAKDIR_FOLDER_MAC", "IDS_FILEMANAGER_ORDERBY_MAC"});
    const QStringList several = texts({"IDS_COMMON_EXPORT", "IDS_SMS_COPY", "IDS_COMMON_DELETE"});
    const std::vector<Case> cases = {
        {"none selected, background", [&] { v->selectionModel()->clearSelection(); }, [&] { return underTheLast(); },
         background, background, {}},
        {"none selected, on an entry", [&] { v->selectionModel()->clearSelection(); }, [&] { return centreOf(v, a); },
         itemEntries(), itemEntries(), {a}},
        {"one selected, on it", [&] { leftClick(v, b); }, [&] { return centreOf(v, b); }, itemEntries(), itemEntries(), {b}},
        {"several selected, on one of them", [&] { leftClick(v, a); leftClick(v, b, Qt::ControlModifier); },
         [&] { return centreOf(v, b); }, itemEntries(), several, {std::min(a, b), std::max(a, b)}},
        {"several selected, on another", [&] { leftClick(v, a); leftClick(v, b, Qt::ControlModifier); },
         [&] { return centreOf(v, movies); }, itemEntries(), itemEntries(), {movies}},
        {"several selected, background", [&] { leftClick(v, a); leftClick(v, b, Qt::ControlModifier); },
         [&] { return underTheLast(); }, background, background, {std::min(a, b), std::max(a, b)}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      c.before();
      const Shown shown = rightClick(v, c.at());
      EXPECT_EQ(shown.items, c.items);
      EXPECT_EQ(shown.enabled, c.enabled);
      EXPECT_EQ(selectedRows(v), c.selectedAfter);
      if (shown.items == background) {
        EXPECT_EQ(shown.sortItems, sorts);
      }
    }
    // The sort submenu's check follows the sort.
    page->currentController()->typeSortAction(true);
    EXPECT_EQ(rightClick(v, underTheLast()).checkedSort, VLFMText("IDS_FILEMANAGER_KIND_MAC"));
    page->currentController()->nameSortAction(true);
    EXPECT_EQ(rightClick(v, underTheLast()).checkedSort, VLFMText("IDS_APP_NAME"));
    const int a2 = rowOf("a.txt");
    // Phone entries copied: the background offers paste; over search results only the sort.
    leftClick(v, a2);
    rightClick(v, centreOf(v, a2)).actions.at(VLFMText("IDS_SMS_COPY"))->trigger();
    EXPECT_EQ(rightClick(v, underTheLast()).items,
              texts({"IDS_FILEMANAGER_MAKDIR_FOLDER_MAC", "IDS_FILEMANAGER_PASTE_ITEMS_MAC", "IDS_FILEMANAGER_ORDERBY_MAC"}));
    page->searchField()->setText("txt");
    page->searchEditingEnded();
    ASSERT_TRUE(uitest::spinUntil([&] { return v->model()->rowCount() == 2 && !page->currentController()->isLoadingShown(); }));
    v->selectionModel()->clearSelection();
    const QRect last = v->visualRect(v->model()->index(1, 0));
    EXPECT_EQ(rightClick(v, QPoint(last.left() + 4, last.bottom() + 40)).items, texts({"IDS_FILEMANAGER_ORDERBY_MAC"}));
    QGuiApplication::clipboard()->clear();
    page.reset();
  }
}

// A page opened before any sort was chosen shows its listing sorted by name, ascending, and its
// sort submenu marks that order.
TEST_F(FileMenus, ANewPageIsSortedByNameAndItsMenuMarksIt) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.sortDescriptor = 0;  // nothing sorted yet in this run
  ds.isNameSortAscending = false;
  makeFolder(false);
  EXPECT_EQ(ds.sortDescriptor, 1);
  EXPECT_TRUE(ds.isNameSortAscending);
  EXPECT_EQ(rightClick(view(), underTheLast()).checkedSort, VLFMText("IDS_APP_NAME"));
  // A sort chosen earlier in the run is kept by the next page.
  page->currentController()->typeSortAction(true);
  page.reset();
  makePage();
  ASSERT_TRUE(waitListed(5));
  EXPECT_EQ(ds.sortDescriptor, 3);
}

TEST_F(FileMenus, EachEntryRunsItsOperation) {
  makeFolder(true);
  auto* c = page->currentController();
  auto entry = [&](const QString& on, const char* key) -> QPointer<QAction> {
    // The last operation's progress sheet holds the view until it has closed.
    EXPECT_TRUE(uitest::spinUntil([] { return !QApplication::activeModalWidget(); }));
    const QPoint at = on.isEmpty() ? underTheLast() : centreOf(view(), rowOf(on.toStdString()));
    if (!on.isEmpty()) view()->selectionModel()->clearSelection();
    auto shown = rightClick(view(), at);
    auto it = shown.actions.find(VLFMText(key));
    return it == shown.actions.end() ? nullptr : it->second;
  };
  // Sort: by size, then by name again.
  entry({}, "IDS_APP_SIZE")->trigger();
  EXPECT_EQ(VLFileDataSource::shareInstance().sortDescriptor, 4);
  entry({}, "IDS_APP_NAME")->trigger();
  EXPECT_EQ(VLFileDataSource::shareInstance().sortDescriptor, 1);
  // Rename opens the name's editor on the entry clicked.
  entry("b.txt", "IDS_CONTACTS_RENAME")->trigger();
  QLineEdit* editor = nullptr;
  ASSERT_TRUE(uitest::spinUntil([&] {
    for (auto* e : view()->findChildren<QLineEdit*>())
      if (e->isVisible()) editor = e;
    return editor != nullptr;
  }));
  EXPECT_EQ(editor->text(), "b");
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(editor, &escape);
  // Export opens the export panel.
  entry("a.txt", "IDS_COMMON_EXPORT")->trigger();
  ASSERT_NE(c->exportPanel(), nullptr);
  EXPECT_TRUE(c->exportPanel()->isVisible());
  c->closePanel();
  // Copy puts the entry's phone path on the clipboard; paste in a folder copies it there.
  entry("a.txt", "IDS_SMS_COPY")->trigger();
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(QString::fromUtf8(mime->data(kFileURLPasteboardType)), QString::fromStdString(phoneDir("T/a.txt")));
  // Open on a folder enters it.
  entry("Music", "IDS_COMMON_OPEN")->trigger();
  ASSERT_TRUE(uitest::spinUntil([&] { return c->fileManagerLogic()->currentPath() == phoneDir("T/Music") && !c->isLoadingShown(); }));
  entry({}, "IDS_FILEMANAGER_PASTE_ITEMS_MAC")->trigger();
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::exists(ph("Music/a.txt")) && rowOf("a.txt") >= 0; }));
  EXPECT_EQ(readAll(ph("Music/a.txt")), "aaa");
  // New folder makes one.
  entry({}, "IDS_FILEMANAGER_MAKDIR_FOLDER_MAC")->trigger();
  const std::string folder = VLFMText("IDS_FILEMANAGER_MAKDIR_FOLDER_MAC").toStdString();
  ASSERT_TRUE(uitest::spinUntil([&] { return fs::is_directory(ph("Music/" + folder)) && rowOf(folder) >= 0; }));
  // Its name opens for editing; left as it is.
  ASSERT_TRUE(uitest::spinUntil([&] {
    editor = nullptr;
    for (auto* e : view()->findChildren<QLineEdit*>())
      if (e->isVisible()) editor = e;
    return editor != nullptr;
  }));
  QApplication::sendEvent(editor, &escape);
  // Delete asks, then deletes the entry clicked.
  auto answered = answerNextAlert(VLFMText("IDS_COMMON_DELETE"));
  entry("a.txt", "IDS_COMMON_DELETE")->trigger();
  ASSERT_TRUE(uitest::spinUntil([&] { return *answered && !fs::exists(ph("Music/a.txt")); }));
  EXPECT_TRUE(fs::exists(ph("a.txt")));
  QGuiApplication::clipboard()->clear();
}
