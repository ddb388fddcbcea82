// Import, export, open and preview against the simulated phone: conflict answers, cancel and
// pull-out mid-transfer, failed pulls, hostile names and a full disk.
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "common/wait.h"
#include "devicelink/VLADBSocket.h"
#include "filemanager/tasks/VLAddFileTask.h"
#include "filemanager/tasks/VLExportFileTask.h"
#include "sim/BridgeServer.h"
#include "support/FileManagerFixture.h"

using namespace fmtest;

namespace {

using Answer = TaskOwner::Answer;
Answer importFile(int v) {
  return [v](VLBaseOperation& t) { static_cast<VLAddFileTask&>(t).setRepeatOption(v); };
}
Answer importFolder(int v) {
  return [v](VLBaseOperation& t) { static_cast<VLAddFileTask&>(t).setRepeatFolderOption(v); };
}
Answer exportFile(int v) {
  return [v](VLBaseOperation& t) { static_cast<VLExportFileTask&>(t).setRepeatOption(v); };
}
Answer exportFolder(int v) {
  return [v](VLBaseOperation& t) { static_cast<VLExportFileTask&>(t).setFolderRepeatOption(v); };
}
Answer exportFail(int v) {
  return [v](VLBaseOperation& t) { static_cast<VLExportFileTask&>(t).setFailOption(v); };
}

std::vector<int> actions(const TaskOwner& o) {
  std::vector<int> out;
  for (const auto& q : o.questions()) out.push_back(q.action);
  return out;
}

TEST_F(FileManagerE2e, ImportConflictAnswers) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> phoneFiles;  // relative to the destination
    std::vector<std::pair<std::string, std::string>> localFiles;   // relative to the selection folder
    std::vector<std::string> select;
    std::vector<Answer> answers;
    std::vector<int> asked;
    std::vector<std::pair<std::string, std::string>> expect;  // phone file -> content ("" = absent)
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"keep both", {{"a.txt", "old"}}, {{"a.txt", "new"}}, {"a.txt"}, {importFile(3)}, {2},
       {{"a.txt", "old"}, {"a(1).txt", "new"}}, {"a(1).txt"}},
      {"keep both next to a(1)", {{"a.txt", "old"}, {"a(1).txt", "one"}}, {{"a.txt", "new"}}, {"a.txt"},
       {importFile(3)}, {2}, {{"a(2).txt", "new"}, {"a(1).txt", "one"}}, {"a(2).txt"}},
      {"replace", {{"a.txt", "old"}}, {{"a.txt", "new"}}, {"a.txt"}, {importFile(4)}, {2},
       {{"a.txt", "new"}, {".tavik-part-a.txt", ""}}, {"a.txt"}},
      {"stop", {{"a.txt", "old"}}, {{"a.txt", "new"}, {"b.txt", "b"}}, {"a.txt", "b.txt"}, {importFile(5)}, {2},
       {{"a.txt", "old"}, {"b.txt", ""}}, {}},
      {"case-only conflict replaces the phone's own entry", {{"a.txt", "old"}}, {{"A.txt", "new"}}, {"A.txt"},
       {importFile(4)}, {2}, {{"a.txt", "new"}, {"A.txt", ""}}, {"a.txt"}},
      {"hidden conflict", {{".cfg", "old"}}, {{".cfg", "new"}}, {".cfg"}, {importFile(3)}, {2},
       {{".cfg", "old"}, {"(1).cfg", "new"}}, {"(1).cfg"}},
      {"merged folder still asks for its files", {{"Docs/d.txt", "old"}, {"Docs/e.txt", "e"}},
       {{"Docs/d.txt", "new"}, {"Docs/f.txt", "f"}}, {"Docs"}, {importFolder(6), importFile(4)}, {7, 2},
       {{"Docs/d.txt", "new"}, {"Docs/e.txt", "e"}, {"Docs/f.txt", "f"}}, {"Docs/d.txt", "Docs/f.txt"}},
      {"skipped folder sends nothing of it", {{"Docs/d.txt", "old"}}, {{"Docs/d.txt", "new"}, {"x.txt", "x"}},
       {"Docs", "x.txt"}, {importFolder(8)}, {7}, {{"Docs/d.txt", "old"}, {"x.txt", "x"}}, {"x.txt"}},
      {"skip-all leaves only conflicting folders out", {{"Docs/d.txt", "old"}},
       {{"Docs/d.txt", "new"}, {"Fresh/n.txt", "n"}}, {"Docs", "Fresh"}, {importFolder(9)}, {7},
       {{"Docs/d.txt", "old"}, {"Fresh/n.txt", "n"}}, {"Fresh/n.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = phoneDir("Imp" + std::to_string(n));
    const std::string src = "sel" + std::to_string(n++);
    fs::create_directories(host(dest));
    for (const auto& [rel, data] : c.phoneFiles) writePhoneFile(dest + "/" + rel, data);
    for (const auto& [rel, data] : c.localFiles) writeLocal(src + "/" + rel, data);
    auto owner = std::make_shared<TaskOwner>();
    for (const auto& a : c.answers) owner->answer(a);
    auto task = std::make_shared<VLAddFileTask>();
    for (const auto& s : c.select) task->pathList.push_back(local(src + "/" + s).string());
    task->importPath = dest;
    runTask(task, owner);
    EXPECT_EQ(actions(*owner), c.asked);
    ASSERT_EQ(owner->finishes(), 1);
    for (const auto& [rel, data] : c.expect) {
      if (data.empty()) {
        EXPECT_FALSE(fs::exists(host(dest + "/" + rel))) << rel;
      } else {
        EXPECT_EQ(readPhoneFile(dest + "/" + rel), data) << rel;
      }
    }
    std::vector<std::string> written;
    for (const auto& w : c.written) written.push_back(dest + "/" + w);
    auto got = task->writtenPaths();  // a folder's entries come in the computer's listing order
    std::sort(got.begin(), got.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(got, written);
  }
}

TEST_F(FileManagerE2e, ImportCancelAndPullOutMidPush) {
  const std::string big(6 << 20, 'z');
  writeLocal("big/big.bin", big);
  writeLocal("big/small.txt", "s");
  // The phone keeps what arrived of a cut push, and takes up each SEND late: a clean-up that
  // does not wait for the phone to let the cut file go deletes nothing, and the phone writes
  // the file after it.
  setSyncFaults([](sim::Faults& f) {
    f.syncKeepPartial = true;
    f.syncSendDelayMs = 300;
  });
  for (const bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull-out" : "cancel");
    const std::string dest = phoneDir(pull ? "PullOut" : "Cancel");
    fs::create_directories(host(dest));
    auto owner = std::make_shared<TaskOwner>();
    auto task = std::make_shared<VLAddFileTask>();
    task->pathList = {local("big/big.bin").string(), local("big/small.txt").string()};
    task->importPath = dest;
    std::atomic<bool> once{false};
    owner->onProgress = [&](VLBaseOperation& t) {
      if (once.exchange(true)) return;
      if (pull) pullOut();
      else t.cancel();
    };
    runTask(task, owner);
    EXPECT_EQ(owner->finishes(), 1);
    const auto r = owner->results().at(0);
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.userInfo.at("success").toInt(), 0);
    EXPECT_FALSE(fs::exists(host(dest + "/small.txt")));
    // A cancel removes the half-sent file, once the phone is done writing it; after a
    // pull-out the phone is gone.
    if (!pull) {
      ASSERT_TRUE(pump([&] { return server.syncStreamsOpen() == 0; }));
      EXPECT_FALSE(fs::exists(host(dest + "/big.bin")));
    }
    linkDevice->setConnectingRemove(false);
    // The queue and the link still work.
    auto again = std::make_shared<VLAddFileTask>();
    again->pathList = {local("big/small.txt").string()};
    again->importPath = dest;
    auto owner2 = std::make_shared<TaskOwner>();
    runTask(again, owner2);
    EXPECT_EQ(owner2->finishes(), 1);
    EXPECT_EQ(readPhoneFile(dest + "/small.txt"), "s");
  }
}

// Small files go out one behind the other: a cancel once the first is stored leaves the phone
// with that file alone, not with the next one that was already on its way.
TEST_F(FileManagerE2e, ImportCancelledAfterTheFirstSmallFileLeavesOnlyThatFile) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) writeLocal(std::string("few/") + name, name);
  const std::string dest = phoneDir("CancelFew");
  fs::create_directories(host(dest));
  auto owner = std::make_shared<TaskOwner>();
  auto task = std::make_shared<VLAddFileTask>();
  task->pathList = {local("few/a.txt").string(), local("few/b.txt").string(), local("few/c.txt").string()};
  task->importPath = dest;
  std::atomic<bool> once{false};
  owner->onProgress = [&](VLBaseOperation& t) {
    if (!once.exchange(true)) t.cancel();
  };
  runTask(task, owner);
  ASSERT_EQ(owner->finishes(), 1);
  ASSERT_TRUE(pump([&] { return server.syncStreamsOpen() == 0; }));
  const int64_t stored = owner->results().at(0).userInfo.at("success").toInt().value_or(-1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(host(dest))) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The first progress is the first file's, once the phone stored it; the next one was sent
  // behind it by then.
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
}

// A replacing push that the phone cuts, on a phone that keeps what arrived of a cut push: the
// phone's original stays and nothing of the new file is left beside it.
TEST_F(FileManagerE2e, AReplacingImportWhosePushIsCutKeepsTheOriginalAndNoPart) {
  const std::string dest = phoneDir("CutReplace");
  writePhoneFile(dest + "/a.txt", "old");
  writeLocal("cut/a.txt", std::string(256 << 10, 'n'));
  setSyncFaults([](sim::Faults& f) {
    f.syncKeepPartial = true;
    f.syncDropAfterBytes = 1000;
  });
  auto owner = std::make_shared<TaskOwner>();
  owner->answer(importFile(4));
  auto task = std::make_shared<VLAddFileTask>();
  task->pathList = {local("cut/a.txt").string()};
  task->importPath = dest;
  runTask(task, owner);
  setSyncFaults([](sim::Faults& f) {
    f.syncKeepPartial = false;
    f.syncDropAfterBytes = -1;
  });
  ASSERT_EQ(owner->finishes(), 1);
  EXPECT_EQ(owner->results()[0].userInfo.at("success").toInt(), 0);
  EXPECT_EQ(actions(*owner), (std::vector<int>{2, 3}));  // the conflict, then the failure
  EXPECT_EQ(readPhoneFile(dest + "/a.txt"), "old");
  for (const auto& e : fs::directory_iterator(host(dest)))
    EXPECT_EQ(e.path().filename().string(), "a.txt") << "left on the phone: " << e.path();
}

TEST_F(FileManagerE2e, ImportScanTakesOnlyFilesAndFoldersWithoutCycles) {
  writeLocal("tree/a.txt", "a");
  fs::create_directory_symlink(local("tree"), local("tree/loop"));
  fs::create_symlink(local("tree/a.txt"), local("tree/alias.txt"));
  ASSERT_EQ(::mkfifo(local("tree/pipe").c_str(), 0600), 0);
  const std::string dest = phoneDir("Scan");
  fs::create_directories(host(dest));
  auto owner = std::make_shared<TaskOwner>();
  auto task = std::make_shared<VLAddFileTask>();
  task->pathList = {local("tree").string()};
  task->importPath = dest;
  runTask(task, owner);
  ASSERT_EQ(owner->finishes(), 1);
  EXPECT_EQ(readPhoneFile(dest + "/tree/a.txt"), "a");
  EXPECT_EQ(readPhoneFile(dest + "/tree/alias.txt"), "a");
  EXPECT_FALSE(fs::exists(host(dest + "/tree/pipe")));
  EXPECT_FALSE(fs::exists(host(dest + "/tree/loop/loop")));

  // Not enough room on the phone: nothing is sent.
  setServiceFaults([](auto& f) { f.storageQuota = 1; });
  auto o2 = std::make_shared<TaskOwner>();
  auto t2 = std::make_shared<VLAddFileTask>();
  t2->pathList = {local("tree/a.txt").string()};
  t2->importPath = phoneDir("Full");
  fs::create_directories(host(phoneDir("Full")));
  runTask(t2, o2);
  ASSERT_EQ(o2->finishes(), 1);
  ASSERT_TRUE(o2->results()[0].fileError);
  EXPECT_EQ(o2->results()[0].fileError->code(), kVLFileErrorPhoneSpace);
}

TEST_F(FileManagerE2e, ExportConflictAnswersAndFailures) {
  struct Case {
    const char* what;
    std::string localExisting;  // content of an f.txt already in the export folder ("" none)
    std::vector<Answer> answers;
    std::function<void()> fault;
    int state;
    std::vector<std::pair<std::string, std::string>> expect;
  };
  writePhoneFile(phoneDir("Ex/f.txt"), "phone");
  const std::vector<Case> cases = {
      {"no conflict", "", {}, nullptr, 1, {{"f.txt", "phone"}}},
      {"keep both", "local", {exportFile(3)}, nullptr, 1, {{"f.txt", "local"}, {"f(1).txt", "phone"}}},
      {"replace", "local", {exportFile(4)}, nullptr, 1, {{"f.txt", "phone"}}},
      {"stop", "local", {exportFile(5)}, nullptr, 1, {{"f.txt", "local"}}},
      {"replace whose pull fails keeps the original", "local", {exportFile(4), exportFail(2)},
       [this] { setSyncFaults([](sim::Faults& f) { f.syncDropAfterBytes = 2; }); }, 2, {{"f.txt", "local"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = local("out" + std::to_string(n++));
    fs::create_directories(dir);
    if (!c.localExisting.empty()) std::ofstream(dir / "f.txt") << c.localExisting;
    if (c.fault) c.fault();
    auto owner = std::make_shared<TaskOwner>();
    for (const auto& a : c.answers) owner->answer(a);
    auto task = std::make_shared<VLExportFileTask>();
    task->files = {phoneFile(phoneDir("Ex/f.txt"))};
    task->exportDir = dir.string();
    runTask(task, owner);
    setSyncFaults([](sim::Faults& f) { f.syncDropAfterBytes = -1; });
    ASSERT_EQ(owner->finishes(), 1);
    EXPECT_EQ(owner->results()[0].state, c.state);
    for (const auto& [name, data] : c.expect) EXPECT_EQ(readAll(dir / name), data) << name;
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// A file that appears at an export's target while the phone's file is on its way (another
// program's, another instance's export) was never put to the user: it stays, and the export of
// that file fails. The phone holds its file after the first packet until the other file is there.
TEST_F(FileManagerE2e, AFileThatAppearsAtTheTargetDuringThePullIsKept) {
  struct Case {
    const char* what;
    std::string localExisting;  // content of an f.txt already in the export folder ("" none)
    std::vector<Answer> answers;
    const char* appearing;  // the name the other file takes meanwhile
  };
  const std::vector<Case> cases = {
      {"a free target", "", {exportFail(2)}, "f.txt"},
      {"keep both", "local", {exportFile(3), exportFail(2)}, "f(1).txt"},
  };
  const std::string body(70000, 'p');  // two packets: the phone holds the second
  const std::string path = phoneDir("Race/f.txt");
  writePhoneFile(path, body);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = local("race" + std::to_string(n++));
    fs::create_directories(dir);
    if (!c.localExisting.empty()) std::ofstream(dir / "f.txt") << c.localExisting;
    sim::holdPulls(phone.serial(), phoneDir("Race") + "/", 1);
    std::thread other([&] {
      // Part of the file has left the phone: the export looked at its target before asking for it.
      EXPECT_TRUE(testcommon::waitUntil([&] { return sim::heldPullBytes(phone.serial()) > 0; }));
      std::ofstream(dir / c.appearing) << "theirs";
      sim::releasePulls(phone.serial());
    });
    auto owner = std::make_shared<TaskOwner>();
    for (const auto& a : c.answers) owner->answer(a);
    auto task = std::make_shared<VLExportFileTask>();
    task->files = {phoneFile(path, false, static_cast<int64_t>(body.size()))};
    task->exportDir = dir.string();
    runTask(task, owner);
    other.join();
    ASSERT_EQ(owner->finishes(), 1);
    EXPECT_TRUE(readAll(dir / c.appearing) == "theirs") << "the other file was replaced";
    if (!c.localExisting.empty()) {
      EXPECT_EQ(readAll(dir / "f.txt"), c.localExisting);
    }
    EXPECT_EQ(owner->results()[0].state, 2);
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

TEST_F(FileManagerE2e, ExportFolderReplaceAndHostileNames) {
  writePhoneFile(phoneDir("Src/Dir/B/c.txt"), "c");
  writePhoneFile(phoneDir("Src/Dir/top.txt"), "t");
  auto folder = phoneFile(phoneDir("Src/Dir"), true);
  // A folder is replaced only when asked; the old one survives a failed export.
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failing" : "working");
    const auto dir = local(fail ? "fx" : "ok");
    fs::create_directories(dir / "Dir");
    std::ofstream(dir / "Dir" / "keep.txt") << "keep";
    if (fail) setSyncFaults([](sim::Faults& f) { f.syncDropAfterBytes = 0; });
    auto owner = std::make_shared<TaskOwner>();
    owner->answer(exportFolder(4));
    owner->answer(exportFail(1));
    auto task = std::make_shared<VLExportFileTask>();
    task->files = {folder};
    task->exportDir = dir.string();
    const uint64_t connections = VLADBSocket::connectionsMade();
    runTask(task, owner);
    setSyncFaults([](sim::Faults& f) { f.syncDropAfterBytes = -1; });
    ASSERT_EQ(owner->finishes(), 1);
    EXPECT_EQ(actions(*owner)[0], 10);
    // The status check's shell command, then one sync connection for both of the folder's
    // files (each failed pull drops its connection).
    if (!fail) {
      EXPECT_EQ(VLADBSocket::connectionsMade() - connections, 2u);
    }
    EXPECT_EQ(fs::exists(dir / "Dir" / "keep.txt"), fail);
    EXPECT_EQ(fs::exists(dir / "Dir" / "B" / "c.txt"), !fail);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);  // nothing set aside is left behind
  }

  // Names from the phone that climb out of the export folder are skipped.
  setServiceFaults([](auto& f) { f.hostileNames = {"../../evil.txt", "..", "/etc/evil"}; });
  const auto dir = local("hostile/out");
  fs::create_directories(dir);
  auto owner = std::make_shared<TaskOwner>();
  auto task = std::make_shared<VLExportFileTask>();
  task->files = {folder};
  task->exportDir = dir.string();
  runTask(task, owner);
  ASSERT_EQ(owner->finishes(), 1);
  EXPECT_EQ(owner->results()[0].state, 2);  // the skipped entries count as failures
  EXPECT_EQ(readAll(dir / "Dir" / "B" / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(local("hostile/evil.txt")));
  EXPECT_FALSE(fs::exists(local("evil.txt")));

  // A selection bigger than the disk: code 2, nothing pulled.
  setServiceFaults([](auto& f) { f.hostileNames.clear(); });
  auto huge = phoneFile(phoneDir("Src/Dir/top.txt"), false, int64_t{1} << 60);
  auto o2 = std::make_shared<TaskOwner>();
  auto t2 = std::make_shared<VLExportFileTask>();
  t2->files = {huge};
  t2->exportDir = local("full").string();
  fs::create_directories(local("full"));
  runTask(t2, o2);
  ASSERT_EQ(o2->finishes(), 1);
  ASSERT_TRUE(o2->results()[0].fileError);
  EXPECT_EQ(o2->results()[0].fileError->code(), kVLFileErrorComputerSpace);
  EXPECT_FALSE(fs::exists(local("full/top.txt")));
}

// A folder replaced by an export is set aside under a name of its own until the export has
// ended. A phone folder of the same selection may bear the name that setting aside would take:
// it is exported like any other, and survives the end of the replace.
TEST_F(FileManagerE2e, AReplacedFolderIsSetAsideUnderNoNameTheExportTakes) {
  writePhoneFile(phoneDir("Sel/A/x.txt"), "x");
  writePhoneFile(phoneDir("Sel/A.tavik-replaced-1/y.txt"), "y");
  const auto dir = local("aside");
  fs::create_directories(dir / "A");
  std::ofstream(dir / "A" / "keep.txt") << "keep";
  auto owner = std::make_shared<TaskOwner>();
  owner->answer(exportFolder(2));  // replace all
  auto task = std::make_shared<VLExportFileTask>();
  task->files = {phoneFile(phoneDir("Sel/A"), true), phoneFile(phoneDir("Sel/A.tavik-replaced-1"), true)};
  task->exportDir = dir.string();
  runTask(task, owner);
  ASSERT_EQ(owner->finishes(), 1);
  EXPECT_EQ(owner->results()[0].state, 1);
  EXPECT_EQ(readAll(dir / "A" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(dir / "A" / "keep.txt"));  // replaced, as answered
  EXPECT_EQ(readAll(dir / "A.tavik-replaced-1" / "y.txt"), "y") << "an exported folder went";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A.tavik-replaced-1"}));
}

// The phone pulled out mid-export: the export ends, and the user is told (on the page that
// follows) how many of its files reached the computer; the files copied are whole.
TEST_F(FileManagerE2e, AnExportCutByThePhonesRemovalSaysHowFarItGot) {
  VLFileList files;
  const std::string body(2 << 20, 't');
  // The phone holds the export at its third file: a pipe on the phone, whose opening waits
  // for a writer, so the pull-out comes while that file is asked for.
  const std::string held = phoneDir("Ten/f2.bin");
  for (int i = 0; i < 10; ++i) {
    const std::string p = phoneDir("Ten/f" + std::to_string(i) + ".bin");
    if (p == held) {
      fs::create_directories(host(p).parent_path());
      ASSERT_EQ(::mkfifo(host(p).c_str(), 0600), 0);
    } else {
      writePhoneFile(p, body);
    }
    files.push_back(phoneFile(p, false, static_cast<int64_t>(body.size())));
  }
  const auto dest = local("ten");
  fs::create_directories(dest);
  auto whole = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dest))
      if (e.path().filename().string()[0] != '.') ++n;
    return n;
  };
  logic->exportFiles(files, dest.string() + "/");
  ASSERT_TRUE(pump([&] { return whole() >= 2; }));
  pullOut();
  ASSERT_TRUE(pump([&] { return !dialogs->asked().empty() && !logic->exportFileTask; }));
  linkDevice->setConnectingRemove(false);
  const std::string said = dialogs->asked().back().message;
  EXPECT_EQ(whole(), 2);
  EXPECT_NE(said.find("2 of 10"), std::string::npos) << said;
  EXPECT_NE(said.find("\"ten\""), std::string::npos) << said;
  for (const auto& e : fs::directory_iterator(dest)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "a part file left: " << e.path();
    EXPECT_EQ(fs::file_size(e.path()), body.size()) << e.path();
  }
  // The phone's sync service lets the pipe go (its opening gets a writer) and ends; then the
  // pipe becomes an ordinary file.
  ASSERT_TRUE(pump([&] {
    const int w = ::open(host(held).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    return server.syncStreamsOpen() == 0;
  }));
  fs::remove(host(held));
  writePhoneFile(held, body);
  // The pulls fail as the phone goes, and the export ends before its removal is known: the
  // removal still says how far it got. The export's end is handled on the main queue before
  // its task counts as finished, and it lets go of the task there.
  const auto third = local("third");
  fs::create_directories(third);
  setSyncFaults([](sim::Faults& f) { f.syncDropAfterBytes = 0; });
  auto failing = logic->exportFiles(files, third.string() + "/");
  ASSERT_TRUE(pump([&] { return failing->isFinished() && !logic->exportFileTask; }));
  setSyncFaults([](sim::Faults& f) { f.syncDropAfterBytes = -1; });
  const size_t before = dialogs->asked().size();
  pullOut();
  ASSERT_TRUE(pump([&] { return dialogs->asked().size() > before; }));
  linkDevice->setConnectingRemove(false);
  EXPECT_NE(dialogs->asked().back().message.find("0 of 10"), std::string::npos) << dialogs->asked().back().message;
  EXPECT_NE(dialogs->asked().back().message.find("\"third\""), std::string::npos) << dialogs->asked().back().message;

  // A cancel by the user says nothing.
  const size_t asked = dialogs->asked().size();
  const auto again = local("again");
  fs::create_directories(again);
  auto task = logic->exportFiles(files, again.string() + "/");
  ASSERT_TRUE(pump([&] { return fs::exists(again / "f0.bin"); }));
  task->cancel();
  ASSERT_TRUE(pump([&] { return task->isFinished() && !logic->exportFileTask; }));
  EXPECT_EQ(dialogs->asked().size(), asked);
}

// Exported files are ordinary files of the user (the umask's mode, no execute bit) and keep
// the phone's change time, as `adb pull -a` leaves them; folders stay searchable.
TEST_F(FileManagerE2e, ExportedFilesGetTheUmasksModeAndThePhonesTime) {
  writePhoneFile(phoneDir("Mt/photo.jpg"), "jpeg");
  writePhoneFile(phoneDir("Mt/Docs/Deep/report.pdf"), "pdf");
  const auto stamp = [](int64_t secs) {
    return fs::file_time_type::clock::now() - std::chrono::seconds(std::time(nullptr) - secs);
  };
  const int64_t photoTime = 1500000000, reportTime = 1600000000;  // whole seconds, long ago
  fs::last_write_time(host(phoneDir("Mt/photo.jpg")), stamp(photoTime));
  fs::last_write_time(host(phoneDir("Mt/Docs/Deep/report.pdf")), stamp(reportTime));
  auto photo = phoneFile(phoneDir("Mt/photo.jpg"));
  photo->last_modifiled = photoTime * 1000;
  const mode_t saved = ::umask(027);
  const auto dir = local("modes");
  fs::create_directories(dir);
  auto owner = std::make_shared<TaskOwner>();
  auto task = std::make_shared<VLExportFileTask>();
  task->files = {photo, phoneFile(phoneDir("Mt/Docs"), true)};
  task->exportDir = dir.string();
  runTask(task, owner);
  ::umask(saved);
  ASSERT_EQ(owner->finishes(), 1);
  EXPECT_EQ(owner->results()[0].state, 1);
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::make_pair(st.st_mode & 07777, static_cast<int64_t>(st.st_mtime));
  };
  const struct {
    fs::path path;
    mode_t mode;
    int64_t time;  // 0: not checked
  } expect[] = {
      {dir / "photo.jpg", 0640, photoTime},
      {dir / "Docs" / "Deep" / "report.pdf", 0640, reportTime},  // its time from the folder's listing
      {dir / "Docs", 0750, 0},
      {dir / "Docs" / "Deep", 0750, 0},
  };
  for (const auto& e : expect) {
    const auto [mode, time] = modeOf(e.path);
    EXPECT_EQ(mode, e.mode) << e.path << " " << std::oct << mode;
    if (e.time) {
      EXPECT_EQ(time, e.time) << e.path;
    }
  }
}

// An export started from the page reports its progress to the screen without waiting for it:
// while the main thread runs nothing (a screen busy drawing), the file still comes in whole,
// and the export's end is handled once the main thread runs again.
TEST_F(FileManagerE2e, AnExportsTransferNeverWaitsForTheScreen) {
  const std::string body(2 << 20, 'e');  // 32 packets, each one reported
  writePhoneFile(phoneDir("Busy/clip.mp4"), body);
  const auto dest = local("busy");
  fs::create_directories(dest);
  auto task = logic->exportFiles({phoneFile(phoneDir("Busy/clip.mp4"), false, static_cast<int64_t>(body.size()))},
                                 dest.string() + "/");
  ASSERT_TRUE(task);
  // Not pumping the main queue: only the transfer's own thread can bring the file in.
  ASSERT_TRUE(testcommon::waitUntil([&] { return fs::exists(dest / "clip.mp4"); }))
      << "the transfer waited for the main thread";
  EXPECT_EQ(readAll(dest / "clip.mp4"), body);
  ASSERT_TRUE(pump([&] { return task->isFinished() && !logic->exportFileTask; }));
  EXPECT_TRUE(pump([&] { return view->finishedCount(kCmdExport) == 1; }));
}

TEST_F(FileManagerE2e, OpenAndPreviewKeepSameNamedFilesApart) {
  writePhoneFile(phoneDir("O1/x.txt"), "one");
  writePhoneFile(phoneDir("O2/x.txt"), "two");
  logic->openFile(phoneFile(phoneDir("O1/x.txt")));
  ASSERT_TRUE(pump([&] { return opener->opened().size() == 1; }));
  logic->openFile(phoneFile(phoneDir("O2/x.txt")));
  ASSERT_TRUE(pump([&] { return opener->opened().size() == 2; }));
  const auto opened = opener->opened();
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(readAll(opened[0]), "one");
  EXPECT_EQ(readAll(opened[1]), "two");
  // Served from the cache the second time: no task.
  EXPECT_EQ(logic->openFile(phoneFile(phoneDir("O1/x.txt"))), nullptr);
  ASSERT_TRUE(pump([&] { return opener->opened().size() == 3; }));
  EXPECT_EQ(opener->opened()[2], opened[0]);
  EXPECT_EQ(logic->previewFile(phoneFile(phoneDir("O1"), true)), nullptr);
  EXPECT_TRUE(view->unopened().empty());
  // No program of the computer opens the file: the page hears of it, with the file's path.
  opener->opens = false;
  logic->openFile(phoneFile(phoneDir("O2/x.txt")));
  ASSERT_TRUE(pump([&] { return view->unopened().size() == 1; }));
  EXPECT_EQ(view->unopened().front(), opened[1]);
  opener->opens = true;

  // A file gone from the phone: a failure with a message, nothing opened, no partial file.
  auto gone = phoneFile(phoneDir("O1/gone.txt"), false, 5);
  logic->openFile(gone);
  ASSERT_TRUE(pump([&] { return !dialogs->asked().empty(); }));
  EXPECT_EQ(opener->opened().size(), 4u);
  const auto cached = VLExportFileTask::cacheTargetFor(*gone);
  EXPECT_FALSE(fs::exists(cached));
  if (fs::exists(fs::path(cached).parent_path()))
    for (const auto& e : fs::directory_iterator(fs::path(cached).parent_path())) ADD_FAILURE() << e.path();
}

}  // namespace
