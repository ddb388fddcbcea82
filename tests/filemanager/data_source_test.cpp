// The data source (history, sort, selection, paste items) and the controller's fixed tables
// (answers of the alert buttons, error messages), without a phone.
#include <gtest/gtest.h>

#include "filemanager/logic/VLFileManagerLogic.h"
#include "filemanager/model/VLFileDataSource.h"
#include "filemanager/model/VLNameCandidates.h"
#include "devicelink/VLConnectManager.h"
#include "platform/dispatch.h"
#include "protocol/ProtocolNotifications.h"

namespace {

// Checks the shared file data source, then the alert, error and next-name functions, all in
// memory. The fixture refers to one process-wide data source, so whatever a test leaves there
// would reach the next; it is reset before and after each test. Tests load entries made by this
// helper through refreshData, act on them, and read the result back as names or through the data
// source's getters. The table and name tests call static or free functions and need no fixture.
VLFilePtr entry(const std::string& name, bool dir = false, int64_t size = 0) {
  auto f = std::make_shared<VLFile>();
  f->file_name = name;
  f->dirPath = "/storage/emulated/0/X";
  f->directory = dir;
  f->size = size;
  return f;
}

class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.initData();
    // The first path of the pair answers for type 0, the second for type 1.
    ds.setRootPathSource([] { return std::make_pair(std::string("/storage/emulated/0"), std::string("/storage/ABCD")); });
  }
  // initData leaves the root source in place (PathsAndRoots still gets its root after calling it),
  // so the source is cleared by hand, and so is the pasteboard. The data source outlives the test
  // that set them.
  void TearDown() override {
    ds.initData();
    ds.setRootPathSource(nullptr);
    ds.setPasteboard(nullptr);
  }
  // Reads type 0 only, so a test must load its list under type 0 to see it here.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& f : ds.fileListWithType(0)) out.push_back(f->file_name);
    return out;
  }
  VLFileDataSource& ds = VLFileDataSource::shareInstance();
};

TEST_F(DataSourceTest, PathsAndRoots) {
  EXPECT_EQ(ds.curPathWithType(0), "/storage/emulated/0");
  EXPECT_EQ(ds.curPathWithType(1), "/storage/ABCD");
  EXPECT_TRUE(ds.isRootPathWithType(0));
  // refreshData sets the list and moves the current path together; an empty list is enough to
  // leave the root.
  ds.refreshData({}, "/storage/emulated/0/DCIM", 0);
  EXPECT_FALSE(ds.isRootPathWithType(0));
  ds.refreshData({}, "/storage/emulated/01", 0);  // a prefix, not the root
  EXPECT_FALSE(ds.isRootPathWithType(0));
  ds.initData();
  EXPECT_EQ(ds.curPathWithType(0), "/storage/emulated/0");
}

TEST_F(DataSourceTest, SortsFourWays) {
  ds.refreshData({entry("b", false, 10), entry("A", true), entry("Z", false, 5), entry("a", true)}, "/x", 0);
  // Names compare by character code: "Z" (90) comes before "a" (97).
  ds.syncSortByFirstKey("file_name", std::nullopt, 0, 1, true);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "Z", "a", "b"}));  // case-sensitive
  ds.syncSortByFirstKey("", std::nullopt, 0, 4, true);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "a", "Z", "b"}));  // folders first, in their order
  // The result also follows falling size: b has 10, Z has 5, and the two folders have 0. A and a
  // tie, so they stay in the order they had rather than being reversed.
  ds.syncSortByFirstKey("", std::nullopt, 0, 4, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "Z", "A", "a"}));
  // The last sort type used is remembered.
  EXPECT_EQ(ds.sortDescriptor, 4);
}

// Names that share more than their first eight bytes, or are a prefix of another, sort as
// whole texts; equal names keep their order either way.
TEST_F(DataSourceTest, SortsLongSharedPrefixesAndKeepsTiesInOrder) {
  // The twins differ in size and identity but not in name, so only a pointer comparison can tell
  // which one comes first.
  auto two = entry("shared-prefix-b", false, 1);
  auto twin = entry("shared-prefix-b", false, 2);
  // "shared-p" is exactly eight bytes long, so a comparison that stopped there would see every
  // name except the empty one as equal.
  ds.refreshData({entry("shared-prefix-c"), two, entry("shared-p"), entry("shared-prefix-a"), twin, entry(""),
                  entry("shared-prefix-b2")},
                 "/x", 0);
  ds.syncSortByFirstKey("file_name", std::nullopt, 0, 1, true);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "shared-p", "shared-prefix-a", "shared-prefix-b", "shared-prefix-b",
                                               "shared-prefix-b2", "shared-prefix-c"}));
  EXPECT_EQ(ds.fileListWithType(0)[3], two);
  ds.syncSortByFirstKey("file_name", std::nullopt, 0, 1, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"shared-prefix-c", "shared-prefix-b2", "shared-prefix-b",
                                               "shared-prefix-b", "shared-prefix-a", "shared-p", ""}));
  // Reversing the rising list would put the twin at index 2. Finding the first entry there shows
  // that a falling sort keeps ties in their loaded order too.
  EXPECT_EQ(ds.fileListWithType(0)[2], two);
}

TEST_F(DataSourceTest, HistorySteps) {
  using R = VLFileActionRecord;
  auto x = R::recordWithAction(1, "/x", std::nullopt);
  ds.addActionRecord(x);
  ds.addActionRecord(R::recordWithAction(1, "/x", std::nullopt));  // the same folder again
  EXPECT_EQ(ds.actionRecords().size(), 1u);
  // With one record there is nothing to step back to: the call gives null and the position stays
  // on /x.
  EXPECT_EQ(ds.previousActionRecord(), nullptr);
  EXPECT_EQ(ds.currActionRecord(), x);
  auto y = R::recordWithAction(1, "/y", std::nullopt);
  ds.addActionRecord(y);
  // This call moves the position as well as returning the record. The next add depends on that:
  // with /x current, /y lies ahead and is cut, leaving /x and /z.
  ASSERT_EQ(ds.previousActionRecord(), x);
  ds.addActionRecord(R::recordWithAction(1, "/z", std::nullopt));  // drops /y
  ASSERT_EQ(ds.actionRecords().size(), 2u);
  EXPECT_EQ(ds.actionRecords()[1]->path, "/z");
  EXPECT_FALSE(ds.hasNextAction());
  ds.addActionRecord(R::recordWithAction(2, "/z", std::string("k1")));
  ds.addActionRecord(R::recordWithAction(1, "/w", std::nullopt));
  ds.addActionRecord(R::recordWithAction(2, "/w", std::string("k2")));
  int searches = 0;
  // Two searches were added, k1 and k2, and only the newer one remains in the history.
  for (const auto& r : ds.actionRecords()) searches += r->action == 2;
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(ds.actionRecords().back()->keyword, "k2");
  // The id counter survives the reset, so a task numbered before it cannot share an id with one
  // numbered after.
  const auto first = ds.generateTaskId();
  ds.initData();
  EXPECT_EQ(ds.generateTaskId(), first + 1);  // ids keep rising
}

// The phone's folders are forgotten when the phone is pulled out and when the session is
// disconnected (from the main page or by the phone): the next session starts at the root.
TEST_F(DataSourceTest, ForgetsThePhoneOnPullOutAndOnDisconnect) {
  for (const char* name : {kDEVICE_PULLOUT_NOTIFICATION, kDEVICE_DISCONNECT_BY_USER_NOTIFICATION}) {
    SCOPED_TRACE(name);
    // The state is filled anew for each notification, so the second has something to clear. The
    // path must differ from the root, or the wait below would succeed before the notification was
    // handled.
    ds.refreshData({entry("a")}, "/storage/emulated/0/DCIM", 0);
    ds.addSelectedItem(entry("a"));
    ds.addActionRecord(VLFileActionRecord::recordWithAction(1, "/storage/emulated/0/DCIM", std::nullopt));
    platform::NotificationCenter::defaultCenter().post(name);
    // Runs the main queue while waiting, so that a handler queued there gets its turn.
    ASSERT_TRUE(platform::runMainQueueUntil([&] { return ds.isRootPathWithType(0); }, std::chrono::seconds(30)));
    EXPECT_EQ(ds.selectedCount(), 0);
    EXPECT_TRUE(ds.actionRecords().empty());
    EXPECT_FALSE(ds.hasFileListWithType(0));
  }
}

TEST_F(DataSourceTest, SelectionAndPasteItems) {
  auto folder = entry("same", true), file = entry("same");
  ds.addSelectedItem(folder);
  EXPECT_TRUE(ds.itemIsSelected(folder));
  EXPECT_FALSE(ds.itemIsSelected(file));  // a folder and a file of one path are two keys
  // A null entry is ignored; the count stays at the one folder.
  ds.addSelectedItem(nullptr);
  EXPECT_EQ(ds.selectedCount(), 1);

  // Each map is one pasteboard item, from type to value. The test keeps its own pointer and
  // changes the list after handing the board over, so getPasteItems has to read it afresh on each
  // call.
  struct Board : VLFilePasteboard {
    std::vector<std::map<std::string, std::string>> list;
    std::vector<std::map<std::string, std::string>> items() const override { return list; }
  };
  auto board = std::make_shared<Board>();
  ds.setPasteboard(board);
  std::vector<VLPasteItemModel> phone;
  std::vector<std::string> computer;
  // The result tells what the board holds: -1 for nothing, 1 for computer files alone, 0 once a
  // phone item is present, even beside a computer file.
  EXPECT_EQ(ds.getPasteItems(phone, computer), -1);
  board->list = {{{kPublicFileURLPasteboardType, "file:///home/u/My%20File.txt"}}};
  EXPECT_EQ(ds.getPasteItems(phone, computer), 1);
  // The file URL comes back as a plain path, with %20 decoded to a space.
  EXPECT_EQ(computer, std::vector<std::string>{"/home/u/My File.txt"});
  board->list.push_back({{kFileURLPasteboardType, "/storage/emulated/0/a"}, {kFileURLIsDirPasteboardType, "YES"}});
  EXPECT_EQ(ds.getPasteItems(phone, computer), 0);
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_TRUE(phone[0].isDir());
}

TEST(FileLogicTablesTest, AlertAnswersAndButtons) {
  using B = VLAlertButton;
  struct Case {
    int set;
    B button;
    bool all;
    std::optional<int> value;
  };
  // Each row gives alert set, button, "all" flag and expected answer. In set 12, Other gives 1
  // with the flag and 3 without it. Answers have meaning only within their set: 3 is also what
  // Close gives in set 7. Set 23 has no answer for its button.
  const Case cases[] = {
      {12, B::Other, true, 1}, {12, B::Other, false, 3}, {12, B::Right, true, 2}, {12, B::Right, false, 4},
      {12, B::Close, false, 5}, {9, B::Other, false, 6}, {9, B::Right, true, 2}, {13, B::Right, true, 9},
      {14, B::Close, false, 5}, {15, B::Other, true, 1}, {15, B::Right, false, 4}, {7, B::Right, false, 2},
      {7, B::Close, false, 3}, {17, B::Left, true, 3}, {11, B::Right, true, 1}, {23, B::Right, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VLFileManagerLogic::answerFor(c.set, c.button, c.all), c.value) << c.set;
  // A copy's file conflict offers replace, skip and stop; no "merge" that overwrites.
  const auto copyFile = VLFileManagerLogic::alertFor(15, "m", true);
  EXPECT_EQ(copyFile.otherTitle, VLFileManagerLogic::alertFor(9, "m", true).rightTitle);  // "replace"
  EXPECT_TRUE(copyFile.showCheckBox);
  // With false as the last argument, set 7 loses both its left button and its check box.
  const auto single = VLFileManagerLogic::alertFor(7, "m", false);
  EXPECT_TRUE(single.leftTitle.empty());
  EXPECT_FALSE(single.showCheckBox);
  // Set 23 shows no check box even when the argument is true.
  EXPECT_FALSE(VLFileManagerLogic::alertFor(23, "m", true).showCheckBox);
  // Codes 1 and 11 have no message key, so a caller must handle an empty result.
  EXPECT_FALSE(VLFileManagerLogic::errorMessageKey(1));
  EXPECT_FALSE(VLFileManagerLogic::errorMessageKey(11));
  EXPECT_EQ(VLFileManagerLogic::errorMessageKey(5), "IDS_FILEMANAGER_NOJURISDICTION_MAC");
}

TEST(NameCandidatesTest, NextNames) {
  // A whole number in the last parentheses before the extension goes up by one, sign included: (9)
  // becomes (10) and (-1) becomes (0). Otherwise, as with (copy), () or (12abc), a new (1) is
  // added. Only the part after the last dot counts as the extension, so a.b.c becomes a.b(1).c.
  const std::pair<std::string, std::string> files[] = {
      {"/d/photo.jpg", "/d/photo(1).jpg"},     {"/d/photo(1).jpg", "/d/photo(2).jpg"},
      {"/d/report(9).pdf", "/d/report(10).pdf"}, {"/d/x(copy).txt", "/d/x(copy)(1).txt"},
      {"/d/x().txt", "/d/x()(1).txt"},         {"/d/x(1)(2).txt", "/d/x(1)(3).txt"},
      {"/d/x(-1).txt", "/d/x(0).txt"},         {"/d/x(12abc).txt", "/d/x(12abc)(1).txt"},
      {"/d/notes", "/d/notes(1)"},             {"/d/a.b.c", "/d/a.b(1).c"},
  };
  for (const auto& [in, out] : files) EXPECT_EQ(vlnames::renameFileName(in), out) << in;
  EXPECT_EQ(vlnames::renameFolderName("/d/Album(3)"), "/d/Album(4)");
  EXPECT_EQ(vlnames::renameFolderName("/d/Album"), "/d/Album(1)");
  EXPECT_FALSE(vlnames::isEqualToPath("/a/B", "/a/b"));
  EXPECT_FALSE(vlnames::isEqualToPath("/a/b", "/a/b/c"));
  // A trailing slash makes no difference, while letter case does.
  EXPECT_TRUE(vlnames::isEqualToPath("/a/b/", "/a/b"));
  EXPECT_EQ(vlnames::parentFolderName("/a/b/c.txt"), "b");
  EXPECT_FALSE(vlnames::checkDigit(""));
  EXPECT_TRUE(vlnames::checkDigit(" 12 "));
  // Eleven nines are all digits but exceed the 32-bit maximum of 2147483647, and are refused.
  EXPECT_FALSE(vlnames::checkDigit("99999999999"));
}

}  // namespace
