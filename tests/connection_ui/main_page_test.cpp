// The main page's switching between its content pages: the media pages' loading overlays are
// taken down before another page shows, and the Edit menu's Select All follows the page shown.
#include <QApplication>
#include <QDragEnterEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QUrl>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Protocpp/tavikdesk.pb.h"
#include "app/VLMainMenuManager.h"
#include "common/log_count.h"
#include "connection_ui/VLMainViewController.h"
#include "support/ui_test_support.h"

namespace {

// A media page that writes down what the main page asks of it.
class RecordingPage : public VLPlaceholderContentPage {
 public:
  // Bases are initialised before members, so the name is read for the base's title before it is
  // moved into name_.
  RecordingPage(std::string name, std::vector<std::string>* log)
      : VLPlaceholderContentPage("icon_photo", QString::fromStdString(name)), name_(std::move(name)), log_(log) {}
  void hiddenLoadingView() override { log_->push_back(name_ + " overlay hidden"); }
  // The base keeps the real showing state, and the log gets an entry for every call, even one that
  // changes nothing. That is why a page that was already hidden still appears as "not showing" in
  // the expected lists.
  void setIsShowing(bool showing) override {
    VLPlaceholderContentPage::setIsShowing(showing);
    log_->push_back(name_ + (showing ? " showing" : " not showing"));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Tests set up the backend's record and the file page installer first and then call makeMain, so
// that the page is built with them in place.
class MainPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<uitest::FakeBackend>();
    backend->record->setManufacturer("TAVIK");
    VLConnectionBackend::setShared(backend);
    // The main menu's shape: File and Edit hold their items at the codes' positions.
    menuBar = new QMenuBar();
    // All items start disabled, so an enabled one later in a test shows that a page bound its
    // action to it.
    for (int menu = 0; menu < 3; ++menu) {
      auto* m = menuBar->addMenu(QString("Menu %1").arg(menu));
      for (int item = 0; item < 9; ++item) m->addAction(QString("Item %1").arg(item))->setEnabled(false);
    }
    VLMainMenuManager::setMainMenu(menuBar);
    VLPlaceholderContentPage::setMediaPageFactory([this](int type) -> VLPlaceholderContentPage* {
      auto* page = new RecordingPage(type == 1 ? "pictures" : "videos", &log);
      // Counts runs per page, so a test can tell which page's action the one menu item reached.
      page->setSelectAllAction([this, type] { ++selectAllRuns[type == 1 ? "pictures" : "videos"]; });
      return page;
    });
  }
  void TearDown() override {
    // The page is deleted while the log, the menu bar and the counters that its children point to
    // still exist. A test that never made the page deletes a null pointer, which does nothing.
    delete main;
    VLPlaceholderContentPage::setMediaPageFactory({});
    VLMainViewController::setFilePageInstaller({});
    // The manager lets go of the menu bar before it is deleted, so it is not left with a dangling
    // pointer.
    VLMainMenuManager::setMainMenu(nullptr);
    delete menuBar;
    uitest::cancelPending();
  }
  void makeMain() {
    main = new VLMainViewController();
    main->resize(1000, 700);
    ASSERT_EQ(main->tableView()->count(), 4);
  }

  std::shared_ptr<uitest::FakeBackend> backend;
  QMenuBar* menuBar = nullptr;
  VLMainViewController* main = nullptr;
  std::vector<std::string> log;
  std::map<std::string, int> selectAllRuns;
};

TEST_F(MainPageTest, EveryOtherPageTakesTheMediaOverlaysDownBeforeItShows) {
  makeMain();
  struct Case {
    int row;
    std::vector<std::string> expected;
  };
  // The order inside each list matters. Overlays come down first, then the pages left behind are
  // told they no longer show, and the new page is told last. Rows 2 and 3 are not media pages, so
  // both media pages are taken down, videos before pictures.
  const Case cases[] = {
      {0, {"videos overlay hidden", "videos not showing", "pictures showing"}},
      {1, {"pictures overlay hidden", "pictures not showing", "videos showing"}},
      {2, {"videos overlay hidden", "pictures overlay hidden", "videos not showing", "pictures not showing"}},
      {3, {"videos overlay hidden", "pictures overlay hidden", "videos not showing", "pictures not showing"}},
  };
  for (const auto& c : cases) {
    // From each media page in turn.
    for (int from : {0, 1}) {
      // Staying on the same row is no switch. Rows 0 and 1 are therefore reached only from each
      // other, while rows 2 and 3 are reached from both, giving six switches in all.
      if (from == c.row) continue;
      main->contentViewDidChange(from);
      // Drops the entries made by moving to the starting row, so that only the switch under test
      // is compared.
      log.clear();
      main->contentViewDidChange(c.row);
      EXPECT_EQ(log, c.expected) << "from row " << from << " to row " << c.row;
    }
  }
}

TEST_F(MainPageTest, SelectAllIsBoundWhileAPageWithASelectionShows) {
  int fileSelectAll = 0;
  // Set before makeMain, so that the file page gets a select-all action while the main page is
  // being built.
  VLMainViewController::setFilePageInstaller([&](QWidget* container) {
    static_cast<VLPlaceholderContentPage*>(container)->setSelectAllAction([&] { ++fileSelectAll; });
  });
  makeMain();
  QAction* item = VLMainMenuManager::operationItemByOperation(kMenuSelectAll);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->isEnabled());  // nothing shown yet

  main->contentViewDidChange(0);
  EXPECT_TRUE(VLMainMenuManager::triggerOperation(kMenuSelectAll));
  main->contentViewDidChange(1);
  EXPECT_TRUE(VLMainMenuManager::triggerOperation(kMenuSelectAll));
  main->contentViewDidChange(2);
  EXPECT_TRUE(VLMainMenuManager::triggerOperation(kMenuSelectAll));
  // Three triggers on three pages give one run each, so every switch replaced the previous page's
  // binding instead of adding to it.
  EXPECT_EQ(selectAllRuns, (std::map<std::string, int>{{"pictures", 1}, {"videos", 1}}));
  EXPECT_EQ(fileSelectAll, 1);

  // Backup and restore has no such selection.
  main->contentViewDidChange(3);
  EXPECT_FALSE(item->isEnabled());
  EXPECT_FALSE(VLMainMenuManager::triggerOperation(kMenuSelectAll));

  // Back on a page that has one, then the pages go with the phone.
  main->contentViewDidChange(0);
  EXPECT_TRUE(item->isEnabled());
  main->dellocSubControllers();
  EXPECT_FALSE(item->isEnabled());
  // Still 1 from the first trigger: going back to the pictures row binds the action again but does
  // not run it.
  EXPECT_EQ(selectAllRuns["pictures"], 1);
}

TEST_F(MainPageTest, APageWithoutASelectionLeavesSelectAllDisabled) {
  makeMain();  // the files row keeps its placeholder: no selection to fill
  main->contentViewDidChange(0);
  EXPECT_TRUE(VLMainMenuManager::isBound(kMenuSelectAll));
  main->contentViewDidChange(2);
  EXPECT_FALSE(VLMainMenuManager::isBound(kMenuSelectAll));
}

TEST_F(MainPageTest, AFileDragRestingOnARowForASecondSwitchesToItsPage) {
  makeMain();
  main->show();
  // The first row is not assumed to be selected as soon as show returns, so the event loop runs
  // until the pictures page is up. Otherwise the later checks against row 0 could start too early.
  ASSERT_TRUE(uitest::spinUntil([&] { return main->typeSelected() == 0 && main->pictureViewController()->isShowing(); }));
  for (int row = 0; row < 4; ++row) {
    ASSERT_NE(main->cellView(row), nullptr);
    EXPECT_EQ(main->cellView(row)->index, row);
    EXPECT_EQ(main->cellView(row)->textField()->text(), main->navigationList()[static_cast<size_t>(row)].title);
  }
  EXPECT_TRUE(main->rowView(0)->isSelected());

  // Plain text is refused and never switches the page.
  QMimeData text;
  text.setText("hello");
  // The events are built by hand and sent straight to the row's cell, so no real drag is needed.
  // An event keeps only a pointer to its mime data, which is why the data is a local declared
  // before it.
  QDragEnterEvent textEnter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(main->cellView(1), &textEnter);
  EXPECT_FALSE(textEnter.isAccepted());

  // Files held over the file-manager row: after a second that row and its page are shown.
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/a.jpg"), QUrl::fromLocalFile("/tmp/b.jpg")});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(main->cellView(2), &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(main->typeSelected(), 0) << "not before the second has passed";
  // Nothing more is sent after the enter event, so it is the passing of time alone that switches
  // the row.
  ASSERT_TRUE(uitest::spinUntil([&] { return main->typeSelected() == 2; }));
  EXPECT_TRUE(main->fileManageViewController()->isShowing());
  EXPECT_FALSE(main->pictureViewController()->isShowing());
  EXPECT_TRUE(main->rowView(2)->isSelected());
  EXPECT_FALSE(main->rowView(0)->isSelected());
  EXPECT_FALSE(textEnter.isAccepted());
  EXPECT_EQ(main->typeSelected(), 2) << "the refused text drag changed nothing";
}

// Used space is the total minus the free space: 119.21 - 82.00 = 37.21. The label shows one
// decimal, while the bar counts in hundredths, hence 3721 of 11921. On a 200 wide bar that is
// 62.4, filled as a whole 62.
TEST_F(MainPageTest, TheStorageBarsShowTheSpaceInUseOfTheTotal) {
  backend->record->setMax_emmc("119.21");
  backend->record->setStorageUsed("82.00");  // the free space
  backend->record->setEx_max_emmc("0.00");
  makeMain();
  VLSubProgressIndicator* bar = main->storageIndicator();
  EXPECT_EQ(main->storageLabel()->text(), "37.2G/119.2G");
  EXPECT_EQ(bar->maximum(), 11921);
  EXPECT_EQ(bar->value(), 3721);
  EXPECT_DOUBLE_EQ(VLSubProgressFillWidth(200, bar->value(), bar->maximum()), 62);
  EXPECT_EQ(main->sdStorageIndicator()->maximum(), 0);
  // With a total of zero the fill has to be 0 and not the outcome of a division by zero.
  EXPECT_DOUBLE_EQ(VLSubProgressFillWidth(200, main->sdStorageIndicator()->value(), 0), 0);
}

// A backend whose phone answers the connect request with a result of the test's choice, or
// not at all.
class ConnectAnswering : public uitest::FakeBackend {
 public:
  // Left empty, the answer passed to the callback is a null pointer, which stands for a phone that
  // does not reply.
  std::optional<int32_t> result;
  std::shared_ptr<message::ConnectRequest> sent;
  // The callback runs before this returns, so a test can look at the log right after asking for
  // the connection, without spinning the event loop.
  void connectRequest(std::shared_ptr<message::ConnectRequest> request,
                      std::function<void(std::shared_ptr<message::ConnectResponse>)> block) override {
    sent = request;
    std::shared_ptr<message::ConnectResponse> answer;
    if (result) {
      answer = std::make_shared<message::ConnectResponse>();
      answer->set_result(*result);
    }
    block(answer);
  }
};

// The model is appended as it is, trailing newline included. Only a model that is empty or all
// whitespace, such as " \n", gives way to the general word for a computer.
TEST(MainPageConnectRequest, TheComputerIsNamedByItsLoginAndModel) {
  EXPECT_EQ(VLMainViewController::connectPCNameFrom("ada", "ThinkPad X1\n"), "ada的ThinkPad X1\n");
  EXPECT_EQ(VLMainViewController::connectPCNameFrom("ada", ""), "ada的电脑");
  EXPECT_EQ(VLMainViewController::connectPCNameFrom("ada", " \n"), "ada的电脑");
}

// The request names this computer and is not over Wi-Fi; each known result has its log line,
// any other result and no answer log nothing.
TEST_F(MainPageTest, TheConnectRequestLogsTheResultItGets) {
  auto connect = std::make_shared<ConnectAnswering>();
  connect->record->setManufacturer("TAVIK");
  // Takes the place of the backend from SetUp before the page is made. It has a record of its own,
  // which is why the manufacturer is set again above.
  VLConnectionBackend::setShared(connect);
  makeMain();
  const std::vector<std::string> lines = {"已成功连接至PC", "错误：授权码错误", "错误：其他电脑已连接", "错误：其他原因"};
  struct Case {
    std::optional<int32_t> result;
    int line;  // index into lines, -1 none
  };
  for (Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{0, -1}, Case{5, -1}, Case{std::nullopt, -1}}) {
    SCOPED_TRACE(c.result.value_or(-1));
    connect->result = c.result;
    // Cleared each round, so that a request left from the previous case cannot satisfy the check
    // below.
    connect->sent.reset();
    std::vector<size_t> before;
    // The log keeps growing over the cases, so the counts are taken beforehand and only the
    // difference is compared.
    for (const auto& l : lines) before.push_back(testcommon::logCount(VLLogCommon, l));
    main->connectRequest();
    ASSERT_TRUE(connect->sent);
    EXPECT_EQ(connect->sent->message_type(), 13);
    EXPECT_EQ(connect->sent->pc_name(), VLMainViewController::getPCName());
    // Presence is checked apart from the value, because an unset field would also read as false.
    // The request has to say explicitly that it is not over Wi-Fi.
    EXPECT_TRUE(connect->sent->has_wifi());
    EXPECT_FALSE(connect->sent->wifi());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(testcommon::logCount(VLLogCommon, lines[i]), before[i] + (static_cast<int>(i) == c.line ? 1 : 0))
          << lines[i];
  }
}

}  // namespace
