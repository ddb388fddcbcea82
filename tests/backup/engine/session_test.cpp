// Session-wide services of the engine: the progress reports with speed and time left, the
// service-running check, and the chat data's restore passes chosen by the phone's Android
// version.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait.h"
#include "support/EngineFixture.h"
#include "backup/engine/VLBackupScreenCalls.h"
#include "devicelink/VLDevice.h"
#include "protocol/request/ProtoError.h"
#include "sim/SimRoot.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done) { return testcommon::waitUntil(done); }

// Whether done() came true while the test let the engine run for a while: only to show that
// something does NOT happen.
bool cameWithin(const std::function<bool()>& done, std::chrono::milliseconds period) {
  const auto end = Clock::now() + period;
  while (Clock::now() < end)
    if (done()) return true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(TransferSpeed, TextsFollowTheLastPeriod) {
  struct Case {
    uint64_t handled, total, period;
    const char* speed;
    double progress;
    const char* left;
    const char* time;
  } cases[] = {
      {0, 10485760, 3145728, "1 MB/s", 0, "10.5 MB", "10 sec"},
      {99000000, 100000000, 1000000, "333 KB/s", 99, "1 MB", "3 sec"},
      {0, 0, 6, "2 bytes/s", 1, "0 bytes", "0 sec"},           // nothing to move counts as 1
      {500, 400, 300, "100 bytes/s", 100, "0 bytes", "0 sec"},  // handled is capped at the total
      {0, 4000000000, 3000000, "1 MB/s", 0, "4 GB", "1 hr, 6 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    const VLTransferSpeed s = VLBackupManager::transferSpeed(c.handled, c.total, c.period, 3.0);
    EXPECT_EQ(s.speed, c.speed);
    EXPECT_DOUBLE_EQ(s.progress, c.progress);
    EXPECT_EQ(s.leftSize, c.left);
    EXPECT_EQ(s.leftTime, c.time);
  }
}

// Progress reports and service-check answers, in order with the end of the run.
class Watcher : public Recorder {
 public:
  void adbTransferSpeed(const VLTransferSpeed& s) override {
    std::lock_guard l(m);
    speeds.push_back(s);
    if (ended) lateReports++;
  }
  void backupServiceIsRunning(bool running) override {
    std::lock_guard l(m);
    answers.push_back(running);
  }
  void backupFinished(const VLBackupStatistics& st) override {
    end();
    Recorder::backupFinished(st);
  }
  void restoreFinished(const VLBackupStatistics& st) override {
    end();
    Recorder::restoreFinished(st);
  }
  std::mutex m;
  std::vector<VLTransferSpeed> speeds;
  std::vector<bool> answers;
  int lateReports = 0;

 private:
  void end() {
    std::lock_guard l(m);
    ended = true;
  }
  bool ended = false;
};

class EngineSession : public EngineFixture {
 protected:
  void faster(double progress, double check) {
    auto s = VLBackupManager::manager().settings();
    s.progressSeconds = progress;
    s.serviceCheckSeconds = check;
    VLBackupManager::manager().setSettings(s);
  }
  size_t count(const std::string& request) {
    const auto all = sim::service::backupRequests(phone.serial());
    return static_cast<size_t>(std::count(all.begin(), all.end(), request));
  }
};

TEST_F(EngineSession, ProgressComesFromItsOwnTimerUntilTheRunEnds) {
  faster(0.05, 60);
  sim::service::BackupFaults f;
  f.reportDelayMs = 150;  // the phone takes its time, so several periods pass
  sim::service::setBackupFaults(phone.serial(), f);
  std::string record;
  for (bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restore" : "backup");
    auto w = std::make_shared<Watcher>();
    if (!restoring) {
      ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), w));
    } else {
      wipePhoneStores();
      ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(record), w));
    }
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    const Outcome o = w->outcome();
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
    record = o.stats->recordPath;
    std::lock_guard l(w->m);
    ASSERT_FALSE(w->speeds.empty());
    double last = 0;
    for (const auto& s : w->speeds) {
      EXPECT_TRUE(s.speed.ends_with("/s")) << s.speed;
      EXPECT_GE(s.progress, last);
      EXPECT_LE(s.progress, 100.0);
      EXPECT_FALSE(s.leftTime.empty());
      last = s.progress;
    }
    EXPECT_EQ(w->lateReports, 0) << "the timer ends with the run";
  }
}

// The handled bytes of each progress report.
class ByteWatcher : public Watcher {
 public:
  void backupProgress(uint64_t handled, uint64_t total, double) override { note(handled, total); }
  void restoreProgress(uint64_t handled, uint64_t total, double) override { note(handled, total); }
  // Reports that fell inside the large file: more than a MiB handled and more than a MiB left
  // (the small files around it, such as the media database, never get there).
  size_t within() {
    std::lock_guard l(m);
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](auto r) {
      return r.first > (1u << 20) && r.first + (1u << 20) < r.second;
    }));
  }

 private:
  void note(uint64_t handled, uint64_t total) {
    std::lock_guard l(m);
    seen.emplace_back(handled, total);
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen;
};

TEST_F(EngineSession, ProgressMovesWithinOneLargeFile) {
  faster(0.01, 60);
  const std::string phonePath = "/storage/emulated/0/Movies/large.mp4";
  const size_t size = size_t{48} << 20;
  auto seed = [&] {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i += 4096) data[i] = static_cast<char>(i >> 12);
    fs::create_directories(phone.host(phonePath).parent_path());
    std::ofstream(phone.host(phonePath), std::ios::binary) << data;
  };
  seed();
  // The pull (a plain media backup goes over the bridge sync connections) and the push back.
  VLBackupPlan plan = backupPlan();
  plan.mediaOnly = true;
  plan.media = {VLBackupMediaRow{8, {{phonePath, static_cast<int64_t>(size)}}}};
  auto backing = std::make_shared<ByteWatcher>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, backing));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_TRUE(backing->outcome().stats) << (backing->outcome().error ? backing->outcome().error->description : "");
  EXPECT_GT(backing->within(), 0u) << "no report while the file was being pulled";

  fs::remove(phone.host(phonePath));
  auto restoring = std::make_shared<ByteWatcher>();
  ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(backing->outcome().stats->recordPath), restoring));
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_TRUE(restoring->outcome().stats) << (restoring->outcome().error ? restoring->outcome().error->description : "");
  EXPECT_EQ(fs::file_size(phone.host(phonePath)), size);
  EXPECT_GT(restoring->within(), 0u) << "no report while the file was being pushed";
}

TEST_F(EngineSession, ServiceCheckAnswersTheRunningBackupUntilTheSessionEnds) {
  faster(3, 0.1);
  sim::service::BackupFaults f;
  f.pauseAfterModules = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  auto w = std::make_shared<Watcher>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), w));
  ASSERT_TRUE(waitFor([&] { return sim::service::backupPaused(phone.serial()); }));
  VLBackupManager::manager().startTimer();
  auto answers = [&] {
    std::lock_guard l(w->m);
    return w->answers;
  };
  ASSERT_TRUE(waitFor([&] { return answers().size() >= 2; })) << "asked at once and again after the period";
  EXPECT_TRUE(answers().front());
  // The phone's backup app goes away: the next answer says so.
  phone.root().removePackage(phone.serial(), sim::kBackupPackage);
  ASSERT_TRUE(waitFor([&] { return !answers().back(); }));
  VLBackupManager::manager().cancelBackup();
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));

  // The session's end stopped the check: a whole backup later asks nothing more.
  const size_t asked = count("257");
  phone.root().installPackage(phone.serial(), sim::kBackupPackage, "100", "1.0.0");
  sim::service::setBackupFaults(phone.serial(), {});
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_EQ(count("257"), asked);
}

// A check waits for the phone's answer before its next period and before the session's end.
// With the answer held, periods pass and no second check goes out, the cancelled session does
// not end, and once the answer is let go and the engine is idle nothing more reaches the phone.
// (A guard broken here shows within the held time: a check every 20 ms, an idle engine moments
// after the cancel; the holds themselves never end a wait of the fixed engine early.)
TEST_F(EngineSession, AServiceCheckWaitsForItsAnswerBeforeTheNextPeriodAndTheSessionsEnd) {
  faster(3, 0.02);
  sim::service::BackupFaults f;
  f.pauseAfterModules = 1;
  f.holdServiceChecks = true;
  sim::service::setBackupFaults(phone.serial(), f);
  auto w = std::make_shared<Watcher>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), w));
  ASSERT_TRUE(waitFor([&] { return sim::service::backupPaused(phone.serial()); }));
  VLBackupManager::manager().startTimer();
  ASSERT_TRUE(waitFor([&] { return sim::service::serviceChecksHeld(phone.serial()) == 1; }));
  EXPECT_FALSE(cameWithin([&] { return count("257") > 1; }, std::chrono::seconds(2))) << "a check went out while the one before had no answer";

  VLBackupManager::manager().cancelBackup();
  EXPECT_FALSE(VLBackupManager::manager().waitIdle(2)) << "the session ended with a check waiting for its answer";
  EXPECT_EQ(sim::service::serviceChecksHeld(phone.serial()), 1);
  f.holdServiceChecks = false;  // the answer goes out
  sim::service::setBackupFaults(phone.serial(), f);
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  const size_t asked = count("257");

  // A whole backup later: its requests come after anything still on its way from the last one.
  sim::service::setBackupFaults(phone.serial(), {});
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  EXPECT_EQ(count("257"), asked) << "a check reached the phone after the engine was idle";
}

// How many chat tars the phone was asked to move (273) among the requests from `from` on.
size_t tarsHandedOver(const std::vector<std::string>& requests, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < requests.size(); ++i) n += requests[i].rfind("273 ", 0) == 0 ? 1 : 0;
  return n;
}

// The chat app's item as a restore shows it, each change with the chat tars the phone had been
// handed by then.
class ChatAppWatch : public Recorder {
 public:
  explicit ChatAppWatch(std::string serial) : serial_(std::move(serial)) {}
  void restoreItemChanged(const VLBackupReportItem& i, int s) override {
    Recorder::restoreItemChanged(i, s);
    if (i.name != "com.tencent.mm") return;
    const size_t tars = tarsHandedOver(sim::service::backupRequests(serial_));
    std::lock_guard l(mutex_);
    changes_.emplace_back(s, tars);
  }
  std::vector<std::pair<int, size_t>> changes() {
    std::lock_guard l(mutex_);
    return changes_;
  }

 private:
  std::string serial_;
  std::mutex mutex_;
  std::vector<std::pair<int, size_t>> changes_;
};

// The passes by Android version; the chat app's item stays running until the pass after it has
// handed over its last tar. The version is asked anew after the app: a read the bridge gave up
// on counts as older than 11.
TEST_F(EngineSession, ChatDataPassesFollowTheAndroidVersion) {
  const std::string twinTar = "/storage/emulated/0/Tavik/wechat/MicroMsg_twin/twin1.tar";
  const std::string restored = "/storage/emulated/0/Tavik/wechatRestore";
  struct Case {
    const char* android;
    bool twin;
    bool secondReadHeld;   // the version read after the app held until the bridge gives up
    size_t before, after;  // handed-over tars before and after the chat app's restore
  } cases[] = {
      {"10", true, false, 0, 3},   // one pass after the app, all tars
      {"12", true, false, 3, 1},   // all before the app, the twin app's again after it
      {"12", false, false, 2, 0},  // all before the app, none after
      {"12", true, true, 3, 3},    // all before the app, and all again after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Android ") + c.android + (c.twin ? " with twin" : "") +
                 (c.secondReadHeld ? ", second read held" : ""));
    phone.root().setProperty(phone.serial(), "ro.build.version.release", c.android);
    fs::remove_all(phone.host("/storage/emulated/0/Tavik/wechat/MicroMsg_twin"));
    if (c.twin) {
      fs::create_directories(phone.host(twinTar).parent_path());
      std::ofstream(phone.host(twinTar), std::ios::binary) << "twin chat tar";
    }
    const Outcome b = backup(backupPlan());
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    wipePhoneStores();
    fs::remove_all(phone.host(restored));
    fs::remove_all(phone.host(restored + "_twin"));
    const auto known = sim::service::backupRequests(phone.serial());
    const size_t from = known.size();
    const size_t tarsBefore = tarsHandedOver(known);
    sim::Faults held;
    if (c.secondReadHeld) {
      held.heldProperty = "ro.build.version.release";
      held.heldPropertyAnsweredReads = 1;
    }
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), held));
    auto watch = std::make_shared<ChatAppWatch>(phone.serial());
    ASSERT_TRUE(VLBackupManager::manager().startRestore(restorePlan(b.stats->recordPath), watch));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    EXPECT_EQ(phone.root().loadPhone(phone.serial())->faults.heldPropertyAnsweredReads, 0) << "the first read went unasked";
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), {}));
    const Outcome r = watch->outcome();
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    const auto changes = watch->changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), std::make_pair(static_cast<int>(VLEngineSucceeded), tarsBefore + c.before + c.after));
    for (size_t i = 0; i + 1 < changes.size(); ++i)
      EXPECT_NE(changes[i].first, VLEngineSucceeded) << "succeeded before the chat data's last pass";
    EXPECT_NE(std::find(r.stats->succeeded.begin(), r.stats->succeeded.end(), "wechat"), r.stats->succeeded.end());
    const auto all = sim::service::backupRequests(phone.serial());
    size_t before = 0, after = 0;
    bool appSeen = false;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i] == "228 com.tencent.mm") appSeen = true;
      if (all[i].rfind("273 ", 0) == 0) ++(appSeen ? after : before);
    }
    EXPECT_TRUE(appSeen);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(fs::exists(phone.host(restored + "_twin/twin1.tar")), c.twin);
    EXPECT_TRUE(fs::exists(phone.host(restored + "/msg1.tar")));
    fs::remove_all(b.stats->recordPath);
  }
}

// A chat tar that does not reach the phone is not handed over: the phone is asked to move only
// the tars it has, and the chat data fails.
TEST_F(EngineSession, AChatTarThatDoesNotReachThePhoneIsNotHandedOver) {
  const std::string twinTar = "/storage/emulated/0/Tavik/wechat/MicroMsg_twin/twin1.tar";
  const std::string restored = "/storage/emulated/0/Tavik/wechatRestore";
  phone.root().setProperty(phone.serial(), "ro.build.version.release", "10");
  fs::create_directories(phone.host(twinTar).parent_path());
  std::ofstream(phone.host(twinTar), std::ios::binary) << "twin chat tar";
  const Outcome b = backup(backupPlan());
  ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
  wipePhoneStores();
  fs::remove_all(phone.host(restored));
  // A file where the twin app's folder belongs: its tar cannot be written there.
  fs::remove_all(phone.host(restored + "_twin"));
  fs::create_directories(phone.host(restored + "_twin").parent_path());
  std::ofstream(phone.host(restored + "_twin")) << "in the way";
  const size_t from = sim::service::backupRequests(phone.serial()).size();
  const Outcome r = restore(restorePlan(b.stats->recordPath));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_NE(std::find(r.stats->failed.begin(), r.stats->failed.end(), "wechat"), r.stats->failed.end());
  const auto& ok = r.stats->succeeded;
  EXPECT_NE(std::find(ok.begin(), ok.end(), "com.tencent.mm"), ok.end());
  const auto all = sim::service::backupRequests(phone.serial());
  std::vector<std::string> handed;
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].rfind("273 ", 0) == 0) handed.push_back(all[i].substr(4));
  EXPECT_EQ(handed.size(), 2u);
  for (const auto& t : handed) EXPECT_EQ(t.find("_twin"), std::string::npos) << t;
  fs::remove(phone.host(restored + "_twin"));
  fs::remove_all(phone.host("/storage/emulated/0/Tavik/wechat/MicroMsg_twin"));
  fs::remove_all(b.stats->recordPath);
}

// The backup page's module list comes through the engine's own session start: the same version
// code choice and the same errors as a backup run's, and never beside a running session.
TEST_F(EngineSession, TheBackupPagesModuleListUsesTheEnginesSessionStart) {
  auto device = VLDevice::sharedInstance();
  for (bool chinese : {true, false}) {
    SCOPED_TRACE(chinese ? "Chinese edition" : "other editions");
    device->setIsChineseVersion(chinese);
    const size_t from = sim::service::backupRequests(phone.serial()).size();
    const VLPhoneBackupModules list = VLFetchBackupModules(20);
    ASSERT_FALSE(list.error) << list.error->description;
    EXPECT_EQ(list.backupVersion, 2);
    std::vector<std::string> names;
    for (const auto& m : list.modules) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"contact", "Memo", "calllog", "sms", "soundrecorder", "com.example.notes",
                                               "com.tencent.mm"}));
    const auto all = sim::service::backupRequests(phone.serial());
    ASSERT_GT(all.size(), from);
    EXPECT_EQ(all[from], chinese ? "279 240702302" : "279 240702300");
    // The same phone, the same version code for a backup run.
    const Outcome b = backup(backupPlan());
    ASSERT_TRUE(b.stats) << (b.error ? b.error->description : "no outcome");
    const auto after = sim::service::backupRequests(phone.serial());
    EXPECT_EQ(std::count(after.begin() + static_cast<long>(all.size()), after.end(), all[from]), 1);
    fs::remove_all(b.stats->recordPath);
  }
  device->setIsChineseVersion(false);

  // A busy backup service: the error a backup run reports.
  sim::service::BackupFaults f;
  f.serviceState = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  const VLPhoneBackupModules busy = VLFetchBackupModules(20);
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->domain, "备份服务异常");
  EXPECT_EQ(busy.error->code, 1);
  const Outcome run = backup(backupPlan());
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->domain, busy.error->domain);
  EXPECT_EQ(run.error->code, busy.error->code);

  // Never beside a running session.
  f = {};
  f.pauseAfterModules = 1;
  sim::service::setBackupFaults(phone.serial(), f);
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(VLBackupManager::manager().startBackup(backupPlan(), r));
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
  const VLPhoneBackupModules refused = VLFetchBackupModules(20);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->description, "a backup or restore runs");
  sim::service::releaseBackup(phone.serial());
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_TRUE(r->outcome().stats);
  sim::service::setBackupFaults(phone.serial(), {});
}

// A service start the phone answers with a frame that does not decode ends the module list, a
// backup and a restore with the request's own error as it came, never as a state of the
// backup service (7 would read as a missing permission). The phone is asked nothing further.
TEST_F(EngineSession, AFailedServiceStartEndsWithTheRequestsOwnError) {
  const Outcome made = backup(backupPlan());
  ASSERT_TRUE(made.stats) << (made.error ? made.error->description : "no outcome");
  sim::service::BackupFaults f;
  f.serviceStartGarbled = true;
  sim::service::setBackupFaults(phone.serial(), f);
  const auto expectRequestError = [](const std::optional<VLBackupError>& e) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kVLRequestErrorDomain);
    EXPECT_EQ(e->code, static_cast<int64_t>(ProtoErrorCode::Parse)) << e->description;
    EXPECT_EQ(e->description, "cannot parse MessageOK");
  };
  const size_t from = sim::service::backupRequests(phone.serial()).size();
  {
    SCOPED_TRACE("module list");
    expectRequestError(VLFetchBackupModules(20).error);
  }
  {
    SCOPED_TRACE("backup");
    expectRequestError(backup(backupPlan()).error);
  }
  {
    SCOPED_TRACE("restore");
    expectRequestError(restore(restorePlan(made.stats->recordPath)).error);
  }
  const auto asked = sim::service::backupRequests(phone.serial());
  for (size_t i = from; i < asked.size(); ++i)
    EXPECT_TRUE(asked[i].rfind("279", 0) == 0 || asked[i].rfind("244", 0) == 0) << asked[i];
  EXPECT_EQ(records().size(), 1u) << "the failed backup keeps no record";
  sim::service::setBackupFaults(phone.serial(), {});
}

}  // namespace
