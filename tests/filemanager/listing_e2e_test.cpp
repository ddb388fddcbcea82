// Listing, navigation, rename and new folder, and the phone's folder-change reports, through
// the controller and the tasks against the simulated phone.
#include <gtest/gtest.h>

#include <fstream>

#include "common/bridge_waits.h"
#include "devicelink/VLBridgeSettings.h"
#include "filemanager/model/VLPhonePath.h"
#include "sim/service/PhoneService.h"
#include "support/FileManagerFixture.h"

using namespace fmtest;

namespace {

std::vector<std::string> names(const VLFileList& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f->file_name);
  return out;
}

TEST_F(FileManagerE2e, ListingStatesAndTheirErrors) {
  writePhoneFile(phoneDir("L/a.txt"), "aaa");
  writePhoneFile(phoneDir("L/.secret"), "s");
  fs::create_directories(host(phoneDir("L/sub")));
  fs::create_directories(host(phoneDir("Empty")));
  struct Case {
    const char* what;
    std::string path;
    int stateOverride;
    int resultState;
    std::optional<int64_t> code;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"folder with a hidden entry", phoneDir("L"), -1, 1, std::nullopt, {"a.txt", "sub"}},
      {"empty folder", phoneDir("Empty"), -1, 1, std::nullopt, {}},
      {"missing folder", phoneDir("Nope"), -1, 2, kVLFileErrorPathMissing, {}},
      {"no permission", phoneDir("L"), 2, 2, kVLFileErrorPermission, {}},
      {"other phone state", phoneDir("L"), 7, 2, kVLFileErrorOther, {}},
      {"no path", "", -1, 2, kVLFileErrorPathMissing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setServiceFaults([&](auto& f) { f.listStateOverride = c.stateOverride; });
    auto owner = std::make_shared<TaskOwner>();
    auto task = std::make_shared<VLGetFileTask>();
    task->path = c.path;
    task->srcCmd = 5;
    task->pointValue = VLPoint{0, 40};
    runTask(task, owner);
    ASSERT_EQ(owner->finishes(), 1);
    const auto r = owner->results()[0];
    EXPECT_EQ(r.state, c.resultState);
    EXPECT_EQ(r.fileError ? std::optional<int64_t>(r.fileError->code()) : std::nullopt, c.code);
    EXPECT_EQ(r.userInfo.count("srcCmd"), 1u);
    EXPECT_EQ(r.userInfo.count("pointValue"), 1u);
    EXPECT_EQ(r.userInfo.count("loadPath"), c.resultState == 1 ? 1u : 0u);
    if (c.resultState == 1) {
      auto list = r.resultData.shared<const VLFileList>();
      ASSERT_TRUE(list);
      EXPECT_EQ(names(*list), c.names);
      for (const auto& f : *list) EXPECT_EQ(f->dirPath, c.path);
    }
  }
}

TEST_F(FileManagerE2e, OnlyTheNewestListingReachesTheViewAndFailedStepsRestoreTheHistory) {
  writePhoneFile(phoneDir("A/one.txt"), "1");
  writePhoneFile(phoneDir("B/two.txt"), "2");
  // The phone holds its answers so that both listings are in flight together.
  setServiceFaults([](auto& f) { f.holdAnswers = true; });
  logic->openDir(phoneDir("A"));
  auto first = logic->getFileTask;
  logic->openDir(phoneDir("B"));
  setServiceFaults([](auto& f) { f.holdAnswers = false; });
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) >= 1 && !logic->excutingPath(); }));
  pump([&] { return first->isFinished(); });
  EXPECT_EQ(names(logic->fileList()), std::vector<std::string>{"two.txt"});
  EXPECT_EQ(logic->currentPath(), phoneDir("B"));
  EXPECT_EQ(view->finishedCount(kCmdList), 1);

  // Back to A works; a back step whose listing fails puts the former record back.
  ASSERT_TRUE(logic->goBack());
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 2; }));
  EXPECT_EQ(names(logic->fileList()), std::vector<std::string>{"one.txt"});
  ASSERT_TRUE(logic->goAhead());
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 3; }));
  fs::remove_all(host(phoneDir("A")));
  auto org = VLFileDataSource::shareInstance().currActionRecord();
  ASSERT_TRUE(logic->goBack());
  ASSERT_TRUE(pump([&] { return !logic->excutingPath(); }));
  ASSERT_TRUE(pump([&] { return !dialogs->asked().empty(); }));
  EXPECT_EQ(VLFileDataSource::shareInstance().currActionRecord(), org);
  EXPECT_EQ(dialogs->asked().back().option, 23);  // "the path does not exist", one OK button
}

// A replaced listing can still fail (its start check sees the cancel) after the newer one
// began: that failure neither drops the newer listing nor puts a record back in the history.
TEST_F(FileManagerE2e, FailureOfAReplacedListingLeavesTheNewerOneStanding) {
  writePhoneFile(phoneDir("A/one.txt"), "1");
  writePhoneFile(phoneDir("B/two.txt"), "2");
  setServiceFaults([](auto& f) { f.holdAnswers = true; });
  logic->openDir(phoneDir("A"));
  auto replaced = logic->getFileTask;
  logic->openDir(phoneDir("B"));
  const size_t history = VLFileDataSource::shareInstance().actionRecords().size();
  auto failure = VLFileTaskResult::resultWithError(VLFileError::errorWithCode(kVLFileErrorCannotRun));
  failure.userInfo["orgRecord"] = VLFileActionRecord::recordWithAction(1, phoneDir("A"), std::nullopt);
  replaced->callFinishDelegateWithResult(failure);  // handled at once on this (the main) thread
  EXPECT_EQ(logic->excutingPath(), phoneDir("B"));
  setServiceFaults([](auto& f) { f.holdAnswers = false; });
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 1 && !logic->excutingPath(); }));
  EXPECT_EQ(names(logic->fileList()), std::vector<std::string>{"two.txt"});
  EXPECT_EQ(logic->currentPath(), phoneDir("B"));
  EXPECT_EQ(VLFileDataSource::shareInstance().actionRecords().size(), history);
  EXPECT_TRUE(dialogs->asked().empty());
}

// The start check probes the bridge with a shell command; a bridge that answers later than the
// probe's wait reads as a lost link. The listing then ends silently (error 1 has no message),
// and once the bridge answers in time again the next listing arrives.
TEST_F(FileManagerE2e, ListingWhoseBridgeProbeStallsEndsSilentlyAndTheNextOneArrives) {
  writePhoneFile(phoneDir("S/a.txt"), "a");
  // The probe's answer is held until the client has given up on it, on its own short wait.
  VLBridgeSettings::shared().setTransportWaitScale(testcommon::kUnstretchedBridgeWaitScale);
  setSyncFaults([](sim::Faults& f) { f.transportDelayMs = testcommon::kTransportAnswerHeldUntilTheClientGivesUpMs; });
  logic->openDir(phoneDir("S"));
  auto stalled = logic->getFileTask;
  ASSERT_TRUE(pump([&] { return stalled->isFinished() && !logic->excutingPath(); }));
  EXPECT_TRUE(stalled->isCancelled());
  EXPECT_EQ(view->finishedCount(kCmdList), 0);
  EXPECT_TRUE(dialogs->asked().empty());

  setSyncFaults([](sim::Faults& f) { f.transportDelayMs = 0; });
  VLBridgeSettings::shared().setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);
  logic->openDir(phoneDir("S"));
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 1; }));
  EXPECT_EQ(names(logic->fileList()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(logic->currentPath(), phoneDir("S"));
}

TEST_F(FileManagerE2e, RenameAndNewFolderNames) {
  writePhoneFile(phoneDir("R/a.txt"), "a");
  writePhoneFile(phoneDir("R/b.txt"), "b");
  fs::create_directories(host(phoneDir("R/New Folder")));
  fs::create_directories(host(phoneDir("R/New Folder 1")));
  struct Case {
    std::string newName;
    int state;
    std::optional<int64_t> code;
    std::string reason = {};  // the key of the text that says why, for a refused name
  };
  // The key of the text a failure names itself (empty when the code's text applies).
  auto reasonOf = [](const VLFileTaskResult& r) {
    if (!r.fileError) return std::string();
    auto it = r.fileError->userInfo().find("messageKey");
    return it == r.fileError->userInfo().end() ? std::string() : it->second.toString().value_or("");
  };
  const Case renames[] = {
      {"c.txt", 1, std::nullopt},
      {"b.txt", 2, kVLFileErrorNameExists},
      {std::string(255, 'n'), 1, std::nullopt},
      {std::string(256, 'n'), 2, kVLFileErrorNameTooLong},
      {"../escape.txt", 2, kVLFileErrorOther, "IDS_FILEMANAGE_NAME_HAS_SLASH"},  // a rename never becomes a move
      {"..", 2, kVLFileErrorOther, "IDS_FILEMANAGE_NAME_RESERVED"},
      {"x/y", 2, kVLFileErrorOther, "IDS_FILEMANAGE_NAME_HAS_SLASH"},
      // The phone hides a name that starts with ".": the entry would leave the list.
      {".hidden.txt", 2, kVLFileErrorOther, "IDS_FILEMANAGE_NAME_HIDDEN"},
      {"...txt", 2, kVLFileErrorOther, "IDS_FILEMANAGE_NAME_HIDDEN"},
  };
  std::string current = "a.txt";
  for (const auto& c : renames) {
    SCOPED_TRACE(c.newName.substr(0, 20));
    auto owner = std::make_shared<TaskOwner>();
    auto task = std::make_shared<VLRenameFileTask>();
    task->srcPath = phoneDir("R/" + current);
    task->destPath = phoneDir("R") + "/" + c.newName;
    task->orgFile = phoneFile(task->srcPath);
    task->completeBlock = [](const std::string&, const std::optional<std::string>&, bool) {};
    runTask(task, owner);
    ASSERT_EQ(owner->finishes(), 1);
    auto r = owner->results()[0];
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.fileError ? std::optional<int64_t>(r.fileError->code()) : std::nullopt, c.code);
    EXPECT_EQ(reasonOf(r), c.reason);
    EXPECT_EQ(r.userInfo.count("orgFile"), 1u);
    EXPECT_EQ(r.userInfo.count("completeBlock"), 1u);
    if (c.state == 1) {
      current = c.newName;
      auto f = r.resultData.shared<VLFile>();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->dirPath, phoneDir("R"));
      EXPECT_TRUE(fs::exists(host(phoneDir("R/" + current))));
    }
  }
  EXPECT_FALSE(fs::exists(host(std::string(kRoot) + "/escape.txt")));

  // New folder: the wanted name and " 1" are taken, so " 2" is made.
  auto owner = std::make_shared<TaskOwner>();
  auto mk = std::make_shared<VLMakeDirectoryTask>();
  mk->destPath = phoneDir("R");
  mk->dirName = "New Folder";
  runTask(mk, owner);
  ASSERT_EQ(owner->finishes(), 1);
  auto made = owner->results()[0].resultData.shared<VLFile>();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->file_name, "New Folder 2");
  EXPECT_EQ(made->dirPath, phoneDir("R"));
  EXPECT_TRUE(fs::is_directory(host(phoneDir("R/New Folder 2"))));

  // A phone that always answers "taken" cannot keep the task going for ever; bad names are refused.
  setServiceFaults([](auto& f) { f.mkdirStateOverride = 2; });
  const std::pair<std::string, std::string> folders[] = {
      {"Loop", ""}, {"..", "IDS_FILEMANAGE_NAME_RESERVED"}, {"a/b", "IDS_FILEMANAGE_NAME_HAS_SLASH"},
      {".git", "IDS_FILEMANAGE_NAME_HIDDEN"}};
  for (const auto& [name, reason] : folders) {
    auto o = std::make_shared<TaskOwner>();
    auto t = std::make_shared<VLMakeDirectoryTask>();
    t->destPath = phoneDir("R");
    t->dirName = name;
    runTask(t, o);
    ASSERT_EQ(o->finishes(), 1) << name;
    EXPECT_EQ(o->results()[0].state, 2) << name;
    EXPECT_EQ(reasonOf(o->results()[0]), reason) << name;
  }
}

TEST_F(FileManagerE2e, ControllerRenameTrimsAndKeepsSearchSelection) {
  writePhoneFile(phoneDir("T/old.txt"), "o");
  logic->openDir(phoneDir("T"));
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 1; }));
  auto file = logic->fileList().front();
  std::vector<std::tuple<std::string, std::optional<std::string>, bool>> calls;
  auto complete = [&](const std::string& o, const std::optional<std::string>& n, bool done) { calls.emplace_back(o, n, done); };
  logic->renameFile(file, "   ", complete);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<0>(calls[0]), "old.txt");
  EXPECT_EQ(std::get<1>(calls[0]), "");
  logic->renameFile(file, "old.txt", complete);  // same name: nothing at all
  EXPECT_EQ(calls.size(), 1u);
  logic->renameFile(file, "  new.txt ", complete);
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdRename) == 1; }));
  EXPECT_TRUE(fs::exists(host(phoneDir("T/new.txt"))));
  EXPECT_EQ(logic->selectedCount(), 1);
}

TEST_F(FileManagerE2e, FolderChangesFromAnyOriginReachTheShownFolderOnly) {
  writePhoneFile(phoneDir("W/a.txt"), "a");
  fs::create_directories(host(phoneDir("W/Other")));
  logic->openDir(phoneDir("W"));
  ASSERT_TRUE(pump([&] { return view->finishedCount(kCmdList) == 1; }));
  ASSERT_EQ(logic->fileList().size(), 2u);
  // Another app of the phone drops a file into the storage folder, another into a sub-folder.
  std::ofstream(host(phoneDir("W/camera.jpg"))) << "jpg";
  std::ofstream(host(phoneDir("W/Other/deep.jpg"))) << "jpg";
  auto has = [&](const std::string& name) {
    for (const auto& f : logic->fileList())
      if (f->file_name == name) return true;
    return false;
  };
  ASSERT_TRUE(pump([&] { return has("camera.jpg"); }));
  fs::remove(host(phoneDir("W/a.txt")));
  ASSERT_TRUE(pump([&] { return !has("a.txt"); }));
  EXPECT_FALSE(has("deep.jpg"));
  // A helper listing (the copy's destination check) does not move the phone's watch.
  auto owner = std::make_shared<TaskOwner>();
  auto copy = std::make_shared<VLCopyFileTask>();
  copy->srcPaths = {VLPasteItemModel(phoneDir("W/camera.jpg"), false)};
  copy->destPath = phoneDir("W/Other");
  copy->taskId = 77;
  runTask(copy, owner);
  pump([&] { return owner->finishes() == 1; });
  std::ofstream(host(phoneDir("W/late.txt"))) << "l";
  ASSERT_TRUE(pump([&] { return has("late.txt"); }));
  // The changes land once: the report of a folder the list already holds adds no second row.
  int count = 0;
  for (const auto& f : logic->fileList()) count += f->file_name == "camera.jpg";
  EXPECT_EQ(count, 1);
}

}  // namespace
