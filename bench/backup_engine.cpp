// A backup of 20,000 small files (a recorder module of that many recordings; 2,000 in a short
// run, TAVIK_BENCH_FILES sets the count) through the engine and the simulated phone's backup service, against Debian's
// "adb pull" of the same phone folder through the same bridge server; then a restore of that
// record against "adb push" of the same files. The engine and adb take turns over
// TAVIK_BENCH_ROUNDS rounds (at least 7, the order swapped each round); prints each side's
// median with its spread, the ratio of the medians (adb time / engine time) with its goal
// (backup >= 1.0, or >= 0.8 beside busy loops; restore >= 1.0) and the spread of the rounds' own
// ratios. Each round prints how long the engine waited for its record to reach the disk (from
// the first file flushed to the record's own folder flushed) and the machine's state. Every timed side starts with nothing left
// for the machine to write out, and each restore goes onto a phone without those recordings
// (removed outside the timing), as adb push makes new files; each backup starts with the
// phone's backup folder free of the previous restore's files (also outside the timing).
// Every recording has bytes of its own; after each round the restored recordings, adb's pulled
// copies and adb's pushed copies are compared with them byte for byte, and a side that failed
// or brought back other bytes ends the benchmark with an error. Skipped when /usr/bin/adb is
// missing. TAVIK_BENCH_BUSY=<n> runs the rounds beside n busy loops; TAVIK_BENCH_PASSWORD=<word>
// makes and reads the record with that password. Each round also prints the
// process's resident memory after the backup and the restore (with the allocator's own figures)
// and the processor time each side took: this process (the engine and the simulated phone) for
// ours, adb's client and this process (the phone's part) for adb; the end prints the memory
// before the first round, after each run and at its peak.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "AppSession.h"
#include "adb_seconds.h"
#include "bench_env.h"
#include "backup/engine/VLBackupManager.h"
#include "devicelink/VLDevice.h"
#include "platform/bulk_memory.h"
#include "platform/files.h"
#include "sim/service/BackupService.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The allocator as the app sets it up at start (before any thread), so that the memory figures
// are the app's.
[[maybe_unused]] const bool kAllocatorConfigured = (platform::configureAllocator(), true);

constexpr const char* kRecordings = "/storage/emulated/0/Recordings/Sound";

struct BenchSession : svctest::AppSession {
  void TestBody() override {}
};

struct Done : VLBackupDelegate, VLRestoreDelegate {
  std::optional<VLBackupStatistics> stats;
  std::string error;
  void backupFinished(const VLBackupStatistics& s) override { stats = s; }
  void backupError(const VLBackupError& e) override { error = e.description; }
  void restoreFinished(const VLBackupStatistics& s) override { stats = s; }
  void restoreError(const VLBackupError& e) override { error = e.description; }
};

// The bytes of recording `i`: 2 KiB that name it, so that a recording that comes back as
// another one's (or cut short) differs.
std::string recordingBytes(size_t i) {
  std::string body = "recording " + std::to_string(i) + "\n";
  body.resize(2048, static_cast<char>('a' + i % 26));
  return body;
}

std::string recordingName(size_t i) { return "rec-" + std::to_string(i) + ".m4a"; }

// How many of the n recordings `folder` holds with their own bytes; the folder is refused
// (0) when it holds anything else.
size_t recordingsIntact(const fs::path& folder, size_t n) {
  std::error_code ec;
  size_t entries = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++entries;
  if (ec || entries != n) return 0;
  size_t intact = 0;
  for (size_t i = 0; i < n; ++i) {
    std::ifstream in(folder / recordingName(i), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && bytes == recordingBytes(i)) ++intact;
  }
  return intact;
}

// 20,000 recordings in a full run (TAVIK_BENCH_FULL=1), 2,000 in a short one; TAVIK_BENCH_FILES
// sets another count.
size_t fileCount() { return static_cast<size_t>(benchenv::sized("TAVIK_BENCH_FILES", 2000, 20000)); }

using benchadb::adbSeconds;

// The process's resident memory now and at its peak so far, in MiB (VmRSS, VmHWM).
// With the allocator's own figures: bytes held by live allocations and bytes it took from the
// system (freed memory it kept among them).
struct Memory {
  double rss = 0, peak = 0, inUse = 0, taken = 0;
};
// Processor seconds (user and system) of this process (the engine and the simulated phone) and of
// its waited-for children (adb's client) so far.
struct Cpu {
  double self = 0, children = 0;
};
Cpu cpuNow() {
  const auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self {}, children {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self), seconds(children)};
}
Cpu operator-(const Cpu& a, const Cpu& b) { return {a.self - b.self, a.children - b.children}; }

Memory memoryNow() {
  Memory m;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long kib = 0;
      if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) m.rss = static_cast<double>(kib) / 1024;
      if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) m.peak = static_cast<double>(kib) / 1024;
    }
    std::fclose(f);
  }
  const struct mallinfo2 mi = ::mallinfo2();
  m.inUse = static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
  m.taken = static_cast<double>(mi.arena + mi.hblkhd) / (1 << 20);
  return m;
}

void BM_SmallFilesBackupAndRestoreVsAdb(benchmark::State& state) {
  if (::access("/usr/bin/adb", X_OK) != 0) {
    state.SkipWithError("/usr/bin/adb is not installed");
    return;
  }
  const size_t n = fileCount();
  BenchSession s;
  s.SetUp();
  auto dev = VLDevice::sharedInstance();
  dev->setVdbOn(false);
  dev->setAdbOn(true);
  dev->setDevicePort(s.server.port());
  if (!s.startSession() || !s.openEventChannel()) {
    state.SkipWithError("no session with the simulated phone");
    s.TearDown();
    return;
  }
  s.phone.root().installPackage(s.phone.serial(), sim::kBackupPackage, "100");
  const fs::path host = s.phone.host(kRecordings);
  fs::create_directories(host);
  for (size_t i = 0; i < n; ++i) std::ofstream(host / recordingName(i), std::ios::binary) << recordingBytes(i);
  const fs::path work = s.phone.root().path() / "computer";
  VLBackupManager::Settings settings;
  settings.reportSeconds = 600;
  VLBackupManager::manager().setSettings(settings);

  // Each round runs the engine's backup and adb pull, then the engine's restore and adb push,
  // each pair in turns (the order swapped each round); the medians are compared.
  const int rounds = benchenv::rounds(7);
  std::vector<double> backups, pulls, restores, pushes, pullRatios, pushRatios, flushes;
  // The engine's wait for its record to reach the disk: from the first file flushed to the last
  // folder flushed (the record's entry in its parent), as the file layer reports them. A record
  // of thousands of files goes out in one step before its files are reported: there the figure
  // holds its folders alone.
  std::mutex flushMutex;
  std::optional<Clock::time_point> flushStart, flushEnd;
  platform::setDurabilityObserver([&](platform::DurableStep step, const std::string&) {
    std::lock_guard lock(flushMutex);
    if (step == platform::DurableStep::ReplacedFile) return;
    if (!flushStart) flushStart = Clock::now();
    flushEnd = Clock::now();
  });
  const benchenv::BusyLoops busy;  // TAVIK_BENCH_BUSY: the rounds run beside busy loops
  // TAVIK_BENCH_PASSWORD: the record is made and read with this password (its recordings
  // encrypted as they arrive, with a task list of them).
  const char* word = std::getenv("TAVIK_BENCH_PASSWORD");
  const std::string password = word ? word : "";
  // Why the run ended early: a side failed or brought back other bytes. It has no time.
  std::string failure;
  // The memory the engine's runs keep: resident before the first round, after each backup and
  // after each restore (the simulated phone lives in this process too).
  const Memory atStart = memoryNow();
  std::vector<double> afterBackups, afterRestores, allocatedAfterBackups, takenAfterBackups;
  for (auto _ : state) {
    for (int round = 0; round < rounds && failure.empty(); ++round) {
      const fs::path pulled = work / ("adb-pull-" + std::to_string(round));
      auto d = std::make_shared<Done>();
      double engineBackup = 0;
      Cpu backupCpu, pullCpu, restoreCpu, pushCpu;
      std::optional<double> adbPull;
      auto backup = [&] {
        VLBackupPlan plan;
        plan.recordRoot = (work / "records").string();
        plan.serial = s.phone.serial();
        plan.chosen.systemModules = {"soundrecorder"};
        plan.password = platform::SecretBytes(password);
        // The phone empties its backup folder when the backup asks for it; after a restore it
        // still holds that restore's pushed recordings (thousands of files), and their removal
        // is the earlier restore's leftover, a cost of neither side's transfer: it goes first,
        // outside the timing, so that every round starts as the first does.
        benchenv::removeTree(s.phone.host(sim::service::kPhoneBackupFolder));
        benchenv::settleWrites();
        {
          std::lock_guard lock(flushMutex);
          flushStart.reset();
          flushEnd.reset();
        }
        const Cpu c0 = cpuNow();
        const auto t0 = Clock::now();
        {
          const benchenv::ProfiledSpan span("backup");
          VLBackupManager::manager().startBackup(plan, d);
          VLBackupManager::manager().waitIdle(3600);
        }
        engineBackup = std::chrono::duration<double>(Clock::now() - t0).count();
        backupCpu = cpuNow() - c0;
        const Memory m = memoryNow();
        afterBackups.push_back(m.rss);
        allocatedAfterBackups.push_back(m.inUse);
        takenAfterBackups.push_back(m.taken);
      };
      auto pull = [&] {
        benchenv::settleWrites();
        const Cpu c0 = cpuNow();
        adbPull = adbSeconds(s.server.port(), s.phone.serial(), {"pull", kRecordings, pulled.string()});
        pullCpu = cpuNow() - c0;
      };
      benchenv::inTurn(round, backup, pull);
      if (!d->stats || !d->stats->failed.empty()) {
        failure = "backup failed: " + d->error;
        break;
      }
      if (!adbPull) {
        failure = "adb pull failed: no reference";
        break;
      }
      if (const size_t got = recordingsIntact(pulled, n); got != n) {
        failure = "adb pull brought " + std::to_string(got) + " of " + std::to_string(n) +
                  " recordings with their bytes: no reference";
        break;
      }

      const std::string pushedTo = "/storage/emulated/0/adb-push-" + std::to_string(round);
      auto r = std::make_shared<Done>();
      double engineRestore = 0;
      std::optional<double> adbPush;
      auto restore = [&] {
        VLRestorePlan rp;
        rp.recordPath = d->stats->recordPath;
        rp.serial = s.phone.serial();
        rp.cacheFolder = (work / "cache").string();
        rp.password = platform::SecretBytes(password);
        // Onto a phone that lost its recordings, as a restore mostly is (and as adb push makes
        // new files): a recording written over the same file the round before would have the
        // file system write the old one out first, a cost of neither side's transfer.
        benchenv::removeTree(host);
        benchenv::settleWrites();
        const Cpu c0 = cpuNow();
        const auto t0 = Clock::now();
        {
          const benchenv::ProfiledSpan span("restore");
          VLBackupManager::manager().startRestore(rp, r);
          VLBackupManager::manager().waitIdle(3600);
        }
        engineRestore = std::chrono::duration<double>(Clock::now() - t0).count();
        restoreCpu = cpuNow() - c0;
        afterRestores.push_back(memoryNow().rss);
      };
      auto push = [&] {
        benchenv::settleWrites();
        const Cpu c0 = cpuNow();
        adbPush = adbSeconds(s.server.port(), s.phone.serial(), {"push", pulled.string(), pushedTo});
        pushCpu = cpuNow() - c0;
      };
      benchenv::inTurn(round, restore, push);
      const size_t back = recordingsIntact(host, n);
      if (!r->stats || !r->stats->failed.empty() || back != n) {
        failure = "restore failed: " + r->error + " (" + std::to_string(back) + " of " + std::to_string(n) +
                  " recordings back with their bytes)";
        break;
      }
      if (!adbPush) {
        failure = "adb push failed: no reference";
        break;
      }
      if (const size_t got = recordingsIntact(s.phone.host(pushedTo), n); got != n) {
        failure = "adb push left " + std::to_string(got) + " of " + std::to_string(n) +
                  " recordings with their bytes on the phone: no reference";
        break;
      }
      double flush = 0;
      {
        std::lock_guard lock(flushMutex);
        if (flushStart && flushEnd) flush = std::chrono::duration<double>(*flushEnd - *flushStart).count();
      }
      std::printf("  round %d: backup %.2f s (its record to the disk %.2f s), adb pull %.2f s; restore %.2f s, adb push "
                  "%.2f s; resident after the backup %.0f MiB (allocated %.1f MiB of %.1f MiB taken), after the restore %.0f "
                  "MiB; %s\n"
                  "    processor: backup %.2f s, adb pull %.2f s (client) + %.2f s (phone); restore %.2f s, adb push "
                  "%.2f s (client) + %.2f s (phone)\n",
                  round + 1, engineBackup, flush, *adbPull, engineRestore, *adbPush, afterBackups.back(),
                  allocatedAfterBackups.back(), takenAfterBackups.back(), afterRestores.back(), benchenv::machineNow().c_str(), backupCpu.self, pullCpu.children, pullCpu.self,
                  restoreCpu.self, pushCpu.children, pushCpu.self);
      std::fflush(stdout);
      flushes.push_back(flush);
      backups.push_back(engineBackup);
      pulls.push_back(*adbPull);
      restores.push_back(engineRestore);
      pushes.push_back(*adbPush);
      pullRatios.push_back(engineBackup > 0 ? *adbPull / engineBackup : 0);
      pushRatios.push_back(engineRestore > 0 ? *adbPush / engineRestore : 0);
      for (const fs::path& p : {fs::path(d->stats->recordPath), pulled, s.phone.host(pushedTo)}) benchenv::removeTree(p);
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(benchenv::median(backups));
  }
  platform::setDurabilityObserver({});
  if (!failure.empty()) {
    std::printf("%s\n", failure.c_str());
    s.TearDown();
    return;
  }
  const double engineBackup = benchenv::median(backups), adbPull = benchenv::median(pulls);
  const double engineRestore = benchenv::median(restores), adbPush = benchenv::median(pushes);
  const double pullRatio = adbPull > 0 && engineBackup > 0 ? adbPull / engineBackup : 0;
  const double pushRatio = adbPush > 0 && engineRestore > 0 ? adbPush / engineRestore : 0;
  state.counters["backup_ratio_vs_adb_pull"] = pullRatio;
  state.counters["restore_ratio_vs_adb_push"] = pushRatio;
  char what[400];
  std::snprintf(what, sizeof what,
                "backup of %zu small files%s, %d rounds, median (lowest-highest): %s s (its record to the disk %s s) vs "
                "adb pull %s s, rounds' ratios %s",
                n, busy.beside().c_str(), static_cast<int>(backups.size()), benchenv::medianSpread(backups).c_str(),
                benchenv::medianSpread(flushes).c_str(), benchenv::medianSpread(pulls).c_str(),
                benchenv::medianSpread(pullRatios).c_str());
  // Beside busy loops the goal of both ways is 0.8 (a backup ends with its record on the disk,
  // adb pull with its files in memory; a restore's files also go through the phone's own restore
  // step, which adb push does not have).
  benchenv::verdict(what, pullRatio, false, busy.count() > 0 ? 0.8 : 1.0);
  std::snprintf(what, sizeof what,
                "restore of %zu small files%s, %d rounds, median (lowest-highest): %s s vs adb push %s s, rounds' "
                "ratios %s",
                n, busy.beside().c_str(), static_cast<int>(restores.size()), benchenv::medianSpread(restores).c_str(),
                benchenv::medianSpread(pushes).c_str(), benchenv::medianSpread(pushRatios).c_str());
  benchenv::verdict(what, pushRatio, false, busy.count() > 0 ? 0.8 : 1.0);
  const Memory atEnd = memoryNow();
  std::printf("memory of %zu small files: resident %.0f MiB before the first round, after each backup %s MiB, after each "
              "restore %s MiB; peak %.0f MiB\n",
              n, atStart.rss, benchenv::medianSpread(afterBackups).c_str(), benchenv::medianSpread(afterRestores).c_str(),
              atEnd.peak);
  s.TearDown();
}

}  // namespace

BENCHMARK(BM_SmallFilesBackupAndRestoreVsAdb)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
