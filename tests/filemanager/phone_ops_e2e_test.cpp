// Delete, copy inside the phone and search against the simulated phone: order, failure
// answers, pull-out while a question is up, the copy's status codes and cancel, search batches,
// a search replacing another, and the time-outs of a phone that stops reporting.
#include <gtest/gtest.h>

#include <thread>

#include "common/wait.h"
#include "filemanager/tasks/VLCopyFileTask.h"
#include "filemanager/tasks/VLDeleteFileTask.h"
#include "filemanager/tasks/VLPhoneDrivenTask.h"
#include "filemanager/tasks/VLSearchFileTask.h"
#include "support/FileManagerFixture.h"

using namespace fmtest;

namespace {

std::vector<std::string> deletedNames(const TaskOwner& o) {
  std::vector<std::string> out;
  for (const auto& p : o.progress()) {
    auto it = p.find("file");
    if (it != p.end()) out.push_back(it->second.shared<VLFile>()->file_name);
  }
  return out;
}

TEST_F(FileManagerE2e, DeleteOrderAndFailureAnswers) {
  for (auto n : {"a", "b", "c"}) writePhoneFile(phoneDir(std::string("D/") + n), n);
  writePhoneFile(phoneDir("D/F/x"), "x");
  writePhoneFile(phoneDir("D/F/G/y"), "y");
  writePhoneFile(phoneDir("D/F/.h"), "hidden");  // never listed, goes with its folder
  {
    auto owner = std::make_shared<TaskOwner>();
    auto task = std::make_shared<VLDeleteFileTask>();
    task->files = {phoneFile(phoneDir("D/a")), phoneFile(phoneDir("D/b")), phoneFile(phoneDir("D/c"))};
    task->taskId = 5;
    runTask(task, owner);
    EXPECT_EQ(deletedNames(*owner), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(owner->finishes(), 1);
  }
  {
    auto owner = std::make_shared<TaskOwner>();
    auto task = std::make_shared<VLDeleteFileTask>();
    task->files = {phoneFile(phoneDir("D/F"), true)};
    task->taskId = 6;
    runTask(task, owner);
    EXPECT_EQ(deletedNames(*owner), (std::vector<std::string>{"x", "G/y", "G", "F"}));
    EXPECT_EQ(owner->finishes(), 1);
    EXPECT_EQ(owner->results()[0].state, 1);
    EXPECT_FALSE(fs::exists(host(phoneDir("D/F"))));
  }
  // Failures: "ignore all" asks once; "cancel" stops before the folders, with one end report.
  struct Case {
    int answer;
    size_t questions;
    bool folderTried;
  };
  for (const Case c : {Case{1, 1, true}, Case{2, 3, true}, Case{3, 1, false}}) {
    SCOPED_TRACE(c.answer);
    writePhoneFile(phoneDir("E/Keep/k1"), "1");
    writePhoneFile(phoneDir("E/Keep/k2"), "2");
    setServiceFaults([](auto& f) { f.deleteStateOverride = 2; });
    auto owner = std::make_shared<TaskOwner>();
    for (int i = 0; i < 4; ++i)
      owner->answer([v = c.answer](VLBaseOperation& t) { static_cast<VLDeleteFileTask&>(t).setOption(v); });
    auto task = std::make_shared<VLDeleteFileTask>();
    task->files = {phoneFile(phoneDir("E/Keep"), true)};
    task->taskId = 7;
    runTask(task, owner);
    setServiceFaults([](auto& f) { f.deleteStateOverride = -1; });
    EXPECT_EQ(owner->questions().size(), c.questions);
    EXPECT_EQ(owner->finishes(), 1);
    for (const auto& q : owner->questions()) EXPECT_EQ(q.action, 6);
    // The phone removes what it is asked to (and only answers a failure): the folder is gone
    // exactly when its own delete was sent.
    EXPECT_EQ(fs::exists(host(phoneDir("E/Keep"))), !c.folderTried);
  }
}

TEST_F(FileManagerE2e, PullOutWhileADeleteQuestionIsUp) {
  writePhoneFile(phoneDir("P/a"), "a");
  writePhoneFile(phoneDir("P/b"), "b");
  logic->openDir(phoneDir("P"));
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 1; }));
  setServiceFaults([](auto& f) { f.deleteStateOverride = 2; });
  dialogs->holdOpen = true;
  // The phone goes while the question is on screen: the notice comes from another thread and
  // is handled inside the dialog's modal loop.
  std::thread unplug([&] {
    testcommon::waitUntil([&] { return dialogs->showing.load(); });
    pullOut();
  });
  auto task = logic->removeFiles(logic->fileList());
  const bool ended = pump([&] { return task->isFinished() && !dialogs->showing; });
  unplug.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(dialogs->asked().back().option, 7);
  task->waitUntilFinished();
  // The delayed closing has run once the page has let the task go and no sheet holds the
  // window any more.
  EXPECT_TRUE(pump([&] { return !logic->curDelTask && platform::modalDepth() == 0; }));
  EXPECT_EQ(view->finishedCount(kCmdDelete), 1);  // one end, reported at the cancel
  EXPECT_EQ(dialogs->asked().size(), 1u);
  EXPECT_TRUE(VLFileDataSource::shareInstance().actionRecords().empty());
  EXPECT_EQ(platform::modalDepth(), 0);
}

TEST_F(FileManagerE2e, CopyStatusCodesAndConflicts) {
  writePhoneFile(phoneDir("C/src/f.txt"), "f");
  writePhoneFile(phoneDir("C/src/Sub/s.txt"), "s");
  fs::create_directories(host(phoneDir("C/dest")));
  struct Case {
    const char* what;
    std::vector<VLPasteItemModel> items;
    std::string dest;
    std::function<void()> before;
    int state;
    std::optional<int64_t> code;
  };
  const std::vector<Case> cases = {
      {"file", {{phoneDir("C/src/f.txt"), false}}, phoneDir("C/dest"), nullptr, 1, std::nullopt},
      {"folder", {{phoneDir("C/src/Sub"), true}}, phoneDir("C/dest"), nullptr, 1, std::nullopt},
      {"pasted where it lies", {{phoneDir("C/src/f.txt"), false}}, phoneDir("C/src"), nullptr, 1, std::nullopt},
      {"folder into itself", {{phoneDir("C/src"), true}}, phoneDir("C/src/Sub"), nullptr, 2,
       kVLFileErrorDestInsideSource},
      {"source gone", {{phoneDir("C/src/none.txt"), false}}, phoneDir("C/dest"), nullptr, 2,
       kVLFileErrorSourceMissing},
      {"destination gone", {{phoneDir("C/src/f.txt"), false}}, phoneDir("C/none"), nullptr, 2,
       kVLFileErrorDestMissing},
      {"phone full", {{phoneDir("C/src/f.txt"), false}}, phoneDir("C/dest/Sub"),
       [this] { setServiceFaults([](auto& f) { f.storageQuota = 1; }); }, 2, kVLFileErrorPhoneSpace},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    auto owner = std::make_shared<TaskOwner>();
    auto task = std::make_shared<VLCopyFileTask>();
    task->srcPaths = c.items;
    task->destPath = c.dest;
    task->taskId = id++;
    runTask(task, owner);
    ASSERT_EQ(owner->finishes(), 1);
    EXPECT_EQ(owner->results()[0].state, c.state);
    const auto err = owner->results()[0].fileError;
    EXPECT_EQ(err ? std::optional<int64_t>(err->code()) : std::nullopt, c.code);
  }
  EXPECT_EQ(readPhoneFile(phoneDir("C/dest/f.txt")), "f");
  EXPECT_EQ(readPhoneFile(phoneDir("C/dest/Sub/s.txt")), "s");
  EXPECT_EQ(readPhoneFile(phoneDir("C/src/f(1).txt")), "f");  // the source itself untouched
  setServiceFaults([](auto& f) { f.storageQuota = -1; });

  // A merged folder: "skip this one" leaves that file out; the other files are copied.
  writePhoneFile(phoneDir("C/src/Sub/t.txt"), "new-t");
  writePhoneFile(phoneDir("C/dest/Sub/t.txt"), "old-t");
  writePhoneFile(phoneDir("C/dest/Sub/s.txt"), "old-s");
  auto owner = std::make_shared<TaskOwner>();
  owner->answer([](VLBaseOperation& t) { static_cast<VLCopyFileTask&>(t).setRepeatFolderOption(6); });
  owner->answer([](VLBaseOperation& t) { static_cast<VLCopyFileTask&>(t).setRepeatOption(4); });
  owner->answer([](VLBaseOperation& t) { static_cast<VLCopyFileTask&>(t).setRepeatOption(2); });
  auto task = std::make_shared<VLCopyFileTask>();
  task->srcPaths = {{phoneDir("C/src/Sub"), true}};
  task->destPath = phoneDir("C/dest");
  task->taskId = 200;
  runTask(task, owner);
  ASSERT_EQ(owner->finishes(), 1);
  ASSERT_EQ(owner->questions().size(), 3u);
  EXPECT_EQ(owner->questions()[0].action, 8);
  EXPECT_EQ(owner->questions()[1].action, 9);
  EXPECT_EQ(task->ignorePathList(), std::vector<std::string>{phoneDir("C/src/Sub/s.txt")});
  EXPECT_EQ(readPhoneFile(phoneDir("C/dest/Sub/s.txt")), "old-s");
  EXPECT_EQ(readPhoneFile(phoneDir("C/dest/Sub/t.txt")), "new-t");
}

TEST_F(FileManagerE2e, CopyCancelNamesTheCopysOwnId) {
  for (int i = 0; i < 8; ++i) writePhoneFile(phoneDir("K/src/f" + std::to_string(i)), std::string(64 << 10, 'k'));
  fs::create_directories(host(phoneDir("K/dest")));
  writePhoneFile(phoneDir("K/dest/hit.txt"), "h");
  setServiceFaults([](auto& f) { f.copyBytesPerSecond = 128 << 10; });
  logic->openDir(phoneDir("K/dest"));
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 1; }));
  auto copy = logic->copyFilesOnDevice({{phoneDir("K/src"), true}}, phoneDir("K/dest"));
  ASSERT_TRUE(pump([&] {
    std::lock_guard lock(sheetsMutex);
    return !sheets.empty() && sheets.back()->shown && sheets.back()->info.kind == 5;
  }));
  // A search draws a newer task id meanwhile; the stop still names the copy.
  logic->serachFilesOnDevice(phoneDir("K/dest"), "hit");
  ASSERT_NE(VLFileManagerLogic::taskId(), static_cast<uint64_t>(copy->taskId));
  std::shared_ptr<RecordingSheet> sheet;
  {
    std::lock_guard lock(sheetsMutex);
    sheet = sheets.back();
  }
  sheet->onCancel();
  // The view hears of the copy twice: its own end (a stop counts as success) and the listing
  // of the shown folder made after it. Nothing more comes.
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdCopy) == 2; }));
  int copied = 0;
  for (int i = 0; i < 8; ++i) copied += fs::exists(host(phoneDir("K/dest/src/f" + std::to_string(i))));
  EXPECT_LT(copied, 8);
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(view->finishedCount(kCmdCopy), 2);
}

TEST_F(FileManagerE2e, SearchBatchesAndASecondSearchReplacesTheFirst) {
  for (int i = 0; i < 7; ++i) writePhoneFile(phoneDir("S/hit" + std::to_string(i) + ".txt"), "h");
  for (int i = 0; i < 30; ++i) writePhoneFile(phoneDir("S/slow" + std::to_string(i) + ".txt"), "s");
  writePhoneFile(phoneDir("S/.hiddenhit"), "x");
  setServiceFaults([](auto& f) { f.searchBatchSize = 3; });
  logic->serachFiles(phoneDir("S"), "HIT");
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdSearch) == 1; }));
  EXPECT_EQ(view->ranges(), (std::vector<std::pair<size_t, size_t>>{{0, 3}, {3, 3}, {6, 1}}));
  EXPECT_EQ(logic->fileList().size(), 7u);
  for (const auto& f : logic->fileList()) EXPECT_TRUE(f->isSearch);

  // A slow search is replaced by a new one: none of its later hits reach the list.
  setServiceFaults([](auto& f) {
    f.searchBatchSize = 1;
    f.searchIntervalMs = 50;
  });
  auto first = logic->serachFiles(phoneDir("S"), "slow");
  ASSERT_TRUE(pump([&] { return !logic->fileList().empty(); }));
  auto second = logic->serachFiles(phoneDir("S"), "hit3");
  ASSERT_TRUE(pump([&] { return second->isFinished() && !logic->fileList().empty(); }));
  pumpFor(std::chrono::milliseconds(500));  // a late hit of the first search would show up by now
  ASSERT_EQ(logic->fileList().size(), 1u);
  EXPECT_EQ(logic->fileList()[0]->file_name, "hit3.txt");
  EXPECT_EQ(VLFileDataSource::shareInstance().actionRecords().size(), 1u);  // one search step
}

TEST_F(FileManagerE2e, PhoneThatStopsReportingTimesOut) {
  writePhoneFile(phoneDir("Q/q.txt"), "q");
  setServiceFaults([](auto& f) { f.dropFinishReports = true; });
  VLPhoneDrivenTask::setInactivityTimeout(std::chrono::milliseconds(800));
  auto owner = std::make_shared<TaskOwner>();
  auto search = std::make_shared<VLSearchFileTask>();
  search->path = phoneDir("Q");
  search->keyword = "q";
  search->taskId = 300;
  runTask(search, owner);
  ASSERT_EQ(owner->finishes(), 1);
  ASSERT_TRUE(owner->results()[0].fileError);
  EXPECT_EQ(owner->results()[0].fileError->code(), kVLFileErrorOther);

  auto o2 = std::make_shared<TaskOwner>();
  auto copy = std::make_shared<VLCopyFileTask>();
  copy->srcPaths = {{phoneDir("Q/q.txt"), false}};
  copy->destPath = phoneDir("Q");
  copy->taskId = 301;
  runTask(copy, o2);
  ASSERT_EQ(o2->finishes(), 1);
  EXPECT_EQ(o2->results()[0].state, 2);
}

}  // namespace
