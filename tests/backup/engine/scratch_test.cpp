// The scratch folders of runs with a password: the restore's, where decrypted copies of the
// record's files lie while they are pushed, and the backup's, where the plain copies of files
// stored encrypted lie until they are encrypted into the record. Each is this user's alone and
// named in the run's mark for as long as the run holds it, so the start after a kill of the
// application removes it with everything in it; a run that ends lets go of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/VLLog.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/ScratchFolder.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "protocol/ProtocolNotifications.h"
#include "common/ended_run.h"
#include "common/wait.h"
#include "platform/files.h"
#include "platform/notification_center.h"
#include "platform/run_leftovers.h"
#include "sim/BridgeServer.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

class Scratch : public EngineFixture {
 protected:
  std::vector<fs::path> scratchFolders(const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(work / "cache", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
    return out;
  }
  // This run's mark, as the next start would read it.
  std::string thisRunsMark() {
    const auto me = platform::thisRun();
    return platform::readWholeFile(platform::runMarksFolder() + "/" + std::to_string(me.pid) + "." +
                                   std::to_string(me.startTime))
        .value_or("");
  }
};

// The folder is made once and stays while the run holds it; its files are made empty for a
// decryption; what goes wrong is logged; nothing there to remove is no fault, except the folder.
TEST_F(Scratch, TheFolderAndItsFilesAreMadeAndRemovedAsAsked) {
  const auto logged = [since = VLLog::cachedText(VLLogMedia).size()](const std::string& text) {
    return VLLog::cachedText(VLLogMedia).find(text, since) != std::string::npos;
  };
  VLScratchFolder scratch((work / "cache").string(), "tavik-restore-");
  EXPECT_EQ(scratch.path(), "");
  const auto folder = scratch.creatTempDirectory();
  ASSERT_TRUE(folder);
  EXPECT_EQ(fs::path(*folder).parent_path(), work / "cache");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "this user's alone";
  EXPECT_NE(thisRunsMark().find(*folder), std::string::npos) << "named in the run's mark";

  // An output file is made empty, and an existing one emptied; without a folder, none.
  const auto out = VLScratchFolder::creatOutputFile(*folder, "1-image_MediaInfo.db");
  ASSERT_TRUE(out);
  EXPECT_EQ(fs::file_size(*out), 0u);
  std::ofstream(*out) << "decrypted bytes";
  EXPECT_EQ(VLScratchFolder::creatOutputFile(*folder, "1-image_MediaInfo.db"), out);
  EXPECT_EQ(fs::file_size(*out), 0u);
  EXPECT_EQ(VLScratchFolder::creatOutputFile(std::nullopt, "x"), std::nullopt);

  // Asked again, the same folder with its content.
  EXPECT_EQ(scratch.creatTempDirectory(), folder);
  EXPECT_TRUE(fs::exists(*out));
  const auto sub = VLScratchFolder::createWechatTempDirectory(*folder, "MicroMsg");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(fs::is_directory(*sub));
  EXPECT_EQ(VLScratchFolder::createWechatTempDirectory(*folder, "MicroMsg"), sub);

  // Nothing at the path: nothing done, nothing logged; a folder goes with what it holds.
  VLScratchFolder::deleteTempFile(*folder + "/missing.tar");
  std::ofstream(*sub + "/a.tar") << "tar";
  VLScratchFolder::deleteTempFile(*sub);
  EXPECT_FALSE(fs::exists(*sub));
  EXPECT_FALSE(logged("remove temporary file error"));

  scratch.deleteTempDirectory();
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_EQ(scratch.path(), "");
  EXPECT_EQ(thisRunsMark().find(*folder), std::string::npos) << "let go of by the run";
  EXPECT_FALSE(logged("remove temporary directory error"));
  // No folder to remove is logged.
  scratch.deleteTempDirectory();
  EXPECT_TRUE(logged("remove temporary directory error: "));

  // A folder that cannot be made gives nothing, logged.
  std::ofstream(work / "a file") << "in the way";
  VLScratchFolder blocked((work / "a file").string(), "tavik-restore-");
  EXPECT_EQ(blocked.creatTempDirectory(), std::nullopt);
  EXPECT_TRUE(logged("creat temp directory error: "));
  EXPECT_EQ(VLScratchFolder::createWechatTempDirectory((work / "a file").string(), "MicroMsg"), std::nullopt);
}

class RestoreScratch : public Scratch, public ::testing::WithParamInterface<int> {
 protected:
  std::vector<fs::path> scratchFolders() { return Scratch::scratchFolders("tavik-restore-"); }
};

// The application is killed while the phone holds the restore at the given module.
TEST_P(RestoreScratch, AKilledRestoreLeavesNothingOfItsScratchFolderToTheNextStart) {
  sim::service::BackupFaults recordings;
  recordings.recordingsModule = "Memo";  // recordings stored encrypted, decrypted for the restore
  sim::service::setBackupFaults(phone.serial(), recordings);
  const Outcome b = backup(backupPlan("Secret123pw"));
  ASSERT_TRUE(b.stats);
  const fs::path record = b.stats->recordPath;

  sim::service::BackupFaults held;
  held.pauseRestoreAtModule = GetParam();
  sim::service::setBackupFaults(phone.serial(), held);
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string(), "Secret123pw"), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  const auto scratch = scratchFolders();
  ASSERT_EQ(scratch.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(scratch[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "another user may read the decrypted copies";
  EXPECT_NE(thisRunsMark().find(" " + scratch[0].string() + "\n"), std::string::npos) << thisRunsMark();

  const auto cleared = testcommon::clearAsAfterAKillOfThisRun();
  EXPECT_EQ(cleared.foldersRemoved, 1);
  EXPECT_FALSE(fs::exists(scratch[0])) << "the next start left the killed run's decrypted copies";

  VLBackupManager::manager().cancelRestore();
  sim::service::releaseBackup(phone.serial());
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(120));
  EXPECT_TRUE(scratchFolders().empty());
  EXPECT_EQ(thisRunsMark().find("tavik-restore-"), std::string::npos) << "an ended run still holds its scratch folder";
}

INSTANTIATE_TEST_SUITE_P(AtModule, RestoreScratch, ::testing::Values(1, 3));

// A backup with a password held while a file stored encrypted arrives as a plain file: a chat
// tar, or a media file whose batched pull the phone refused and that comes again on its own.
enum class Held { ChatTar, RetriedMediaFile };

// Holds the run at its last report until let go: the scratch folder it holds stays meanwhile.
class HeldEnd : public Recorder {
 public:
  void backupFinished(const VLBackupStatistics& st) override {
    wait();
    Recorder::backupFinished(st);
  }
  void backupError(const VLBackupError& e) override {
    wait();
    Recorder::backupError(e);
  }
  void letGo() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class BackupScratch : public Scratch, public ::testing::WithParamInterface<Held> {
 protected:
  void TearDown() override {
    sim::releasePulls(phone.serial());
    Scratch::TearDown();
  }
  // Files below a folder holding the first bytes of `original` (a plain copy, whole or not).
  static std::vector<fs::path> plainCopies(const fs::path& dir, const std::string& original) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string bytes = readAll(it->path());
      if (!bytes.empty() && original.compare(0, bytes.size(), bytes) == 0) out.push_back(it->path());
    }
    return out;
  }
};

TEST_P(BackupScratch, PlainCopiesLieOnlyInTheRunsScratchFolderWhichAKillLeavesToTheNextStart) {
  VLBackupPlan plan = backupPlan("Secret123pw");
  // Three blocks of the bridge: the first is written once the second arrives, the third waits.
  std::string original(2 * sim::kSyncMaxData + 5000, '\0');
  std::string phoneFile, heldFolder;
  if (GetParam() == Held::ChatTar) {
    heldFolder = "/storage/emulated/0/Tavik/wechat/MicroMsg/";
    phoneFile = heldFolder + "msg1.tar";
    std::fill(original.begin(), original.end(), 'c');
  } else {
    heldFolder = "/storage/emulated/0/Documents/";
    phoneFile = heldFolder + "report.pdf";
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>((i * 13 + 7) & 0xff);
    plan.mediaOnly = true;
    plan.media = {VLBackupMediaRow{9, {{phoneFile, static_cast<int64_t>(original.size())}}}};
    sim::Faults refused;
    refused.syncPullFailCount = 1;  // the batch's pull; the file's own pull then goes
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), refused));
  }
  fs::create_directories(phone.host(phoneFile).parent_path());
  std::ofstream(phone.host(phoneFile), std::ios::binary) << original;
  // The other chat tar (a few bytes) may go first.
  sim::holdPulls(phone.serial(), heldFolder, sim::kSyncMaxData + 1000);
  auto r = std::make_shared<HeldEnd>();
  struct LetGo {
    HeldEnd& h;
    ~LetGo() { h.letGo(); }
  } letGo{*r};
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, r));
  // The scratch folders are looked at before the copies: a copy seen inside one was inside it
  // while it was listed.
  std::vector<fs::path> scratch, inRecord, inCache;
  ASSERT_TRUE(testcommon::waitUntil([&] {
    scratch = scratchFolders("tavik-backup-");
    inRecord = plainCopies(root(), original);
    inCache = plainCopies(work / "cache", original);
    return !inRecord.empty() || !inCache.empty();
  }));

  EXPECT_TRUE(inRecord.empty()) << "a plain copy lies in the record folder: " << inRecord.front();
  ASSERT_EQ(scratch.size(), 1u);
  ASSERT_FALSE(inCache.empty());
  for (const auto& copy : inCache) EXPECT_EQ(copy.parent_path(), scratch[0]);
  // The run holds its scratch folder until its end, which waits for the test.
  struct stat st {};
  ASSERT_EQ(::lstat(scratch[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "another user may read the plain copies";
  EXPECT_NE(thisRunsMark().find(" " + scratch[0].string() + "\n"), std::string::npos) << thisRunsMark();

  const auto cleared = testcommon::clearAsAfterAKillOfThisRun();
  EXPECT_EQ(cleared.foldersRemoved, 1);
  EXPECT_FALSE(fs::exists(scratch[0])) << "the next start left the killed run's plain copies";
  EXPECT_TRUE(plainCopies(root(), original).empty());
  EXPECT_TRUE(plainCopies(work / "cache", original).empty());

  VLBackupManager::manager().cancelBackup();
  sim::releasePulls(phone.serial());
  r->letGo();
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  EXPECT_TRUE(scratchFolders("tavik-backup-").empty());
  EXPECT_EQ(thisRunsMark().find("tavik-backup-"), std::string::npos) << "an ended run still holds its scratch folder";
}

INSTANTIATE_TEST_SUITE_P(Of, BackupScratch, ::testing::Values(Held::ChatTar, Held::RetriedMediaFile),
                         [](const auto& info) { return info.param == Held::ChatTar ? "ChatTar" : "RetriedMediaFile"; });

TEST_F(Scratch, ABackupWithAPasswordThatCompletesLeavesNoScratchAndNoPlainCopy) {
  const fs::path picture = phone.host("/storage/emulated/0/DCIM/Camera/a.jpg");
  fs::create_directories(picture.parent_path());
  std::ofstream(picture, std::ios::binary) << std::string(5000, 'p');
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.media = {VLBackupMediaRow{6, {{"/storage/emulated/0/DCIM/Camera/a.jpg", 5000}}}};
  const Outcome b = backup(plan);
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_TRUE(b.stats->failed.empty());
  const fs::path record = b.stats->recordPath;
  const auto files = filesBelow(record);
  for (const char* f : {"wechatTar/MicroMsg/msg1.tar", "wechatTar/MicroMsg/msg2.tar", "image_MediaInfo.db",
                        "picture/storage/DCIM/Camera/a.jpg"}) {
    EXPECT_TRUE(contains(files, f + std::string(".enc"))) << f;
    EXPECT_FALSE(contains(files, f)) << f;
  }
  EXPECT_TRUE(scratchFolders("tavik-backup-").empty());
  EXPECT_TRUE(filesBelow(work / "cache").empty());
  EXPECT_EQ(thisRunsMark().find("tavik-backup-"), std::string::npos);
}

// The run ends while a chat tar is being decrypted into the scratch folder: the decryption stops
// there instead of writing the rest of the tar's plain bytes. The decrypted copy is a pipe the
// test reads, which holds the decryption at its first write until the run was told to end.
enum class EndedBy { Cancel, ThePhoneLeaving, Quit };

std::string endedByName(const ::testing::TestParamInfo<EndedBy>& info) {
  switch (info.param) {
    case EndedBy::Cancel: return "Cancel";
    case EndedBy::ThePhoneLeaving: return "ThePhoneLeaving";
    default: return "Quit";
  }
}

// A named pipe standing where the run writes a file: the run's first write holds there until
// the test reads, and what came through is counted once the pipe is drained.
class HeldPipe {
 public:
  explicit HeldPipe(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    in_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A writer of the test's own: the pipe ends only when the test says so.
    if (in_ >= 0) out_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~HeldPipe() {
    if (out_ >= 0) ::close(out_);
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) ::close(in_);
  }
  bool ready() const { return in_ >= 0 && out_ >= 0; }
  // Whether the run's first bytes wait in the pipe: the run is held at that write, the pipe
  // being full long before its first chunk is through.
  bool written() const {
    pollfd p{in_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool waitWritten() const {
    return testcommon::waitUntil([&] { return written(); });
  }
  // Every byte in the pipe and every later one is read from now on.
  void drain() {
    reader_ = std::thread([this] {
      ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = ::read(in_, buf.data(), buf.size())) > 0;) through_ += static_cast<size_t>(n);
    });
  }
  // Every byte the run wrote, once it can write no more.
  size_t through() {
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    if (reader_.joinable()) reader_.join();
    return through_;
  }

 private:
  int in_ = -1, out_ = -1;
  std::thread reader_;
  size_t through_ = 0;
};

// Tells the running backup or restore to end as `how` says, and returns once the run has taken
// that in (its decryptions and encryptions were told to stop): a pipe held by the run may be read
// from then on, and no more than the chunk the run was writing may come through it.
void endTheRun(EndedBy how, bool restore, const std::string& serial) {
  switch (how) {
    case EndedBy::Cancel:
      if (restore) VLBackupManager::manager().cancelRestore();
      else VLBackupManager::manager().cancelBackup();
      return;
    case EndedBy::ThePhoneLeaving: {
      // The run hears of the phone's leaving on the report's way in; an observer added after the
      // run's own is told after it.
      auto heard = std::make_shared<std::atomic<bool>>(false);
      auto token = platform::NotificationCenter::defaultCenter().addObserver(
          kDEVICE_DISCONNECT_BY_USER_NOTIFICATION, [heard](const platform::Notification&) { *heard = true; });
      ASSERT_TRUE(sim::service::disconnectByUser(serial));
      ASSERT_TRUE(testcommon::waitUntil([&] { return heard->load(); }));
      return;
    }
    case EndedBy::Quit:
      // The quit marks the run ended before it waits; the wait itself comes after the pipe is
      // read (the run cannot end while it is held there).
      (void)VLBackupManager::manager().quitTransfer(0);
      return;
  }
}

class DecryptionCut : public Scratch, public ::testing::WithParamInterface<EndedBy> {};

TEST_P(DecryptionCut, TheRunningDecryptionStopsWhenTheRunEnds) {
  const size_t chunk = VLFileCryptoEngine::chunkSizeForFolder((work / "cache").string());
  const std::string tar(3 * chunk + 1, 't');
  for (const char* name : {"msg1.tar", "msg2.tar"}) {
    const fs::path host = phone.host("/storage/emulated/0/Tavik/wechat/MicroMsg/" + std::string(name));
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << tar;
  }
  const Outcome b = backup(backupPlan("Secret123pw"));
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  const fs::path record = b.stats->recordPath;
  const auto tasks = enginerecord::loadTasks((record / "wechatTar" / "wechat.xml").string());
  ASSERT_TRUE(tasks && !tasks->empty());
  const fs::path first = fs::path(tasks->front().path);

  // Held at the first module, before the chat tars go.
  sim::service::BackupFaults held;
  held.pauseRestoreAtModule = 1;
  sim::service::setBackupFaults(phone.serial(), held);
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record.string(), "Secret123pw"), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  const auto scratch = scratchFolders("tavik-restore-");
  ASSERT_EQ(scratch.size(), 1u);
  const fs::path copy = scratch[0] / first.parent_path().filename() / first.filename();
  fs::create_directories(copy.parent_path());
  HeldPipe pipe(copy);
  ASSERT_TRUE(pipe.ready());
  sim::service::releaseBackup(phone.serial());
  // The decryption has written its first bytes and waits for the pipe to be read.
  ASSERT_TRUE(pipe.waitWritten());
  ASSERT_NO_FATAL_FAILURE(endTheRun(GetParam(), true, phone.serial()));
  pipe.drain();
  const bool idle = VLBackupManager::manager().waitIdle(testcommon::kHangBound.count());
  const size_t plain = pipe.through();
  ASSERT_TRUE(idle);
  EXPECT_LE(plain, chunk) << "the decryption went on after the run was told to end";
  EXPECT_TRUE(scratchFolders("tavik-restore-").empty());
  sim::service::releaseBackup(phone.serial());
  sim::service::setBackupFaults(phone.serial(), {});
}

INSTANTIATE_TEST_SUITE_P(EndedBy, DecryptionCut,
                         ::testing::Values(EndedBy::Cancel, EndedBy::ThePhoneLeaving, EndedBy::Quit),
                         endedByName);

// The run ends while the plain copy of a chat tar is being encrypted into the record: the
// encryption stops there, so the run ends and its scratch folder goes with the copy. The
// encrypted file is a pipe the test reads, which holds the encryption at its first write.
class EncryptionCut : public Scratch, public ::testing::WithParamInterface<EndedBy> {
 protected:
  void TearDown() override {
    sim::service::releaseBackup(phone.serial());
    sim::service::setBackupFaults(phone.serial(), {});
    Scratch::TearDown();
  }
};

TEST_P(EncryptionCut, TheRunningEncryptionStopsWhenTheRunEnds) {
  const size_t chunk = VLFileCryptoEngine::chunkSizeForFolder(root().string());
  const std::string folder = "/storage/emulated/0/Tavik/wechat/MicroMsg/";
  const std::vector<std::string> tars = {"msg1.tar", "msg2.tar"};
  for (const auto& name : tars) {
    const fs::path host = phone.host(folder + name);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << std::string(3 * chunk + 1, 't');
  }
  // The phone holds its answer to the backup request: the run's record folder is there, and
  // nothing of it has been pulled yet. The run waits for the answer far longer than the
  // pulls' own waits for their next bytes, so the test does not race them.
  sim::service::BackupFaults held;
  held.holdBackupAnswer = true;
  sim::service::setBackupFaults(phone.serial(), held);
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan("Secret123pw"), r));
  std::vector<fs::path> made;
  ASSERT_TRUE(testcommon::waitUntil([&] {
    made = records();
    return sim::service::backupPaused(phone.serial()) && made.size() == 1;
  }));
  // Each tar's encrypted file is a pipe: whichever the run encrypts first holds it there.
  std::vector<std::unique_ptr<HeldPipe>> pipes;
  for (const auto& name : tars) {
    const fs::path enc = made[0] / "wechatTar" / "MicroMsg" / (name + ".enc");
    fs::create_directories(enc.parent_path());
    pipes.push_back(std::make_unique<HeldPipe>(enc));
    ASSERT_TRUE(pipes.back()->ready());
  }
  sim::service::releaseBackup(phone.serial());
  ASSERT_TRUE(testcommon::waitUntil([&] {
    return std::any_of(pipes.begin(), pipes.end(), [](const auto& p) { return p->written(); });
  }));
  ASSERT_NO_FATAL_FAILURE(endTheRun(GetParam(), false, phone.serial()));
  for (auto& p : pipes) p->drain();
  const bool idle = VLBackupManager::manager().waitIdle(testcommon::kHangBound.count());
  std::vector<size_t> written;
  for (auto& p : pipes) written.push_back(p->through());
  ASSERT_TRUE(idle);
  // Each tar's encryption writes at most the chunk it was at.
  for (size_t i = 0; i < tars.size(); ++i)
    EXPECT_LE(written[i], chunk) << tars[i] << ": the encryption went on after the run was told to end";
  EXPECT_TRUE(scratchFolders("tavik-backup-").empty());
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(EndedBy, EncryptionCut,
                         ::testing::Values(EndedBy::Cancel, EndedBy::ThePhoneLeaving, EndedBy::Quit),
                         endedByName);

}  // namespace
