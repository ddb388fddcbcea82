// A media restore (pictures put back on the phone from a record) through the engine, against
// Debian's "adb push" of the same pictures: both through one Debian adb server of the
// benchmark's own attached to the simulated phone's debug-bridge transport, the route of a real
// phone. Two cases: a record made with a password (every picture stored encrypted, with the
// phone's media database, so each file is also announced to the phone) and one without.
// The figure the goal judges is the user's wait: from the restore's start to its end
// (restoreFinished), against adb push of the plain pictures to its end. Each side starts with
// nothing left for the machine to write out and makes new files on the phone (the phone's
// folder of the previous turn removed, outside the timing). After every turn each restored
// picture (and each of adb's) is compared byte for byte with its original; a side that failed
// or brought back other bytes ends the benchmark with an error. The sides take turns over
// TAVIK_BENCH_ROUNDS rounds (at least 7, the order swapped each round), every round's times are
// printed with the machine's load and what the record's check cost in it (the time spent proving
// pictures ahead of their pushes, and the time pushes were kept waiting for a picture not yet
// proved), and the ratio of the medians (adb time / restore time) is printed beside its goal:
// >= 1.3 with a password, >= 1.0 without. TAVIK_BENCH_BUSY=<n> runs the rounds beside n busy
// loops.
// The goal's size is 2 GiB (TAVIK_BENCH_FULL=1); a short run moves 256 MiB, and
// TAVIK_BENCH_MEDIA_MIB sets another size. Pictures of 4 MiB. Skipped without /usr/bin/adb.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "AppSession.h"
#include "backup/engine/RecordFiles.h"
#include "backup/engine/VLBackupManager.h"
#include "bench_env.h"
#include "debian_adb_server.h"
#include "devicelink/VLDevice.h"
#include "sim/service/BackupService.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMediaFolder = "/storage/emulated/0/DCIM/Bench";
constexpr size_t kFileMiB = 4;

struct BenchSession : svctest::AppSession {
  void TestBody() override {}
};

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The end of a backup or a restore, and what it gave.
struct Ended : VLBackupDelegate, VLRestoreDelegate {
  std::mutex m;
  std::condition_variable cv;
  std::optional<VLBackupStatistics> stats;
  std::optional<Clock::time_point> end;
  std::string error;
  void backupFinished(const VLBackupStatistics& s) override { ended(s); }
  void restoreFinished(const VLBackupStatistics& s) override { ended(s); }
  void backupError(const VLBackupError& e) override { failed(e); }
  void restoreError(const VLBackupError& e) override { failed(e); }
  void ended(const VLBackupStatistics& s) {
    std::lock_guard l(m);
    end = Clock::now();
    stats = s;
    cv.notify_all();
  }
  void failed(const VLBackupError& e) {
    std::lock_guard l(m);
    error = e.description.empty() ? "error " + std::to_string(e.code) : e.description;
    end = Clock::now();
    cv.notify_all();
  }
  // Waits (bounded) for the end; false when none came.
  bool wait() {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::hours(1), [&] { return end.has_value(); });
  }
};

// Whether the two files hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return x.eof() && y.eof();
    if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

// "" when every original came back whole into `folder`; otherwise what did not.
std::string compareAll(const fs::path& originals, const std::vector<std::string>& names, const fs::path& folder) {
  size_t bad = 0;
  std::string first;
  for (const auto& n : names)
    if (!sameBytes(originals / n, folder / n)) {
      if (bad++ == 0) first = n;
    }
  if (bad == 0) return "";
  return std::to_string(bad) + " of " + std::to_string(names.size()) + " pictures differ or are missing (first " +
         first + ")";
}

void BM_MediaRestoreVsAdbPush(benchmark::State& state) {
  const bool withPassword = state.range(0) != 0;
  if (::access("/usr/bin/adb", X_OK) != 0) {
    state.SkipWithError("/usr/bin/adb is not installed: no reference");
    for (auto _ : state) {
    }
    return;
  }
  const size_t mib = std::max<size_t>(static_cast<size_t>(benchenv::sized("TAVIK_BENCH_MEDIA_MIB", 256, 2048)), kFileMiB);
  BenchSession s;
  s.SetUp();
  auto dev = VLDevice::sharedInstance();
  dev->setVdbOn(false);
  dev->setAdbOn(true);
  dev->setDevicePort(s.server.port());
  std::string why;
  if (!s.startSession() || !s.openEventChannel()) why = "no session with the simulated phone";
  sim::service::seedBackupStores(s.phone.context(), false);
  const fs::path work = s.phone.root().path() / "computer";
  const fs::path originals = work / "originals";
  fs::create_directories(originals);
  // The pictures: files of 4 MiB of bytes of their own, on the phone and (the originals, adb's
  // source) on the computer.
  const fs::path onPhone = s.phone.host(kMediaFolder);
  fs::create_directories(onPhone);
  VLBackupMediaRow row;
  row.type = 6;
  std::vector<std::string> names;
  std::string block(1 << 20, '\0');
  for (size_t f = 0; f * kFileMiB < mib; ++f) {
    const std::string name = "IMG_" + std::to_string(f) + ".jpg";
    std::ofstream out(originals / name, std::ios::binary);
    for (size_t b = 0; b < kFileMiB; ++b) {
      for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(f * 131 + b * 7 + i / 64);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    fs::copy_file(originals / name, onPhone / name);
    names.push_back(name);
    row.files.push_back({std::string(kMediaFolder) + "/" + name, static_cast<int64_t>(kFileMiB << 20)});
  }
  VLBackupManager::Settings settings;
  settings.reportSeconds = 600;
  VLBackupManager::manager().setSettings(settings);
  const std::string password = withPassword ? "Bench1234pw" : "";

  // The record, made once by the engine's own backup.
  std::string record;
  if (why.empty()) {
    VLBackupPlan plan;
    plan.recordRoot = (work / "records").string();
    plan.serial = s.phone.serial();
    plan.password = platform::SecretBytes(password);
    plan.chosen.systemModules = {"sms"};
    plan.media = {row};
    auto d = std::make_shared<Ended>();
    VLBackupManager::manager().startBackup(plan, d);
    if (!d->wait() || !d->stats || !d->stats->failed.empty()) why = "the backup that makes the record failed " + d->error;
    VLBackupManager::manager().waitIdle(600);
    if (d->stats) record = d->stats->recordPath;
  }
  if (why.empty()) {
    // The record holds what the case is about: encrypted pictures only with a password.
    const bool encrypted = fs::exists(fs::path(record) / "picture.xml");
    if (encrypted != withPassword) why = "the record's pictures are not stored as the case needs";
  }

  benchadb::DebianAdbServer adb(s.phone.root(), s.phone.serial(), work / "adbhome");
  if (why.empty() && !adb.ok()) why = "Debian's adb could not attach the simulated phone: no reference";
  std::optional<benchadb::DebianAdbServer::Route> route;
  if (why.empty()) route.emplace(adb, s.server.port());

  const int rounds = benchenv::rounds(7);
  std::vector<double> restores, pushes;
  auto ours = [&](int round) {
    std::error_code ec;
    fs::remove_all(onPhone, ec);
    benchenv::settleWrites();
    const std::string load = benchenv::machineNow();
    VLRestorePlan plan;
    plan.recordPath = record;
    plan.serial = adb.target();
    plan.password = platform::SecretBytes(password);
    plan.mediaOnly = true;
    plan.cacheFolder = (work / "cache").string();
    auto d = std::make_shared<Ended>();
    const auto check0 = recordfiles::OpenedAhead::figures();
    const auto t0 = Clock::now();
    VLBackupManager::manager().startRestore(plan, d);
    const bool ended = d->wait();
    VLBackupManager::manager().waitIdle(600);
    if (!ended || !d->stats || !d->error.empty()) {
      why = "the restore failed " + d->error;
      return;
    }
    const double secs = since(t0, *d->end);
    if (d->stats->failed.size() || std::find(d->stats->succeeded.begin(), d->stats->succeeded.end(), "picture") ==
                                       d->stats->succeeded.end()) {
      why = "the restore did not bring the pictures back";
      return;
    }
    if (auto bad = compareAll(originals, names, onPhone); !bad.empty()) {
      why = "the restore: " + bad;
      return;
    }
    restores.push_back(secs);
    // The record's check: the time its thread spent proving the pictures ahead of their
    // pushes, and the time pushes waited for a picture not yet proved (or proved it
    // themselves), summed over the connections.
    const auto check1 = recordfiles::OpenedAhead::figures();
    const double proving = std::chrono::duration<double>(check1.provingAhead - check0.provingAhead).count();
    const double kept = std::chrono::duration<double>(check1.takersKept - check0.takersKept).count();
    std::printf("  round %d: restore %.2f s (the check: %.2f s proving ahead, pushes kept waiting %.3f s); %s\n",
                round + 1, secs, proving, kept, load.c_str());
  };
  auto theirs = [&](int round) {
    const std::string to = "/storage/emulated/0/DCIM/AdbPush" + std::to_string(round);
    benchenv::settleWrites();
    const std::string load = benchenv::machineNow();
    // adb push of a folder into a new one puts its files directly below it.
    const double secs = adb.timed("push " + originals.string() + " " + to);
    if (secs < 0) {
      why = "adb push failed: no reference";
      return;
    }
    const fs::path pushed = s.phone.host(to);
    if (auto bad = compareAll(originals, names, pushed); !bad.empty()) why = "adb push: " + bad;
    std::error_code ec;
    fs::remove_all(pushed, ec);
    if (!why.empty()) return;
    pushes.push_back(secs);
    std::printf("  round %d: adb push %.2f s; %s\n", round + 1, secs, load.c_str());
  };
  const benchenv::BusyLoops busy;  // TAVIK_BENCH_BUSY: the rounds run beside busy loops
  for (auto _ : state) {
    for (int r = 0; r < rounds && why.empty(); ++r) {
      if (r % 2 == 0) {
        ours(r);
        if (why.empty()) theirs(r);
      } else {
        theirs(r);
        if (why.empty()) ours(r);
      }
      std::fflush(stdout);
    }
    if (!why.empty()) {
      std::printf("media restore run failed: %s\n", why.c_str());
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(benchenv::median(restores));
  }
  route.reset();
  if (!state.error_occurred()) {
    state.counters["ratio_vs_adb_push"] =
        benchenv::median(restores) > 0 ? benchenv::median(pushes) / benchenv::median(restores) : 0;
    char what[400];
    std::snprintf(what, sizeof what,
                  "media restore of %zu MiB (%zu pictures) %s, the user's wait, median (lowest-highest): %s s vs adb "
                  "push of the same pictures %s s%s; at the end %s",
                  mib, names.size(), withPassword ? "with a password" : "without a password",
                  benchenv::medianSpread(restores).c_str(), benchenv::medianSpread(pushes).c_str(),
                  busy.beside().c_str(), benchenv::machineNow().c_str());
    benchenv::verdictOverRounds(what, pushes, restores, false, withPassword ? 1.3 : 1.0);
  }
  s.TearDown();
}

}  // namespace

BENCHMARK(BM_MediaRestoreVsAdbPush)
    ->ArgName("password")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
