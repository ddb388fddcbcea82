// The file page's header and rows as the user reads them: the path bar's room at the main
// window's default and smallest sizes, the grid/list switch showing which view is on, search
// hits naming their folder, and the search keyword readable on a selected row.

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QToolButton>

#include "filemanager_ui/VLFileListModel.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "filemanager_ui/VLPathBar.h"
#include "support/FileUiFixture.h"

using namespace fmuitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The main window's file page as the main screen lays it out: the navigation column of
// 232 px, the page beside it.
class MainWindowStandIn : public QWidget {
 public:
  explicit MainWindowStandIn(QWidget* page) : page_(page) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* side = new QWidget(this);
    side->setFixedWidth(232);
    side->setStyleSheet("background:rgb(240,240,240);");
    row->addWidget(side);
    row->addWidget(page, 1);
  }
  ~MainWindowStandIn() override { page_->setParent(nullptr); }  // the fixture owns the page

 private:
  QWidget* page_;
};

// Saves a picture of the widget when TAVIK_SCREENSHOT_DIR names a folder (to look at by eye).
void keepPicture(QWidget* w, const QString& name) {
  const QString dir = qEnvironmentVariable("TAVIK_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  w->grab().save(dir + "/" + name);
}

}  // namespace

// The default window (1046 px) shows the folder and its parent; the smallest shows at least
// "… › folder", the selection count shown too.
TEST_F(FileUiE2e, ThePathBarKeepsTheFolderAndItsParentInView) {
  phoneWrite("DCIM/Camera/Holiday 2024/beach.jpg");
  makePage();
  page->setIsListModel(true);
  auto* c = page->currentController();
  c->enterFolder(phoneDir("T/DCIM/Camera/Holiday 2024"));
  ASSERT_TRUE(uitest::spinUntil([&] { return names() == std::vector<std::string>{"beach.jpg"} && !c->isLoadingShown(); }));
  c->itemView()->selectionModel()->select(c->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_TRUE(uitest::spinUntil([&] { return page->selectedNumberLabel()->isVisible(); }));
  const QStringList items = page->pathItems();
  ASSERT_EQ(items, (QStringList{VLFMText("IDS_HOME_INTERNALSTORAGE"), "T", "DCIM", "Camera", "Holiday 2024"}));
  const int last = static_cast<int>(items.size()) - 1;

  MainWindowStandIn window(page.get());
  window.show();
  // The page asks for no more than the smallest main window gives it.
  EXPECT_LE(window.minimumSizeHint().width(), 885);
  VLPathBar* bar = page->pathBar();
  struct Case {
    int width;
    bool parentShown;
    const char* picture;
  };
  for (const Case k : {Case{1046, true, "pathbar-1046.png"}, Case{885, false, "pathbar-885.png"},
                       Case{window.minimumSizeHint().width(), false, nullptr}}) {
    SCOPED_TRACE(k.width);
    window.resize(k.width, 647);
    ASSERT_TRUE(uitest::spinUntil([&] { return window.width() == k.width && bar->width() > 0; })) << window.width();
    QApplication::processEvents();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->isItemShown(last));
    EXPECT_FALSE(bar->isLastElided());
    if (k.parentShown) {
      EXPECT_TRUE(bar->isItemShown(last - 1));
    }
    // Whatever is folded stays one click away.
    if (bar->hiddenCount() > 0) {
      EXPECT_TRUE(bar->moreButton()->isVisible());
    }
    if (k.picture) keepPicture(&window, k.picture);
  }
}

TEST_F(FileUiE2e, TheViewSwitchShowsWhichViewIsOn) {
  makePage();
  // The look of each button with its view on and off, the pointer elsewhere.
  auto look = [](QToolButton* b) { return b->grab().toImage(); };
  page->setIsListModel(true);
  const QImage listOn = look(page->listTypeButton()), gridOff = look(page->iconTypeButton());
  page->setIsListModel(false);
  const QImage listOff = look(page->listTypeButton()), gridOn = look(page->iconTypeButton());
  EXPECT_NE(listOn, listOff);
  EXPECT_NE(gridOn, gridOff);
  EXPECT_TRUE(page->iconTypeButton()->isChecked());
  EXPECT_FALSE(page->listTypeButton()->isChecked());
}

// Two hits of one name in different folders are told apart by their folder, shown from the
// folder searched down; while the results show, the path bar names the folder searched.
TEST_F(FileUiE2e, SearchHitsNameTheirFolder) {
  phoneWrite("Docs/A/notes.txt");
  phoneWrite("Docs/B/notes.txt");
  phoneWrite("Docs/notes.txt");
  makePage();
  auto* c = page->currentController();
  c->enterFolder(phoneDir("T/Docs"));
  ASSERT_TRUE(waitListed(3));
  page->searchField()->setText("notes");
  page->searchEditingEnded();
  ASSERT_TRUE(uitest::spinUntil([&] {
    return names() == std::vector<std::string>(3, "notes.txt") && !c->isLoadingShown();
  })) << ::testing::PrintToString(names());
  std::set<QString> folders;
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(c->model()->fileAt(r)->file_name, "notes.txt");
    folders.insert(c->model()->hitFolder(r));
    // The row's tool tip names the folder too.
    EXPECT_TRUE(c->model()->index(r, 0).data(Qt::ToolTipRole).toString().contains(c->model()->hitFolder(r)));
  }
  EXPECT_EQ(folders, (std::set<QString>{"Docs", QStringLiteral("Docs \u203A A"), QStringLiteral("Docs \u203A B")}));
  EXPECT_TRUE(page->pathItems().isEmpty());  // over the hits the path bar is empty
  keepPicture(page.get(), "search-grid.png");
  page->setIsListModel(true);
  c = page->currentController();
  c->itemView()->selectionModel()->select(c->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_TRUE(uitest::spinUntil([&] { return c->itemView()->viewport()->height() > 200; }));
  keepPicture(page.get(), "search-list.png");
  // Back in the folder, rows show no folder.
  page->searchField()->clear();
  page->searchEditingEnded();
  ASSERT_TRUE(uitest::spinUntil([&] { return rowOf("A") >= 0 && !c->isLoadingShown(); }));
  EXPECT_TRUE(c->model()->hitFolder(0).isEmpty());
}

// On a selected row the keyword keeps its contrast: some of its pixels are far from the
// selection's blue.
TEST(FileNameCell, TheKeywordStaysReadableOnASelectedRow) {
  VLFileList files{VLFile::makeShared(ProtoFileInfo{})};
  files.front()->file_name = "xxMATCHxx.txt";
  VLFileListModel model([&files] { return &files; });
  VLFileNameDelegate delegate(&model, nullptr);
  delegate.keyword = "match";
  QStyleOptionViewItem option;
  option.rect = QRect(0, 0, 400, kVLListRowHeight);
  option.font = QApplication::font();
  option.state = QStyle::State_Enabled | QStyle::State_Selected | QStyle::State_Active;
  QImage image(option.rect.size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    delegate.paint(&p, option, model.index(0, 0));
  }
  // Where the keyword is drawn: after the icon and the text before it.
  const QFontMetrics fm(option.font);
  const int x0 = 40 + fm.horizontalAdvance("xx"), x1 = x0 + fm.horizontalAdvance("MATCH");
  const QColor blue = VLSelectionBlue();
  int light = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = x0; x < x1; ++x) {
      const QColor px = image.pixelColor(x, y);
      if (std::abs(px.red() - blue.red()) + std::abs(px.green() - blue.green()) + std::abs(px.blue() - blue.blue()) > 300)
        ++light;
    }
  EXPECT_GT(light, 20);
}
